#include "base/database_hold.h"

#include <chrono>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <thread>

#include "base/act_as_person.h"
#include "base/hex_text.h"
#include "base/last_error.h"
#include "base/log_line.h"
#include "base/path_entries.h"
#include "base/windows_path.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

// Keeps the holds of database files one at a time in the process: a file
// made here is written through a descriptor of its own, and closing that
// would let go of the record locks another connection of this process took
// on the same file meanwhile.
std::mutex& DatabaseHoldMutex() {
  static std::mutex* mu = new std::mutex();  // never destroyed: holds may be taken while the process ends
  return *mu;
}

// Makes `name` a new file of the installer's own holding `bytes`, and holds
// it through a handle that opens no data.
DWORD MakeOwnFile(const std::wstring& name, std::string_view bytes, std::vector<ScopedHandle>* files) {
  ScopedHandle made(platform::CreateFileW(name.c_str(), GENERIC_WRITE, kShareAllButDelete, nullptr, CREATE_NEW,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!made) return LastErrorOr(ERROR_ACCESS_DENIED);
  DWORD written = 0;
  if (!bytes.empty() && (!platform::WriteFile(made.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                                              nullptr) ||
                         written != bytes.size() || !platform::FlushFileBuffers(made.get()))) {
    const DWORD error = LastErrorOr(ERROR_WRITE_FAULT);
    made.reset();
    platform::DeleteFileW(name.c_str());
    return error;
  }
  // The new file holds its name until the handle that holds it is open.
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  ScopedHandle held = OpenEntry(name, &attributes);
  if (!held) return LastErrorOr(ERROR_ACCESS_DENIED);
  files->push_back(std::move(held));
  return ERROR_SUCCESS;
}

// One name of a database, checked and held (HoldDatabaseFiles).
DWORD HoldDatabaseFile(const std::wstring& name, std::string_view fresh, std::vector<ScopedHandle>* files) {
  const std::wstring folder = PathParent(name);
  // How often an empty database another process holds is looked at again:
  // its maker is writing it (MakeOwnFile), which takes moments.
  int waits_for_maker = 400;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    ScopedHandle entry = OpenEntry(name, &attributes);
    if (!entry) {
      if (!LookupFoundNothing(attributes)) return LastErrorOr(ERROR_ACCESS_DENIED);
      const DWORD error = MakeOwnFile(name, fresh, files);
      if (error == ERROR_FILE_EXISTS) continue;  // another program made it meanwhile
      return error;
    }
    if (IsLink(attributes)) {
      entry.reset();
      if (AdminOnly(folder)) {
        // An administrator's link: the file where it leads, held, when it
        // and the way the link states to it pass as the walk's rule asks.
        if (HasLinkOnPath(name)) return ERROR_STOPPED_ON_SYMLINK;
        entry.reset(platform::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAllButDelete, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
        if (!entry) return LastErrorOr(ERROR_FILE_NOT_FOUND);
        files->push_back(std::move(entry));
        return ERROR_SUCCESS;
      }
      if (const DWORD error = ClearLinksOnPath(name); error != ERROR_SUCCESS) return error;
      continue;
    }
    if (IsFolder(attributes)) return ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    if (!platform::GetFileInformationByHandle(entry.get(), &info)) return LastErrorOr(ERROR_ACCESS_DENIED);
    const bool second_name = info.nNumberOfLinks > 1 && !AdminOnly(folder);
    // An empty database file is taken by SQLite for a new one: it would
    // remove the files beside it, whose names would then be free.
    const bool empty_database = !fresh.empty() && info.nFileSizeHigh == 0 && info.nFileSizeLow == 0;
    if (!second_name && !empty_database) {
      files->push_back(std::move(entry));
      return ERROR_SUCCESS;
    }
    entry.reset();
    // In the person's application data: removed only as the person could.
    ActAsPersonWhereUsersChange person(name);
    if (!person.acting()) {
      LOG("{} is left: the person's own rights could not be taken to remove it", WideToUtf8(name));
      return ERROR_ACCESS_DENIED;
    }
    if (!platform::DeleteFileW(name.c_str())) {
      const DWORD error = LastErrorOr(ERROR_ACCESS_DENIED);
      if (empty_database && !second_name && error == ERROR_SHARING_VIOLATION && waits_for_maker-- > 0) {
        // Held by its maker, which has not written it yet: looked at again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --attempt;
        continue;
      }
      LOG("a file with more than one name stands at {} and cannot be removed, error {}", WideToUtf8(name), error);
      return error;
    }
    if (second_name) LOG("a file with more than one name stood at {}: replaced by a new one", WideToUtf8(name));
  }
  return ERROR_STOPPED_ON_SYMLINK;
}

constexpr const wchar_t* kDatabaseSuffixes[] = {L"", L"-wal", L"-shm", L"-journal"};

// The identity of the file behind a handle: its volume and index.
bool FileIdOf(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  return file != nullptr && file != INVALID_HANDLE_VALUE && platform::GetFileInformationByHandle(file, info);
}

}  // namespace

bool DatabaseHold::intact() const {
  if (!ok() || files_.size() != std::size(kDatabaseSuffixes)) return false;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    // The name opened as SQLite opens it: an administrator's link is
    // followed to the file held for it.
    const ScopedHandle named(platform::CreateFileW((path_ + kDatabaseSuffixes[i]).c_str(), FILE_READ_ATTRIBUTES,
                                                   kShareAllButDelete | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                   0, nullptr));
    BY_HANDLE_FILE_INFORMATION held_info;
    BY_HANDLE_FILE_INFORMATION named_info;
    if (!FileIdOf(files_[i].get(), &held_info) || !FileIdOf(named.get(), &named_info)) return false;
    if (held_info.dwVolumeSerialNumber != named_info.dwVolumeSerialNumber ||
        held_info.nFileIndexHigh != named_info.nFileIndexHigh || held_info.nFileIndexLow != named_info.nFileIndexLow) {
      return false;
    }
  }
  return true;
}

DatabaseHold HoldDatabaseFiles(const std::wstring& path, std::string_view fresh) {
  DatabaseHold hold;
  hold.path_ = path;
  std::lock_guard<std::mutex> lock(DatabaseHoldMutex());
  hold.folders_ = HoldPath(path);
  hold.error_ = hold.folders_.error();
  if (hold.error_ == ERROR_SUCCESS && !hold.folders_.whole()) hold.error_ = ERROR_PATH_NOT_FOUND;
  for (const wchar_t* suffix : kDatabaseSuffixes) {
    if (hold.error_ != ERROR_SUCCESS) break;
    hold.error_ = HoldDatabaseFile(path + suffix, *suffix == L'\0' ? fresh : std::string_view(), &hold.files_);
  }
  if (hold.error_ != ERROR_SUCCESS) {
    hold.files_.clear();
    hold.folders_ = PathHold();
  }
  return hold;
}
