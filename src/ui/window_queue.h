// The queue through which other threads hand records to the installer
// window's UI thread. A record waits here; the posted window message carries
// only its ticket, and a message whose ticket matches nothing queued, or a
// record of another kind than the message names, is ignored: a message
// posted by any process of the machine can do no more than wake the window.
//
// The window owns the queue and shares it with the threads it starts, so a
// thread may end after the window: it then finds the queue closed and its
// record is dropped.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "src/config/global_config.h"
#include "src/config/install_notify.h"

// What a free-space refresh found off the UI thread: the rebuilt disk list
// (with the app-info reply when one was asked for) and the facts of the path
// that was chosen when the refresh started.
struct FreeSpaceRefresh {
  DiskListUpdate update;
  std::wstring path;
  DriveInfo path_info;
};

class WindowRecordQueue {
 public:
  using Record = std::variant<InstallNotifyInfo, InstallerAppInstallState, FreeSpaceRefresh>;

  // Tickets count up from `first_ticket` (a random start makes the ticket of
  // a queued record hard to guess).
  explicit WindowRecordQueue(std::uint64_t first_ticket) : next_ticket_(first_ticket) {}
  WindowRecordQueue(const WindowRecordQueue&) = delete;
  WindowRecordQueue& operator=(const WindowRecordQueue&) = delete;

  // From now on records go to `hwnd`.
  void Open(HWND hwnd);
  // The window is gone: records waiting are dropped, later ones too.
  void Close();

  // Any thread: queues the record and posts `message` with its ticket; false
  // (the record dropped) when the queue is closed or the post fails.
  bool Post(UINT message, Record record);
  // UI thread: the record of `ticket` when it was posted with `message`.
  std::optional<Record> Take(UINT message, WPARAM ticket);

  std::size_t size();

 private:
  struct Entry {
    std::uint64_t ticket;
    UINT message;
    Record record;
  };
  std::mutex mutex_;  // guards every field below
  HWND hwnd_ = nullptr;
  std::deque<Entry> entries_;
  std::uint64_t next_ticket_;
};
