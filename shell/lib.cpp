// The library's entry points: the only symbols it exports.
#include <dlfcn.h>

#include "shell_command.h"

using namespace vantorix::shell;

#define VANTORIX_EXPORT extern "C" __attribute__((visibility("default")))

VANTORIX_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) store_module_handle(module);
  return TRUE;
}

VANTORIX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return get_class_object(clsid, iid, out);
}

// The library stays loaded for the life of the process.
VANTORIX_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }

namespace {

// The loader here has no DllMain protocol; load and unload hooks call it the same way.
HMODULE own_module() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&DllCanUnloadNow), &info) == 0) return nullptr;
  return info.dli_fbase;
}

__attribute__((constructor)) void on_load() { DllMain(own_module(), DLL_PROCESS_ATTACH, nullptr); }

__attribute__((destructor)) void on_unload() { DllMain(own_module(), DLL_PROCESS_DETACH, nullptr); }

}  // namespace
