/*
 * Implements _putenv over the POSIX environment: a case-blind name match collects every spelling
 * of the name, unsetenv removes each, and setenv stores a non-empty value under the name as given.
 */
#include "platform/crt_environment.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace platform {
namespace {

// Folds only ASCII A to Z, so "Http_Proxy" matches "HTTP_PROXY", but other bytes must be equal.
bool SameNameNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

int _putenv(const char* assignment) {
  if (assignment == nullptr) return -1;
  const char* equals = std::strchr(assignment, '=');
  if (equals == nullptr || equals == assignment) return -1;
  const std::string name(assignment, equals);
  const std::string value(equals + 1);
  // Every spelling of the name goes; a value is then set under the name given.
  std::vector<std::string> spellings;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (eq == nullptr) continue;
    std::string existing(*entry, static_cast<std::size_t>(eq - *entry));
    if (SameNameNoCase(existing, name)) spellings.push_back(existing);
  }
  // Names are gathered first because unsetenv may change environ while it is being walked.
  for (const auto& spelling : spellings) ::unsetenv(spelling.c_str());
  // For "A=" the value is empty, so the call only removes the variable and returns 0.
  if (!value.empty() && ::setenv(name.c_str(), value.c_str(), 1) != 0) return -1;
  return 0;
}

}  // namespace platform
