// Hexadecimal text of bytes, and the text conversions every module uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/random.h"

// Two characters per byte from "0123456789ABCDEF", high nibble first.
std::string BytesToHexUpper(const void* bytes, std::size_t length);
inline std::string BytesToHexUpper(std::string_view bytes) { return BytesToHexUpper(bytes.data(), bytes.size()); }
// The same with "0123456789abcdef".
std::string BytesToHexLower(const void* bytes, std::size_t length);
inline std::string BytesToHexLower(std::string_view bytes) { return BytesToHexLower(bytes.data(), bytes.size()); }

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX": a GUID's 36 upper-case characters
// without braces.
std::string GuidText(const GUID& guid);

// UTF-8 to wide text (invalid sequences become U+FFFD); empty when the
// length is 0 or negative.
std::wstring Utf8ToWide(const char* utf8, int length);
std::wstring Utf8ToWide(std::string_view utf8);
// Wide text to UTF-8.
std::string WideToUtf8(const wchar_t* wide, int length);
std::string WideToUtf8(std::wstring_view wide);
// Wide text to the machine's ANSI code page.
std::string WideToAnsi(const wchar_t* wide, int length);
std::string WideToAnsi(std::wstring_view wide);
