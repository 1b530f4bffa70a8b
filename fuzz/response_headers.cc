// The downloader's response headers: the input is a header block, one line
// per "\n", fed line by line to the file-information request and to a
// slice's transfer, as curl hands them over.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "downloader/entry_handler.h"
#include "downloader/slice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  rill::FileInfo info;
  rill::Slice slice(0, 0, -1, 0, nullptr);
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = end == std::string_view::npos ? block : block.substr(0, end + 1);
    block.remove_prefix(line.size());
    // curl hands over a line in a buffer of its own.
    std::string copy(line);
    rill::ReadInfoHeaderLine(&info, std::string_view(copy.data(), copy.size()));
    slice.onHeaderLine(copy.data(), copy.size());
  }
  if (info.content_length < -1) __builtin_trap();
  return 0;
}
