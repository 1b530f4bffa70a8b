/*
 * Emulates global memory blocks and a clipboard shared across the machine, kept as files.
 * GlobalAlloc creates a Block tracked in the shared State. A moveable allocation's handle is the
 * Block pointer itself, a fixed one's is its data pointer mapped back through State::fixed, and
 * AsBlock accepts either. Opening the clipboard takes an exclusive non-blocking flock on a lock
 * file in the clipboard folder. While that is held, SetClipboardData writes a block to
 * <format>.bin and frees it, and GetClipboardData reads a file into a new Block that lives until
 * CloseClipboard. Every entry point serializes on State::mu.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// locks counts GlobalLock calls not yet matched by GlobalUnlock; GlobalFree does not look at it.
struct Block {
  std::vector<char> bytes;
  int locks = 0;
};

struct State {
  std::mutex mu;
  std::set<Block*> blocks;
  // Fixed blocks are known by their data pointer, which is their handle.
  std::map<void*, Block*> fixed;
  int lock_fd = -1;                 // held while this process has the clipboard open
  std::vector<Block*> read_blocks;  // handed out by GetClipboardData
};

State& GetState() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static State* state = new State();
  return *state;
}

std::filesystem::path Folder() { return MachineRoot() / "clipboard"; }

// The handle is only compared against the set before the cast pointer is used, so a fixed block's
// data pointer falls through to the fixed map; null when it is neither.
Block* AsBlock(HGLOBAL handle, State& s) {
  auto* block = static_cast<Block*>(handle);
  if (s.blocks.count(block) != 0) return block;
  auto it = s.fixed.find(handle);
  return it == s.fixed.end() ? nullptr : it->second;
}

// Removes both lookups; an empty block never got a fixed entry, since GlobalAlloc maps only
// non-empty data.
void Forget(Block* block, State& s) {
  s.blocks.erase(block);
  if (!block->bytes.empty()) s.fixed.erase(block->bytes.data());
}

// Frees every block GetClipboardData handed out, so their handles stop resolving after
// CloseClipboard.
void DropReadBlocks(State& s) {
  for (Block* b : s.read_blocks) {
    Forget(b, s);
    delete b;
  }
  s.read_blocks.clear();
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  auto* block = new (std::nothrow) Block();
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  try {
    block->bytes.assign(bytes, '\0');
  } catch (const std::exception&) {
    delete block;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  s.blocks.insert(block);
  // A fixed block of zero bytes has no data pointer to hand out, so its handle is the Block
  // pointer, as for a moveable one.
  if ((flags & GMEM_MOVEABLE) == 0 && !block->bytes.empty()) {
    s.fixed[block->bytes.data()] = block;
    return block->bytes.data();
  }
  return block;
}

void* GlobalLock(HGLOBAL handle) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  Block* block = AsBlock(handle, s);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++block->locks;
  // An empty block has no data, so locking it returns the Block address instead of null.
  return block->bytes.empty() ? static_cast<void*>(block) : block->bytes.data();
}

BOOL GlobalUnlock(HGLOBAL handle) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  Block* block = AsBlock(handle, s);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (block->locks > 0) --block->locks;
  SetLastError(ERROR_SUCCESS);
  // TRUE while locks remain, FALSE with ERROR_SUCCESS once the count reaches zero: two locks then
  // two unlocks give TRUE, then FALSE.
  return block->locks > 0 ? TRUE : FALSE;
}

std::size_t GlobalSize(HGLOBAL handle) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  Block* block = AsBlock(handle, s);
  return block == nullptr ? 0 : block->bytes.size();
}

HGLOBAL GlobalFree(HGLOBAL handle) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  Block* block = AsBlock(handle, s);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return handle;
  }
  Forget(block, s);
  delete block;
  return nullptr;
}

BOOL OpenClipboard(HWND /*owner*/) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  // A second open from this same process also fails, before the lock file is touched.
  if (s.lock_fd >= 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::error_code ec;
  std::filesystem::create_directories(Folder(), ec);
  // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock; closing
  // it in CloseClipboard releases the flock.
  const int fd = ::open((Folder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // LOCK_NB turns a holder elsewhere into an immediate ERROR_ACCESS_DENIED rather than a wait.
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (fd >= 0) ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  s.lock_fd = fd;
  return TRUE;
}

BOOL CloseClipboard() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.lock_fd < 0) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  DropReadBlocks(s);
  ::close(s.lock_fd);
  s.lock_fd = -1;
  return TRUE;
}

BOOL EmptyClipboard() {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.lock_fd < 0) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  std::error_code ec;
  // Only .bin files are removed, so the lock file stays; directory and removal errors are
  // swallowed into ec.
  for (const auto& entry : std::filesystem::directory_iterator(Folder(), ec)) {
    if (entry.path().extension() == ".bin") std::filesystem::remove(entry.path(), ec);
  }
  return TRUE;
}

HANDLE SetClipboardData(UINT format, HANDLE handle) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.lock_fd < 0) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  Block* block = AsBlock(handle, s);
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const std::filesystem::path file = Folder() / (std::to_string(format) + ".bin");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(block->bytes.data(), static_cast<std::streamsize>(block->bytes.size()));
    // On a write failure the block is not freed and still belongs to the caller.
    if (!out) {
      SetLastError(ERROR_WRITE_FAULT);
      return nullptr;
    }
  }
  // The bytes are now on disk, so the block is freed here, as the header says.
  Forget(block, s);
  delete block;
  return handle;
}

HANDLE GetClipboardData(UINT format) {
  State& s = GetState();
  std::lock_guard<std::mutex> hold(s.mu);
  if (s.lock_fd < 0) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return nullptr;
  }
  std::ifstream in(Folder() / (std::to_string(format) + ".bin"), std::ios::binary);
  if (!in) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  auto* block = new Block();
  block->bytes.assign(bytes.begin(), bytes.end());
  s.blocks.insert(block);
  // Also placed in blocks so GlobalLock and GlobalSize accept the handle; read_blocks lets
  // CloseClipboard free it.
  s.read_blocks.push_back(block);
  return block;
}

}  // namespace platform
