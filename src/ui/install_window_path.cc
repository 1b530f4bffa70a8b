// The custom install card: the install path with its drive checks, the
// free space against the requirement, the link options, and the start of
// the install.
#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/closed_way.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/path_walk.h"
#include "base/windows_path.h"
#include "common/env/installer_entries.h"
#include "common/env/product_settings.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "platform/folder_picker.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "src/install/install.h"
#include "src/report/install_report.h"
#include "src/report/window_report.h"
#include "src/shell/installer_state.h"
#include "src/ui/install_window.h"
#include "src/ui/window_dialogs.h"

namespace {

// Nanoseconds on the steady clock; StartInstall subtracts card_start_time_ from this and divides
// by 1,000,000 to report whole milliseconds.
std::int64_t SteadyNsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Both slash kinds count, so paths typed with "/" are cut the same way as those with "\".
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::string EnableText(bool on) { return on ? "enable" : "disable"; }

}  // namespace

// Picks the largest unit the size reaches and prints two decimals: 1536 gives "1.50 KB",
// 3221225472 gives "3.00 GB", 512 gives "512.00 B".
std::wstring FormatByteSize(std::uint64_t n) {
  constexpr double kKB = 1024.0;
  constexpr std::uint64_t kMB = 1ULL << 20;
  constexpr std::uint64_t kGB = 1ULL << 30;
  constexpr std::uint64_t kTB = 1ULL << 40;
  if (n >= kTB) return fmt::format(L"{:.2f} TB", static_cast<double>(n) / static_cast<double>(kTB));
  if (n >= kGB) return fmt::format(L"{:.2f} GB", static_cast<double>(n) / static_cast<double>(kGB));
  if (n >= kMB) return fmt::format(L"{:.2f} MB", static_cast<double>(n) / static_cast<double>(kMB));
  if (n < 1024) return fmt::format(L"{:.2f} B", static_cast<double>(n));
  return fmt::format(L"{:.2f} KB", static_cast<double>(n) / kKB);
}

// Only the label changes with the requirement: a drive short of it gets one prefix, and a drive
// that has enough gets the other.
std::wstring FormatFreeSpaceText(std::uint64_t free_bytes, std::uint64_t required) {
  if (free_bytes < required) return L"剩余" + FormatByteSize(free_bytes);
  return L"可用空间" + FormatByteSize(free_bytes);
}

// The data folder is a sibling of the install folder: "E:\Games\Veltris\" loses its trailing
// separator, is cut at the last "\", and gives "E:\Games\VeltrisData".
std::wstring DataDirFor(const std::wstring& install_path) {
  std::wstring p = install_path;
  // Trailing separators do not count, but the root stays ("E:\").
  while (p.size() > 3 && IsSeparator(p.back())) p.pop_back();
  std::size_t cut = p.find_last_of(L"\\/");
  std::wstring parent;
  if (cut == std::wstring::npos) {
    parent = p;
  } else if (cut <= 2) {
    parent = p.substr(0, cut + 1);  // the root keeps its separator
  } else {
    parent = p.substr(0, cut);
  }
  // A parent without a trailing separator, such as "E:" when no separator was found, gains one. An
  // empty path leaves the parent empty and yields the bare "VeltrisData".
  if (!parent.empty() && !IsSeparator(parent.back())) parent += L"\\";
  return parent + L"VeltrisData";
}

DriveInfo DirectoryDiskInfo(const std::vector<DriveInfo>& disks, const std::wstring& directory,
                            std::uint64_t required) {
  if (directory.empty()) LOG("install_directory empty!");
  const wchar_t first = directory.empty() ? L'\0' : directory[0];
  for (const DriveInfo& d : disks) {
    // Drives are matched by the first character alone, compared case-sensitively, so "d:\x" does
    // not match a root listed as "D:\".
    if (!d.root.empty() && d.root[0] == first) return d;
  }
  LOG("not found in disk_info_list. install_directory:{}", WideToUtf8(directory));
  DriveInfo info;
  info.root = directory;
  ULARGE_INTEGER free_to_caller{};
  ULARGE_INTEGER total{};
  // The volume is queried at its root, the first two characters plus "\": "D:\Apps" asks about
  // "D:\". A failed query leaves the byte counts as DriveInfo initialises them.
  const std::wstring root = directory.size() >= 2 ? directory.substr(0, 2) + L"\\" : directory;
  if (!root.empty() && platform::GetDiskFreeSpaceExW(root.c_str(), &free_to_caller, &total, nullptr)) {
    info.free_bytes = free_to_caller.QuadPart;
    info.total_bytes = total.QuadPart;
  }
  info.is_system = IsOnWindowsDrive(directory);
  info.is_ssd = IsSsdVolume(directory);
  info.is_usb = IsUsbVolume(directory);
  // This flag is derived from the fresh counts, so it reflects the requirement passed in and not
  // the one in g_config.
  info.has_enough_space = info.free_bytes >= required;
  return info;
}

DriveInfo InstallWindow::GetDirectoryDiskInfo(const std::wstring& directory) {
  // A drive the list lacks was measured by the last refresh when it holds
  // the path asked for; only a path no refresh has seen is measured here.
  if (last_refresh_ && last_refresh_->path == directory && !directory.empty()) {
    const wchar_t first = directory[0];
    // Only the first character decides whether the drive is listed, matching the rule
    // DirectoryDiskInfo uses.
    const bool listed = std::any_of(g_config->disks.begin(), g_config->disks.end(),
                                    [&](const DriveInfo& d) { return !d.root.empty() && d.root[0] == first; });
    if (!listed) return last_refresh_->path_info;
  }
  return DirectoryDiskInfo(g_config->disks, directory, g_config->disk_space_required);
}

void InstallWindow::SetDiskLabel(const DriveInfo& info) {
  if (disk_label_ == nullptr) return;
  disk_label_->SetText(info.is_ssd ? L"SSD" : L"HDD");
  // The two labels get different left padding, 8 for "SSD" and 4 for "HDD".
  disk_label_->SetTextPadding(info.is_ssd ? RECT{8, 0, 0, 3} : RECT{4, 0, 0, 3});
}

void InstallWindow::ShowFreeSpace(std::uint64_t free_bytes) {
  left_space_label_->SetText(FormatFreeSpaceText(free_bytes, g_config->disk_space_required));
  // space_enough_ is set before UpdateInstallButton runs, so the button update sees the new value.
  space_enough_ = free_bytes >= g_config->disk_space_required;
  left_space_label_->SetTextColor(space_enough_ ? 0xFF888888 : 0xFFFF5F5D);
  UpdateInstallButton(authorize_option_ != nullptr && authorize_option_->IsSelected());
}

void InstallWindow::UpdateSpaceLabels() {
  // A requirement of 0 means no space check: the whole space row is hidden and no timer is
  // started.
  if (g_config->disk_space_required != 0 && need_space_label_ != nullptr && left_space_label_ != nullptr) {
    // The timer is attached to left_space_label_ under kFreeSpaceTimer, so later refreshes are
    // tied to this label.
    m_pm.SetTimer(left_space_label_, kFreeSpaceTimer, kFreeSpaceIntervalMs);
    need_space_label_->SetText(L"所需剩余空间" + FormatByteSize(g_config->disk_space_required));
    ShowFreeSpace(GetDirectoryDiskInfo(chosen_path_).free_bytes);
  } else if (space_info_layout_ != nullptr) {
    space_info_layout_->SetVisible(false);
  }
}

void InstallWindow::RefreshFreeSpace() {
  // Only one refresh runs at a time. A request during a run is remembered and replayed by
  // OnFreeSpaceRefreshed once the running one reports back.
  if (refresh_running_) {
    refresh_again_ = true;
    return;
  }
  refresh_running_ = true;
  // The thread works on copies and reaches the window only through its
  // queue.
  std::shared_ptr<WindowRecordQueue> queue = queue_;
  const std::string app_info = g_config->app_info_json;
  const std::uint64_t required = g_config->disk_space_required;
  const std::string app_id = g_config->install_config.app_id.value_or("");
  const std::wstring path = chosen_path_;
  auto work = [queue, app_info, required, app_id, path] {
    FreeSpaceRefresh refresh;
    refresh.update = ComputeDiskList(app_info, required, app_id);
    refresh.path = path;
    // The measurement uses the thread's own disk list and requirement, not g_config, which the
    // thread never touches.
    refresh.path_info = DirectoryDiskInfo(refresh.update.disks, path, refresh.update.disk_space_required);
    queue->Post(WM_FREE_SPACE_REFRESHED, std::move(refresh));
  };
  try {
    // refresh_running_ was false, so the previous thread has already posted its result; the join
    // only waits for it to exit before the handle is reused.
    if (refresh_thread_.joinable()) refresh_thread_.join();
    refresh_thread_ = std::thread(std::move(work));
  } catch (const std::system_error& e) {
    LOG("free space refresh not started, {}", e.what());
    // The flag is cleared so that a later call can try again; no result will arrive for this
    // attempt.
    refresh_running_ = false;
  }
}

void InstallWindow::OnFreeSpaceRefreshed(FreeSpaceRefresh refresh) {
  refresh_running_ = false;
  // The disk list is applied even when the path has changed since the request, so the drive list
  // is always the newest measured.
  g_config->ApplyDiskList(std::move(refresh.update));
  // Kept so that GetDirectoryDiskInfo can answer from this result for a drive missing from the
  // list.
  last_refresh_ = std::move(refresh);
  // A browse while the refresh ran asked for another one for its path.
  if (last_refresh_->path == chosen_path_) {
    // The free-space text is shown only while the space row is visible; a hidden row keeps its old
    // text.
    if (space_info_layout_ != nullptr && left_space_label_ != nullptr && authorize_option_ != nullptr &&
        space_info_layout_->IsOwnVisible()) {
      ShowFreeSpace(last_refresh_->path_info.free_bytes);
    }
    if (disk_label_pending_) {
      SetDiskLabel(last_refresh_->path_info);
      disk_label_pending_ = false;
    }
  }
  if (refresh_again_) {
    refresh_again_ = false;
    RefreshFreeSpace();
  }
}

void InstallWindow::StartInstall() {
  SwitchCard(current_card_, "installing_card", auto_install_);
  std::shared_ptr<InstallImpl> job = GetJob();
  if (job) {
    // The edit box, when present, wins over chosen_path_, so a path typed by hand is the one that
    // gets installed.
    const std::wstring install_path = install_path_edit_ != nullptr ? install_path_edit_->GetText() : chosen_path_;
    g_config->set_install_dir(install_path);
    const std::wstring data_dir = DataDirFor(install_path);
    g_config->set_data_dir(data_dir);
    // The components folder is placed inside the data folder, which DataDirFor derived from the
    // install path.
    g_config->set_download_dir(ComponentsFolderIn(data_dir));
    InstallConfig& config = g_config->install_config;
    // A checkbox that does not exist counts as off, stored as 0.
    config.create_desktop_link = desktop_link_option_ != nullptr && desktop_link_option_->IsSelected() ? 1 : 0;
    config.create_start_menu_link = start_menu_option_ != nullptr && start_menu_option_->IsSelected() ? 1 : 0;
    config.auto_start_market = auto_start_option_ != nullptr && auto_start_option_->IsSelected() ? 1 : 0;
    if (g_config->install_ui == 1) {
      SendInstallerState("start_install", g_config->sdk_product,
                         static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(m_hWnd)));
    }
    StartInstallThread();
    ReportParams params{{"setup_create_start_menu_link", EnableText(*config.create_start_menu_link != 0)},
                        {"setup_create_desktop_link", EnableText(*config.create_desktop_link != 0)},
                        {"setup_auto_start_market", EnableText(*config.auto_start_market != 0)}};
    ReportClick("install_start_card", "install_btn", params);
    // Stage 4 is reported with the time spent on the card, in milliseconds.
    ReportInstallerStage(4, false, 0, static_cast<std::int32_t>((SteadyNsNow() - card_start_time_) / 1000000));
    const DriveInfo disk = GetDirectoryDiskInfo(install_path);
    ReportInstallToDisk(WideToUtf8(disk.root), disk.is_ssd, disk.has_enough_space,
                        disk.root == g_config->default_disk_root, config.app_id.value_or(""),
                        std::to_string(disk.total_bytes));
    return;
  }
  // Without a job there is no install: the lite-version refusal is shown only for an installed
  // client of type 1.
  if (IsInstalled() && GetClientType() == 1) {
    ShowMessageBox(m_hWnd, "lite_version_refuse_card", current_card_, L"环境检测不支持",
                   L"当前设备无法运行软件，期待您再次回来", group_config_, L"", L"");
    Stop();
  }
  // Installing and then complete are posted in that order, so OnInstallCtrl reaches its complete
  // branch and calls InstallComplete.
  NotifyInstallCtrl(NoticeOf(kStateInstalling));
  NotifyInstallCtrl(NoticeOf(kStateComplete));
}

void InstallWindow::OnStartMenuOptionClicked() {
  // The stored choice is the opposite of the box's current selection; a missing box stores off.
  const bool on = start_menu_option_ != nullptr && !start_menu_option_->IsSelected();
  g_config->install_config.create_start_menu_link = on ? 1 : 0;
  ReportParams params{{"setup", EnableText(on)}};
  ReportClick("custom_install_card", "start_menu_option", params);
}

void InstallWindow::OnDesktopLinkOptionClicked() {
  const bool on = desktop_link_option_ != nullptr && !desktop_link_option_->IsSelected();
  g_config->install_config.create_desktop_link = on ? 1 : 0;
  // Records that the user set the desktop link choice, separately from the value chosen.
  g_config->desktop_link_chosen = true;
  ReportParams params{{"setup", EnableText(on)}};
  ReportClick("custom_install_card", "desktop_link_option", params);
}

void InstallWindow::OnAutoStartOptionClicked() {
  const bool on = auto_start_option_ != nullptr && !auto_start_option_->IsSelected();
  g_config->install_config.auto_start_market = on ? 1 : 0;
  ReportParams params{{"setup", EnableText(on)}};
  ReportClick("custom_install_card", "auto_start_option", params);
}

void InstallWindow::OnClickButtonBrowse() {
  ReportParams params;
  ReportClick("custom_install_card", "browse_btn", params);
  BROWSEINFOW info{};  // every field not set below stays zero
  info.hwndOwner = m_hWnd;
  info.lpszTitle = L"";
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE;
  // Flags limit the pick to file-system folders on the local domain, shown in the newer dialog
  // style.
  PIDLIST_ABSOLUTE item = platform::SHBrowseForFolderW(&info);
  if (item == nullptr) return;
  wchar_t buffer[MAX_PATH + 1] = {};
  const BOOL got = platform::SHGetPathFromIDListW(item, buffer);
  // The item list is freed right after the path is copied, whether or not the copy worked.
  platform::ILFree(item);
  if (!got) return;
  std::wstring path = buffer;
  if (path.empty()) return;
  const DWORD attributes = platform::GetFileAttributesW(path.c_str());
  const bool is_dir = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Elevated, a folder the pick makes is made as Windows makes "Program
  // Files": the product will be registered below it.
  const bool elevated = platform::IsProcessElevated();
  // A pick that is not yet a folder is created. Any result other than ERROR_SUCCESS drops the pick
  // without a message.
  if (!is_dir && (elevated ? MakeWayAsProgramFiles(path)
                           : platform::SHCreateDirectoryExW(m_hWnd, path.c_str(), nullptr)) != ERROR_SUCCESS) {
    return;
  }
  // The folder is taken at its real place: a link on the way (a user's
  // "D:\Apps" leading elsewhere) is resolved once, here, and the card shows
  // where the product will be; the install never goes through the link.
  if (const std::wstring real = RealFolderPath(path); !real.empty() && real != path) {
    LOG("the folder picked, {}, lies at {}", WideToUtf8(path), WideToUtf8(real));
    path = real;
  }
  // What the install registers lies below the folder picked: a folder on
  // its way users could rename and rebuild with their own programs is
  // refused (the maker's folder picked itself is the installer's to close or
  // make afresh).
  if (elevated) {
    std::vector<std::wstring> own;
    // A picked folder whose last part is "Morvane", compared without case, is passed as the
    // installer's own, so the check does not refuse that folder itself.
    if (platform::EqualsNoCase(PathLeaf(path), L"Morvane")) own.push_back(path);
    if (const std::wstring open = FirstFolderUsersCouldChange(path, own); !open.empty()) {
      LOG("the folder picked, {}, lies below {}, which users could rename, remove or take over: not taken",
          WideToUtf8(path), WideToUtf8(open));
      ShowMessageBox(m_hWnd, "open_way_tip_card", current_card_, L"安装建议",
                     fmt::format(L"文件夹 {} 可被其他程序改名或删除，软件装在其下并不安全，请选择其他目录", open),
                     group_config_, L"确定", L"");
      return;
    }
  }
  // "D:\Apps" becomes "D:\Apps\Veltris", and "D:\" becomes "D:\Veltris" without a doubled
  // separator.
  if (!IsSeparator(path.back())) path += L"\\";
  path += L"Veltris";
  const wchar_t letter = static_cast<wchar_t>(std::towupper(path[0]));
  // A first character outside A to Z, as in a "\\server" path, fails here and gets the same
  // warning as a drive that is not NTFS or ReFS.
  if (letter >= L'A' && letter <= L'Z' && IsNtfsOrRefs(letter)) {
    if (install_path_edit_ != nullptr) install_path_edit_->SetText(path);
    chosen_path_ = path;
    // The space and the drive kind follow when the refresh is back.
    disk_label_pending_ = true;
    RefreshFreeSpace();
    return;
  }
  ShowMessageBox(m_hWnd, "removeable_tip_card", current_card_, L"安装建议",
                 fmt::format(L"该目录所在的{}盘不是 NTFS 格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
                             L"格式且为本地硬盘）",
                             std::wstring(1, path[0])),
                 group_config_, L"确定", L"");
}
