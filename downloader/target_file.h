// The temporary file that every slice writes into at its own offsets. All
// access goes through its recursive lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/scoped_handle.h"

namespace rill {

class TargetFile {
 public:
  explicit TargetFile(std::string path);
  virtual ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the path for reading and writing (mode rb+) at offset 0; false
  // when already open or the open fails.
  bool open();
  void close();
  // Writes at `offset`; returns the bytes written (0 on bad arguments, a
  // closed file or a failed seek). A short count leaves the drive's error
  // (ERROR_DISK_FULL, ...) as the last error.
  std::int64_t write(std::int64_t offset, const void* data, std::int64_t length);
  // Closes the file and moves it onto `target`, replacing what is there.
  bool moveTo(const std::string& target);
  // Current length of the file; -1 when it cannot be opened.
  std::int64_t size();
  // Tells the file that someone else moved its file pointer (a digest read
  // through file()); the next write seeks to its offset.
  void forgetPosition();

  const std::string& path() const { return path_; }
  // The open file's handle, null when closed. Use it under
  // mutex().
  HANDLE file() const { return file_.get(); }
  std::recursive_mutex& mutex() { return mu_; }

 private:
  std::int64_t position_ = 0;
  std::string path_;
  ScopedHandle file_;
  std::recursive_mutex mu_;
};

}  // namespace rill
