// The recall service's reply for the feedback group: the value the reply
// carries and the group configuration read from it. The input is the reply
// body.
#include <cstdint>
#include <string>

#include "common/data/recall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = RecallValueOf(std::string(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  GroupConfig config = GroupConfigOf(*value, GroupConfig{"1", "https://example.invalid/"});
  // Only decimal digits and https links are ever taken.
  for (char c : config.vexo_number) {
    if (c < '0' || c > '9') __builtin_trap();
  }
  std::string scheme = config.vexo_group_link.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "https://") __builtin_trap();
  return 0;
}
