// Windows path text: joining, the lexically normal form, the parent folder
// and the last element. Pure text work; nothing touches a drive.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whether the character separates path elements ("\\" or "/").
bool IsPathSeparator(wchar_t c);

// Joins by the file-system library's rule (an absolute name replaces the
// path; one separator between).
std::wstring AppendPath(const std::wstring& path, const std::wstring& name);

// The folder part of a path, without separators at its end (except a drive
// root's); empty when the path has no separator.
std::wstring PathParent(const std::wstring& path);
// The last element of a path (the whole text when it has no separator).
std::wstring PathLeaf(const std::wstring& path);

// The file-system library's lexically normal form of a Windows path ("\\"
// separators, "." and ".." resolved, a "\\?\\" or "\\.\\" prefix kept).
std::wstring LexicallyNormalPath(std::wstring path);
// The lexically normal form without a "\\?\\" or "\\.\\" prefix before a
// drive's path ("\\?\\C:\\..." gives "C:\\..."). A device path that names
// no drive ("\\?\\GLOBALROOT\\Device\\...", "\\.\\HarddiskVolume2\\...") keeps
// its prefix: it is no drive path, and never one relative to a folder.
std::wstring NormalizeDevicePath(const std::wstring& path);

// Whether a UTF-8 text is a plain Windows file name: one that every Windows
// file system holds as given and that names that one entry and nothing
// else. Refused: the empty text; invalid UTF-8; any of < > : " / \ | ? *;
// a control character (U+0000 to U+001F, DEL, U+0080 to U+009F); a trailing
// dot or blank (Windows drops them, so "a." names "a", and ".", "..",
// "...", " " and ". ." name no entry of their own); a reserved device name
// (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with a
// superscript 1, 2 or 3), alone or before an extension ("con.txt"), in any
// case; and more than `max_bytes` bytes (a name of a file system holds at
// most 255 characters, each at least one byte of UTF-8).
inline constexpr std::size_t kMaxFileNameLength = 255;
bool IsPlainFileName(std::string_view name, std::size_t max_bytes = kMaxFileNameLength);
