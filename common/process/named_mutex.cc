/*
 * Creates and releases named Windows mutexes, keeping the handles of those this process created in
 * a process-wide map so the mutexes stay alive until released. The installer helpers derive a name
 * and namespace from the channel and install action. OtherInstallerRuns looks for the two global
 * installer names, skipping the ones this process holds.
 */
#include "common/process/named_mutex.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "base/scoped_handle.h"
#include "platform/handles.h"
#include "platform/kernel_objects.h"
#include "platform/win_error.h"

namespace {

constexpr char kInstallerName[] = "VeltrisInstaller.exe";

// The mutexes this process created and still holds, by full name.
struct HeldMutexes {
  std::mutex lock;
  std::map<std::string, ScopedHandle> handles;
};

HeldMutexes& Held() {
  static HeldMutexes* held = new HeldMutexes();  // lives until the process ends
  return *held;
}

std::string FullName(const std::string& name, bool global) {
  return fmt::format("{}{}", global ? "Global\\" : "", name);
}

std::string InstallerMutexName(std::uint64_t channel_id, int install_action) {
  // Action 1 appends the channel: channel 7 gives the installer name followed by "-7". Every other
  // action shares the plain name.
  if (install_action == 1) return fmt::format("{}-{}", kInstallerName, channel_id);
  return kInstallerName;
}

}  // namespace

bool CreateNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  // A mutex that can be opened counts as another holder, this process's own included; so does any
  // open failure other than not-found.
  if (ScopedHandle opened(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, full.c_str())); opened) return true;
  if (platform::GetLastError() != ERROR_FILE_NOT_FOUND) return true;
  // ERROR_ALREADY_EXISTS means another creator got there between the open and this call. The
  // handle is kept either way, and only a newly created mutex returns false.
  HANDLE created = platform::CreateMutexA(platform::GetNullDaclSecurityAttributes(), TRUE, full.c_str());
  const DWORD error = platform::GetLastError();
  // No mutex means nothing is held: count it as another holder, so that no
  // caller goes on believing it is alone.
  if (created == nullptr) return true;
  {
    HeldMutexes& held = Held();
    std::lock_guard<std::mutex> hold(held.lock);
    held.handles[full].reset(created);
  }
  return error == ERROR_ALREADY_EXISTS;
}

bool ReleaseNamedMutex(const std::string& name, bool global) {
  const std::string full = FullName(name, global);
  HeldMutexes& held = Held();
  std::lock_guard<std::mutex> hold(held.lock);
  auto it = held.handles.find(full);
  // False when this process holds no handle under that name; erasing the entry drops the kept
  // handle.
  if (it == held.handles.end()) return false;
  held.handles.erase(it);
  return true;
}

bool AcquireInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated) {
  // Only action 1 run without elevation uses the session-local namespace.
  const bool global = install_action == 1 ? elevated : true;
  return CreateNamedMutex(InstallerMutexName(channel_id, install_action), global);
}

bool ReleaseInstallerMutex(std::uint64_t channel_id, int install_action, bool elevated) {
  const bool global = install_action == 1 ? elevated : true;
  return ReleaseNamedMutex(InstallerMutexName(channel_id, install_action), global);
}

std::string InstallingMutexName() { return fmt::format("{}_{}", kInstallerName, "is_installing"); }

bool OtherInstallerRuns() {
  const std::string names[] = {FullName(InstallingMutexName(), true), FullName(InstallerMutexName(0, 0), true)};
  for (const std::string& full : names) {
    {
      HeldMutexes& held = Held();
      std::lock_guard<std::mutex> hold(held.lock);
      // A name this process holds is skipped, so its own mutex never reports another installer.
      if (held.handles.count(full) != 0) continue;
    }
    if (ScopedHandle opened(platform::OpenMutexA(MUTEX_ALL_ACCESS, FALSE, full.c_str())); opened) return true;
    if (platform::GetLastError() != ERROR_FILE_NOT_FOUND) return true;
  }
  return false;
}
