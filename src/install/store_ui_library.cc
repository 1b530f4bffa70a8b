#include "src/install/store_ui_library.h"

#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/path_walk.h"
#include "base/retry.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/system/held_file.h"
#include "downloader/file_hash.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/win_error.h"
#include "src/config/global_config.h"
#include "src/config/install_codes.h"

namespace {

// The SHA-256 of the store UI library an install laid down, as lower-case
// hexadecimal: REG_SZ under the application's HKLM key, where only
// administrators can write.
constexpr wchar_t kStoreUiDllDigest[] = L"StoreUiDllSha256";
// A backup larger than this is no store UI library; it is not read whole.
constexpr std::uint64_t kStoreUiDllMaxBytes = 512ull << 20;

std::string Sha256Hex(std::string_view bytes) {
  rill::Sha256State state;
  rill::Sha256Init(&state);
  rill::Sha256Update(&state, bytes.data(), bytes.size());
  unsigned char digest[32];
  rill::Sha256Final(&state, digest);
  return BytesToHexLower(digest, sizeof(digest));
}

}  // namespace

std::wstring StoreUiDllBackupPath() {
  // No folder of the person's is used: there is no backup (never a bare
  // name, which the current folder would resolve).
  const std::wstring folder = MultiInst::Instance().UserDataDir(1, false);
  if (folder.empty()) return {};
  return AppendPath(folder, L"veltris.bak");
}

namespace store_ui::support {

namespace {

// Records `bytes`, the store UI library's, as the one a repair may restore.
bool WriteStoreUiDllDigest(const std::wstring& key, const std::string& bytes) {
  return RegWriteString(HKEY_LOCAL_MACHINE, key, kStoreUiDllDigest, Utf8ToWide(Sha256Hex(bytes)));
}

}  // namespace

bool RecordStoreUiDll() {
  const std::wstring key = MultiInst::Instance().ComponentRegKey(kComponentApplication);
  const std::wstring library = GetStoreUiDllPath();
  std::string bytes;
  const DWORD error = library.empty() ? ERROR_PATH_NOT_FOUND : ReadWholeFile(library, &bytes, kStoreUiDllMaxBytes);
  if (error != ERROR_SUCCESS) {
    // No record vouches for bytes of another release.
    RegDeleteValues(HKEY_LOCAL_MACHINE, key, {kStoreUiDllDigest});
    LOG("store ui dll not recorded, error: {}", error);
    return false;
  }
  return WriteStoreUiDllDigest(key, bytes);
}

bool RecordFoundStoreUiDll() {
  if (!platform::IsProcessElevated()) return false;
  const std::wstring key = MultiInst::Instance().ComponentRegKey(kComponentApplication);
  if (!RegReadString(HKEY_LOCAL_MACHINE, key, kStoreUiDllDigest, L"").empty()) return false;
  const std::wstring library = GetStoreUiDllPath();
  if (library.empty()) return false;
  // Held from the judgement to the read: neither its bytes nor its place
  // change in between.
  HeldFileCopy held;
  if (held.Open(library) != ERROR_SUCCESS) return false;  // no library: nothing to vouch for
  if (!platform::OnlyAdministratorsCanChangeByHandle(held.file())) {
    LOG("store ui dll found without a record, not recorded: users can change {}", WideToUtf8(PathParent(library)));
    return false;
  }
  std::string bytes;
  if (held.ReadAll(&bytes) != ERROR_SUCCESS || bytes.empty() || bytes.size() > kStoreUiDllMaxBytes) return false;
  if (!WriteStoreUiDllDigest(key, bytes)) return false;
  LOG("store ui dll found without a record, its digest recorded");
  return true;
}

bool RestoreStoreUiDll() {
  // The library's folder is made first, as one of the installer's own: a
  // link a user put there goes (where it can), and what is left is a folder
  // of ours or none.
  MultiInst::Instance().ComponentVersionDir(kComponentApplication, true);
  const std::wstring library = GetStoreUiDllPath();
  if (library.empty()) {
    LOG("restore store ui dll failed, no version folder of ours");
    g_config->RecordError(kInstFileNotLanded, {static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND)},
                          {"store_ui_dll.dll"});
    return false;
  }
  const std::wstring backup = StoreUiDllBackupPath();
  // The backup lies where any program of the user can write it: only the
  // bytes of the library an install laid down (their digest recorded in
  // HKLM) go into the version folder, and what is written is what was
  // checked. A link on the backup's path is not read through at all.
  const std::wstring released = RegReadString(HKEY_LOCAL_MACHINE,
                                              MultiInst::Instance().ComponentRegKey(kComponentApplication),
                                              kStoreUiDllDigest, L"");
  const bool backup_is_link = !backup.empty() && HasLinkOnPath(backup);
  DWORD error = ERROR_SUCCESS;
  bool foreign = false;
  if (!backup.empty() && !backup_is_link && RetryUntilSuccess(
                             [&] {
                               std::string bytes;
                               error = ReadWholeFile(backup, &bytes, kStoreUiDllMaxBytes);
                               if (error != ERROR_SUCCESS) return false;
                               if (released.empty() || Utf8ToWide(Sha256Hex(bytes)) != released) {
                                 foreign = true;  // other bytes stay other bytes: no second try
                                 return true;
                               }
                               error = WriteWholeFile(library, bytes);
                               return error == ERROR_SUCCESS;
                             },
                             3, 1000) &&
      !foreign) {
    return true;
  }
  if (backup.empty()) {
    LOG("restore from backup skipped, no application data folder of the person's is used");
  } else if (backup_is_link) {
    LOG("restore from backup refused, the backup is a link");
  } else if (foreign) {
    LOG("restore from backup failed, the backup is not the library an install laid down");
  } else {
    LOG("restore from backup failed, error: {}", error);
  }
  CreateFolderTree(PathParent(library));
  error = WriteWholeFile(library, {});
  if (error != ERROR_SUCCESS) {
    LOG("create empty store ui dll failed, error: {}", error);
    // A failure that records no code of its own would end the job as a
    // success: the library that must exist is missing.
    g_config->RecordError(kInstFileNotLanded, {static_cast<std::int32_t>(error)}, {WideToUtf8(PathLeaf(library))});
    return false;
  }
  return true;
}

}  // namespace store_ui::support

