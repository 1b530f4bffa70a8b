// The machine-wide side of share modes: what a handle of one process keeps
// every other process of the machine from doing to the entry it holds.
// Internal to the layer.
//
// One lock file under the machine root, ".share-holds", carries the holds as
// open file description locks (F_OFD_SETLK) on one-byte ranges: an entry
// (host device and inode) is hashed to a slot of four bytes, one byte per
// kind of hold. A handle that does not share deleting takes a read lock on
// its entry's delete byte for its lifetime; a file handle that does not
// share writing takes one on the write byte. A delete, rename or replace (a
// write open or truncation) takes a write lock on the byte, without waiting,
// keeps it while its host call runs and then lets go: a refused lock is
// ERROR_SHARING_VIOLATION. Check and act are so one step against holders;
// a holder that takes its lock while an act runs waits for it and then
// checks that its path still names the entry it opened.
//
// Each process opens the lock file twice per machine root: once for the
// holds of all its handles (counted per byte, so that two handles holding
// one entry both hold it and closing one keeps the other's hold), once for
// the acts. The two are distinct open file descriptions, so a process's act
// does conflict with its own holds; the in-process share checks
// (open_files.h) refuse such an act first, with the same error, so nothing
// changes for a process acting on what it holds itself. Acts of one process
// run under Opens().mu, so two of its threads never lock one byte at once
// through the shared act description. A hash collision costs at most a
// false sharing violation (the slot space is 2^40). Locks die with their
// process: a killed holder holds nothing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "platform/open_files.h"

namespace platform {

enum class HoldKind { kDelete = 0, kWrite = 1 };

class ShareLanes;

// The holds of one handle, given up on destruction.
class ShareHold {
 public:
  ShareHold(std::shared_ptr<ShareLanes> lanes, std::vector<off_t> bytes);
  ~ShareHold();
  ShareHold(const ShareHold&) = delete;
  ShareHold& operator=(const ShareHold&) = delete;

 private:
  std::shared_ptr<ShareLanes> lanes_;
  std::vector<off_t> bytes_;
};

// Takes the holds a handle with `share` keeps on the entry `id` (`file`: a
// regular file, which alone takes write holds). Waits for an act running on
// the entry. Null when the handle holds nothing (or the lock file cannot be
// opened: holds then stay within the process).
std::unique_ptr<ShareHold> TakeShareHold(const FileId& id, DWORD share, bool file);

// An act on entries: locks each entry's byte of the kind, waiting out only
// another process's act on it (briefly, bounded), never a hold.
// ok() is false when another process holds one of them (the locks taken are
// let go). Everything is let go on destruction. The caller holds Opens().mu.
class ShareAct {
 public:
  ShareAct() = default;
  ~ShareAct();
  ShareAct(const ShareAct&) = delete;
  ShareAct& operator=(const ShareAct&) = delete;
  // False (and nothing more locked) when another process holds the entry.
  bool Lock(const FileId& id, HoldKind kind);
  void Release();

 private:
  std::shared_ptr<ShareLanes> lanes_;
  std::vector<off_t> bytes_;
};

}  // namespace platform
