#include "common/process/command_builder.h"

#include <fmt/format.h>
#include <fmt/xchar.h>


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
  // One pass each, no regular expression: links come from outside.
  ParsedUrl parsed;
  // The path: the text before the last "?" of the first line that has one
  // after at least one character (a line break ends a line, as "." of a
  // regular expression stops at one).
  std::size_t line_start = 0;
  while (line_start <= url.size()) {
    std::size_t line_end = url.find_first_of("\r\n", line_start);
    if (line_end == std::string::npos) line_end = url.size();
    std::size_t q = line_end > line_start + 1 ? url.rfind('?', line_end - 1) : std::string::npos;
    if (q != std::string::npos && q > line_start) {
      parsed.path = url.substr(line_start, q - line_start);
      break;
    }
    line_start = line_end + 1;
  }
  // The parameters: each stretch between "?" and "&" holding a "=" after its
  // first character is a key (up to its last "=") and a value (after it); a
  // later key overwrites an earlier one.
  std::size_t start = 0;
  while (start < url.size()) {
    std::size_t end = url.find_first_of("?&", start);
    if (end == std::string::npos) end = url.size();
    if (end > start + 1) {
      std::size_t eq = url.rfind('=', end - 1);
      if (eq != std::string::npos && eq > start) parsed.params[url.substr(start, eq - start)] = url.substr(eq + 1, end - eq - 1);
    }
    start = end + 1;
  }
  return parsed;
}
