/*
 * Splits dotted version texts at each dot, reads each part as a decimal number, and compares two
 * versions part by part. CompareVersion builds on the other two functions.
 */
#include "base/version_compare.h"

#include <cerrno>
#include <cwchar>

std::vector<std::wstring> SplitString(std::wstring_view text, std::wstring_view delimiter) {
  std::vector<std::wstring> pieces;
  // With an empty delimiter there is nothing to split at, so a non-empty text comes back whole as
  // one piece.
  if (text.empty() || delimiter.empty()) {
    if (!text.empty()) pieces.emplace_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(delimiter, start);
    if (at == std::wstring_view::npos) {
      pieces.emplace_back(text.substr(start));
      break;
    }
    pieces.emplace_back(text.substr(start, at - start));
    start = at + delimiter.size();
  }
  return pieces;
}

std::optional<std::uint64_t> ParseUnsigned(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  const wchar_t* begin = text.c_str();
  wchar_t* end = nullptr;
  // Clearing errno first keeps an ERANGE left by an earlier call from rejecting a number that
  // fits.
  errno = 0;
  unsigned long long value = std::wcstoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

int CompareVersion(const std::wstring& version_a, const std::wstring& version_b) {
  const auto pa = SplitString(version_a, L".");
  const auto pb = SplitString(version_b, L".");
  // Only A's parts are walked. So "1.0" against "1.0.5" gives 0, while "1.0.5" against "1.0" gives
  // 1, because B lacks the third part.
  for (std::size_t i = 0; i < pa.size(); ++i) {
    auto x = ParseUnsigned(pa[i]);
    // A part that B does not have counts as one that does not parse.
    std::optional<std::uint64_t> y = i < pb.size() ? ParseUnsigned(pb[i]) : std::nullopt;
    if (x && y) {
      if (*x != *y) return *x > *y ? 1 : -1;
    } else if (x || y) {
      return x ? 1 : -1;
    }
  }
  return 0;
}
