#include "common/process/command_builder.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <regex>

#include "base/hex_text.h"

namespace {

template <typename S, typename V>
S ReplaceAllImpl(S text, V search, V replacement) {
  if (search.empty()) return text;
  std::size_t pos = text.find(search, 0);
  while (pos != S::npos) {
    text.replace(pos, search.size(), replacement);
    pos = text.find(search, pos + replacement.size());
  }
  return text;
}

}  // namespace

std::string ReplaceAllNarrow(std::string text, std::string_view search, std::string_view replacement) {
  return ReplaceAllImpl<std::string, std::string_view>(std::move(text), search, replacement);
}

std::wstring ReplaceAll(std::wstring text, std::wstring_view search, std::wstring_view replacement) {
  return ReplaceAllImpl<std::wstring, std::wstring_view>(std::move(text), search, replacement);
}

std::wstring ReplaceAllWide(std::wstring text, std::wstring_view search, std::wstring_view replacement) {
  return ReplaceAll(std::move(text), search, replacement);
}

std::wstring QuoteArgument(const std::string& value_utf8) {
  if (value_utf8.empty()) return L"\"\" ";
  std::string escaped = ReplaceAllNarrow(value_utf8, "\\", "\\\\");
  escaped = ReplaceAllNarrow(escaped, "\"", "\\\"");
  return Utf8ToWide(fmt::format("\"{}\" ", escaped));
}

std::wstring QuoteArgumentW(const std::wstring& value) {
  if (value.empty()) return L"\"\" ";
  std::wstring escaped = ReplaceAllWide(value, L"\\", L"\\\\");
  escaped = ReplaceAllWide(escaped, L"\"", L"\\\"");
  return fmt::format(L"\"{}\" ", escaped);
}

std::wstring BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += Utf8ToWide(fmt::format("--{} ", name));
    line += QuoteArgument(value);
  }
  return line;
}

std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options) {
  std::wstring line;
  for (const auto& [name, value] : options) {
    line += fmt::format(L"--{} ", name);
    line += QuoteArgumentW(value);
  }
  return line;
}

ParsedUrl ParseUrl(const std::string& url) {
  static const std::regex path_re("(.+)\\?", std::regex::ECMAScript);
  static const std::regex param_re("([^?&]+)=([^?&]*)", std::regex::ECMAScript);
  ParsedUrl parsed;
  std::smatch m;
  if (std::regex_search(url, m, path_re)) parsed.path = m[1].str();
  auto begin = url.cbegin();
  while (std::regex_search(begin, url.cend(), m, param_re)) {
    parsed.params[m[1].str()] = m[2].str();
    begin = m[0].second;
  }
  return parsed;
}
