#include "common/env/multi_inst.h"

#include <chrono>
#include <cwchar>
#include <thread>
#include <vector>

#include "base/hex_text.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/path_walk.h"
#include "base/retry.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "common/env/installer_entries.h"
#include "common/env/own_temp.h"
#include "common/env/product_paths.h"
#include "common/env/registry_access.h"
#include "common/system/module_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/machine.h"
#include "platform/security.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kCompany[] = L"Morvane";

struct ComponentEntry {
  ComponentKind kind;
  const wchar_t* reg_sub_key;  // null: the product key (0) or the box key (2)
  const wchar_t* folder;
};

constexpr ComponentEntry kComponents[] = {
    {0, nullptr, L"Data"},
    {1, L"Veltris", L"Application"},
    {2, nullptr, L"VeltrisBox"},
    {3, L"Image", L"Image"},
    {4, L"ZelkRuntime", L"ZelkRuntime"},
    {5, L"MoGamer", L"MOGamer"},
    {6, L"VexoApplet", L"VexoApplet"},
    {7, L"HybridCloudRuntime", L"XPCLaunch"},
    {8, L"", L""},
    {9, L"", L""},
    {10, L"", L""},
    {11, L"", L""},
    {12, L"ZynEngine", L"ZynEngine"},
    {13, L"Knowledgebase", L"Knowledgebase"},
    {201, L"Orvil", L"Orvil"},
};

const ComponentEntry* FindComponent(ComponentKind kind) {
  for (const auto& entry : kComponents) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

constexpr const wchar_t* kUserDataFolders[] = {
    L"..", L".", L"apps", L"config", L"db", L"offline-page", L"web-engine-cache", L"zelk", L"resources",
    L"context_menu", L"cef", L"vm",
};

// Creates a missing folder with its parents; failures are ignored.
void Ensure(const std::wstring& path) {
  if (!path.empty()) EnsureDirectory(path);
}

// The "Version" text of `key` under `root`, or kNoVersion when it is missing
// or no four-part version. The text names a version folder, and any program
// of the user can write the HKCU one: a text such as "..\..\x" must never
// get that far.
std::wstring ReadVersionValue(HKEY root, const std::wstring& key) {
  const std::wstring text = RegReadString(root, key, L"Version", kNoVersion);
  if (IsFourPartVersion(text)) return text;
  if (!text.empty()) {
    LOG_ONCE("version {} under {}\\{} is no version, taken as absent", WideToUtf8(text),
        root == HKEY_CURRENT_USER ? "HKCU" : "HKLM", WideToUtf8(key));
  }
  return kNoVersion;
}

// Why `dir` does not lie below `root`; empty when it does: `root`, then
// plain names (none of them "." or ".." or made of dots and spaces only,
// which Windows takes as a way up or as nothing), reached through no link a
// user could have made (base/path_walk.h; an administrator's link, in an
// admin-only folder, is followed, as everywhere: a product moved with a link
// keeps working).
std::string WhyNotBelowRoot(const std::wstring& dir, const std::wstring& root) {
  std::wstring_view base(root);
  while (!base.empty() && IsPathSeparator(base.back())) base.remove_suffix(1);
  const std::string outside = "it does not lie below the install root " + WideToUtf8(std::wstring(base));
  if (base.empty() || dir.size() <= base.size() + 1) return outside;
  if (!platform::EqualsNoCase(std::wstring_view(dir).substr(0, base.size()), base)) return outside;
  if (!IsPathSeparator(dir[base.size()])) return outside;
  bool named = false;
  std::wstring_view rest = std::wstring_view(dir).substr(base.size() + 1);
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsPathSeparator(rest[end])) ++end;
    const std::wstring_view name = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (name.empty()) continue;
    if (name.find_first_not_of(L". ") == std::wstring_view::npos) {
      return "its name \"" + WideToUtf8(std::wstring(name)) + "\" leads out of the install root " +
             WideToUtf8(std::wstring(base));
    }
    named = true;
  }
  if (!named) return outside;
  if (HasLinkOnPath(dir)) return "it lies behind a link a user could have made";
  return std::string();
}

// Whether the separate-copy mark beside the program in `module_dir` is
// taken: it switches the product key, so an elevated run takes it only from
// a folder users cannot put it in (only administrators can change it, and no
// user's link on the way); a run that is not elevated has no rights a mark
// could turn against another product.
bool SeparateCopyMarkCounts(const std::wstring& module_dir) {
  if (!platform::IsProcessElevated()) return true;
  if (platform::OnlyAdministratorsCanChange(module_dir.c_str()) && !HasLinkOnPath(module_dir)) return true;
  LOG("dist_nb.dll beside the program in {}, a folder users can change: not a separate copy, the normal layout "
      "taken",
      WideToUtf8(module_dir));
  return false;
}

}  // namespace

MultiInst& MultiInst::Instance() {
  static MultiInst instance;
  return instance;
}

void MultiInst::Init(const std::wstring& product_word) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (initialised_) return;
    product_word_ = product_word;
    const std::wstring company_key = std::wstring(kCompany) + L"\\" + product_word;
    box_key_ = L"SOFTWARE\\VeltrisBox";
    const std::wstring plain_key = L"SOFTWARE\\" + company_key;
    // An elevated run that does not take the person's application data
    // (base/user_folders.h) has none: the stores that lie there are skipped,
    // never made anywhere else.
    const std::wstring app_data = platform::IsProcessElevated()
                                      ? CachedShellFolderPath(CSIDL_APPDATA)
                                      : GetKnownFolderPath(CSIDL_APPDATA, L"C:\\Program Files\\Appdata");
    const std::wstring program_files = GetKnownFolderPath(CSIDL_PROGRAM_FILES, L"C:\\Program Files");

    const std::wstring module_dir = PathParent(GetModulePath());
    dist_mode_ = !module_dir.empty() && platform::PathFileExistsW(AppendPath(module_dir, L"dist_nb.dll").c_str()) &&
                 SeparateCopyMarkCounts(module_dir);
    if (dist_mode_) {
      std::wstring root = NormalizeDevicePath(InstallRootFromModuleDir(module_dir));
      for (wchar_t& c : root) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      }
      const std::string utf16 = platform::WideToUtf16LeBytes(root);
      const std::wstring hash = Utf8ToWide(Md5Hex(utf16.data(), static_cast<std::uint32_t>(utf16.size())));
      product_key_ = plain_key + L"_" + hash;
      if (!app_data.empty()) app_data_dir_ = app_data + L"\\" + company_key + L"_" + hash;
    } else {
      product_key_ = plain_key;
      if (!app_data.empty()) app_data_dir_ = app_data + L"\\" + company_key;
    }
    install_root_ = RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"InstallPath", L"");
    if (install_root_.empty()) install_root_ = program_files + L"\\" + company_key;
    default_box_dir_ = program_files + L"\\" + L"VeltrisBox";
    initialised_ = true;
  }
  // The box version file lies in the application's version folder, composed
  // from the fields set above.
  const std::wstring box_version = ReadBoxVersionFile();
  std::lock_guard<std::mutex> hold(lock_);
  box_version_ = box_version;
}

void MultiInst::Forget() {
  std::lock_guard<std::mutex> keys(keys_lock_);
  std::lock_guard<std::mutex> hold(lock_);
  keys_removed_ = false;
  initialised_ = false;
  dist_mode_ = false;
  for (std::wstring* field : {&product_key_, &product_word_, &box_key_, &install_root_, &app_data_dir_,
                              &default_box_dir_, &box_version_}) {
    field->clear();
  }
}

bool MultiInst::initialised() const {
  std::lock_guard<std::mutex> hold(lock_);
  return initialised_;
}
bool MultiInst::dist_mode() const {
  std::lock_guard<std::mutex> hold(lock_);
  return dist_mode_;
}
std::wstring MultiInst::product_key() const {
  std::lock_guard<std::mutex> hold(lock_);
  return product_key_;
}
std::wstring MultiInst::product_word() const {
  std::lock_guard<std::mutex> hold(lock_);
  return product_word_;
}
std::wstring MultiInst::box_key() const {
  std::lock_guard<std::mutex> hold(lock_);
  return box_key_;
}
std::wstring MultiInst::app_data_dir() const {
  std::lock_guard<std::mutex> hold(lock_);
  return app_data_dir_;
}
std::wstring MultiInst::default_box_dir() const {
  std::lock_guard<std::mutex> hold(lock_);
  return default_box_dir_;
}
std::wstring MultiInst::box_version() const {
  std::lock_guard<std::mutex> hold(lock_);
  return box_version_;
}

std::wstring MultiInst::ComponentRegKey(ComponentKind kind) const {
  const ComponentEntry* entry = FindComponent(kind);
  if (entry == nullptr) return std::wstring();
  if (kind == kComponentProductData) return product_key();
  if (kind == kComponentBox) return box_key();
  return product_key() + L"\\" + entry->reg_sub_key;
}

std::wstring MultiInst::EnvRegKey() const { return product_key() + L"\\" + L"Env"; }

std::wstring MultiInst::StoreSettingsRegKey() const { return product_key() + L"\\" + L"Settings\\VeltrisStore"; }

std::wstring MultiInst::InstallRoot(bool ensure) const {
  std::wstring root;
  {
    std::lock_guard<std::mutex> hold(lock_);
    root = install_root_;
  }
  if (ensure) Ensure(root);
  return root;
}

bool MultiInst::SetInstallRoot(const std::wstring& folder) {
  std::wstring key;
  {
    std::lock_guard<std::mutex> hold(lock_);
    install_root_ = folder;
    key = product_key_;
  }
  return RegWriteString(HKEY_LOCAL_MACHINE, key, L"InstallPath", folder);
}

std::wstring MultiInst::DataRoot(bool ensure) const {
  const std::wstring root = RegReadString(HKEY_LOCAL_MACHINE, product_key(), L"VeltrisData", L"C:\\VeltrisData");
  if (ensure) Ensure(root);
  return root;
}

std::wstring MultiInst::DataAppDir(bool ensure) const {
  const std::wstring dir =
      RegReadString(HKEY_LOCAL_MACHINE, product_key(), L"VeltrisData", L"C:\\VeltrisData") + L"\\" + L"app";
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::ComponentDir(ComponentKind kind, bool ensure) const {
  const ComponentEntry* entry = FindComponent(kind);
  if (entry == nullptr) return std::wstring();
  std::wstring dir;
  if (kind == kComponentBox) {
    const std::wstring version_dir = ComponentVersionDir(kComponentApplication, false);
    const std::wstring box_in_app = version_dir.empty() ? std::wstring() : AppendPath(version_dir, L"VeltrisBox");
    dir = !box_in_app.empty() && FileExists(AppendPath(box_in_app, L"BrixSVC.exe")) ? box_in_app : default_box_dir();
  } else {
    dir = InstallRoot(ensure) + L"\\" + entry->folder;
  }
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::ComponentVersionDir(ComponentKind kind, bool ensure) const {
  std::string refusal;
  const std::wstring dir = CheckedVersionDir(kind, ensure, &refusal);
  // Asked for many times a run: said once per folder and reason.
  if (!refusal.empty()) LOG_ONCE("{}", refusal);
  return dir;
}

std::wstring MultiInst::CheckedVersionDir(ComponentKind kind, bool ensure, std::string* refusal) const {
  const std::wstring dir = VersionDirAsNamed(kind, ensure);
  if (kind == kComponentBox || kind == kComponentMoGamer || dir.empty()) return dir;
  // The installer starts, loads, registers and makes things there: the
  // folder must lie below the install root through no link a user could
  // have made. Making it went through the walk (a user's link at one of the
  // installer's own names is replaced by a folder of its own, one above them
  // refuses), so the check comes after.
  const std::string why = WhyNotBelowRoot(dir, InstallRoot(false));
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = "version folder " + WideToUtf8(dir) + " not used: " + why;
    return std::wstring();
  }
  return dir;
}

bool MultiInst::RefusedVersionDirShows(ComponentKind kind, std::wstring_view file) const {
  const std::wstring named = RefusedVersionDir(kind);
  if (named.empty()) return false;
  const std::wstring path = AppendPath(named, std::wstring(file));
  return platform::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring MultiInst::RefusedVersionDir(ComponentKind kind) const {
  const std::wstring named = VersionDirAsNamed(kind, false);
  if (named.empty() || !ComponentVersionDir(kind, false).empty()) return std::wstring();
  return named;
}

std::wstring MultiInst::VersionDirAsNamed(ComponentKind kind, bool ensure) const {
  std::wstring version;
  switch (kind) {
    case 1:
    case 3:
      version = ComponentRegVersion(kind);
      break;
    case 4:
    case 6:
    case 13:
    case 201:
      version = ComponentVersion(kind);
      break;
    case 2:
    case 5: {
      const std::wstring dir = ComponentDir(kind, ensure);
      if (ensure) Ensure(dir);
      return dir;
    }
    default:
      return std::wstring();
  }
  // The version names one folder directly below the component's (a repaired
  // application version comes from the program's file, not the registry).
  if (!IsFourPartVersion(version)) version = kNoVersion;
  const std::wstring dir = ComponentDir(kind, ensure) + L"\\" + version;
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::UserDataDir(UserDataFolder index, bool ensure) const {
  if (index < 0 || index >= static_cast<int>(std::size(kUserDataFolders))) return std::wstring();
  const std::wstring app_data = app_data_dir();
  if (app_data.empty()) return std::wstring();  // the run has no application data of the person's
  std::wstring dir = app_data + L"\\" + kUserDataFolders[index];
  if (index == 1) dir = LexicallyNormalPath(dir);
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::MainVersion() const {
  const std::wstring key = product_key();
  // An empty user text is the main version as it is (it names no folder).
  if (RegReadString(HKEY_CURRENT_USER, key, L"Version", kNoVersion).empty()) return std::wstring();
  const std::wstring user = ReadVersionValue(HKEY_CURRENT_USER, key);
  if (user == kNoVersion) return ReadVersionValue(HKEY_LOCAL_MACHINE, key);
  return user;
}

bool MultiInst::SetMainVersion(const std::wstring& version) const {
  const std::wstring key = product_key();
  return RetryUntilSuccess(
      [this, &key, &version] {
        RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", version);
        std::this_thread::sleep_until(platform::ScaledDeadline(500));
        RegWriteString(HKEY_CURRENT_USER, key, L"Version", version);
        return MainVersion() == version;
      },
      3, 500);
}

std::wstring MultiInst::ComponentRegVersion(ComponentKind kind) const {
  const std::wstring key = ComponentRegKey(kind);
  const std::wstring user = ReadVersionValue(HKEY_CURRENT_USER, key);
  if (user == kNoVersion) return ReadVersionValue(HKEY_LOCAL_MACHINE, key);
  return user;
}

std::wstring MultiInst::ComponentVersion(ComponentKind kind) const {
  if (kind == kComponentBox) {
    std::wstring box = box_version();
    if (!box.empty()) return box;
    box = ReadBoxVersionFile();
    if (!box.empty()) return box;
  }
  if (kind != kComponentApplication) return ComponentRegVersion(kind);
  std::lock_guard<std::mutex> keys(keys_lock_);
  std::wstring version = ComponentRegVersion(kind);
  if (version == kNoVersion) {
    // Repair a missing application version from the running program: its
    // version folder's name, else its file version.
    const std::wstring module_path = GetModulePath();
    version = PathLeaf(PathParent(module_path));
    if (!IsFourPartVersion(version)) version = GetFileVersionString(module_path);
    // A program without a readable version of its own repairs nothing: an
    // empty "Version" would read as an installed product of no version.
    if (version.empty()) return kNoVersion;
    if (!keys_removed_) SetApplicationVersion(version);
  }
  return version;
}

std::wstring MultiInst::ReadBoxVersionFile() const {
  const std::wstring version_dir = ComponentVersionDir(kComponentApplication, false);
  if (version_dir.empty()) return std::wstring();
  return ReadFileHead(AppendVersionFile(AppendPath(version_dir, L"VeltrisBox")));
}

void MultiInst::RemoveProductKeys() {
  std::lock_guard<std::mutex> keys(keys_lock_);
  keys_removed_ = true;
  const std::wstring key = product_key();
  if (key.empty()) return;
  DeleteRegTree(HKEY_LOCAL_MACHINE, key);
  DeleteRegTree(HKEY_CURRENT_USER, key);
}

bool MultiInst::WriteProbeValue(const wchar_t* name, std::uint64_t value) const {
  std::lock_guard<std::mutex> keys(keys_lock_);
  const std::wstring key = product_key();
  if (keys_removed_ || key.empty()) return false;
  return RegWriteQword(HKEY_LOCAL_MACHINE, key, name, value);
}

bool MultiInst::SetApplicationVersion(const std::wstring& version) const {
  const std::wstring key = ComponentRegKey(kComponentApplication);
  const bool machine = RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", version);
  const bool user = RegWriteString(HKEY_CURRENT_USER, key, L"Version", version);
  return machine || user;
}

bool MultiInst::IsApplicationInstalled() const {
  if (ComponentVersion(kComponentApplication) == kNoVersion) return false;
  // Whether the product's files are there, wherever its folder lies: what
  // may be started from there is ComponentVersionDir's answer.
  const std::wstring dir = VersionDirAsNamed(kComponentApplication, false);
  return FileExists(AppendPath(dir, L"VeltrisStore.exe")) && FileExists(AppendPath(dir, L"Veltris.exe"));
}

std::int32_t MultiInst::ChannelId() const {
  return static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, product_key(), L"ChannelId", 2000));
}

bool MultiInst::IsApiDebugMode() const {
  const std::wstring key = product_key();
  if (RegReadQword(HKEY_CURRENT_USER, key, L"api_debug_mode", 0) == 1) return true;
  return RegReadQword(HKEY_LOCAL_MACHINE, key, L"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(const std::string& experiment_id_utf8) const {
  return RegWriteString(HKEY_LOCAL_MACHINE, product_key(), L"ExperimentId", Utf8ToWide(experiment_id_utf8));
}

std::int32_t MultiInst::ImageType() const {
  const std::wstring dir = ComponentDir(kComponentImage, false);
  bool any = false;
  for (const wchar_t* name : {L"data.vhd", L"system.vhd", L"data.vdi", L"system.vdi"}) {
    if (FileExists(AppendPath(dir, name))) {
      any = true;
      break;
    }
  }
  if (!any) return -1;
  return (FileExists(AppendPath(dir, L"system.vhd")) ? 1 : 0) + (FileExists(AppendPath(dir, L"data.vhd")) ? 2 : 0);
}

std::wstring ComponentFolderName(ComponentKind kind) {
  const ComponentEntry* entry = FindComponent(kind);
  return entry == nullptr ? std::wstring() : std::wstring(entry->folder);
}

std::vector<std::wstring> InstallersEntries(InstallerRoot root) {
  if (root == InstallerRoot::kData) return {kComponentsFolder, kContinueInstallTaskFolder};
  std::vector<std::wstring> names;
  for (const ComponentEntry& entry : kComponents) {
    // The box lies in the application's version folder or beside the
    // product, never right in the install folder.
    if (entry.kind == kComponentBox || entry.folder[0] == L'\0') continue;
    names.emplace_back(entry.folder);
  }
  return names;
}

std::wstring ComponentsFolderIn(const std::wstring& data_dir) { return AppendPath(data_dir, kComponentsFolder); }

std::wstring ContinueInstallTaskFolderIn(const std::wstring& data_dir) {
  return AppendPath(data_dir, kContinueInstallTaskFolder);
}

std::wstring CompanyTempDir() { return OwnCompanyTempDir().path; }

std::wstring TempSubDir(TempFolder index) { return OwnTempSubDir(index).path; }

std::wstring ProductLogDir() {
  const std::wstring temp = LogTempPath();
  return temp.empty() ? std::wstring() : AppendPath(temp, kProductTempFolder);
}

