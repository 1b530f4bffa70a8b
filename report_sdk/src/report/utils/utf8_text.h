// A byte string that is valid UTF-8, with its length in code points.
#pragma once

#include <cstddef>
#include <string>

namespace utils {

class Utf8Text {
 public:
  // Throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the old
  // bytes when `bytes` is not valid UTF-8.
  Utf8Text& operator=(const std::string& bytes);
  const std::string& bytes() const { return bytes_; }
  std::size_t length() const { return length_; }

 private:
  std::string bytes_;
  std::size_t length_ = 0;
};

}  // namespace utils
