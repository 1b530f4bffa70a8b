#include "platform/archive_byte_feed.h"

#include <algorithm>
#include <cstring>

#include "platform/files.h"

namespace platform::seven_zip {
namespace {

// A slot grows to what it is handed, up to this; a small archive's slots
// stay small.
constexpr std::size_t kSlotBytes = 1 << 20;
// Complete's first read; each full read doubles the next, up to kSlotBytes.
constexpr std::size_t kFirstTailBytes = 64 << 10;
constexpr std::size_t kSlots = 4;
// Blocks read ahead of the order are kept up to this much; beyond it they
// are read again at the end.
constexpr std::size_t kMaxKeptBytes = 16u << 20;

}  // namespace

ByteFeed::ByteFeed(std::function<void(const void* data, std::size_t size)> take) : take_(std::move(take)) {
  slots_.resize(kSlots);
  thread_ = std::thread([this] { Run(); });
}

ByteFeed::~ByteFeed() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    filled_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void ByteFeed::Run() {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      filled_.wait(lock, [this] { return full_ > 0 || done_; });
      if (full_ == 0) return;
      slot = &slots_[next_take_];
    }
    // The slot is the observer's until it is counted free again.
    take_(slot->data.data(), slot->size);
    std::lock_guard<std::mutex> lock(mu_);
    next_take_ = (next_take_ + 1) % slots_.size();
    --full_;
    freed_.notify_all();
  }
}

void ByteFeed::Push(const char* data, std::size_t size) {
  while (size > 0) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      freed_.wait(lock, [this] { return full_ < slots_.size(); });
      slot = &slots_[next_fill_];
    }
    // The slot is the reader's while it is free.
    const std::size_t n = std::min(size, kSlotBytes);
    if (slot->data.size() < n) slot->data.resize(n);
    std::memcpy(slot->data.data(), data, n);
    slot->size = n;
    data += n;
    size -= n;
    std::lock_guard<std::mutex> lock(mu_);
    next_fill_ = (next_fill_ + 1) % slots_.size();
    ++full_;
    filled_.notify_one();
  }
}

void ByteFeed::DrainKept() {
  while (!kept_.empty() && kept_.begin()->first <= fed_) {
    auto block = kept_.begin();
    const std::int64_t end = block->first + static_cast<std::int64_t>(block->second.size());
    if (end > fed_) {
      Push(block->second.data() + (fed_ - block->first), static_cast<std::size_t>(end - fed_));
      fed_ = end;
    }
    kept_bytes_ -= block->second.size();
    kept_.erase(block);
  }
}

void ByteFeed::Read(std::int64_t offset, const void* data, std::size_t size) {
  if (size == 0 || offset < 0) return;
  const char* bytes = static_cast<const char*>(data);
  const std::int64_t end = offset + static_cast<std::int64_t>(size);
  if (offset > fed_) {
    // Ahead of the order: kept for its turn while the bound allows.
    auto it = kept_.find(offset);
    if (it != kept_.end() && it->second.size() >= size) return;
    if (kept_bytes_ + size > kMaxKeptBytes) return;
    if (it != kept_.end()) {
      kept_bytes_ -= it->second.size();
      kept_.erase(it);
    }
    kept_.emplace(offset, std::vector<char>(bytes, bytes + size));
    kept_bytes_ += size;
    return;
  }
  if (end <= fed_) return;
  Push(bytes + (fed_ - offset), static_cast<std::size_t>(end - fed_));
  fed_ = end;
  DrainKept();
}

bool ByteFeed::Complete(HANDLE file) {
  DrainKept();
  bool whole = file != nullptr && file != INVALID_HANDLE_VALUE;
  if (whole) {
    if (tail_.empty()) tail_.resize(kFirstTailBytes);
    std::int64_t pointer = -1;
    while (whole) {
      if (pointer != fed_) {
        // Kept blocks move the order on without a read.
        LARGE_INTEGER to{};
        to.QuadPart = fed_;
        if (SetFilePointerEx(file, to, nullptr, FILE_BEGIN) == FALSE) {
          whole = false;
          break;
        }
        pointer = fed_;
      }
      std::size_t want = tail_.size();
      if (!kept_.empty()) want = static_cast<std::size_t>(std::min<std::int64_t>(want, kept_.begin()->first - fed_));
      DWORD got = 0;
      if (ReadFile(file, tail_.data(), static_cast<DWORD>(want), &got) == FALSE) {
        whole = false;
        break;
      }
      if (got == 0) break;  // the end of the file
      Push(tail_.data(), got);
      if (got == tail_.size() && tail_.size() < kSlotBytes) tail_.resize(tail_.size() * 2);
      fed_ += got;
      pointer += got;
      DrainKept();
    }
    // A kept block beyond the end: the file shrank while it was read.
    if (!kept_.empty()) whole = false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return full_ == 0; });
  return whole;
}

}  // namespace platform::seven_zip
