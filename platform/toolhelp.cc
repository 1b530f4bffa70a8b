/*
 * Lists this machine's live processes from /proc and hands them out through a snapshot handle
 * walked with Process32FirstW and Process32NextW. ListMachineProcesses scans the numeric /proc
 * entries, keeps this process and every process for which ReadLayerProcessInfo answers for the
 * canonical machine root, fills in creation time, parent, image file name and thread count, and
 * sorts by id. CreateToolhelp32Snapshot freezes one such list inside a Snapshot handle object.
 * Both walk functions share its cursor, which First resets and Next advances, under the snapshot's
 * mutex.
 */
#include "platform/toolhelp.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/process_env.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr DWORD ERROR_BAD_LENGTH = 24;

// Keeps what follows the last backslash or slash, so "C:\Apps\X.exe" gives "X.exe"; a path with
// neither separator is returned whole.
std::wstring FileNamePart(const std::wstring& path) {
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Counts the entries of /proc/<pid>/task, one per thread; a task directory that can't be read or
// has vanished counts zero, which is reported as 1, the same as the struct's default.
DWORD ThreadCount(pid_t pid) {
  std::error_code ec;
  DWORD n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n == 0 ? 1 : n;
}

class Snapshot : public HandleObject {
 public:
  explicit Snapshot(std::vector<MachineProcess> processes) : processes_(std::move(processes)) {}
  HandleKind Kind() const override { return HandleKind::kOther; }

  BOOL Fill(PROCESSENTRY32W* entry, bool first) {
    // Checked before the lock, so a short entry leaves the cursor where it was.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // A first call restarts the walk, so the same frozen list can be read again from its start.
    if (first) next_ = 0;
    if (next_ >= processes_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    const auto& p = processes_[next_++];
    // The entry is zeroed and dwSize restored, so fields the list doesn't track (usage count, heap
    // and module ids, flags) read as zero and the same entry can be passed to the next call.
    DWORD size = entry->dwSize;
    *entry = PROCESSENTRY32W{};
    entry->dwSize = size;
    entry->th32ProcessID = p.process_id;
    entry->th32ParentProcessID = p.parent_process_id;
    entry->cntThreads = p.threads;
    entry->pcPriClassBase = 8;
    // The name is cut to MAX_PATH - 1 characters so the terminator always fits in szExeFile.
    size_t n = std::min<size_t>(p.exe_name.size(), MAX_PATH - 1);
    std::memcpy(entry->szExeFile, p.exe_name.data(), n * sizeof(wchar_t));
    entry->szExeFile[n] = L'\0';
    return TRUE;
  }

 private:
  std::mutex mu_;
  std::vector<MachineProcess> processes_;
  size_t next_ = 0;
};

}  // namespace

std::vector<MachineProcess> ListMachineProcesses() {
  std::vector<MachineProcess> out;
  const pid_t self = ::getpid();
  const fs::path root = CanonicalMachineRoot();
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit names in /proc are processes; entries such as "self" or "sys" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    MachineProcess p;
    p.process_id = static_cast<DWORD>(pid);
    // This process is listed by its own image path; any other pid without the layer's info for
    // this machine root is left out.
    if (pid == self) {
      p.image_path = OwnImagePath();
    } else {
      auto layer = ReadLayerProcessInfo(pid, root);
      if (!layer) continue;
      p.image_path = Utf8ToWide(layer->image_path);
    }
    auto created = HostProcessCreationTime(pid);
    if (!created) continue;  // gone meanwhile
    p.creation_time = *created;
    p.parent_process_id = HostParentProcessId(pid);
    p.exe_name = FileNamePart(p.image_path);
    p.threads = ThreadCount(pid);
    out.push_back(std::move(p));
  }
  // Directory iteration has no defined order, so the list is sorted by id as the header promises.
  std::sort(out.begin(), out.end(),
            [](const MachineProcess& a, const MachineProcess& b) { return a.process_id < b.process_id; });
  return out;
}

std::vector<MachineProcess> FindMachineProcesses(std::wstring_view exe_name) {
  std::vector<MachineProcess> found;
  // An empty name matches nothing and skips the /proc scan entirely.
  if (exe_name.empty()) return found;
  for (auto& p : ListMachineProcesses()) {
    if (EqualsNoCase(p.exe_name, exe_name)) found.push_back(std::move(p));
  }
  return found;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  // Only the process bit is checked; other bits set alongside it are ignored, and so is the
  // process id argument.
  if ((flags & TH32CS_SNAPPROCESS) == 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  // The list is taken once, here; later walks see the processes as they were at this call.
  return InsertHandle(std::make_shared<Snapshot>(ListMachineProcesses()));
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  // When the handle does not resolve to a Snapshot, both walk functions fail with
  // ERROR_INVALID_HANDLE without touching the entry.
  auto s = GetHandleAs<Snapshot>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->Fill(entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  auto s = GetHandleAs<Snapshot>(snapshot);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return s->Fill(entry, false);
}

}  // namespace platform
