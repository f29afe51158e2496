// The few system calls of the shell the extension makes, in their system shape, carried out
// on POSIX: the task allocator, string duplication, the module's own file name and starting
// a program with a parameter text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "com.h"

namespace vantorix::shell {

// The task allocator shared by the shell and its extensions (the C heap here).
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* block);

// A copy of `text` in memory of the task allocator, which the receiver frees.
// E_INVALIDARG for a null text or out pointer, E_OUTOFMEMORY when memory runs out.
HRESULT SHStrDupW(LPCWSTR text, LPWSTR* out);

// The absolute file name of the loaded object that contains `module` (the main program for
// null), written with a NUL into `buffer` of `size` units. Returns the number of units
// without the NUL; a name that does not fit is cut to size - 1 units and `size` is returned.
// 0 when the name cannot be had.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Starts the program `file` (verb null or "open") with `parameters` split into arguments the
// way the program's C runtime splits its command line, in `directory` when one is given. The
// program runs on by itself. Returns a value above 32 when it was started, else an error
// code of 32 or less (2: not found, 5: access denied, 8: out of memory, 11: unusable text or
// program, 31: unknown verb).
HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                        LPCWSTR directory, INT show);

// The arguments a program's C runtime reads from the command-line text after the program
// name: blanks and tabs separate arguments outside double quotes; a double quote opens or
// closes a quoted part, "" inside a quoted part stands for one quote; 2n backslashes before a
// quote give n backslashes, 2n+1 give n backslashes and a literal quote; other backslashes
// are literal.
std::vector<std::u16string> split_command_line(std::u16string_view parameters);

}  // namespace vantorix::shell
