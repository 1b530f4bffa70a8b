#include "src/install/install_impl.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include "base/closed_way.h"
#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/md5.h"
#include "base/windows_path.h"
#include "common/env/client_switches.h"
#include "common/env/installer_entries.h"
#include "common/env/multi_inst.h"
#include "common/env/own_temp.h"
#include "common/env/product_settings.h"
#include "common/env/registry_access.h"
#include "common/process/command_builder.h"
#include "common/process/process_utils.h"
#include "common/system/module_files.h"
#include "common/system/system_utils.h"
#include "platform/bit7z.h"
#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "src/config/global_config.h"
#include "src/install/app_install_state.h"
#include "src/install/moved_aside.h"
#include "src/report/install_report.h"
#include "src/shell/download_toast.h"
#include "src/shell/shell_integration.h"

namespace {

constexpr wchar_t kBrand[] = L"墨岚舟匣";

}  // namespace

std::wstring ComponentRootPath() { return ComponentsFolderIn(g_config->data_dir()); }

std::wstring ComponentFolderPath(const data::Component& component) {
  return AppendPath(ComponentRootPath(), Utf8ToWide(component.name));
}

std::wstring ComponentArchivePath(const data::Component& component) {
  return AppendPath(g_config->download_dir(), Utf8ToWide(component.name + ".7z"));
}

bool Md5Equal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::int32_t ElapsedMs(std::int64_t since_ns) {
  return static_cast<std::int32_t>((MachineSteadyNanoseconds() - since_ns) / 1000000);
}

InstallImpl::InstallImpl(std::weak_ptr<IInstallNotify> notify_in) : notify(std::move(notify_in)) {
  const OwnTempFolder folder = OwnTempSubDir(2);
  if (folder.ok()) {
    unzip_tool_path = AppendPath(folder.path, L"7za.dll");
  } else {
    unzip_tool_missing = folder.cause;
  }
}

bool InstallImpl::UnzipToolHasAPlace() {
  if (!unzip_tool_path.empty()) return true;
  LOG("7za.dll has no place: {}; the installer writes and loads it only in a temporary folder of its own",
      unzip_tool_missing);
  g_config->RecordError(kInstReleaseUnzipToolFailed, {static_cast<std::int32_t>(ERROR_PATH_NOT_FOUND)},
                        {unzip_tool_missing});
  return false;
}

InstallImpl::~InstallImpl() = default;

void InstallImpl::NotifyChildInstallerReady() {
  std::call_once(child_ready_once, [this] { child_ready.set_value(1); });
}

bool InstallImpl::WaitFinished(DWORD ms) {
  std::unique_lock<std::mutex> lock(state_mutex);
  return state_cv.wait_until(lock, platform::ScaledDeadline(ms), [this] { return IsFinishedState(state.load()); });
}

std::int32_t InstallImpl::current_control() {
  std::lock_guard<std::mutex> lock(control_mutex);
  return control;
}

void InstallImpl::SetState(std::int32_t value) {
  if (!IsFinishedState(value)) {
    state.store(value);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex);
    state.store(value);
  }
  state_cv.notify_all();
}

void InstallImpl::NotifyFrontEnd(const InstallNotifyInfo& info) {
  if (std::shared_ptr<IInstallNotify> front_end = notify.lock()) front_end->NotifyInstallCtrl(info);
}

void InstallImpl::NotifyStart() {
  LOG("NotifyStart");
  SetState(kStateStart);
  g_config->set_start_time(static_cast<std::int64_t>(platform::FileTimeNow()));
  if (g_config->show_install_tips) {
    ShowToast(fmt::format(L"{}开始下载", kBrand), fmt::format(L"{}将为您在电脑上启动手机软件，请稍候", kBrand));
  }
  NotifyFrontEnd(NoticeOf(kStateStart));
}

void InstallImpl::NotifyComplete() {
  LOG("NotifyComplete");
  g_config->set_elapsed_time(static_cast<std::int64_t>(platform::FileTimeNow()) - g_config->start_time());
  SetState(kStateComplete);
  NotifyFrontEnd(NoticeOf(kStateComplete));
}

void InstallImpl::NotifyError() {
  LOG("NotifyError");
  const std::int32_t current = state.load();
  SendAppState(current < kStateInstallStart ? "error" : "InstallError");
  ReportInstallerFailed(static_cast<InstallState>(current));
  SetState(kStateError);
  NotifyFrontEnd(NoticeOf(kStateError));
}

void InstallImpl::NotifyCancel() {
  LOG("NotifyCancel");
  SendAppState("removed");
  ReportInstallerCanceled(static_cast<InstallState>(state.load()));
  SetState(kStateCancelled);
  NotifyFrontEnd(NoticeOf(kStateCancelled));
}

void InstallImpl::NotifyInstallStart() {
  LOG("NotifyInstallStart");
  install_start_time.store(MachineSteadyNanoseconds());
  SetState(kStateInstallStart);
  SendAppState("BeginInstall");
  ReportInstallEvent("installer_install_start");
  NotifyFrontEnd(NoticeOf(kStateInstallStart));
}

void InstallImpl::NotifyInstalling(std::size_t index, std::int32_t type) {
  LOG("NotifyInstalling");
  const std::size_t count = components.size();
  SetState(kStateInstalling);
  SendAppState("Installing", 0, std::to_string(index), std::to_string(count));
  if (type == kComponentTypeEngine) ReportInstallEvent("engine_install");
  InstallNotifyInfo info = NoticeOf(kStateInstalling);
  info.component_type = type;
  info.percent = count == 0 ? 100.0 : static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
  info.count = count;
  NotifyFrontEnd(info);
}

void InstallImpl::NotifyInstallEnd() {
  LOG("NotifyInstallEnd");
  SetState(kStateInstalled);
  SendAppState("Installed");
  ReportInstallComplete(ElapsedMs(install_start_time.load()));
  NotifyFrontEnd(NoticeOf(kStateInstalled));
}

InstErrorCode InstallImpl::BadExit(const std::string& reason, InstErrorCode fallback) {
  LOG("{}", reason);
  if (g_config->error_code() == kInstSuccess) {
    LOG("no error code was recorded, the stage ends with {}", static_cast<int>(fallback));
    g_config->RecordError(fallback);
  }
  // A product whose last install did not finish is rolled back as a partial
  // one: the files, links and uninstall entry that run left stay, and so do
  // the keys they belong to, with the record that has the next run finish
  // the install. So are the keys of a product installed before this run
  // (one this run lays out afresh): they name its folders and the next run
  // finds it there.
  if (!IsInstalled() && !IsPartiallyInstalled() && !WasLastInstallUnfinished()) {
    // Nothing of this process writes under the keys once they are gone (the
    // reports that follow read the application's version; the probes keep
    // their facts there).
    MultiInst::Instance().RemoveProductKeys();
  }
  // The folders this run made and left empty go, before the front end hears
  // of the end; what a job moved aside of the installer's entries goes back
  // in place of what it made there: the product is as it was.
  RemoveFoldersMadeEmpty();
  MoveBackOpenMovedAside();
  g_config->set_elapsed_time(static_cast<std::int64_t>(platform::FileTimeNow()) - g_config->start_time());
  if (g_config->error_code() == kInstUserCancel) {
    NotifyCancel();
  } else {
    NotifyError();
  }
  return static_cast<InstErrorCode>(g_config->error_code());
}

namespace {

// The folders the install makes its own and judges: its install folder and
// its data folder, each on its own (a folder that exists already is judged
// as it is; a missing one is made).
std::vector<std::wstring> OwnInstallRoots(const std::wstring& install_dir, const std::wstring& data_dir) {
  std::vector<std::wstring> roots;
  for (const std::wstring& dir : {install_dir, data_dir}) {
    if (dir.empty()) continue;
    if (std::none_of(roots.begin(), roots.end(), [&](const std::wstring& r) { return platform::EqualsNoCase(r, dir); })) {
      roots.push_back(dir);
    }
  }
  return roots;
}

// The maker's folder above `root`: its parent when that is a "Morvane"
// folder (the default layout's "<drive>:\Program Files\Morvane"); else
// empty.
std::wstring MakersFolderAbove(const std::wstring& root) {
  const std::wstring parent = PathParent(root);
  return !parent.empty() && platform::EqualsNoCase(PathLeaf(parent), L"Morvane") ? parent : std::wstring();
}

// Whether `folder` is a user's: owned by an account that is none of the
// administrators'.
bool OwnedByAUser(const std::wstring& folder) {
  std::wstring owner;
  return platform::GetFileOwner(folder.c_str(), &owner) && !platform::IsAdministratorsAccount(owner);
}

// How a refusal names `root`: the install folder, the data folder, or a
// folder the install makes above them.
std::string RootName(const std::wstring& root, const std::wstring& install_dir, const std::wstring& data_dir) {
  if (platform::EqualsNoCase(root, install_dir)) return "the install folder " + WideToUtf8(root);
  if (platform::EqualsNoCase(root, data_dir)) return "the data folder " + WideToUtf8(root);
  auto above = [&root](const std::wstring& dir) {
    return dir.size() > root.size() + 1 && dir[root.size()] == L'\\' &&
           platform::EqualsNoCase(dir.substr(0, root.size()), root);
  };
  const bool install = above(install_dir);
  const bool data = above(data_dir);
  const std::string name = "the folder " + WideToUtf8(root);
  if (install && data) return name + " above the install and data folders";
  if (install) return name + " above the install folder";
  if (data) return name + " above the data folder";
  return name;
}

// Whether `path` is a link itself.
bool IsLinkEntry(const std::wstring& path) {
  const DWORD attributes = platform::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The nearest link above `path` on its way, by name; empty when there is
// none.
std::wstring LinkAbove(const std::wstring& path) {
  for (std::wstring up = PathParent(path); up.size() > 3; up = PathParent(up)) {
    if (IsLinkEntry(up)) return up;
  }
  return std::wstring();
}

// Logs why the root `root` (the install or data folder, or a folder above
// them) cannot be used (`refused`: the error, and the administrator's link
// whose target or way is not only administrators' to change with the entry
// that failed, when one did); the link that stands in its way, if one does
// (that administrator's link, else a user's link above the own names). The
// line says where the administrator's link lies: at the folder itself, on
// the way to it, or inside it (or inside the place it leads to).
// What failed at a refused administrator's link, as the refusal says it: the
// entry on the stated way and how it fails, or the target users can change.
std::string WhatFailed(const LinkRefusal& refused) {
  const std::string entry = WideToUtf8(refused.entry);
  if (refused.reason == LinkRefusal::Reason::kWayFails && !refused.what.empty()) {
    return refused.what.rfind("which ", 0) == 0 ? fmt::format("{} {}", entry, refused.what)
                                                : fmt::format("{}, {}", entry, refused.what);
  }
  if (refused.reason == LinkRefusal::Reason::kNothingToHold) return "what it leads to cannot be held";
  return entry + " is not only administrators' to change";
}

std::wstring LogRefusedRoot(const std::wstring& root, const LinkRefusal& refused, const std::wstring& install_dir,
                            const std::wstring& data_dir) {
  const DWORD error = refused.error;
  const std::wstring& admins_link = refused.link;
  const std::string name = RootName(root, install_dir, data_dir);
  if (!admins_link.empty()) {
    std::wstring inside;
    std::wstring way;
    if (platform::EqualsNoCase(admins_link, root)) {
      // The folder itself, or a folder reached through a link above it.
      if (!IsLinkEntry(root)) way = LinkAbove(root);
    } else {
      for (const std::wstring& dir : {install_dir, data_dir}) {
        if (!dir.empty() && admins_link.size() > dir.size() + 1 && admins_link[dir.size()] == L'\\' &&
            platform::EqualsNoCase(admins_link.substr(0, dir.size()), dir)) {
          inside = dir;
        }
      }
      // Else it lies inside the place the folder leads to.
      if (inside.empty()) inside = RealFolderPath(root);
    }
    if (!inside.empty()) {
      LOG("{} holds an administrator's link {} inside {}, not followed: {}, error {}", name, WideToUtf8(admins_link),
          WideToUtf8(inside), WhatFailed(refused), error);
    } else if (!way.empty()) {
      LOG("{} leads through an administrator's link {}, not followed: {}, error {}", name, WideToUtf8(way),
          WhatFailed(refused), error);
    } else {
      LOG("{} is an administrator's link, not followed: {}, error {}", name, WhatFailed(refused), error);
    }
    return admins_link;
  }
  const std::wstring link = UserLinkAboveOwnNames(root);
  if (link.empty()) {
    LOG("{} cannot be made ready, error {}", name, error);
  } else {
    LOG("{} lies behind a link that is not the installer's: {}, error {}", name, WideToUtf8(link), error);
  }
  return link;
}

// A folder on the way to the roots that keeps the job from being done:
// `users_could_change` when users could rename, remove or take it over and
// the installer never changes it, else one that could not be made or closed.
struct OpenWay {
  DWORD error = ERROR_SUCCESS;
  std::wstring folder;
  bool users_could_change = false;
};

OpenWay UsersCouldChange(const std::wstring& folder) { return {ERROR_ACCESS_DENIED, folder, true}; }

// What became of the maker's folder, for the log.
void LogMakersFolderNotClosed(const std::wstring& maker, DWORD error) {
  LOG("the maker's folder {} cannot be closed to users, error {}", WideToUtf8(maker), error);
}
void LogMakersFolderClosed(const std::wstring& maker) {
  LOG("the maker's folder {} was one users could rename, remove or take over: closed to them, what lies in it as "
      "it was",
      WideToUtf8(maker));
}

// Makes the way from the drive's root down to the roots, the maker's folder
// above each (its parent "Morvane") included, one users can neither rename,
// remove nor take over
// (base/closed_way.h): a missing folder is made as Windows makes "Program
// Files"; the maker's folder, when an administrator's, is closed in place,
// and when a user's (or a user's link) moved aside and made afresh
// (HoldOwnRoot), held in `holds`; any other folder users could change
// refuses the job.
OpenWay CloseWayAboveRoots(const std::wstring& install_dir, const std::wstring& data_dir,
                           std::vector<PathHold>* holds) {
  for (const std::wstring& root : OwnInstallRoots(install_dir, data_dir)) {
    const std::wstring maker = MakersFolderAbove(root);
    const std::wstring above = PathParent(maker.empty() ? root : maker);
    // A user's link on the way is refused as such, naming the link.
    if (!UserLinkAboveOwnNames(above).empty()) return {ERROR_STOPPED_ON_SYMLINK, root, false};
    if (std::wstring open = FirstFolderUsersCouldChange(above); !open.empty()) return UsersCouldChange(open);
    if (const DWORD error = MakeWayAsProgramFiles(maker.empty() ? above : maker); error != ERROR_SUCCESS) {
      return {error, maker.empty() ? above : maker, false};
    }
    if (maker.empty() || !UsersCouldMoveOrTakeOver(maker)) continue;
    if (IsLinkEntry(maker) || OwnedByAUser(maker)) {
      // Never kept as the user's with the product inside: moved aside as it
      // stands, the user's rights on it kept, and made afresh.
      PathHold hold = HoldOwnRoot(maker);
      if (!hold.ok()) return {hold.error(), maker, false};
      holds->push_back(std::move(hold));
      continue;
    }
    if (const DWORD error = CloseOwnFolderToUsers(maker); error != ERROR_SUCCESS) {
      LogMakersFolderNotClosed(maker, error);
      return {error, maker, false};
    }
    LogMakersFolderClosed(maker);
  }
  return OpenWay();
}

// Logs that the job is refused below `open`'s folder.
void LogOpenWay(const OpenWay& open, const std::wstring& install_dir, const std::wstring& data_dir) {
  LOG("{} lies below {}, which users could rename, remove or take over and which is not the installer's to change: "
      "the job refused, error {}",
      RootName(install_dir, install_dir, data_dir), WideToUtf8(open.folder), open.error);
}

// Closes in place each root (held) that an administrator owns and users could
// still rename, remove or take over, what lies in it keeping its rights; then
// judges the whole way to each root again, as it stands for the job.
OpenWay CloseRootsInPlace(const std::wstring& install_dir, const std::wstring& data_dir) {
  for (const std::wstring& root : OwnInstallRoots(install_dir, data_dir)) {
    if (!IsLinkEntry(root) && UsersCouldMoveOrTakeOver(root) && !OwnedByAUser(root)) {
      if (const DWORD error = CloseOwnFolderToUsers(root); error != ERROR_SUCCESS) return {error, root, false};
      LOG("{} was one users could rename, remove or take over: closed to them, what lies in it as it was",
          WideToUtf8(root));
    }
    if (std::wstring open = FirstFolderUsersCouldChange(root); !open.empty()) return UsersCouldChange(open);
  }
  return OpenWay();
}

// An archive that is not the one the component list names: nothing of it
// stays unpacked in `folder`, and the mismatch is recorded. False, for the
// unpack to return.
bool RefuseMismatchedArchive(const data::Component& component, const std::wstring& archive,
                             const std::wstring& folder, const std::string& md5) {
  LOG("compare md5 fail before extract, local md5 {}, expect md5 {}", md5, component.md5);
  RemoveFolderTree(folder);
  g_config->RecordError(kInstMd5Mismatch, {FileExists(archive) ? 1 : 0}, {component.url, md5});
  return false;
}

}  // namespace

std::optional<std::vector<PathHold>> InstallImpl::PrepareInstallRoots(const std::wstring& install_dir,
                                                                      const std::wstring& data_dir) {
  const InstErrorCode code = g_config->install_action == 1 ? kInstDownloadFailed : kInstExtractFailed;
  for (const std::wstring& dir : {install_dir, data_dir, g_config->download_dir()}) NoteFolderToMake(dir);
  const bool elevated = platform::IsProcessElevated();
  std::vector<PathHold> holds;
  auto refuse = [&](const std::wstring& root, const LinkRefusal& refused) -> std::optional<std::vector<PathHold>> {
    const std::wstring link = LogRefusedRoot(root, refused, install_dir, data_dir);
    install_folder_failed_.store(true);
    g_config->RecordError(code, {static_cast<std::int32_t>(refused.error)}, {WideToUtf8(root), WideToUtf8(link)});
    return std::nullopt;
  };
  // A folder on the way to the roots that users could change and the
  // installer never changes: nothing is installed below it.
  auto refuse_way = [&](const OpenWay& open) -> std::optional<std::vector<PathHold>> {
    if (!open.users_could_change) {
      LinkRefusal refused;
      refused.error = open.error;
      return refuse(open.folder, refused);
    }
    LogOpenWay(open, install_dir, data_dir);
    {
      std::lock_guard<std::mutex> lock(open_way_mutex_);
      open_way_folder_ = open.folder;
    }
    install_folder_failed_.store(true);
    g_config->RecordError(code, {static_cast<std::int32_t>(open.error)}, {WideToUtf8(open.folder), std::string()});
    return std::nullopt;
  };
  if (elevated) {
    if (const OpenWay open = CloseWayAboveRoots(install_dir, data_dir, &holds); open.error != ERROR_SUCCESS) {
      return refuse_way(open);
    }
  }
  for (const std::wstring& root : OwnInstallRoots(install_dir, data_dir)) {
    LinkRefusal refused;
    if (elevated) {
      // Held with every folder above it for the job, and so is every place
      // an administrator's link in it leads to. A root of an
      // administrators' account is kept where it stands, whatever its
      // rights; a user's folder or link at its name is moved aside whole and
      // made afresh (the move recorded before it is made, with the
      // installer's names in it). Then what the installer lays down in it,
      // and only that, is made ready (moved_aside.h).
      const InstallerRoot which =
          platform::EqualsNoCase(root, install_dir) ? InstallerRoot::kInstall : InstallerRoot::kData;
      std::wstring moved_to;
      bool in_place = false;
      MovedAsideEntry recorded;
      recorded.installers = InstallersEntries(which);
      PathHold hold = HoldOwnRoot(
          root, &moved_to,
          [&recorded](const std::wstring& aside, const EntryIdentity& moved) {
            recorded.folder = aside;
            recorded.identity = moved;
            return RecordMovedAside(recorded);
          },
          &in_place);
      // The last move recorded and not made (it failed) is no folder.
      if (!recorded.folder.empty() && !platform::EqualsNoCase(recorded.folder, moved_to)) {
        ForgetMovedAside(recorded.folder);
      }
      if (!moved_to.empty()) moved_own_folder_.store(true);
      refused.error = hold.error();
      if (hold.ok()) {
        holds.push_back(std::move(hold));
        std::wstring entry;
        std::vector<PathHold> entries;
        refused.error = HoldInstallersEntries(root, which, in_place, &entries, &entry);
        for (PathHold& held : entries) holds.push_back(std::move(held));
        if (!refused.ok()) {
          LOG("{} of the installer's in {} cannot be made ready, error {}", WideToUtf8(entry), WideToUtf8(root),
              refused.error);
        } else if (!in_place) {
          // The components' folders are emptied before each unpack, a link
          // in them removed as a link: what such a link leads to is never
          // used, whoever could change it.
          refused = HoldLinkTargets(root, {ComponentRootPath()}, &holds);
        } else {
          // A root users can change holds nothing the installer follows
          // but its own entries, each only administrators' to change.
          for (const std::wstring& name : recorded.installers) {
            refused = HoldLinkTargets(AppendPath(root, name), {ComponentRootPath()}, &holds);
            if (!refused.ok()) break;
          }
        }
      } else if (const DWORD attributes = platform::GetFileAttributesW(root.c_str());
                 attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // An administrator's link at the root itself whose target cannot be
        // held (a user's link there would have been moved aside): named with
        // where it leads.
        refused.link = root;
        refused.entry = RealFolderPath(root);
      }
    } else {
      // A process that is not elevated has no rights a link could lend to a
      // user's program: it makes the folders as any program of the user
      // would, and holds them.
      refused.error = CreateFolderTree(root);
      if (refused.ok()) {
        PathHold hold = HoldPath(root, true);
        refused.error = hold.whole() ? ERROR_SUCCESS : hold.ok() ? ERROR_PATH_NOT_FOUND : hold.error();
        if (refused.ok()) holds.push_back(std::move(hold));
      }
    }
    if (!refused.ok()) return refuse(root, refused);
  }
  if (elevated) {
    if (const OpenWay open = CloseRootsInPlace(install_dir, data_dir); open.error != ERROR_SUCCESS) {
      return refuse_way(open);
    }
  }
  return holds;
}

void InstallImpl::RemoveMovedAside() { RemoveRecordedMovedAside(); }

void InstallImpl::NoteFolderToMake(const std::wstring& dir) {
  if (dir.empty()) return;
  std::wstring first_new;
  for (std::wstring up = dir; up.size() > 3; up = PathParent(up)) {
    const DWORD attributes = platform::GetFileAttributesW(up.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) break;
    const DWORD error = platform::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) break;
    first_new = up;
  }
  if (first_new.empty()) return;
  for (const std::wstring& noted : folders_to_make_) {
    if (platform::EqualsNoCase(noted, first_new)) return;
  }
  folders_to_make_.push_back(first_new);
}

void InstallImpl::RemoveFoldersMadeEmpty() {
  root_holds_.clear();  // a held folder cannot be removed
  // The innermost first: a folder noted below another goes before it.
  std::vector<std::wstring> folders = folders_to_make_;
  std::sort(folders.begin(), folders.end(),
            [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const std::wstring& folder : folders) RemoveEmptyFolders(folder);
  folders_to_make_.clear();
}

bool InstallImpl::SetPreRegistry() {
  MultiInst& inst = MultiInst::Instance();
  // The record of an unfinished install comes first: from the first setup
  // on, the product's files may be in place while the run can still end.
  const bool recorded = MarkInstallUnfinished();
  recorded_unfinished_.store(recorded);
  const bool ok = recorded && inst.SetInstallRoot(g_config->install_dir()) &&
                  RegWriteString(HKEY_LOCAL_MACHINE, inst.ComponentRegKey(0), L"VeltrisData", g_config->data_dir()) &&
                  RegWriteQword(HKEY_CURRENT_USER, inst.ComponentRegKey(1), L"BrandCode", 0);
  if (!ok) g_config->RecordError(kInstRegistryFailed);
  return ok;
}

bool InstallImpl::SetPostRegistry() {
  const std::int32_t configured = g_config->install_config.client_type.value_or(-1);
  if (configured == -1) {
    const bool engine = std::any_of(components.begin(), components.end(),
                                    [](const data::Component& c) { return c.type == kComponentTypeEngine; });
    const bool companion = std::any_of(components.begin(), components.end(), [](const data::Component& c) {
      return c.type == kComponentTypeEngineCompanion;
    });
    SetClientType(engine && companion ? 0 : 1);
  } else if (GetClientType() == -1) {
    SetClientType(configured);
  }
  MultiInst::Instance().SetExperimentId(g_config->GetExperimentId());
  const std::string version = g_config->install_config.veltris_main_version.value_or("");
  if (!MultiInst::Instance().SetMainVersion(Utf8ToWide(version))) {
    g_config->RecordError(kInstRegistryFailed);
    return false;
  }
  return true;
}

bool InstallImpl::WriteUninstallEntry() {
  return RegisterUninstallEntry(Utf8ToWide(g_config->install_config.veltris_main_version.value_or("")),
                         (g_config->ctrl_flags & kCtrlRelateEngine) != 0);
}

void InstallImpl::WriteAutoStartSwitch() { ::WriteAutoStartSwitch(); }

bool InstallImpl::ReleaseUnzipTool() {
  if (!UnzipToolHasAPlace()) return false;
  DWORD error = 0;
  {
    // Not under a diagnosis that packs with the library loaded.
    std::lock_guard<std::mutex> lock(EngineLibraryFileMutex());
    error = ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(kEngineLibraryResource), unzip_tool_path, L"CUSTOM");
  }
  if (error != 0) {
    const std::string path = WideToUtf8(unzip_tool_path);
    LOG("ReleaseRC false, file path: {}, native code: {}", path, error);
    g_config->RecordError(kInstReleaseUnzipToolFailed, {static_cast<std::int32_t>(error)}, {path});
    return false;
  }
  if (!WaitForFileLanded({unzip_tool_path})) return false;
  LOG("7za released to {}", WideToUtf8(unzip_tool_path));
  return true;
}

bool InstallImpl::CheckUnzipTool(HeldFileCopy* held) {
  if (!UnzipToolHasAPlace()) return false;
  HeldFileCopy own;
  const DWORD error = CheckResourceFile(nullptr, MAKEINTRESOURCEW(kEngineLibraryResource), unzip_tool_path, L"CUSTOM",
                                        held != nullptr ? held : &own);
  if (error == 0) return true;
  const std::string path = WideToUtf8(unzip_tool_path);
  LOG("7za is not the file released, not loaded, file path: {}, native code: {}", path, error);
  g_config->RecordError(kInstReleaseUnzipToolFailed, {static_cast<std::int32_t>(error)}, {path});
  return false;
}

bool InstallImpl::InstallComps() {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const data::Component& component = components[i];
    const std::wstring folder = ComponentFolderPath(component);
    g_config->set_current_component(component.name);
    component_start_time.store(MachineSteadyNanoseconds());
    ReportInstallerStage(3, true, component.type, 0);
    NotifyInstalling(i, component.type);
    LOG("start install {}", component.name);
    if (!UnzipComponent(component, folder)) {
      if (component.type == kComponentTypeEngine) ReportEngineInstallFailed("extract error");
      return false;
    }
    LOG("extract file success");
    if (!CheckIntegrity(component, folder)) return false;
    if (!ExecuteSetup(component, folder)) {
      if (component.type == kComponentTypeEngine) ReportEngineInstallFailed("execute setup error");
      return false;
    }
    LOG("execute setup success");
    if (component.type == kComponentTypeEngine) ReportInstallEvent("engine_installed");
    ReportInstallerStage(3, false, component.type, ElapsedMs(component_start_time.load()));
    if (g_config->install_ui == 1) {
      DeleteOwnFile(ComponentArchivePath(component));
    }
    LOG("install success {}", component.name);
  }
  g_config->set_current_component("");
  return true;
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::wstring& folder) {
  const std::wstring archive = ComponentArchivePath(component);
  // The archive is set up only when it is the one the component list names:
  // it may have changed since it was downloaded, or come from an earlier
  // run. Its digest is made from the bytes the extraction reads; an archive
  // that turns out different leaves nothing unpacked behind.
  // The folders of the components are the installer's own: a link planted
  // on the way is replaced by a folder, so that nothing is unpacked into (or
  // emptied in) what the link points at; where it cannot be, nothing is
  // unpacked. The component folder itself goes with everything in it before
  // each attempt, a link there as a link.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (const DWORD error = ClearLinksOnPath(folder); error != ERROR_SUCCESS) {
      LOG("a link on the way to {} cannot be removed, error {}", WideToUtf8(folder), error);
      g_config->RecordError(kInstExtractFailed, {static_cast<std::int32_t>(error)}, {WideToUtf8(folder)});
      return false;
    }
    std::vector<std::wstring> links;
    RemoveFolderTree(folder, &links);
    for (const std::wstring& link : links) {
      LOG("a link stood at {} in the component folder {}: removed as a link, what it leads to left as it is",
          WideToUtf8(link), WideToUtf8(folder));
    }
    // The library loaded is the copy whose bytes were checked; the file
    // stays held until its load returned.
    HeldFileCopy engine_file;
    if (!CheckUnzipTool(&engine_file)) return false;
    MD5_CTX digest_state;
    MD5Init(&digest_state);
    bool whole_archive_read = false;
    auto digest = [&digest_state]() {
      unsigned char bytes[16];
      MD5Final(bytes, &digest_state);
      return BytesToHexUpper(bytes, sizeof(bytes));
    };
    try {
      const std::unique_ptr<bit7z::Bit7zLibrary> library = LoadEngineFromCopy(engine_file, unzip_tool_path);
      engine_file.Reset();  // the load returned
      bit7z::BitExtractor extractor(*library, bit7z::BitFormat::SevenZip);
      extractor.setArchiveBytesCallback([&digest_state](const void* data, std::size_t size) {
        MD5Update(&digest_state, data, static_cast<std::uint32_t>(size));
      });
      try {
        extractor.extract(archive, folder);
      } catch (const bit7z::BitException&) {
        whole_archive_read = extractor.archiveBytesComplete();
        throw;
      }
      // Should the kit have failed to read the file to its end, a pass decides.
      const std::string md5 = extractor.archiveBytesComplete() ? digest() : FileMd5Hex(archive);
      if (!Md5Equal(md5, component.md5)) return RefuseMismatchedArchive(component, archive, folder, md5);
      return true;
    } catch (const bit7z::BitException& e) {
      // A different archive is reported as such, however it fails to unpack.
      const std::string md5 = whole_archive_read ? digest() : FileMd5Hex(archive);
      if (!Md5Equal(md5, component.md5)) return RefuseMismatchedArchive(component, archive, folder, md5);
      g_config->RecordError(kInstExtractFailed, {static_cast<std::int32_t>(e.code())}, {e.what()});
      LOG("extract file fail, error code: {}, error message: {}", e.code(), e.what());
    }
  }
  return false;
}

bool InstallImpl::CheckIntegrity(const data::Component& component, const std::wstring& folder) {
  if (component.type != kComponentTypeMain) return true;
  return WaitForFileLanded({AppendPath(folder, L"VeltrisLauncher.exe"), AppendPath(folder, L"Uninstall.exe"),
                            AppendPath(folder, L"resources\\icon\\apk.ico")});
}

bool InstallImpl::ExecuteSetup(const data::Component& component, const std::wstring& folder) {
  std::map<std::string, std::string> options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  if (component.type == kComponentTypeMain && (g_config->ctrl_flags & kCtrlRelateEngine) != 0) {
    options["install-engine"] = "1";
  }
  if (g_config->install_config.auto_start_market.value_or(1) == 0) options["no-create-service"] = "";
  // The setup program of the folder just unpacked, by its full path.
  const std::wstring setup = AppendPath(folder, L"Setup.exe");
  const DWORD code = ShellOpen(setup, BuildCommandLine(options), true, L"", SW_SHOWNORMAL, INFINITE);
  if (code == 0) return true;
  g_config->RecordError(kInstSetupFailed, {static_cast<std::int32_t>(code)});
  LOG("execute setup fail, code: {}", code);
  return false;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::wstring>& paths) {
  auto first_missing = [&paths]() -> const std::wstring* {
    for (const std::wstring& path : paths) {
      if (!FileExists(path)) return &path;
    }
    return nullptr;
  };
  for (int pass = 0; pass < 5; ++pass) {
    if (first_missing() == nullptr) return true;
    platform::Sleep(1000);
  }
  const std::wstring* missing = first_missing();
  if (missing == nullptr) return true;
  g_config->RecordError(kInstFileNotLanded, {}, {WideToUtf8(PathLeaf(*missing))});
  LOG("file not found, {}", WideToUtf8(*missing));
  return false;
}
