// The "Convert with Vantorix" command: its class id, the class factory, the command object,
// and the operations behind them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "com.h"
#include "com_support.h"

namespace vantorix::shell {

inline constexpr CLSID CLSID_ShellCommand{
    0xB7E5F3A2, 0x9C14, 0x4D6B, {0x8A, 0x3E, 0x2F, 0x1C, 0x0D, 0x9B, 0x8A, 0x76}};

inline constexpr std::string_view kCommandTitle = "Convert with Vantorix";
inline constexpr std::string_view kAppFileName = "vantorix-app.exe";
inline constexpr DWORD kModuleNameBufferUnits = 32768;

// The library's module handle, stored once when it is attached to the process.
void store_module_handle(HMODULE module);
HMODULE module_handle();

// The desktop program's path: "vantorix-app.exe" in the folder of the library's own file,
// or none when the library's name cannot be had or has no folder. The program need not exist.
std::optional<std::filesystem::path> app_exe_path();
// The same, from a module file name as the system gave it (none for an empty name).
std::optional<std::filesystem::path> app_exe_path_beside(std::u16string_view module_file_name);

// `text` handed to the shell as a NUL-terminated UTF-16 copy it frees itself.
HRESULT dup_shell_string(std::string_view text, LPWSTR* out);

// The parameter text for the selected items: each file-system path in double quotes, as it
// stands, one blank between. None when the array gives a null item (nothing is to be
// started); the failing call's result, or HRESULT_NO_UNICODE_TRANSLATION for a path with an
// unpaired surrogate. Every item obtained is released once.
std::expected<std::optional<std::string>, HRESULT> selection_argument_text(
    IShellItemArray& items);

class ShellCommandFactory final
    : public ComObject<ShellCommandFactory, IClassFactory, IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override;
  HRESULT LockServer(BOOL lock) override;
};

class ShellCommand final : public ComObject<ShellCommand, IExplorerCommand, IID_IExplorerCommand> {
 public:
  HRESULT GetTitle(IShellItemArray* items, LPWSTR* title) override;
  HRESULT GetIcon(IShellItemArray* items, LPWSTR* icon) override;
  HRESULT GetToolTip(IShellItemArray* items, LPWSTR* tip) override;
  HRESULT GetCanonicalName(GUID* id) override;
  HRESULT GetState(IShellItemArray* items, BOOL ok_to_be_slow, EXPCMDSTATE* state) override;
  HRESULT Invoke(IShellItemArray* items, IBindCtx* bind) override;
  HRESULT GetFlags(EXPCMDFLAGS* flags) override;
  HRESULT EnumSubCommands(IEnumExplorerCommand** out) override;
};

// Makes an object of class `clsid` and queries it for `iid` (the work of DllGetClassObject).
HRESULT get_class_object(REFCLSID clsid, REFIID iid, void** out);

}  // namespace vantorix::shell
