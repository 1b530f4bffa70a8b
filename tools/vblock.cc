// vblock: appends an install-configuration block to a program file, or shows
// the block a program carries.
//   vblock append PROGRAM BLOCK.json   appends the JSON file's text with its trailer
//   vblock show PROGRAM                prints the block (exit 1 when none or broken)
#include <cstdint>
#include <fstream>
#include <optional>
#include <iostream>
#include <sstream>

#include "src/config/config_block.h"

namespace {

int Usage() {
  std::cerr << "usage: vblock append PROGRAM BLOCK.json | vblock show PROGRAM\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string verb = argv[1];
  if (verb == "append" && argc == 4) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[3] << "\n";
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().empty()) {
      std::cerr << "the block is empty\n";
      return 1;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::app);
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
    out << config_block::MakeBlock(ss.str());
    out.close();
    return out ? 0 : 1;
  }
  if (verb == "show" && argc == 3) {
    // The program file is a host file here, wherever it lies.
    std::ifstream program(argv[2], std::ios::binary);
    std::optional<std::uint64_t> size;
    if (program && program.seekg(0, std::ios::end)) {
      std::streamoff end = program.tellg();
      if (end >= 0) size = static_cast<std::uint64_t>(end);
    }
    auto r = config_block::ParseBlock(size, [&program](std::uint64_t offset, char* buffer, std::size_t length) {
      program.clear();
      program.seekg(static_cast<std::streamoff>(offset));
      return static_cast<bool>(program.read(buffer, static_cast<std::streamsize>(length)));
    });
    if (r.status != config_block::ReadStatus::kOk) {
      std::cerr << "no valid block\n";
      return 1;
    }
    std::cout << r.json << "\n";
    return 0;
  }
  return Usage();
}
