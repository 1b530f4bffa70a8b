// Links from outside (a pseudo-protocol link, a service's link) split into
// their path and parameters.
#include <cstdint>
#include <string>

#include "common/process/command_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  ParsedUrl parsed = ParseUrl(url);
  if (parsed.path.size() > url.size()) __builtin_trap();
  return 0;
}
