/*
 * Answers VirtualQueryEx by parsing /proc/<pid>/maps into Mapping records and locating the page
 * that holds the address. ReadMappings clips each range to the user address space, types it by
 * whether it maps a file (an ELF file gives MEM_IMAGE, checked once per path within one read),
 * derives protection from the permission letters, and turns mappings without access into reserved
 * space. VirtualQueryEx checks the handle and that the process is alive both before and after
 * reading, then reports either the mapping containing the page or the free gap up to the next
 * mapping or the top of user space.
 */
#include "platform/virtual_memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/win_error.h"

namespace platform {
namespace {

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  DWORD state = MEM_COMMIT;
  DWORD protect = 0;
  DWORD type = MEM_PRIVATE;
};

// A file that can't be opened or is shorter than four bytes counts as not an image, so its mapping
// is typed MEM_MAPPED.
bool IsLoadableImage(const std::string& path, std::map<std::string, bool>* known) {
  auto it = known->find(path);
  if (it != known->end()) return it->second;
  char magic[4] = {};
  std::ifstream in(path, std::ios::binary);
  bool image = in.read(magic, sizeof(magic)) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
  (*known)[path] = image;
  return image;
}

// Worked cases: "rw-p" of a file gives PAGE_WRITECOPY, "rw-s" of a file PAGE_READWRITE, "rwxp" of
// a file PAGE_EXECUTE_WRITECOPY, "r-xp" PAGE_EXECUTE_READ, "---p" PAGE_NOACCESS.
DWORD ProtectionOf(const std::string& perms, bool file_backed) {
  const bool r = perms.size() > 0 && perms[0] == 'r';
  const bool w = perms.size() > 1 && perms[1] == 'w';
  const bool x = perms.size() > 2 && perms[2] == 'x';
  const bool shared = perms.size() > 3 && perms[3] == 's';
  const bool copy_on_write = w && file_backed && !shared;
  if (x) {
    if (w) return copy_on_write ? PAGE_EXECUTE_WRITECOPY : PAGE_EXECUTE_READWRITE;
    return r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  }
  if (w) return copy_on_write ? PAGE_WRITECOPY : PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

// The process's mappings in address order, below the top of user space.
std::optional<std::vector<Mapping>> ReadMappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) return std::nullopt;
  std::vector<Mapping> mappings;
  std::map<std::string, bool> images;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode_text;
    // Lines with fewer than five fields are skipped; the path field is optional, absent for
    // anonymous memory.
    if (!(fields >> range >> perms >> offset >> device >> inode_text)) continue;
    std::string path;
    // The rest of the line is taken whole, so a path containing spaces stays intact.
    std::getline(fields >> std::ws, path);
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    Mapping m;
    m.start = static_cast<std::uintptr_t>(std::strtoull(range.substr(0, dash).c_str(), nullptr, 16));
    m.end = static_cast<std::uintptr_t>(std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16));
    // Empty or inverted ranges and ranges starting above user space are dropped; one that
    // straddles the top is cut to end at kMaximumApplicationAddress + 1.
    if (m.start >= m.end || m.start > kMaximumApplicationAddress) continue;
    if (m.end > kMaximumApplicationAddress + 1) m.end = kMaximumApplicationAddress + 1;
    // An inode of 0 or a name not starting with '/', such as "[heap]" or "[stack]", makes the
    // mapping anonymous.
    const bool file_backed = inode_text != "0" && !path.empty() && path.front() == '/';
    const bool shared = perms.size() > 3 && perms[3] == 's';
    if (file_backed) {
      m.type = IsLoadableImage(path, &images) ? MEM_IMAGE : MEM_MAPPED;
    } else {
      m.type = shared ? MEM_MAPPED : MEM_PRIVATE;
    }
    m.protect = ProtectionOf(perms, file_backed);
    // A mapping without access, such as a "---p" guard region, is reported as reserved with
    // protection 0.
    if (m.protect == PAGE_NOACCESS) {
      m.state = MEM_RESERVE;
      m.protect = 0;
    }
    mappings.push_back(m);
  }
  return mappings;
}

}  // namespace

std::size_t VirtualQueryEx(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION* buffer, std::size_t length) {
  // The buffer is checked first, so a short buffer reports ERROR_BAD_LENGTH even with a bad
  // handle.
  if (buffer == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_BAD_LENGTH);
    return 0;
  }
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const DWORD pid = GetProcessId(process);
  if (pid == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (at > kMaximumApplicationAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD exit_code = 0;
  // A process that has already ended is refused before its map is read.
  if (!GetExitCodeProcess(process, &exit_code) || exit_code != STILL_ACTIVE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto mappings = ReadMappings(static_cast<pid_t>(pid));
  // A process that ended while its map was read (its id may be another's now).
  if (!mappings || !GetExitCodeProcess(process, &exit_code) || exit_code != STILL_ACTIVE) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds down to the page start: with 4096-byte pages, 0x401234 gives 0x401000.
  const std::uintptr_t base = at & ~(page - 1);
  MEMORY_BASIC_INFORMATION info;
  info.BaseAddress = reinterpret_cast<void*>(base);
  bool found = false;
  for (const Mapping& m : *mappings) {
    // Mappings come in address order, so the first whose end lies above the page either holds it
    // or starts above a gap: a base of 0x500000 before a mapping at 0x600000 gives a free region
    // of 0x100000 bytes.
    if (base < m.start) {
      // In the gap before this mapping.
      info.State = MEM_FREE;
      info.RegionSize = m.start - base;
      found = true;
      break;
    }
    if (base < m.end) {
      info.AllocationBase = reinterpret_cast<void*>(m.start);
      // A reserved mapping keeps Protect at 0 but reports PAGE_NOACCESS as its allocation
      // protection.
      info.AllocationProtect = m.protect == 0 ? PAGE_NOACCESS : m.protect;
      info.State = m.state;
      info.Protect = m.protect;
      info.Type = m.type;
      // The size runs from the queried page to the mapping's end, not over the whole mapping.
      info.RegionSize = m.end - base;
      found = true;
      break;
    }
  }
  // Past the last mapping the region is free up to the top of user space.
  if (!found) {
    info.State = MEM_FREE;
    info.RegionSize = kMaximumApplicationAddress + 1 - base;
  }
  *buffer = info;
  SetLastError(ERROR_SUCCESS);
  return sizeof(MEMORY_BASIC_INFORMATION);
}

}  // namespace platform
