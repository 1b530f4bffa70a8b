// The temporary file that every slice writes into at its own offsets. All
// access goes through its recursive lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace rill {

class TargetFile {
 public:
  explicit TargetFile(std::string path);
  virtual ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the path with mode rb+ at offset 0; false when already open or the
  // open fails.
  bool open();
  void close();
  // Writes at `offset`; returns the bytes written (0 on bad arguments, a
  // closed file or a failed seek).
  std::int64_t write(std::int64_t offset, const void* data, std::int64_t length);
  // Closes the file and moves it onto `target`, replacing what is there.
  bool moveTo(const std::string& target);
  // Current length of the file; -1 when it cannot be opened.
  std::int64_t size();

  const std::string& path() const { return path_; }
  FILE* file() const { return file_; }
  std::recursive_mutex& mutex() { return mu_; }

 private:
  std::int64_t position_ = 0;
  std::string path_;
  FILE* file_ = nullptr;
  std::recursive_mutex mu_;
};

}  // namespace rill
