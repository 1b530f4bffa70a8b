// Wide-text conversions with Windows' handling of invalid input: a byte
// sequence or code unit that cannot be decoded becomes U+FFFD; a character
// that the ANSI code page cannot hold becomes '?'.
//
// Wide text is std::wstring (UTF-32 on Linux). Where Windows semantics depend
// on UTF-16 (registry sizes, hashes over wide text, wide text in files or
// shared memory), convert explicitly with the UTF-16 helpers below.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace platform {

std::wstring Utf8ToWide(std::string_view utf8);
// The same that fails on the first sequence that cannot be decoded (as
// MultiByteToWideChar with MB_ERR_INVALID_CHARS).
std::optional<std::wstring> Utf8ToWideStrict(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

std::u16string WideToUtf16(std::wstring_view wide);
std::wstring Utf16ToWide(std::u16string_view utf16);

// UTF-16LE as raw bytes (no terminator added).
std::string WideToUtf16LeBytes(std::wstring_view wide);
// Decodes UTF-16LE bytes; an odd trailing byte is dropped.
std::wstring Utf16LeBytesToWide(std::string_view bytes);

// The machine's ANSI code page ("ansi_code_page" in machine.json, default 1252).
UINT AnsiCodePage();

// MultiByteToWideChar / WideCharToMultiByte for a code page (CP_ACP is the
// machine's ANSI code page, CP_UTF8 is UTF-8); conversion goes through iconv.
std::wstring MultiByteToWide(std::string_view text, UINT code_page = CP_ACP);
std::string WideToMultiByte(std::wstring_view text, UINT code_page = CP_ACP);

// Windows' case-insensitive comparison of names (upper-case folding).
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToUpperWide(std::wstring_view text);
std::wstring ToLowerWide(std::wstring_view text);

}  // namespace platform
