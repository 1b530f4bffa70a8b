// The one rule for the command lines of launched programs, and the splitting
// of store links into path and parameters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

// The value in double quotes with every backslash doubled and every double
// quote escaped, followed by one space; an empty value gives "" and a space.
std::wstring QuoteArgument(const std::string& value_utf8);
std::wstring QuoteArgumentW(const std::wstring& value);

// "--name "value" " for each entry in key order; the caller puts the program
// path in front.
std::wstring BuildCommandLine(const std::map<std::string, std::string>& options);
std::wstring BuildCommandLineW(const std::map<std::wstring, std::wstring>& options);

// Every occurrence replaced, searching on after each inserted replacement.
// The search text must not be empty (an empty one leaves the text as it is).
std::string ReplaceAllNarrow(std::string text, std::string_view search, std::string_view replacement);
std::wstring ReplaceAllWide(std::wstring text, std::wstring_view search, std::wstring_view replacement);
std::wstring ReplaceAll(std::wstring text, std::wstring_view search, std::wstring_view replacement);

struct ParsedUrl {
  std::string path;
  std::unordered_map<std::string, std::string> params;
};

// `path` is the text before the last "?" (empty without one); every
// "key=value" between "?" and "&" separators goes into `params`, a later key
// overwriting an earlier one.
ParsedUrl ParseUrl(const std::string& url);
