/*
 * Answers Windows drive and volume queries by combining machine.json's "drives" entries with the
 * host file system. Each query reads the configuration again and finds the drive's entry by letter
 * through DriveEntry; a missing entry or key falls back to defaults (fixed, NTFS, a SATA SSD, the
 * host's sizes). ReserveDriveSpace holds writes to a staged "free_bytes" using a per-process usage
 * cache keyed by the drive's host folder, refreshed after a second. NoteDriveShrank drops a
 * drive's cache entry so the next reservation walks the folder again.
 */
#include "platform/drives.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

// Drive letters are compared through this, so "c" and "C" name the same drive.
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); }

// The drive's entry in machine.json, or null when it has none.
const nlohmann::json* DriveEntry(const nlohmann::json& cfg, wchar_t letter) {
  auto it = cfg.find("drives");
  if (it == cfg.end() || !it->is_array()) return nullptr;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    auto l = d.find("letter");
    if (l == d.end() || !l->is_string()) continue;
    std::string s = l->get<std::string>();
    if (!s.empty() && Upper(static_cast<wchar_t>(s[0])) == Upper(letter)) return &d;
  }
  return nullptr;
}

// A null entry, an absent key, a JSON null and a value whose type get<T> rejects all yield
// nullopt, so the caller's default applies; "free_bytes": "10" counts as unstaged.
template <typename T>
std::optional<T> EntryValue(const nlohmann::json* entry, const char* key) {
  if (entry == nullptr) return std::nullopt;
  auto it = entry->find(key);
  if (it == entry->end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The drive's type in lower case ("fixed" when not staged).
std::string DriveTypeName(const nlohmann::json* entry) {
  // Lower-cased so "CDROM" and "CdRom" both match the comparisons below.
  return WideToUtf8(ToLowerWide(Utf8ToWide(EntryValue<std::string>(entry, "type").value_or("fixed"))));
}

// The drive letter of a root text ("C:", "C:\", "C:/"), or 0.
wchar_t RootLetter(std::wstring_view root) {
  if (root.size() < 2 || root[1] != L':' || !std::iswalpha(root[0]) || root[0] > 0x7F) return 0;
  if (root.size() == 2) return Upper(root[0]);
  if (root.size() == 3 && (root[2] == L'\\' || root[2] == L'/')) return Upper(root[0]);
  return 0;
}

wchar_t CurrentDrive() {
  auto cur = ParseWindowsPath(GetCurrentDirectoryW());
  // Falls back to C when the current directory does not parse as a Windows path.
  return cur ? cur->drive : L'C';
}

// Bytes held by the regular files under a folder.
ULONGLONG FolderUsage(const fs::path& folder) {
  // Errors end the walk quietly and entries whose type or size cannot be read are skipped, so the
  // total can fall short of what the folder holds.
  ULONGLONG total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec) && !sec) {
      auto size = it->file_size(sec);
      if (!sec) total += size;
    }
  }
  return total;
}

// Per-process view of how much of a staged drive's room its files use. It is
// walked again when older than a second (other processes write too) or after
// this process shrank the drive's files.
struct UsageEntry {
  // Bytes counted at the last walk plus every growth reserved since.
  ULONGLONG used = 0;
  std::chrono::steady_clock::time_point taken;
  // False until the first walk; an erased entry comes back false, forcing a walk.
  bool valid = false;
};

struct UsageCache {
  std::mutex mu;
  // Guarded by mu, since reservations can come from several threads.
  std::map<std::string, UsageEntry> entries;  // by host drive folder
};

UsageCache& Usage() {
  // Allocated once and never freed, so it stays usable during static destruction.
  static UsageCache* cache = new UsageCache();
  return *cache;
}

// Letters outside 'A'..'Z', lower case included, never exist here, so callers upper-case first.
bool Exists(wchar_t letter) { return letter >= L'A' && letter <= L'Z' && DriveExists(letter); }

}  // namespace

// Bit 0 is A: drives C and D give 0xC.
DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (wchar_t l = L'A'; l <= L'Z'; ++l) {
    if (DriveExists(l)) mask |= 1u << (l - L'A');
  }
  return mask;
}

DWORD GetLogicalDriveStringsW(DWORD size, wchar_t* buffer) {
  std::wstring all;
  DWORD mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Each root is "X:\" plus a null: C and D give eight characters, and the buffer needs nine for
    // the final terminator.
    if (mask & (1u << i)) {
      all.push_back(static_cast<wchar_t>(L'A' + i));
      all += L":\\";
      all.push_back(L'\0');
    }
  }
  // Needs room for every string and the final terminator.
  if (buffer == nullptr || size < all.size() + 1) return static_cast<DWORD>(all.size());
  std::copy(all.begin(), all.end(), buffer);
  buffer[all.size()] = L'\0';
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(all.size());
}

UINT GetDriveTypeW(const wchar_t* root) {
  // A null root means the current directory's drive.
  wchar_t letter = root == nullptr ? CurrentDrive() : RootLetter(root);
  if (letter == 0 || !Exists(letter)) return DRIVE_NO_ROOT_DIR;
  auto cfg = MachineConfig();
  std::string type = DriveTypeName(DriveEntry(*cfg, letter));
  if (type == "fixed") return DRIVE_FIXED;
  if (type == "removable") return DRIVE_REMOVABLE;
  if (type == "cdrom") return DRIVE_CDROM;
  if (type == "remote") return DRIVE_REMOTE;
  if (type == "ramdisk") return DRIVE_RAMDISK;
  // Any type name other than the five above reports DRIVE_UNKNOWN.
  return DRIVE_UNKNOWN;
}

BOOL GetVolumeInformationW(const wchar_t* root, wchar_t* volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, wchar_t* file_system_name,
                           DWORD file_system_name_size) {
  wchar_t letter = root == nullptr ? CurrentDrive() : RootLetter(root);
  if (letter == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  if (!Exists(letter)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  auto cfg = MachineConfig();
  const nlohmann::json* entry = DriveEntry(*cfg, letter);
  // A staged nonzero "volume_query_error" fails the whole query with that code; 0 counts as none.
  if (const std::optional<DWORD> error = EntryValue<DWORD>(entry, "volume_query_error"); error && *error != 0) {
    SetLastError(*error);
    return FALSE;
  }
  std::wstring fs_name = Utf8ToWide(EntryValue<std::string>(entry, "file_system").value_or("NTFS"));
  if (file_system_name != nullptr) {
    // The file system name is written before the volume name is checked, so a later
    // ERROR_BAD_LENGTH can leave it filled.
    if (file_system_name_size < fs_name.size() + 1) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::copy(fs_name.begin(), fs_name.end(), file_system_name);
    file_system_name[fs_name.size()] = L'\0';
  }
  if (volume_name != nullptr) {
    if (volume_name_size < 1) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    // The volume label is always empty.
    volume_name[0] = L'\0';
  }
  // One fixed pattern with the letter in bits 4 and up: for 'C' (0x43) the serial is 0x5A3C0437.
  if (serial != nullptr) *serial = 0x5A3C0000u | static_cast<DWORD>(letter) << 4 | 0x7;
  if (max_component_length != nullptr) *max_component_length = 255;
  if (file_system_flags != nullptr) {
    // NTFS and ReFS also report case-sensitive search and persistent ACLs; other names report only
    // the two base flags.
    DWORD flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (EqualsNoCase(fs_name, L"NTFS") || EqualsNoCase(fs_name, L"ReFS")) {
      flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
    }
    // A CD-ROM or "read_only" drive is also reported read-only.
    if (DriveWriteError(letter) != ERROR_SUCCESS) flags |= FILE_READ_ONLY_VOLUME;
    *file_system_flags = flags;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(const wchar_t* directory, ULARGE_INTEGER* free_to_caller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* total_free) {
  std::wstring dir = directory == nullptr ? GetCurrentDirectoryW() : std::wstring(directory);
  DWORD err = ERROR_SUCCESS;
  auto wp = ParseWindowsPath(dir, &err);
  // A path that does not parse or map to the host returns FALSE here.
  if (!wp) return FALSE;
  auto host = HostPath(dir, &err);
  if (!host) return FALSE;
  std::error_code ec;
  auto status = fs::status(*host, ec);
  if (!fs::exists(status)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!fs::is_directory(status)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  auto cfg = MachineConfig();
  const nlohmann::json* entry = DriveEntry(*cfg, wp->drive);
  ULONGLONG host_total = 0, host_free = 0, host_avail = 0;
  struct statvfs vfs {};
  // Host sizes come from the drive's host folder, not the folder asked about, and stay 0 when
  // statvfs fails.
  if (::statvfs(DriveFolder(wp->drive).c_str(), &vfs) == 0) {
    host_total = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
    host_free = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
    host_avail = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
  }
  auto staged_total = EntryValue<ULONGLONG>(entry, "total_bytes");
  auto staged_free = EntryValue<ULONGLONG>(entry, "free_bytes");
  ULONGLONG t = staged_total.value_or(host_total);
  ULONGLONG avail = staged_free.value_or(host_avail);
  ULONGLONG all_free = staged_free.value_or(host_free);
  // A staged total caps both free values (total 100, host free 500: free 100); staged free alone
  // raises the total to fit it (free 50, host total 40: total 50).
  if (staged_total) {
    avail = std::min(avail, t);
    all_free = std::min(all_free, t);
  } else if (staged_free) {
    t = std::max(t, all_free);
  }
  if (free_to_caller) free_to_caller->QuadPart = avail;
  if (total) total->QuadPart = t;
  if (total_free) total_free->QuadPart = all_free;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::optional<DriveDevice> QueryDriveDevice(wchar_t letter) {
  letter = Upper(letter);
  if (!Exists(letter)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
  }
  auto cfg = MachineConfig();
  const nlohmann::json* entry = DriveEntry(*cfg, letter);
  DriveDevice dev;
  // Unstaged drives are SATA SSDs; the SSD flag picks the defaults for trim, seek penalty and
  // rotation rate.
  const bool ssd = EntryValue<bool>(entry, "ssd").value_or(true);
  std::wstring bus = ToLowerWide(Utf8ToWide(EntryValue<std::string>(entry, "bus").value_or("sata")));
  if (bus == L"sata") {
    dev.bus = StorageBusType::kSata;
  } else if (bus == L"nvme") {
    dev.bus = StorageBusType::kNvme;
  } else if (bus == L"usb") {
    dev.bus = StorageBusType::kUsb;
  } else if (bus == L"atapi") {
    dev.bus = StorageBusType::kAtapi;
  } else {
    dev.bus = StorageBusType::kUnknown;
  }
  DWORD place = 0;
  for (wchar_t l = L'A'; l < letter; ++l) {
    if (Exists(l)) ++place;
  }
  // By default, the count of existing drives before this letter: with drives C and D, D is disk 1.
  dev.disk_number = EntryValue<DWORD>(entry, "disk").value_or(place);
  // A staged answer (null: the query fails), else the disk kind's own.
  auto staged = [entry](const char* key) -> const nlohmann::json* {
    if (entry == nullptr) return nullptr;
    auto it = entry->find(key);
    return it == entry->end() ? nullptr : &*it;
  };
  // An absent key gives the fallback, a boolean gives its value, and any other type gives nullopt.
  auto answer_bool = [&](const char* key, bool fallback) -> std::optional<bool> {
    const nlohmann::json* v = staged(key);
    if (v == nullptr) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    return std::nullopt;
  };
  dev.trim_enabled = answer_bool("trim", ssd);
  dev.seek_penalty = answer_bool("seek_penalty", !ssd);
  if (const nlohmann::json* v = staged("rotation_rate"); v != nullptr) {
    // Only an unsigned value up to 0xFFFF is taken; any other staged value leaves the field as
    // DriveDevice initializes it.
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFF) dev.rotation_rate = v->get<WORD>();
  } else if (dev.bus == StorageBusType::kSata || dev.bus == StorageBusType::kAtapi) {
    // Unstaged, only SATA and ATAPI drives get a rate: 1 for an SSD and 7200 otherwise.
    dev.rotation_rate = static_cast<WORD>(ssd ? 1 : 7200);
  }
  SetLastError(ERROR_SUCCESS);
  return dev;
}

DWORD DriveWriteError(wchar_t letter) {
  auto cfg = MachineConfig();
  const nlohmann::json* entry = DriveEntry(*cfg, Upper(letter));
  bool cdrom = DriveTypeName(entry) == "cdrom";
  // A CD-ROM refuses writes even when "read_only" is not staged, and takes precedence over it.
  if (cdrom) return ERROR_ACCESS_DENIED;
  if (EntryValue<bool>(entry, "read_only").value_or(false)) return ERROR_WRITE_PROTECT;
  return ERROR_SUCCESS;
}

DWORD ReserveDriveSpace(wchar_t letter, ULONGLONG growth) {
  // Zero growth succeeds without reading the configuration.
  if (growth == 0) return ERROR_SUCCESS;
  auto cfg = MachineConfig();
  auto room = EntryValue<ULONGLONG>(DriveEntry(*cfg, Upper(letter)), "free_bytes");
  if (!room) return ERROR_SUCCESS;  // the host's own space decides (ENOSPC)
  fs::path folder = DriveFolder(Upper(letter));
  auto& cache = Usage();
  std::lock_guard<std::mutex> lock(cache.mu);
  UsageEntry& e = cache.entries[folder.string()];
  auto now = std::chrono::steady_clock::now();
  // The folder is walked again when never counted or when the count is over a second old, since
  // other processes write to it too.
  if (!e.valid || now - e.taken > std::chrono::seconds(1)) {
    e.used = FolderUsage(folder);
    e.taken = now;
    e.valid = true;
  }
  // Tested in this order so that room - used cannot wrap around: with room 100 and 70 used, growth
  // 30 succeeds and growth 31 fails with ERROR_DISK_FULL.
  if (e.used > *room || growth > *room - e.used) return ERROR_DISK_FULL;
  // Reserved growth is added to the cached count, so writes within the same second add up without
  // a new walk.
  e.used += growth;
  return ERROR_SUCCESS;
}

bool DriveSpaceIsStaged(wchar_t letter) {
  auto cfg = MachineConfig();
  // The same test ReserveDriveSpace uses to decide whether to hold writes to the staged room.
  return EntryValue<ULONGLONG>(DriveEntry(*cfg, Upper(letter)), "free_bytes").has_value();
}

void NoteDriveShrank(wchar_t letter) {
  fs::path folder = DriveFolder(Upper(letter));
  auto& cache = Usage();
  std::lock_guard<std::mutex> lock(cache.mu);
  // Erasing rather than subtracting forces a full walk on the next reservation, since the freed
  // size is not given.
  cache.entries.erase(folder.string());
}

}  // namespace platform
