// Dotted version texts ("3.0.87.0") compared part by part as numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pieces between the delimiters, empty pieces included; an empty text
// gives no pieces. The delimiter must not be empty.
std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view delimiter);

// The decimal number the text starts with (leading blanks and one sign
// accepted, a minus negates modulo 2^64); absent when no digit was read or the
// value is out of range.
std::optional<std::uint64_t> ParseUnsigned(const std::wstring& text);

// 1 when A is newer, -1 when older, 0 when equal. Only the parts of A are
// looked at; a part that parses beats one that does not (or that B lacks).
int CompareVersion(const std::wstring& version_a, const std::wstring& version_b);
