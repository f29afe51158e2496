#include "shell_command.h"

#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "shell_api.h"
#include "utf16.h"

namespace vantorix::shell {

namespace {

std::atomic<HMODULE> g_module{nullptr};

// Queries a fresh object and drops the creator's reference, so the caller holds the only one.
template <class Object>
HRESULT hand_out(Object* object, REFIID iid, void** out) {
  if (object == nullptr) {
    clear_out(out);
    return E_OUTOFMEMORY;
  }
  const HRESULT result = object->QueryInterface(iid, out);
  object->Release();
  return result;
}

}  // namespace

void store_module_handle(HMODULE module) { g_module.store(module, std::memory_order_release); }

HMODULE module_handle() { return g_module.load(std::memory_order_acquire); }

std::optional<std::filesystem::path> app_exe_path_beside(std::u16string_view module_file_name) {
  if (module_file_name.empty()) return std::nullopt;
  auto name = utf16_to_utf8(module_file_name);
  if (!name) return std::nullopt;
  const std::filesystem::path folder = std::filesystem::path(*name).parent_path();
  if (folder.empty()) return std::nullopt;
  return folder / kAppFileName;
}

std::optional<std::filesystem::path> app_exe_path() {
  std::u16string buffer(kModuleNameBufferUnits, u'\0');
  const DWORD length = GetModuleFileNameW(module_handle(), buffer.data(), kModuleNameBufferUnits);
  // A name cut short fills the buffer but for its NUL.
  const std::size_t units = length >= kModuleNameBufferUnits ? kModuleNameBufferUnits - 1 : length;
  return app_exe_path_beside(std::u16string_view(buffer).substr(0, units));
}

HRESULT dup_shell_string(std::string_view text, LPWSTR* out) {
  auto wide = utf8_to_utf16(text);
  if (!wide) {
    clear_out(out);
    return E_INVALIDARG;
  }
  return SHStrDupW(wide->c_str(), out);
}

std::expected<std::optional<std::string>, HRESULT> selection_argument_text(
    IShellItemArray& items) {
  DWORD count = 0;
  if (HRESULT result = items.GetCount(&count); FAILED(result)) return std::unexpected(result);

  std::string text;
  for (DWORD index = 0; index < count; ++index) {
    IShellItem* item = nullptr;
    if (HRESULT result = items.GetItemAt(index, &item); FAILED(result)) {
      return std::unexpected(result);
    }
    if (item == nullptr) return std::optional<std::string>{};

    LPWSTR name = nullptr;
    if (HRESULT result = item->GetDisplayName(SIGDN_FILESYSPATH, &name); FAILED(result)) {
      item->Release();
      return std::unexpected(result);
    }
    if (name == nullptr) {  // success without a text: no path to hand on
      item->Release();
      return std::unexpected(E_POINTER);
    }
    std::optional<std::string> path = utf16_to_utf8(until_nul(name));
    CoTaskMemFree(name);
    if (!path) {
      item->Release();
      return std::unexpected(HRESULT_NO_UNICODE_TRANSLATION);
    }
    // Nothing inside a path is escaped, so a double quote (which a POSIX name may hold)
    // would split it into several arguments: such a selection is refused whole.
    if (path->find('"') != std::string::npos) {
      item->Release();
      return std::unexpected(E_INVALIDARG);
    }
    if (!text.empty()) text += ' ';
    // The desktop program reads the text as it stands, so nothing inside is escaped.
    text += '"';
    text += *path;
    text += '"';
    item->Release();
  }
  return text;
}

HRESULT ShellCommandFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (outer != nullptr) {
    clear_out(out);
    return CLASS_E_NOAGGREGATION;
  }
  return hand_out(ShellCommand::create(), iid, out);
}

HRESULT ShellCommandFactory::LockServer(BOOL /*lock*/) { return S_OK; }

HRESULT ShellCommand::GetTitle(IShellItemArray* /*items*/, LPWSTR* title) {
  if (title == nullptr) return E_POINTER;
  return dup_shell_string(kCommandTitle, title);
}

HRESULT ShellCommand::GetIcon(IShellItemArray* /*items*/, LPWSTR* icon) {
  if (icon == nullptr) return E_POINTER;
  *icon = nullptr;
  auto app = app_exe_path();
  if (!app) return E_FAIL;
  // The program's first icon.
  return dup_shell_string(fmt::format("{},0", app->native()), icon);
}

HRESULT ShellCommand::GetToolTip(IShellItemArray* /*items*/, LPWSTR* tip) {
  clear_out(tip);
  return E_NOTIMPL;
}

HRESULT ShellCommand::GetCanonicalName(GUID* id) {
  if (id == nullptr) return E_POINTER;
  *id = GUID_NULL;
  return S_OK;
}

HRESULT ShellCommand::GetState(IShellItemArray* /*items*/, BOOL /*ok_to_be_slow*/,
                               EXPCMDSTATE* state) {
  if (state == nullptr) return E_POINTER;
  *state = ECS_ENABLED;
  return S_OK;
}

HRESULT ShellCommand::Invoke(IShellItemArray* items, IBindCtx* /*bind*/) {
  auto app = app_exe_path();
  if (!app) return E_FAIL;
  if (items == nullptr) return S_OK;

  auto text = selection_argument_text(*items);
  if (!text) return text.error();
  if (!*text) return S_OK;

  auto file = utf8_to_utf16(app->native());
  auto parameters = utf8_to_utf16(**text);
  if (!file || !parameters) return E_FAIL;  // both came from UTF-16, so this cannot happen
  // Whether the program started is not examined: the command has done its part.
  (void)ShellExecuteW(nullptr, u"open", file->c_str(), parameters->c_str(), nullptr,
                      SW_SHOWNORMAL);
  return S_OK;
}

HRESULT ShellCommand::GetFlags(EXPCMDFLAGS* flags) {
  if (flags == nullptr) return E_POINTER;
  *flags = ECF_DEFAULT;
  return S_OK;
}

HRESULT ShellCommand::EnumSubCommands(IEnumExplorerCommand** out) {
  clear_out(out);
  return E_NOTIMPL;
}

HRESULT get_class_object(REFCLSID clsid, REFIID iid, void** out) {
  if (clsid == nullptr || *clsid != CLSID_ShellCommand) {
    clear_out(out);
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return hand_out(ShellCommandFactory::create(), iid, out);
}

}  // namespace vantorix::shell
