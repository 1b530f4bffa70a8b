// Windows command lines: splitting and quoting by the rules of
// CommandLineToArgvW, and the process's own command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/win_types.h"

namespace platform {

// Splits a command line exactly as CommandLineToArgvW does. The first
// argument (the program name) ends at the first blank or tab, or, when it
// starts with a double quote, at the next double quote; backslashes are not
// special in it. In the other arguments 2n backslashes before a double quote
// give n backslashes and open or close a quoted part, 2n+1 give n backslashes
// and a literal quote, backslashes not before a quote stay as they are, and a
// double quote right after a closing one inside a quoted part is a literal
// quote. An empty line gives the program's own path, as Windows does.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

// CommandLineToArgvW over SplitCommandLine: an array of argument texts that
// the caller frees with LocalFree (one block, like Windows). Null with
// ERROR_INVALID_PARAMETER when `argc` is null.
wchar_t** CommandLineToArgvW(const wchar_t* command_line, int* argc);
void* LocalFree(void* memory);

// Quotes one argument so that SplitCommandLine gives it back unchanged:
// untouched when it holds no blank, tab, newline, vertical tab or double
// quote and is not empty; otherwise in double quotes, with backslashes
// doubled before a quote or the closing quote and inner quotes escaped.
std::wstring QuoteArgument(std::wstring_view argument);

// Joins arguments into a command line that splits back into them. The first
// argument, the program name, is quoted with plain double quotes when it
// holds a blank (a program name cannot hold a double quote).
std::wstring BuildCommandLine(const std::vector<std::wstring>& arguments);

// The process's command line: the one its starter gave when it was started
// through the layer, else its Windows path and its host arguments quoted.
const wchar_t* GetCommandLineW();
const char* GetCommandLineA();

}  // namespace platform
