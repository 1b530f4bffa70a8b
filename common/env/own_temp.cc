#include "common/env/own_temp.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/last_error.h"
#include "base/log_line.h"
#include "base/path_entries.h"
#include "base/path_walk.h"
#include "base/person_rights.h"
#include "base/scoped_handle.h"
#include "base/system_temp.h"
#include "base/user_folders.h"
#include "common/system/module_files.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

constexpr const wchar_t* kTempFolders[] = {
    L"", L"resources\\tips", L"install-resources", L"mode-maps", L"cache", L"boot-animation", L"caton", L"crash",
    L"vm",
};

// A folder the run made, known by what it is: only that entry is removed.
struct MadeFolder {
  std::wstring path;
  EntryIdentity identity;
  // A folder of the table (or on the way to one) goes with what lies in
  // it; "Morvane" and "Veltris" only when empty.
  bool with_contents = false;
};

struct OwnTempState {
  std::mutex mutex;  // guards the members below, and every judgement and making
  // "Morvane" and "Veltris" of the elevated run's folder, by path, each held
  // from its last check on.
  std::map<std::wstring, ScopedHandle> held;
  // The folders the run made, oldest first.
  std::vector<MadeFolder> made;
};

OwnTempState& State() {
  static auto* state = new OwnTempState;
  return *state;
}

std::string Shown(const std::wstring& path) { return platform::WideToUtf8(path); }

OwnTempFolder NotUsed(std::string cause) {
  LOG_ONCE("the installer's own temporary folder is not used: {}", cause);
  return OwnTempFolder{std::wstring(), std::move(cause)};
}

// Appends the names of the backslash-separated `path` to `names`.
void AppendNames(std::wstring_view path, std::vector<std::wstring>* names) {
  std::size_t start = 0;
  while (start < path.size()) {
    const std::size_t end = std::min(path.find(L'\\', start), path.size());
    names->emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
}

// The names of the folders from [temp] down to the table's folder `index`
// ("Morvane", "Veltris", then the table name's parts; "Morvane" alone for
// `company_only`); none for a bad index.
std::optional<std::vector<std::wstring>> NamesDownTo(int index, bool company_only) {
  std::vector<std::wstring> names;
  AppendNames(kProductTempFolder, &names);
  if (company_only) {
    names.resize(1);
    return names;
  }
  if (index < 0 || index >= static_cast<int>(std::size(kTempFolders))) return std::nullopt;
  AppendNames(kTempFolders[index], &names);
  return names;
}

void NoteMade(OwnTempState& state, const std::wstring& path, HANDLE entry, bool with_contents) {
  const std::optional<EntryIdentity> identity = IdentityOf(entry);
  if (!identity) return;  // not known by what it is: never removed
  state.made.push_back(MadeFolder{path, *identity, with_contents});
}

// An elevated run's: each folder below `folder` (the system's temporary
// folder, without its trailing backslash) judged, the missing ones made
// admin-only; "Morvane" and "Veltris" held.
OwnTempFolder JudgedBelowSystemTemp(OwnTempState& state, std::wstring folder, const std::vector<std::wstring>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    folder += L'\\';
    folder += names[i];
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry = OpenEntry(folder, &attributes);
    if (!entry) {
      if (!LookupFoundNothing(attributes)) {
        return NotUsed(fmt::format("{} cannot be opened, error {}", Shown(folder), LastErrorOr(ERROR_ACCESS_DENIED)));
      }
      // Admin-only and owned by Administrators from its making.
      const bool made = platform::CreateDirectoryW(folder.c_str(), platform::AdminOnlyFolderSecurity()) != FALSE;
      if (!made && platform::GetLastError() != ERROR_ALREADY_EXISTS) {
        return NotUsed(fmt::format("{} cannot be made, error {}", Shown(folder), LastErrorOr(ERROR_ACCESS_DENIED)));
      }
      entry = OpenEntry(folder, &attributes);
      if (!entry) {
        return NotUsed(fmt::format("{} cannot be opened, error {}", Shown(folder), LastErrorOr(ERROR_ACCESS_DENIED)));
      }
      if (made && IsFolder(attributes) && !IsLink(attributes)) NoteMade(state, folder, entry.get(), i >= 2);
    }
    if (IsLink(attributes)) return NotUsed(fmt::format("a link stands at {}", Shown(folder)));
    if (!IsFolder(attributes)) return NotUsed(fmt::format("a file stands at {}", Shown(folder)));
    if (!AdminOnly(folder)) {
      return NotUsed(fmt::format("{} is not a folder only administrators can change", Shown(folder)));
    }
    if (i < 2) state.held[folder] = std::move(entry);
  }
  return OwnTempFolder{folder, std::string()};
}

// A run that is not elevated: the person's temporary folder, made as the
// person makes folders; the folders it was missing are the run's.
OwnTempFolder MadeInPersonsTemp(OwnTempState& state, const std::wstring& temp, const std::vector<std::wstring>& names) {
  std::wstring folder = temp;
  while (!folder.empty() && folder.back() == L'\\') folder.pop_back();
  std::vector<std::wstring> missing;  // from the first missing folder down
  std::size_t first_missing = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    folder += L'\\';
    folder += names[i];
    if (missing.empty() && platform::GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
    if (missing.empty()) first_missing = i;
    missing.push_back(folder);
  }
  if (!EnsureDirectory(folder)) return NotUsed(fmt::format("{} cannot be made", Shown(folder)));
  for (std::size_t i = 0; i < missing.size(); ++i) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry = OpenEntry(missing[i], &attributes);
    if (entry && IsFolder(attributes) && !IsLink(attributes)) {
      NoteMade(state, missing[i], entry.get(), first_missing + i >= 2);
    }
  }
  return OwnTempFolder{folder, std::string()};
}

OwnTempFolder Judged(int index, bool company_only) {
  const std::optional<std::vector<std::wstring>> names = NamesDownTo(index, company_only);
  if (!names) return OwnTempFolder{std::wstring(), "no folder of the installer's temporary folder has that number"};
  OwnTempState& state = State();
  OwnTempFolder folder;
  if (platform::IsProcessElevated()) {
    std::string why_not;
    std::wstring temp = SystemTempPath(&why_not);
    // SystemTempPath said why in its own line.
    if (temp.empty()) return OwnTempFolder{std::wstring(), std::move(why_not)};
    while (!temp.empty() && temp.back() == L'\\') temp.pop_back();
    std::lock_guard<std::mutex> lock(state.mutex);
    folder = JudgedBelowSystemTemp(state, temp, *names);
  } else {
    const std::wstring temp = UserTempPath();
    if (temp.empty()) return NotUsed("the run has no temporary folder of the person's");
    std::lock_guard<std::mutex> lock(state.mutex);
    folder = MadeInPersonsTemp(state, temp, *names);
  }
  // The table's first folder is the product's folder itself, named with its
  // trailing backslash.
  if (folder.ok() && !company_only && index == 0) folder.path += L'\\';
  return folder;
}

}  // namespace

OwnTempFolder OwnTempSubDir(TempFolder index) { return Judged(index, false); }

OwnTempFolder OwnCompanyTempDir() { return Judged(0, true); }

void RemoveWhatTheRunMadeInOwnTemp() {
  OwnTempState& state = State();
  std::vector<MadeFolder> made;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    made.swap(state.made);
    state.held.clear();
  }
  std::size_t removed = 0;
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry = OpenEntry(it->path, &attributes);
    if (!entry) continue;  // gone with a folder made before it, or by the run's own removal
    const std::optional<EntryIdentity> identity = IdentityOf(entry.get());
    entry.reset();
    if (!identity || !(*identity == it->identity)) continue;  // not the folder the run made
    const bool gone = it->with_contents ? RemoveTreeWhereItLies(it->path)
                                        : platform::RemoveDirectoryW(it->path.c_str()) != FALSE;
    if (gone) ++removed;
  }
  if (removed != 0) LOG("{} of the {} folders the run made in its temporary folder removed", removed, made.size());
}

void ForgetOwnTemp() {
  OwnTempState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.held.clear();
  state.made.clear();
}
