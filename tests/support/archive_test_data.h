// Data and peers shared by the archive tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace testsupport {

// `size` bytes that compress, but not trivially: mostly four letters, with
// random bytes mixed in (one in seven), the same for the same seed.
inline std::string Pattern(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 4);
  return s;
}

// Whether 7-Zip's `7z` is on the path, to check archives against.
inline bool Have7z() { return std::system("command -v 7z >/dev/null 2>&1") == 0; }

}  // namespace testsupport
