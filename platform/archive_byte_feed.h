// Hands the bytes of an archive file to an observer in file order, each
// byte once, while the archive library reads the file in its own order (a
// 7z archive is read from its start, then at its end, where its header
// lies, then from its start again). Bytes read ahead of the order are kept
// (up to a bound) until their turn; bytes never read, or read ahead beyond
// the bound, are read from the file when the extraction is done. The
// observer runs on a thread of the feed's own, so that a digest of the
// archive costs the extraction no time on its reading thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win_types.h"

namespace platform::seven_zip {

class ByteFeed {
 public:
  explicit ByteFeed(std::function<void(const void* data, std::size_t size)> take);
  // Waits for the observer to finish what it was handed.
  ~ByteFeed();
  ByteFeed(const ByteFeed&) = delete;
  ByteFeed& operator=(const ByteFeed&) = delete;

  // The reader got `size` bytes of the file at `offset`.
  void Read(std::int64_t offset, const void* data, std::size_t size);
  // Hands over the rest of the file, read through `file` (its pointer moves),
  // and waits until the observer has taken everything. True when every byte
  // up to the file's end was handed over.
  bool Complete(HANDLE file);

 private:
  // Hands bytes to the observer's thread (copied; waits for a free slot).
  void Push(const char* data, std::size_t size);
  // Hands over the kept blocks that the order has reached.
  void DrainKept();
  void Run();

  std::function<void(const void*, std::size_t)> take_;
  // The reading thread's own.
  std::int64_t fed_ = 0;                           // bytes handed over, from offset 0
  std::map<std::int64_t, std::vector<char>> kept_;  // blocks read ahead, by offset
  std::size_t kept_bytes_ = 0;
  std::vector<char> tail_;  // Complete's read buffer

  struct Slot {
    std::vector<char> data;
    std::size_t size = 0;
  };
  std::mutex mu_;
  std::condition_variable filled_;  // the observer's thread waits for a slot
  std::condition_variable freed_;   // the reader waits for room
  std::vector<Slot> slots_;         // a ring; guarded by mu_ as to which are full
  std::size_t next_fill_ = 0;
  std::size_t next_take_ = 0;
  std::size_t full_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace platform::seven_zip
