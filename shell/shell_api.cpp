/*
 * Carries out the shell calls declared in shell_api.h on POSIX. The task allocator is the C heap.
 * GetModuleFileNameW finds a module's file through dladdr, or through /proc/self/exe for null, and
 * returns it as UTF-16. ShellExecuteW converts its wide texts to UTF-8 and splits the parameter
 * text with split_command_line. It then starts a detached process through the platform layer and
 * folds any failure into a small code cast to HINSTANCE.
 */
#include "shell_api.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/platform.h"
#include "utf16.h"

namespace vantorix::shell {

namespace {

// Result codes in the shape ShellExecuteW returns them: any value above 32 means the program
// started, and the others are the errors listed in the header.
constexpr std::uintptr_t kStarted = 42;
constexpr std::uintptr_t kNotFound = 2;
constexpr std::uintptr_t kAccessDenied = 5;
constexpr std::uintptr_t kOutOfMemory = 8;
constexpr std::uintptr_t kBadFormat = 11;
constexpr std::uintptr_t kNoAssociation = 31;

HINSTANCE shell_execute_result(std::uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

// Maps the errno of a failed start to a result code; any errno not listed here, such as ENOEXEC,
// becomes kBadFormat.
std::uintptr_t start_failure_code(int os_error) {
  switch (os_error) {
    case ENOENT:
    case ENOTDIR:
      return kNotFound;
    case EACCES:
    case EPERM:
      return kAccessDenied;
    case ENOMEM:
      return kOutOfMemory;
    default:
      return kBadFormat;
  }
}

// A null module means the main program, read from the /proc/self/exe link. Otherwise dladdr names
// the object that contains that address, and a relative name is made absolute against the current
// directory. Gives none when a step fails or the name is empty.
std::optional<std::string> loaded_file_name(HMODULE module) {
  if (module == nullptr) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.native();
  }
  Dl_info info{};
  if (::dladdr(module, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
    return std::nullopt;
  }
  std::filesystem::path name(info.dli_fname);
  if (name.is_relative()) {
    std::error_code ec;
    name = std::filesystem::absolute(name, ec);
    if (ec) return std::nullopt;
  }
  return name.native();
}

}  // namespace

void* CoTaskMemAlloc(std::size_t bytes) { return std::malloc(bytes); }

void CoTaskMemFree(void* block) { std::free(block); }

HRESULT SHStrDupW(LPCWSTR text, LPWSTR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr) return E_INVALIDARG;
  // Counts units including the NUL, so the copy keeps its terminator: "ab" gives 3 units, 6 bytes.
  const std::size_t units = until_nul(text).size() + 1;
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(units * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text, units * sizeof(WCHAR));
  *out = copy;
  return S_OK;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0) return 0;
  auto name = loaded_file_name(module);
  if (!name) return 0;
  auto wide = utf8_to_utf16(*name);
  if (!wide) return 0;  // a name that no UTF-16 text can carry
  // A name of `size` units or more cannot fit with its NUL. With size 4 and the name "/abcd", the
  // buffer gets "/ab" and a NUL, and 4 is returned, so a caller can tell the cut from a 3-unit
  // name that fits.
  if (wide->size() >= size) {
    std::memcpy(buffer, wide->data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = u'\0';
    return size;
  }
  std::memcpy(buffer, wide->data(), wide->size() * sizeof(WCHAR));
  buffer[wide->size()] = u'\0';
  return static_cast<DWORD>(wide->size());
}

std::vector<std::u16string> split_command_line(std::u16string_view parameters) {
  std::vector<std::u16string> arguments;
  std::size_t pos = 0;
  const std::size_t end = parameters.size();
  auto is_blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  while (true) {
    while (pos < end && is_blank(parameters[pos])) ++pos;
    // Trailing blanks end the loop without adding an empty argument, so an empty or all-blank text
    // gives no arguments.
    if (pos == end) break;
    std::u16string argument;
    bool quoted = false;
    while (pos < end) {
      std::size_t backslashes = 0;
      while (pos < end && parameters[pos] == u'\\') {
        ++backslashes;
        ++pos;
      }
      // With three backslashes before a quote, the output gets one backslash and a literal quote.
      // With two, it gets one backslash and the quote toggles quoting.
      if (pos < end && parameters[pos] == u'"') {
        argument.append(backslashes / 2, u'\\');
        if (backslashes % 2 == 1) {
          argument.push_back(u'"');
        } else if (quoted && pos + 1 < end && parameters[pos + 1] == u'"') {
          argument.push_back(u'"');
          ++pos;
        } else {
          quoted = !quoted;
        }
        ++pos;
        continue;
      }
      argument.append(backslashes, u'\\');
      // A blank ends the argument only outside quotes, so "a b" stays one argument.
      if (pos == end || (!quoted && is_blank(parameters[pos]))) break;
      argument.push_back(parameters[pos]);
      ++pos;
    }
    arguments.push_back(std::move(argument));
  }
  return arguments;
}

HINSTANCE ShellExecuteW(HWND /*owner*/, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT /*show: there are no windows to show here*/) {
  // Only a null verb or exactly "open" is carried out; any other verb reports kNoAssociation
  // before any text is converted.
  if (verb != nullptr && until_nul(verb) != u"open") return shell_execute_result(kNoAssociation);
  if (file == nullptr || *file == u'\0') return shell_execute_result(kNotFound);

  platform::Invocation invocation;
  auto program = utf16_to_utf8(until_nul(file));
  if (!program) return shell_execute_result(kBadFormat);
  invocation.program = *program;
  // An argument that cannot be converted rejects the whole call, so no program starts with only
  // part of its arguments.
  for (const std::u16string& argument : split_command_line(until_nul(parameters))) {
    auto text = utf16_to_utf8(argument);
    if (!text) return shell_execute_result(kBadFormat);
    invocation.args.push_back(std::move(*text));
  }
  if (directory != nullptr && *directory != u'\0') {
    auto folder = utf16_to_utf8(until_nul(directory));
    if (!folder) return shell_execute_result(kBadFormat);
    invocation.working_dir = *folder;
  }
  // A program started from the shell has no console to read from.
  invocation.stdin_mode = platform::StdinMode::Null;

  auto started = platform::start_detached_process(invocation);
  if (!started) return shell_execute_result(start_failure_code(started.error().os_error()));
  return shell_execute_result(kStarted);
}

}  // namespace vantorix::shell
