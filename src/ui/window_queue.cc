/*
 * Post queues a record under the next ticket and posts only that ticket; Take, on the UI thread,
 * removes the entry whose ticket and message both match.
 */
#include "src/ui/window_queue.h"

#include "platform/window_system.h"

void WindowRecordQueue::Open(HWND hwnd) {
  std::lock_guard<std::mutex> lock(mutex_);
  hwnd_ = hwnd;
}

void WindowRecordQueue::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  hwnd_ = nullptr;
  entries_.clear();
}

bool WindowRecordQueue::Post(UINT message, Record record) {
  HWND hwnd = nullptr;
  std::uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hwnd_ == nullptr) return false;
    hwnd = hwnd_;
    ticket = next_ticket_++;
    entries_.push_back(Entry{ticket, message, std::move(record)});
  }
  if (platform::PostMessageW(hwnd, message, static_cast<WPARAM>(ticket), 0)) return true;
  // No message will claim the record of a failed post, so it is removed by its ticket; entries
  // other threads pushed meanwhile stay.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->ticket == ticket) {
      entries_.erase(it);
      break;
    }
  }
  return false;
}

std::optional<WindowRecordQueue::Record> WindowRecordQueue::Take(UINT message, WPARAM ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->ticket != static_cast<std::uint64_t>(ticket)) continue;
    // A ticket found under another message yields nothing, and its record stays queued.
    if (it->message != message) return std::nullopt;
    Record record = std::move(it->record);
    entries_.erase(it);
    return record;
  }
  return std::nullopt;
}

std::size_t WindowRecordQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}
