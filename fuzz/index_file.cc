// The downloader's index file (target + ".rillindex"), as a later run reads
// it to resume: the input is the whole file. The target's temporary file
// exists with the size the run expects, so an index that passes its checks
// goes on to its slice table.
#include <cstdint>
#include <memory>
#include <string>

#include "downloader/options.h"
#include "downloader/slice_manager.h"
#include "fuzz/fuzz_machine.h"

namespace {

constexpr std::int64_t kFileSize = 1000;

rill::Options& FuzzOptions() {
  static rill::Options* options = [] {
    fuzzsupport::Machine();
    fuzzsupport::WriteDriveC("t.bin.rill", std::string(kFileSize, 'x'));
    auto* o = new rill::Options();
    o->url = "http://127.0.0.1/t.bin";
    o->target_file_path = "C:\\t.bin";
    o->tmp_file_expiry_seconds = -1;
    return o;
  }();
  return *options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rill::Options& options = FuzzOptions();
  fuzzsupport::WriteDriveC("t.bin.rillindex", std::string(reinterpret_cast<const char*>(data), size));
  auto manager = std::make_shared<rill::SliceManager>(&options, "");
  rill::Result result = manager->loadIndex(kFileSize, "");
  if (result == rill::Result::SUCCESSED) {
    // A table that was taken covers the file: slices in order, no overlap,
    // nothing stored beyond a slice's end.
    std::int64_t next = 0;
    for (const auto& slice : manager->slices()) {
      if (slice->begin() != next) __builtin_trap();
      if (slice->end() != -1 && (slice->end() < slice->begin() || slice->end() >= kFileSize)) __builtin_trap();
      next = slice->end() + 1;
    }
  }
  manager->clear();
  return 0;
}
