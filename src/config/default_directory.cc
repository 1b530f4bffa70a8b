// GConfig's disk list and default folders: the machine's fixed disks ordered
// by how well each suits the install, and the install, data and download
// folders on the best of them.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/closed_way.h"
#include "base/hex_text.h"
#include "base/json_depth.h"
#include "base/json_numbers.h"
#include "base/logger.h"
#include "base/path_walk.h"
#include "common/env/installer_entries.h"
#include "common/system/drive_info.h"
#include "src/config/config_sources.h"
#include "src/config/global_config.h"

namespace {

using json = nlohmann::json;

const char* YesNo(bool v) { return v ? "Y" : "N"; }

}  // namespace

std::uint64_t ParseDiskSpaceRequired(const std::string& app_info) {
  constexpr std::uint64_t kDefault = GConfig::kDefaultDiskSpaceRequired;
  try {
    json reply = json_fields::ParseBounded(app_info);
    if (!reply.is_object()) return kDefault;
    auto apps = reply.find("apps");
    if (apps == reply.end() || apps->is_null() || !(apps->is_array() || apps->is_object()) || apps->empty()) {
      return kDefault;
    }
    const json& first = *apps->begin();
    if (!first.is_object()) return kDefault;
    auto ext = first.find("ext_info");
    if (ext == first.end() || !ext->is_string()) return kDefault;
    json ext_info = json_fields::ParseBounded(ext->get<std::string>());
    if (!ext_info.is_object()) return kDefault;
    auto required = ext_info.find("disk_space_required");
    if (required == ext_info.end()) return kDefault;
    if (!required->is_number()) return kDefault;
    // A floating-point value outside the unsigned range throws (406).
    return json_fields::WholeUint64(*required, "disk_space_required");
  } catch (const json::exception&) {
    return kDefault;
  }
}

std::string FormatDiskInfoList(const std::vector<DriveInfo>& disks) {
  std::string out;
  for (const DriveInfo& d : disks) {
    if (!out.empty()) out += " | ";
    out += fmt::format("[Root:{}][Total:{}][Free:{}][System:{}][SSD:{}][USB:{}][Enough:{}]", WideToUtf8(d.root),
                       d.total_bytes, d.free_bytes, YesNo(d.is_system), YesNo(d.is_ssd), YesNo(d.is_usb),
                       YesNo(d.has_enough_space));
  }
  return out;
}

void SortDiskInfoList(std::vector<DriveInfo>& disks) {
  std::sort(disks.begin(), disks.end(), [](const DriveInfo& a, const DriveInfo& b) {
    if (a.has_enough_space != b.has_enough_space) return a.has_enough_space;
    if (a.is_ssd != b.is_ssd) return a.is_ssd;
    if (a.is_usb != b.is_usb) return !a.is_usb;
    return a.free_bytes > b.free_bytes;
  });
}

DiskListUpdate ComputeDiskList(const std::string& app_info_json, std::uint64_t disk_space_required,
                               const std::string& app_id) {
  DiskListUpdate update;
  update.disk_space_required = disk_space_required;
  if (app_info_json.empty()) {
    const ConfigSources sources = CurrentConfigSources();
    std::string reply;
    if (sources.request_app_info) reply = sources.request_app_info(app_id).value_or("");
    update.disk_space_required = ParseDiskSpaceRequired(reply);
    update.app_info_json = std::move(reply);
  }
  update.disks = ListFixedDrives(update.disk_space_required);
  SortDiskInfoList(update.disks);
  return update;
}

void GConfig::ApplyDiskList(DiskListUpdate update) {
  if (update.app_info_json) app_info_json = std::move(*update.app_info_json);
  disk_space_required = update.disk_space_required;
  disks = std::move(update.disks);
}

void GConfig::UpdateDiskInfoList() {
  ApplyDiskList(ComputeDiskList(app_info_json, disk_space_required, install_config.app_id.value_or("")));
}

void GConfig::InitDefaultDirectory() {
  UpdateDiskInfoList();
  wchar_t letter = L'C';
  // The best drive that takes writes: one that refuses them (a read-only
  // volume) cannot hold the install, however well it sorts.
  for (const DriveInfo& disk : disks) {
    if (disk.root.empty()) continue;
    if (!IsDriveWritable(disk.root.front())) {
      LOG("drive {} refuses writes, not the default install drive", WideToUtf8(disk.root));
      continue;
    }
    // A drive whose "Program Files" is a link a user made (to other
    // programs' folder, say) is the user's arrangement: it is neither removed
    // nor installed through.
    const std::wstring program_files = std::wstring(1, disk.root.front()) + L":\\Program Files";
    if (const std::wstring link = UserLinkAboveOwnNames(program_files); !link.empty()) {
      LOG("the default folders of drive {} lie behind a link that is not the installer's: {}, not the default "
          "install drive",
          WideToUtf8(disk.root), WideToUtf8(link));
      continue;
    }
    // What the install registers there would lie below a folder users could
    // rename and rebuild with their own programs: another program's "Program
    // Files" that users can change is never taken over, and never used.
    if (const std::wstring open = FirstFolderUsersCouldChange(program_files); !open.empty()) {
      LOG("the default folders of drive {} lie below {}, which users could rename, remove or take over: not the "
          "default install drive",
          WideToUtf8(disk.root), WideToUtf8(open));
      continue;
    }
    letter = disk.root.front();
    default_disk_root = disk.root;
    break;
  }
  LOG("[DiskInfoList]: {}", FormatDiskInfoList(disks));
  const std::wstring drive(1, letter);
  const std::wstring install = drive + L":\\Program Files\\Morvane\\Veltris";
  const std::wstring data = drive + L":\\Program Files\\Morvane\\VeltrisData";
  set_install_dir(install);
  set_data_dir(data);
  set_download_dir(ComponentsFolderIn(data));
}
