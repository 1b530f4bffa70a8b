/*
 * Reads host files back for assertions: Slurp copies the raw bytes through the stream buffer, and
 * JsonLines parses a journal line by line, keeping only the lines that parse as JSON objects.
 */
#include "tests/support/host_files.h"

#include <fstream>
#include <sstream>
#include <utility>

namespace testsupport {

std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<nlohmann::json> JsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> entries;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object()) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace testsupport
