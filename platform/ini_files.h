// Profile ("ini") files, read and written by Windows' rules.
//
// A file name without a folder lies in the Windows folder. Sections and keys
// compare without regard to case; names and values are trimmed of blanks; a
// value in matching double or single quotes loses them; lines starting with
// ';' are comments. Files are read as UTF-16LE or UTF-8 when they start with
// that byte-order mark, else as UTF-8 when they are valid UTF-8, else in the
// machine's ANSI code page; a write keeps the file's encoding, and a new file
// is written in UTF-8 (so no character is lost). Lines end with CR LF.
// A write rewrites the file under an exclusive open, so the file calls'
// sharing, read-only and free-space rules apply (see files.h, drives.h).
#pragma once

#include "platform/win_types.h"

namespace platform {

// Copies the value of `key` in `section` into `buffer` (cut to size - 1
// characters) and returns its length; the default (null = empty, trailing
// blanks cut) when the file, section or key is missing (last error
// ERROR_FILE_NOT_FOUND). A null section lists the section names, a null key
// the section's keys, each ended by a terminator, the list by one more;
// a list that does not fit is cut and returns size - 2.
DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* default_value,
                               wchar_t* buffer, DWORD size, const wchar_t* file);

// The value as a number (decimal, or hexadecimal after "0x", optional minus
// sign, read up to the first other character; a value without digits is 0),
// or `default_value` when the key is missing.
UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int default_value, const wchar_t* file);

// Sets `key` in `section` to `value`, making the file and the section when
// missing (the file's folder must exist: ERROR_PATH_NOT_FOUND). A null value
// removes the key; a null key removes the section with all its lines.
BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const wchar_t* file);

}  // namespace platform
