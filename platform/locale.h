// The user's locale as GetLocaleInfoW reports it, from machine.json's
// "windows/locale" ("zh-CN", "en-US"...; default "en-US"): the language part
// answers LOCALE_SISO639LANGNAME, the country part LOCALE_SISO3166CTRYNAME.
// A part the staged locale lacks (for instance "windows/locale": "zh"), or an
// empty locale, fails with ERROR_INVALID_PARAMETER.
#pragma once

#include "platform/win_types.h"

using LCID = DWORD;
using LCTYPE = DWORD;

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCTYPE LOCALE_SISO639LANGNAME = 0x00000059;
constexpr LCTYPE LOCALE_SISO3166CTRYNAME = 0x0000005A;

namespace platform {

// Copies the text with its terminator and returns its length with the
// terminator; with `size` 0 returns the size needed. 0 on failure
// (ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_FLAGS for another LCTYPE,
// ERROR_INVALID_PARAMETER as above).
int GetLocaleInfoW(LCID locale, LCTYPE type, wchar_t* data, int size);

}  // namespace platform
