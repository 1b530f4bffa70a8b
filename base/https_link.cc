#include "base/https_link.h"

#include <cctype>

bool IsHttpsLink(std::string_view link) {
  constexpr std::string_view kScheme = "https://";
  if (link.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(link[i])) != kScheme[i]) return false;
  }
  return link[kScheme.size()] != '/';
}
