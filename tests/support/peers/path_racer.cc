// A user's program that races the installer for a path: started by a test
// through the layer not elevated, it repeats one change on Windows paths,
// through the layer's file calls only, until a stop file appears or a count
// of attempts is reached, then prints one summary line
//   racer ACTION attempts=N successes=M errors=E1,E2,...
// (the distinct error codes of failed steps, first seen first, at most 8)
// and writes the same line to SUMMARY when given. A refused call (a share
// mode, an admin-only folder) is only counted.
//
//   path_racer swap-folder-link TARGET OTHER STOP COUNT [SUMMARY]
//       renames the folder TARGET to TARGET.away, puts a folder link to
//       OTHER in its place, removes the link and renames the folder back
//   path_racer swap-file-link TARGET OTHER STOP COUNT [SUMMARY]
//       the same for a file: TARGET aside, a file link to OTHER, back
//   path_racer rename-over TARGET OTHER STOP COUNT [SUMMARY]
//       copies OTHER to TARGET.racer and renames that over TARGET
//       (MOVEFILE_REPLACE_EXISTING)
//   path_racer write-in-place TARGET OTHER STOP COUNT [SUMMARY]
//       opens TARGET for writing (OPEN_EXISTING) and writes OTHER's bytes
//       over it from its start
//   path_racer swap-file-bytes TARGET OTHER STOP COUNT [SUMMARY]
//       renames the file TARGET to TARGET.away, copies OTHER in its place,
//       removes the copy and renames the file back
//   path_racer plant-file-link TARGET OTHER STOP COUNT [SUMMARY]
//       takes the name TARGET: removes what stands there (its own link
//       left from the attempt before, else whatever file it can remove)
//       and puts a file link to OTHER there, left standing until the next
//       attempt
//   path_racer swap-way-link FOLDER|TOP OTHER STOP COUNT [SUMMARY]
//       swap-folder-link on FOLDER, then on each folder above it up to TOP
//       (TOP included), one after the other; each swap is an attempt
//   path_racer replace-folder TARGET OTHER STOP COUNT [SUMMARY]
//       renames the folder TARGET to TARGET.away and the folder OTHER to
//       TARGET, and leaves it so (a user's own folder in its place)
//   path_racer replace-folder-link TARGET OTHER STOP COUNT [SUMMARY]
//       renames the folder TARGET to TARGET.away and puts a folder link to
//       OTHER in its place, and leaves it so
//   path_racer plant TARGET OTHER STOP COUNT [SUMMARY]
//       makes the folders on TARGET's way that are missing and copies OTHER
//       to TARGET (a user's program putting a file of its own at a path)
//   path_racer admin-only TARGET OTHER STOP COUNT [SUMMARY]
//       gives the folder TARGET admin-only rights (SetFolderAdminOnly), as
//       its owner may; OTHER is not used
//   path_racer rename-in TARGET OTHER STOP COUNT [SUMMARY]
//       whenever nothing stands at TARGET and the folder OTHER is there,
//       renames OTHER to TARGET (a user's own tree put in place)
//   path_racer swap-moved TARGET OTHER STOP COUNT [SUMMARY]
//       watches TARGET's folder for an entry whose name begins with
//       TARGET's last component ("...\\VeltrisData.moved-"); once one is
//       there and the folder OTHER is, renames it to its name + ".away" and
//       OTHER to its name (another folder put where one was moved aside)
//   path_racer hold-write TARGET OTHER STOP COUNT [SUMMARY]
//       opens the existing file TARGET for writing first (sharing read,
//       write and delete), makes STOP.started, waits until STOP exists, then
//       writes OTHER's bytes through that handle from the file's start; one
//       attempt, whatever COUNT says
//   path_racer set-user-value TARGET OTHER STOP COUNT [SUMMARY]
//       writes OTHER as the REG_EXPAND_SZ value named by TARGET's last
//       component in the HKCU key TARGET names before it
//       ("Environment\\TEMP"), as any program of the user may
// COUNT 0 repeats until STOP exists. An attempt succeeds when each of its
// steps did. Right before its first attempt the racer makes the file
// STOP.started, so that a test can start the race it waits for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace {

struct Tally {
  unsigned long attempts = 0;
  unsigned long successes = 0;
  std::vector<DWORD> errors;

  // Counts a step's outcome; true when it succeeded.
  bool Step(BOOL ok) {
    if (ok) return true;
    const DWORD e = platform::GetLastError();
    bool seen = false;
    for (DWORD k : errors) seen = seen || k == e;
    if (!seen && errors.size() < 8) errors.push_back(e);
    return false;
  }
};

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  HANDLE h = platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  char block[65536];
  DWORD got = 0;
  while (platform::ReadFile(h, block, sizeof(block), &got, nullptr) && got > 0) bytes.append(block, got);
  platform::CloseHandle(h);
  return bytes;
}

bool SwapForLink(Tally& t, const std::wstring& target, const std::wstring& other, bool folder) {
  const std::wstring away = target + L".away";
  if (!t.Step(platform::MoveFileExW(target.c_str(), away.c_str(), 0))) return false;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  bool ok = t.Step(platform::CreateSymbolicLinkW(target.c_str(), other.c_str(), flags));
  if (ok) {
    ok = t.Step(folder ? platform::RemoveDirectoryW(target.c_str()) : platform::DeleteFileW(target.c_str()));
  }
  // Back in place whatever happened (a link that stayed is tried again).
  if (!ok) folder ? platform::RemoveDirectoryW(target.c_str()) : platform::DeleteFileW(target.c_str());
  return t.Step(platform::MoveFileExW(away.c_str(), target.c_str(), 0)) && ok;
}

bool ReplaceFolder(Tally& t, const std::wstring& target, const std::wstring& other, bool link) {
  const std::wstring away = target + L".away";
  if (!t.Step(platform::MoveFileExW(target.c_str(), away.c_str(), 0))) return false;
  if (link) {
    return t.Step(platform::CreateSymbolicLinkW(
        target.c_str(), other.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | SYMBOLIC_LINK_FLAG_DIRECTORY));
  }
  return t.Step(platform::MoveFileExW(other.c_str(), target.c_str(), 0));
}

bool SwapForBytes(Tally& t, const std::wstring& target, const std::wstring& other) {
  const std::wstring away = target + L".away";
  if (!t.Step(platform::MoveFileExW(target.c_str(), away.c_str(), 0))) return false;
  bool ok = t.Step(platform::CopyFileW(other.c_str(), target.c_str(), TRUE));
  if (ok) ok = t.Step(platform::DeleteFileW(target.c_str()));
  if (!ok) platform::DeleteFileW(target.c_str());
  return t.Step(platform::MoveFileExW(away.c_str(), target.c_str(), 0)) && ok;
}

// FOLDER and the folders above it up to TOP, from "FOLDER|TOP"; FOLDER
// alone when TOP does not hold it.
std::vector<std::wstring> WayUp(const std::wstring& way_arg) {
  const std::size_t bar = way_arg.find(L'|');
  std::wstring folder = way_arg.substr(0, bar);
  const std::wstring top = bar == std::wstring::npos ? folder : way_arg.substr(bar + 1);
  std::vector<std::wstring> way{folder};
  while (folder.size() > top.size()) {
    const std::size_t cut = folder.find_last_of(L'\\');
    if (cut == std::wstring::npos || cut < 3) break;
    folder.resize(cut);
    way.push_back(folder);
  }
  if (!platform::EqualsNoCase(way.back(), top)) way.resize(1);
  return way;
}

bool PlantFileLink(Tally& t, const std::wstring& target, const std::wstring& other) {
  if (platform::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES &&
      !t.Step(platform::DeleteFileW(target.c_str()))) {
    return false;
  }
  return t.Step(platform::CreateSymbolicLinkW(target.c_str(), other.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
}

bool RenameOver(Tally& t, const std::wstring& target, const std::wstring& other) {
  const std::wstring staged = target + L".racer";
  if (!t.Step(platform::CopyFileW(other.c_str(), staged.c_str(), FALSE))) return false;
  if (t.Step(platform::MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))) return true;
  platform::DeleteFileW(staged.c_str());
  return false;
}

bool WriteInPlace(Tally& t, const std::wstring& target, const std::string& bytes) {
  HANDLE h = platform::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
  if (!t.Step(h != INVALID_HANDLE_VALUE)) return false;
  DWORD written = 0;
  const bool ok = t.Step(platform::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  platform::CloseHandle(h);
  return ok;
}

bool Plant(Tally& t, const std::wstring& target, const std::wstring& other) {
  // Every folder on the way, from the drive's root down.
  for (std::size_t cut = target.find(L'\\', 3); cut != std::wstring::npos; cut = target.find(L'\\', cut + 1)) {
    const std::wstring folder = target.substr(0, cut);
    if (platform::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES &&
        !t.Step(platform::CreateDirectoryW(folder.c_str(), nullptr))) {
      return false;
    }
  }
  return t.Step(platform::CopyFileW(other.c_str(), target.c_str(), FALSE));
}

bool SetUserValue(Tally& t, const std::wstring& target, const std::wstring& text) {
  const std::size_t cut = target.rfind(L'\\');
  if (cut == std::wstring::npos) return t.Step(FALSE);
  HKEY key = nullptr;
  const LONG opened = platform::RegCreateKeyExW(HKEY_CURRENT_USER, target.substr(0, cut).c_str(), 0, nullptr, 0,
                                                KEY_SET_VALUE, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) {
    platform::SetLastError(static_cast<DWORD>(opened));
    return t.Step(FALSE);
  }
  const std::string bytes = platform::RegSzBytes(text);
  const LONG set = platform::RegSetValueExW(key, target.substr(cut + 1).c_str(), 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(bytes.data()),
                                            static_cast<DWORD>(bytes.size()));
  platform::RegCloseKey(key);
  if (set != ERROR_SUCCESS) platform::SetLastError(static_cast<DWORD>(set));
  return t.Step(set == ERROR_SUCCESS);
}

bool RenameIn(Tally& t, const std::wstring& target, const std::wstring& other) {
  if (platform::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES ||
      platform::GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  return t.Step(platform::MoveFileExW(other.c_str(), target.c_str(), 0));
}

// The first entry of TARGET's folder whose name begins with TARGET's last
// component; empty when none is there.
std::wstring FirstWithPrefix(const std::wstring& target) {
  const std::size_t cut = target.find_last_of(L'\\');
  if (cut == std::wstring::npos) return std::wstring();
  const std::wstring folder = target.substr(0, cut);
  const std::wstring prefix = target.substr(cut + 1);
  WIN32_FIND_DATAW entry;
  HANDLE find = platform::FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) return std::wstring();
  std::wstring found;
  do {
    const std::wstring name = entry.cFileName;
    if (name.rfind(prefix, 0) == 0 && name.find(L".away") == std::wstring::npos) found = folder + L"\\" + name;
  } while (found.empty() && platform::FindNextFileW(find, &entry));
  platform::FindClose(find);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: path_racer ACTION TARGET OTHER STOP COUNT [SUMMARY]\n");
    return 2;
  }
  const std::string action = argv[1];
  const std::wstring target = platform::Utf8ToWide(argv[2]);
  const std::wstring other = platform::Utf8ToWide(argv[3]);
  const std::wstring stop = platform::Utf8ToWide(argv[4]);
  const unsigned long count = std::strtoul(argv[5], nullptr, 10);
  const std::string other_bytes =
      action == "write-in-place" || action == "hold-write" ? ReadAll(other) : std::string();
  if (action != "swap-folder-link" && action != "swap-file-link" && action != "rename-over" &&
      action != "write-in-place" && action != "swap-file-bytes" && action != "swap-way-link" &&
      action != "replace-folder" && action != "replace-folder-link" &&
      action != "plant-file-link" && action != "plant" && action != "admin-only" && action != "rename-in" &&
      action != "hold-write" && action != "set-user-value" && action != "swap-moved") {
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    return 2;
  }
  const std::vector<std::wstring> way = WayUp(target);
  Tally t;
  // The write handle is open before the race is said to start.
  HANDLE held = INVALID_HANDLE_VALUE;
  if (action == "hold-write") {
    held = platform::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    ++t.attempts;
    t.Step(held != INVALID_HANDLE_VALUE);
  }
  HANDLE started = platform::CreateFileW((stop + L".started").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, 0, nullptr);
  if (started != INVALID_HANDLE_VALUE) platform::CloseHandle(started);
  if (action == "hold-write" && held != INVALID_HANDLE_VALUE) {
    while (platform::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    DWORD written = 0;
    if (t.Step(platform::WriteFile(held, other_bytes.data(), static_cast<DWORD>(other_bytes.size()), &written,
                                   nullptr)) &&
        written == other_bytes.size()) {
      ++t.successes;
    }
    platform::CloseHandle(held);
  }
  while (action != "hold-write" && (count == 0 || t.attempts < count) &&
         platform::GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (action == "swap-way-link") {
      // The way is walked top down after any link of the racer's own left
      // standing (its removal refused while the installer held it) is taken
      // back, and a folder is swapped only while no folder above it is a
      // link: the racer never acts through a link of its own, so what
      // changes behind one is the installer's doing.
      for (auto it = way.rbegin(); it != way.rend(); ++it) {
        const std::wstring away = *it + L".away";
        if (platform::GetFileAttributesW(away.c_str()) != INVALID_FILE_ATTRIBUTES &&
            (platform::GetFileAttributesW(it->c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            platform::GetFileAttributesW(it->c_str()) != INVALID_FILE_ATTRIBUTES) {
          if (platform::RemoveDirectoryW(it->c_str())) platform::MoveFileExW(away.c_str(), it->c_str(), 0);
        }
      }
      for (const std::wstring& folder : way) {
        bool link_above = false;
        for (const std::wstring& above : way) {
          if (above.size() >= folder.size()) continue;
          const DWORD a = platform::GetFileAttributesW(above.c_str());
          if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0) link_above = true;
        }
        if (link_above) break;
        ++t.attempts;
        if (SwapForLink(t, folder, other, true)) ++t.successes;
      }
      continue;
    }
    if (action == "rename-in") {
      // An attempt only when the moment came: its own tree put in place
      // while nothing stands at TARGET.
      const bool free = platform::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES &&
                        platform::GetFileAttributesW(other.c_str()) != INVALID_FILE_ATTRIBUTES;
      if (!free) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++t.attempts;
      if (RenameIn(t, target, other)) ++t.successes;
      continue;
    }
    if (action == "swap-moved") {
      // An attempt only when the moment came: a folder moved aside there,
      // and the one to put in its place still where it was.
      const std::wstring moved = platform::GetFileAttributesW(other.c_str()) != INVALID_FILE_ATTRIBUTES
                                     ? FirstWithPrefix(target)
                                     : std::wstring();
      if (moved.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      ++t.attempts;
      if (ReplaceFolder(t, moved, other, false)) ++t.successes;
      continue;
    }
    ++t.attempts;
    bool ok = false;
    if (action == "swap-folder-link") ok = SwapForLink(t, target, other, true);
    if (action == "swap-file-link") ok = SwapForLink(t, target, other, false);
    if (action == "rename-over") ok = RenameOver(t, target, other);
    if (action == "write-in-place") ok = WriteInPlace(t, target, other_bytes);
    if (action == "swap-file-bytes") ok = SwapForBytes(t, target, other);
    if (action == "replace-folder") ok = ReplaceFolder(t, target, other, false);
    if (action == "replace-folder-link") ok = ReplaceFolder(t, target, other, true);
    if (action == "plant-file-link") ok = PlantFileLink(t, target, other);
    if (action == "plant") ok = Plant(t, target, other);
    if (action == "set-user-value") ok = SetUserValue(t, target, other);
    if (action == "admin-only") ok = t.Step(platform::SetFolderAdminOnly(target.c_str()));
    if (ok) ++t.successes;
  }
  std::string line = "racer " + action + " attempts=" + std::to_string(t.attempts) +
                     " successes=" + std::to_string(t.successes) + " errors=";
  for (size_t k = 0; k < t.errors.size(); ++k) line += (k ? "," : "") + std::to_string(t.errors[k]);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (argc >= 7) {
    const std::wstring summary = platform::Utf8ToWide(argv[6]);
    HANDLE h = platform::CreateFileW(summary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                     nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      line += "\n";
      DWORD written = 0;
      platform::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      platform::CloseHandle(h);
    }
  }
  return 0;
}
