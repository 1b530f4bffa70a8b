// Paths of the product's files: shell folders with a fallback, the VERSION
// file of a folder, the install root of a module folder, and the head of a
// small text file.
#pragma once

#include <string>
#include <string_view>

// The shell folder of a CSIDL, or `fallback` when the shell gives none.
std::wstring GetKnownFolderPath(int csidl, const std::wstring& fallback);

std::wstring AppendVersionFile(const std::wstring& path);

// Whether a folder name begins with four unsigned numbers separated by dots.
bool ScansAsFourPartVersion(const std::wstring& name);

// Whether the whole text is four groups of decimal digits (0-9) separated by
// dots, nothing before, between or after: a version that, joined to a folder,
// names a folder directly below it and nothing else.
bool IsFourPartVersion(std::wstring_view text);

// The install root of a module folder: without a trailing four-part version
// folder, then without a trailing "Application" folder.
std::wstring InstallRootFromModuleDir(const std::wstring& folder);

// At most 31 bytes of a file read in text mode (CR LF as LF), up to the first
// NUL, from UTF-8; empty when the file cannot be read.
std::wstring ReadFileHead(const std::wstring& path);
