// Windows path text: joining, the lexically normal form, the parent folder
// and the last element. Pure text work; nothing touches a drive.
#pragma once

#include <string>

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
// The lexically normal form without a "\\?\\" or "\\.\\" prefix.
std::wstring NormalizeDevicePath(const std::wstring& path);
