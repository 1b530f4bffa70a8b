// The product environment: where the product lives (registry keys, install
// and data folders, the folder and version of every component) and a handful
// of product-wide registry settings. Every module asks it instead of
// composing paths and keys itself.
//
// Two layouts: normally the product key is SOFTWARE\Morvane\<word>; when an
// entry "dist_nb.dll" lies beside the running executable the product is a
// separate copy (dist mode) whose product key and per-user data folder carry
// "_" and the upper-case MD5 of the copy's install root. Any program of the
// user can put such a file beside an installer in Downloads: an elevated run
// takes the mark only where users cannot put it (the executable's folder
// only administrators can change, platform::OnlyAdministratorsCanChange, with
// no user's link on its way); elsewhere it takes the normal layout and logs
// once.
//
// The temporary folder and the per-user data folder follow the person's own
// values as the installer takes them (base/user_folders.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// A product component; the tables of sub-keys and folders hold 0 to 13 and 201.
using ComponentKind = int;
constexpr ComponentKind kComponentProductData = 0;
constexpr ComponentKind kComponentApplication = 1;
constexpr ComponentKind kComponentBox = 2;
constexpr ComponentKind kComponentImage = 3;
constexpr ComponentKind kComponentZelkRuntime = 4;
constexpr ComponentKind kComponentMoGamer = 5;
constexpr ComponentKind kComponentVexoApplet = 6;
constexpr ComponentKind kComponentHybridCloud = 7;
constexpr ComponentKind kComponentEngine = 12;
constexpr ComponentKind kComponentKnowledgebase = 13;
constexpr ComponentKind kComponentOrvil = 201;

// Index into the per-user data folder table: 0 "..", 1 ".", 2 "apps",
// 3 "config", 4 "db", 5 "offline-page", 6 "web-engine-cache", 7 "zelk",
// 8 "resources", 9 "context_menu", 10 "cef", 11 "vm".
using UserDataFolder = int;
// Index into the temporary folder table: 0 "" (the product's temporary
// folder), 1 "resources\tips", 2 "install-resources", 3 "mode-maps",
// 4 "cache", 5 "boot-animation", 6 "caton", 7 "crash", 8 "vm".
using TempFolder = int;

// The product's folder below the user's temporary folder, where its logs lie.
inline constexpr wchar_t kProductTempFolder[] = L"Morvane\\Veltris";

// The mark of a missing version, and the default of every "Version" value.
inline constexpr wchar_t kNoVersion[] = L"1.0.0.0";

class MultiInst {
 public:
  // The process-wide object, created empty on first use.
  static MultiInst& Instance();

  MultiInst() = default;
  MultiInst(const MultiInst&) = delete;
  MultiInst& operator=(const MultiInst&) = delete;

  // Composes keys and folders once; later calls do nothing.
  void Init(const std::wstring& product_word);
  // Forgets what Init composed, as a new process would start: the next Init
  // composes it again. For a process that plays many runs one after another
  // on machines of their own (the tests); a run itself never calls it.
  void Forget();

  bool initialised() const;
  bool dist_mode() const;
  std::wstring product_key() const;
  std::wstring product_word() const;
  std::wstring box_key() const;
  std::wstring app_data_dir() const;
  std::wstring default_box_dir() const;
  std::wstring box_version() const;

  // Kind 0: the product key; kind 2: the box key; any other kind: the product
  // key, "\" and the kind's sub-key name. Empty for a kind outside the table.
  std::wstring ComponentRegKey(ComponentKind kind) const;
  std::wstring EnvRegKey() const;
  std::wstring StoreSettingsRegKey() const;

  // The install root (a copy; safe while another thread replaces it).
  std::wstring InstallRoot(bool ensure) const;
  // Replaces the install root and writes it as HKLM "InstallPath"; returns
  // the write's success.
  bool SetInstallRoot(const std::wstring& folder);
  // HKLM "VeltrisData" (default C:\VeltrisData), read on every call; ensured
  // unless `ensure` is false (asking whether it exists must not make it).
  std::wstring DataRoot(bool ensure = true) const;
  // The data root's "app" folder (the product's own data); ensured unless
  // `ensure` is false.
  std::wstring DataAppDir(bool ensure = true) const;

  std::wstring ComponentDir(ComponentKind kind, bool ensure) const;
  // The component's folder of its version. A version that is no four-part
  // version counts as "1.0.0.0"; empty when the folder would not lie below
  // the install root, or would be reached through a link a user could have
  // made (nothing may be started, loaded or made there).
  // A refusal is logged once a run per folder and reason: "version folder
  // <dir> not used: <reason>".
  std::wstring ComponentVersionDir(ComponentKind kind, bool ensure) const;
  // ComponentVersionDir without its line: on a refusal the result is empty
  // and `refusal` gets the line's text, the folder and the reason that held.
  std::wstring CheckedVersionDir(ComponentKind kind, bool ensure, std::string* refusal) const;
  // Whether the component's version folder is refused by
  // ComponentVersionDir (outside the install root or behind a user's link)
  // and yet shows `file` there. The entry is only looked at: nothing there
  // is opened, started or loaded.
  bool RefusedVersionDirShows(ComponentKind kind, std::wstring_view file) const;
  // The component's version folder as its version names it, when
  // ComponentVersionDir refuses it; empty when that folder is used. Only
  // for naming the folder (nothing there is to be opened or started).
  std::wstring RefusedVersionDir(ComponentKind kind) const;
  // Empty for an index outside the table.
  std::wstring UserDataDir(UserDataFolder index, bool ensure) const;

  // "Version" texts that are no four-part version (see IsFourPartVersion)
  // count as absent: HKCU's, then HKLM's, then "1.0.0.0".
  std::wstring MainVersion() const;
  // Writes HKLM then HKCU "Version" and checks MainVersion, up to 3 attempts.
  bool SetMainVersion(const std::wstring& version) const;
  std::wstring ComponentRegVersion(ComponentKind kind) const;
  // The installed version; for the application a missing version is first
  // repaired from the running program (and written to both roots, unless
  // RemoveProductKeys has run).
  std::wstring ComponentVersion(ComponentKind kind) const;
  // Deletes the product key with all its sub-keys, under HKLM, then under
  // HKCU (the rollback of a failed install). Nothing of this process writes
  // under them afterwards, or they would come back: a missing application
  // version is still repaired for the caller but no longer written, and
  // WriteProbeValue writes nothing. A write under way lands before the
  // removal.
  void RemoveProductKeys();
  // Writes a machine fact that the probes keep (REG_QWORD under the HKLM
  // product key, e.g. "HyperVState"); false, and nothing written, once
  // RemoveProductKeys has run or without a product key.
  bool WriteProbeValue(const wchar_t* name, std::uint64_t value) const;
  bool SetApplicationVersion(const std::wstring& version) const;
  bool IsApplicationInstalled() const;

  std::int32_t ChannelId() const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(const std::string& experiment_id_utf8) const;
  // -1 when none of the image disk files exists; else 1 for "system.vhd"
  // plus 2 for "data.vhd".
  std::int32_t ImageType() const;

 private:
  // The component's version folder as its version names it (ensured when
  // asked), without ComponentVersionDir's check of where it lies.
  std::wstring VersionDirAsNamed(ComponentKind kind, bool ensure) const;
  // The box's "VERSION" file in the application's version folder; empty
  // without one.
  std::wstring ReadBoxVersionFile() const;

  mutable std::mutex lock_;
  // Held by every write that RemoveProductKeys must see through (from the
  // read of a missing application version to its write, a probe's write)
  // and by the removal itself; guards keys_removed_.
  mutable std::mutex keys_lock_;
  bool keys_removed_ = false;
  bool initialised_ = false;
  bool dist_mode_ = false;
  std::wstring product_key_;
  std::wstring product_word_;
  std::wstring box_key_;
  std::wstring install_root_;
  std::wstring app_data_dir_;
  std::wstring default_box_dir_;
  std::wstring box_version_;
};

// The install folder name of a kind ("Application", "Image", ...); empty for
// the reserved kinds and for kinds outside the table.
std::wstring ComponentFolderName(ComponentKind kind);

// [temp]\Morvane, always ensured: the installer's own temporary folder,
// judged as common/env/own_temp.h says (OwnCompanyTempDir). Empty when the
// run has none.
std::wstring CompanyTempDir();
// CompanyTempDir\Veltris\<name>, always ensured and judged
// (OwnTempSubDir, common/env/own_temp.h); empty for a bad index or when the
// run has none, which a caller that needs the folder fails on with its own
// code and the cause OwnTempSubDir names.
std::wstring TempSubDir(TempFolder index);
// The product's folder in the temporary folder the logs lie in
// (LogTempPath, base/user_folders.h, joined with kProductTempFolder): the
// installer's log and its product's programs' logs. Nothing is made.
std::wstring ProductLogDir();
