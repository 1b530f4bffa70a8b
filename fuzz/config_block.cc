// The install-configuration block appended to the program's file: the input
// is the whole file.
#include <cstdint>
#include <cstring>
#include <string>

#include "src/config/config_block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  auto read_at = [&](std::uint64_t offset, char* buffer, std::size_t length) {
    if (offset > file.size() || length > file.size() - offset) return false;
    std::memcpy(buffer, file.data() + offset, length);
    return true;
  };
  config_block::ReadResult result = config_block::ParseBlock(file.size(), read_at);
  if (result.status == config_block::ReadStatus::kOk) {
    // A block that reads back is the block the writer makes of its text.
    if (result.json.find('\0') != std::string::npos) __builtin_trap();
    config_block::ReadResult again = config_block::ParseBlock(
        config_block::MakeBlock(result.json).size(), [&](std::uint64_t offset, char* buffer, std::size_t length) {
          static thread_local std::string made;
          made = config_block::MakeBlock(result.json);
          if (offset > made.size() || length > made.size() - offset) return false;
          std::memcpy(buffer, made.data() + offset, length);
          return true;
        });
    if (again.status != config_block::ReadStatus::kOk || again.json != result.json) __builtin_trap();
  }
  return 0;
}
