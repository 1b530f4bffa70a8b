/*
 * Works out, once per process, where the product lives: its registry keys, install root, per-user
 * data folder and the version folders of its components. MultiInst is a lazily built singleton.
 * Init fills its mutex-guarded fields, adding a hash suffix to the key and data folder when a
 * marker DLL sits beside the running module. Every later accessor copies those fields under the
 * lock. Component folders come from the kComponents table joined to the install root, and version
 * folders append a version read from the registry or a VERSION file. The free path, temp-folder
 * and registry helpers the class builds on sit here too.
 */
#include "common/multi_inst.h"

#include <chrono>
#include <cwchar>
#include <thread>
#include <vector>

#include "common/hex_text.h"
#include "common/md5.h"
#include "common/module_files.h"
#include "common/registry_access.h"
#include "common/retry.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace {

constexpr wchar_t kCompany[] = L"Morvane";
constexpr wchar_t kDefaultValue[] = L"DEFAULT_VALUE";

struct ComponentEntry {
  ComponentKind kind;
  const wchar_t* reg_sub_key;  // null: the product key (0) or the box key (2)
  const wchar_t* folder;
};

// FindComponent looks entries up by kind. reg_sub_key is joined below the product key, and folder
// below the install root.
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

// A linear search. A kind missing from the table gives null, which the callers turn into an empty
// result.
const ComponentEntry* FindComponent(ComponentKind kind) {
  for (const auto& entry : kComponents) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// Indexed by UserDataFolder and joined to the app-data folder: index 0 names its parent and index
// 1 the folder itself.
constexpr const wchar_t* kUserDataFolders[] = {
    L"..", L".", L"apps", L"config", L"db", L"offline-page", L"web-engine-cache", L"zelk", L"resources",
    L"context_menu", L"cef", L"vm",
};

// Indexed by TempFolder. The empty first entry gives the product temp folder itself, ending in a
// separator.
constexpr const wchar_t* kTempFolders[] = {
    L"", L"resources\\tips", L"install-resources", L"mode-maps", L"cache", L"boot-animation", L"caton", L"crash",
    L"vm",
};

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates a missing folder with its parents; failures are ignored.
void Ensure(const std::wstring& path) {
  if (!path.empty()) EnsureDirectory(path);
}

// Whether a folder name begins with four unsigned numbers separated by dots.
bool ScansAsFourPartVersion(const std::wstring& name) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return std::swscanf(name.c_str(), L"%u.%u.%u.%u", &a, &b, &c, &d) == 4;
}

// The folder part and the last component of a path.
// The parent keeps no separators at its end (except a drive root's).
std::wstring ParentOf(const std::wstring& path) {
  std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return std::wstring();
  while (slash > 0 && IsSeparator(path[slash - 1])) --slash;
  if (slash == 2 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, slash);
}
// Everything after the last separator, so a path ending in a separator has an empty leaf.
std::wstring LeafOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The file-system library's lexically normal form of a Windows path.
std::wstring LexicallyNormal(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::wstring prefix;
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
      path[3] == L'\\') {
    prefix = path.substr(0, 4);
    path = path.substr(4);
  }
  std::wstring root_name;
  if (path.size() >= 2 && path[1] == L':') {
    root_name = path.substr(0, 2);
    path = path.substr(2);
  }
  const bool root_dir = !path.empty() && path[0] == L'\\';
  std::vector<std::wstring> parts;
  bool trailing = false;
  std::size_t pos = 0;
  // The <= lets a path that ends in a separator produce one final empty part, which sets trailing.
  while (pos <= path.size()) {
    std::size_t next = path.find(L'\\', pos);
    if (next == std::wstring::npos) next = path.size();
    std::wstring part = path.substr(pos, next - pos);
    const bool last = next >= path.size();
    if (part.empty()) {
      if (last && !parts.empty()) trailing = true;
    } else if (part == L".") {
      trailing = true;
    } else if (part == L"..") {
      // On a rooted path, a ".." above the root is dropped: "\..\x" gives "\x".
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
        trailing = true;
      } else if (!root_dir) {
        parts.push_back(part);
        trailing = false;
      }
    } else {
      parts.push_back(part);
      trailing = false;
    }
    pos = next + 1;
  }
  std::wstring out = prefix + root_name + (root_dir ? L"\\" : L"");
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += L'\\';
    out += parts[i];
  }
  if (trailing && !parts.empty() && parts.back() != L"..") out += L'\\';
  // An empty relative result, as from "a\..", becomes ".".
  if (out.empty()) out = L".";
  return out;
}

}  // namespace

MultiInst& MultiInst::Instance() {
  // A function-local static is built on the first call, and C++11 makes that construction
  // thread-safe.
  static MultiInst instance;
  return instance;
}

void MultiInst::Init(const std::wstring& product_word) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The lock is held for the whole derivation, so a concurrent second Init waits and then
    // returns here, and its product word is ignored.
    if (initialised_) return;
    product_word_ = product_word;
    const std::wstring company_key = std::wstring(kCompany) + L"\\" + product_word;
    box_key_ = L"SOFTWARE\\VeltrisBox";
    const std::wstring plain_key = L"SOFTWARE\\" + company_key;
    const std::wstring app_data = GetKnownFolderPath(CSIDL_APPDATA, L"C:\\Program Files\\Appdata");
    const std::wstring program_files = GetKnownFolderPath(CSIDL_PROGRAM_FILES, L"C:\\Program Files");

    const std::wstring module_dir = ParentOf(GetModulePath());
    // dist_nb.dll beside the running module selects the layout in which the key and the data
    // folder carry a hash of the install root. Different install roots therefore get different
    // keys.
    dist_mode_ = !module_dir.empty() && platform::PathFileExistsW(AppendPath(module_dir, L"dist_nb.dll").c_str());
    if (dist_mode_) {
      // The root is lower-cased in ASCII only and hashed as UTF-16LE bytes, so "C:\Foo" and
      // "c:\foo" give the same key. Non-ASCII letters keep their case.
      std::wstring root = NormalizeDevicePath(InstallRootFromModuleDir(module_dir));
      for (wchar_t& c : root) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
      }
      const std::string utf16 = platform::WideToUtf16LeBytes(root);
      const std::wstring hash = Utf8ToWide(Md5Hex(utf16.data(), static_cast<std::uint32_t>(utf16.size())));
      product_key_ = plain_key + L"_" + hash;
      app_data_dir_ = app_data + L"\\" + company_key + L"_" + hash;
    } else {
      product_key_ = plain_key;
      app_data_dir_ = app_data + L"\\" + company_key;
    }
    // An InstallPath stored under the product key, hashed or plain, overrides the Program Files
    // default.
    install_root_ = RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"InstallPath", L"");
    if (install_root_.empty()) install_root_ = program_files + L"\\" + company_key;
    default_box_dir_ = program_files + L"\\" + L"VeltrisBox";
    initialised_ = true;
  }
  // The box version file lies in the application's version folder, composed
  // from the fields set above.
  const std::wstring box_version =
      ReadFileHead(AppendVersionFile(AppendPath(ComponentVersionDir(kComponentApplication, false), L"VeltrisBox")));
  // The lock is taken again only to store the result. The read above ran unlocked because
  // ComponentVersionDir calls accessors that lock lock_ themselves, and std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> hold(lock_);
  box_version_ = box_version;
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
  // Product data and the box skip the table's sub-key. The first maps to the product key itself,
  // the box to a fixed key not derived from the product word.
  if (kind == kComponentProductData) return product_key();
  if (kind == kComponentBox) return box_key();
  return product_key() + L"\\" + entry->reg_sub_key;
}

// Hangs below the product key, so it takes the hash suffix in dist mode.
std::wstring MultiInst::EnvRegKey() const { return product_key() + L"\\" + L"Env"; }

std::wstring MultiInst::StoreSettingsRegKey() const { return product_key() + L"\\" + L"Settings\\VeltrisStore"; }

// Copies the root under the lock and creates the folder only after releasing it, so no file-system
// work holds lock_.
std::wstring MultiInst::InstallRoot(bool ensure) const {
  std::wstring root;
  {
    std::lock_guard<std::mutex> hold(lock_);
    root = install_root_;
  }
  if (ensure) Ensure(root);
  return root;
}

// The in-memory root changes even when the registry write fails; the result reports only the
// write.
bool MultiInst::SetInstallRoot(const std::wstring& folder) {
  std::wstring key;
  {
    std::lock_guard<std::mutex> hold(lock_);
    install_root_ = folder;
    key = product_key_;
  }
  return RegWriteString(HKEY_LOCAL_MACHINE, key, L"InstallPath", folder);
}

std::wstring MultiInst::DataRoot() const {
  // Read on every call, not cached. A missing value falls back to a fixed folder on drive C, and
  // the folder is created each time.
  const std::wstring root = RegReadString(HKEY_LOCAL_MACHINE, product_key(), L"VeltrisData", L"C:\\VeltrisData");
  Ensure(root);
  return root;
}

std::wstring MultiInst::DataAppDir() const {
  const std::wstring dir =
      RegReadString(HKEY_LOCAL_MACHINE, product_key(), L"VeltrisData", L"C:\\VeltrisData") + L"\\" + L"app";
  Ensure(dir);
  return dir;
}

std::wstring MultiInst::ComponentDir(ComponentKind kind, bool ensure) const {
  const ComponentEntry* entry = FindComponent(kind);
  if (entry == nullptr) return std::wstring();
  std::wstring dir;
  if (kind == kComponentBox) {
    const std::wstring box_in_app = AppendPath(ComponentVersionDir(kComponentApplication, false), L"VeltrisBox");
    // The box is used from the application's version folder only when its service executable is
    // there; otherwise the default box folder under Program Files is used.
    dir = FileExists(AppendPath(box_in_app, L"BrixSVC.exe")) ? box_in_app : default_box_dir();
  } else {
    dir = InstallRoot(ensure) + L"\\" + entry->folder;
  }
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::ComponentVersionDir(ComponentKind kind, bool ensure) const {
  std::wstring dir;
  // Kinds 1 and 3 name their version folder from the registry, and kinds 4, 6, 13 and 201 through
  // ComponentVersion. Kinds 2 and 5 have no version level, and any other kind gives an empty path.
  switch (kind) {
    case 1:
    case 3:
      dir = ComponentDir(kind, ensure) + L"\\" + ComponentRegVersion(kind);
      break;
    case 4:
    case 6:
    case 13:
    case 201:
      dir = ComponentDir(kind, ensure) + L"\\" + ComponentVersion(kind);
      break;
    case 2:
    case 5:
      dir = ComponentDir(kind, ensure);
      break;
    default:
      return std::wstring();
  }
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::UserDataDir(UserDataFolder index, bool ensure) const {
  // An index outside the table gives an empty path.
  if (index < 0 || index >= static_cast<int>(std::size(kUserDataFolders))) return std::wstring();
  std::wstring dir = app_data_dir() + L"\\" + kUserDataFolders[index];
  // Only index 1 is normalised, turning "<app data>\." into the folder with a trailing separator.
  if (index == 1) dir = LexicallyNormal(dir);
  if (ensure) Ensure(dir);
  return dir;
}

std::wstring MultiInst::MainVersion() const {
  const std::wstring key = product_key();
  // HKCU wins unless it lacks the value. Only the kNoVersion sentinel, not an empty text, sends
  // the lookup to HKLM.
  const std::wstring user = RegReadString(HKEY_CURRENT_USER, key, L"Version", kNoVersion);
  if (user == kNoVersion) return RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", kNoVersion);
  return user;
}

bool MultiInst::SetMainVersion(const std::wstring& version) const {
  const std::wstring key = product_key();
  // Each attempt writes HKLM, sleeps until a scaled 500 ms deadline, writes HKCU, and succeeds
  // only when MainVersion reads the new text back. The write results themselves are ignored.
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
  const std::wstring user = RegReadString(HKEY_CURRENT_USER, key, L"Version", kNoVersion);
  // Unlike MainVersion, an empty HKCU text also falls back to HKLM.
  if (user.empty() || user == kNoVersion) return RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", kNoVersion);
  return user;
}

std::wstring MultiInst::ComponentVersion(ComponentKind kind) const {
  if (kind == kComponentBox) {
    // The box version cached by Init is preferred. The VERSION file is read again only when that
    // cache is empty, and the result is not stored back.
    std::wstring box = box_version();
    if (!box.empty()) return box;
    box = ReadFileHead(AppendVersionFile(AppendPath(ComponentVersionDir(kComponentApplication, false), L"VeltrisBox")));
    if (!box.empty()) return box;
  }
  std::wstring version = ComponentRegVersion(kind);
  if (kind == kComponentApplication && version == kNoVersion) {
    // Repair a missing application version from the running program: its
    // version folder's name, else its file version.
    const std::wstring module_path = GetModulePathCached();
    version = LeafOf(ParentOf(module_path));
    if (!ScansAsFourPartVersion(version)) version = GetFileVersionString(module_path);
    // The repaired value is written to both hives, so later calls find it in the registry.
    SetApplicationVersion(version);
  }
  return version;
}

bool MultiInst::SetApplicationVersion(const std::wstring& version) const {
  const std::wstring key = ComponentRegKey(kComponentApplication);
  const bool machine = RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", version);
  const bool user = RegWriteString(HKEY_CURRENT_USER, key, L"Version", version);
  // Succeeds when either hive took the value.
  return machine || user;
}

bool MultiInst::IsApplicationInstalled() const {
  // Requires both a recorded version and the two executables in that version's folder.
  if (ComponentVersion(kComponentApplication) == kNoVersion) return false;
  const std::wstring dir = ComponentVersionDir(kComponentApplication, false);
  return FileExists(AppendPath(dir, L"VeltrisStore.exe")) && FileExists(AppendPath(dir, L"Veltris.exe"));
}

std::int32_t MultiInst::ChannelId() const {
  // Returns 2000 when no ChannelId is stored; the 64-bit value is truncated to 32 bits.
  return static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, product_key(), L"ChannelId", 2000));
}

bool MultiInst::IsApiDebugMode() const {
  const std::wstring key = product_key();
  // Only a stored value of exactly 1 counts. HKCU is checked first, and either hive is enough.
  if (RegReadQword(HKEY_CURRENT_USER, key, L"api_debug_mode", 0) == 1) return true;
  return RegReadQword(HKEY_LOCAL_MACHINE, key, L"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(const std::string& experiment_id_utf8) const {
  return RegWriteString(HKEY_LOCAL_MACHINE, product_key(), L"ExperimentId", Utf8ToWide(experiment_id_utf8));
}

std::int32_t MultiInst::ImageType() const {
  const std::wstring dir = ComponentDir(kComponentImage, false);
  bool any = false;
  // Any of the four disk files marks an image as present. The result then encodes only the .vhd
  // files: system 1, data 2. For example, system.vhd with data.vdi gives 1, only .vdi files give
  // 0, and no file gives -1.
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

std::wstring CompanyTempDir() {
  wchar_t buffer[MAX_PATH + 1] = {};
  const DWORD length = platform::GetTempPathW(MAX_PATH + 1, buffer);
  // A length of 0 or above MAX_PATH leaves temp empty, and AppendPath then returns the bare
  // company folder name as a relative path.
  const std::wstring temp = (length == 0 || length > MAX_PATH) ? std::wstring() : std::wstring(buffer, length);
  const std::wstring dir = AppendPath(temp, kCompany);
  Ensure(dir);
  return dir;
}

std::wstring TempSubDir(TempFolder index) {
  if (index < 0 || index >= static_cast<int>(std::size(kTempFolders))) return std::wstring();
  // Each call creates the folder, including the company temp folder through CompanyTempDir.
  const std::wstring dir = CompanyTempDir() + L"\\" + L"Veltris" + L"\\" + kTempFolders[index];
  Ensure(dir);
  return dir;
}

std::wstring GetKnownFolderPath(int csidl, const std::wstring& fallback) {
  // Uses the same fallback rule as GetKnownFolderPath in product_paths.cc.
  std::wstring path = CachedShellFolderPath(csidl);
  return path.empty() ? fallback : path;
}

std::int32_t GetClientType() {
  const std::wstring key = MultiInst::Instance().product_key();
  // -1 as a 64-bit sentinel separates "absent in HKCU" from a stored client type.
  const auto none = static_cast<std::uint64_t>(static_cast<std::int64_t>(-1));
  const auto user = static_cast<std::int32_t>(RegReadQword(HKEY_CURRENT_USER, key, L"ClientType", none));
  if (user != -1) return user;
  return static_cast<std::int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, key, L"ClientType", none));
}

bool SetClientType(std::int32_t client_type) {
  const std::wstring key = MultiInst::Instance().product_key();
  const auto value = static_cast<std::uint64_t>(static_cast<std::int64_t>(client_type));
  if (!RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ClientType", value)) return false;
  return RegWriteQword(HKEY_CURRENT_USER, key, L"ClientType", value);
}

std::uint64_t GetAppStoreLaunchTime() {
  return RegReadQword(HKEY_CURRENT_USER, MultiInst::Instance().ComponentRegKey(kComponentApplication),
                      L"AppStoreLaunchTime", 0);
}

std::string ReadMsSdkDownRet() {
  return WideToUtf8(RegReadString(HKEY_LOCAL_MACHINE, MultiInst::Instance().EnvRegKey(), L"MsSdkDownRet", L""));
}

std::string ReadEnvValue(const std::wstring& value_name) {
  const std::wstring key = MultiInst::Instance().EnvRegKey();
  // HKLM first; empty text or the sentinel sends the lookup to HKCU.
  std::wstring text = RegReadString(HKEY_LOCAL_MACHINE, key, value_name, kDefaultValue);
  if (!text.empty() && text != kDefaultValue) return WideToUtf8(text);
  text = RegReadString(HKEY_CURRENT_USER, key, value_name, kDefaultValue);
  if (text.empty() || text == kDefaultValue) return std::string();
  return WideToUtf8(text);
}

std::string ReadOaidValue(int kind) {
  // Kinds outside 1 to 4 return empty without reading the registry.
  switch (kind) {
    case 1:
      return ReadEnvValue(L"VWiDioa");
    case 2:
      return ReadEnvValue(L"VPoDioa");
    case 3:
      return ReadEnvValue(L"VMoDioa");
    case 4:
      return ReadEnvValue(L"VOPoDioa");
    default:
      return std::string();
  }
}

std::wstring AppendPath(const std::wstring& path, const std::wstring& name) {
  // A name with a drive replaces the path, and a rooted name keeps only the path's drive. A
  // separator is added only when needed. Examples: ("C:\a", "\b") gives "C:\b"; ("C:", "b") gives
  // "C:b"; ("C:\a\", "b") gives "C:\a\b".
  const bool name_has_root_name = name.size() >= 2 && name[1] == L':';
  if (name_has_root_name || path.empty()) return name;
  if (!name.empty() && IsSeparator(name[0])) {
    const bool path_has_root_name = path.size() >= 2 && path[1] == L':';
    return (path_has_root_name ? path.substr(0, 2) : std::wstring()) + name;
  }
  const bool bare_root_name = path.size() == 2 && path[1] == L':';
  if (IsSeparator(path.back()) || bare_root_name) return path + name;
  return path + L"\\" + name;
}

std::wstring AppendVersionFile(const std::wstring& path) { return AppendPath(path, L"VERSION"); }

std::wstring InstallRootFromModuleDir(const std::wstring& folder) {
  std::wstring dir = folder;
  // Strips a trailing four-part version folder, then an "Application" folder and any separators
  // left at the end.
  if (ScansAsFourPartVersion(LeafOf(dir))) dir = ParentOf(dir);
  if (platform::EqualsNoCase(LeafOf(dir), L"Application")) {
    dir = ParentOf(dir);
    while (!dir.empty() && IsSeparator(dir.back())) dir.pop_back();
  }
  return dir;
}

std::wstring NormalizeDevicePath(const std::wstring& path) {
  if (path.empty()) return path;
  // The prefix is removed after normalising, so "\\?\C:\x" and "C:\x" give the same result.
  std::wstring normal = LexicallyNormal(path);
  if (normal.size() > 4 && normal[0] == L'\\' && normal[1] == L'\\' && (normal[2] == L'?' || normal[2] == L'.') &&
      normal[3] == L'\\') {
    normal = normal.substr(4);
  }
  return normal;
}

std::wstring ReadFileHead(const std::wstring& path) {
  // Opened with shared read and write, so the file can be read while another handle has it open
  // for writing.
  HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::wstring();
  // Enough raw bytes for 31 characters once CR LF pairs became LF.
  char raw[64] = {};
  DWORD got = 0;
  const BOOL ok = platform::ReadFile(file, raw, sizeof(raw), &got);
  // The handle is closed right after the single read and before the result is checked, so no
  // return path leaves it open.
  platform::CloseHandle(file);
  if (!ok) return std::wstring();
  std::string text;
  for (DWORD i = 0; i < got && text.size() < 31; ++i) {
    if (raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return Utf8ToWide(text);
}
