// GConfig's disk list and default folders: the machine's fixed disks ordered
// by how well each suits the install, and the install, data and download
// folders on the best of them.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hex_text.h"
#include "base/logger.h"
#include "src/config/config_sources.h"
#include "src/config/global_config.h"

namespace {

using json = nlohmann::json;

const char* YesNo(bool v) { return v ? "Y" : "N"; }

}  // namespace

std::uint64_t ParseDiskSpaceRequired(const std::string& app_info) {
  constexpr std::uint64_t kDefault = GConfig::kDefaultDiskSpaceRequired;
  try {
    json reply = json::parse(app_info);
    if (!reply.is_object()) return kDefault;
    auto apps = reply.find("apps");
    if (apps == reply.end() || apps->is_null() || !(apps->is_array() || apps->is_object()) || apps->empty()) {
      return kDefault;
    }
    const json& first = *apps->begin();
    if (!first.is_object()) return kDefault;
    auto ext = first.find("ext_info");
    if (ext == first.end() || !ext->is_string()) return kDefault;
    json ext_info = json::parse(ext->get<std::string>());
    if (!ext_info.is_object()) return kDefault;
    auto required = ext_info.find("disk_space_required");
    if (required == ext_info.end()) return kDefault;
    if (required->is_number_unsigned()) return required->get<std::uint64_t>();
    if (required->is_number_integer()) return static_cast<std::uint64_t>(required->get<std::int64_t>());
    if (required->is_number_float()) {
      const double d = required->get<double>();
      // Values outside the unsigned range would be undefined conversions.
      if (!(d >= 0 && d < 1.8446744073709552e19)) return kDefault;
      return static_cast<std::uint64_t>(d);
    }
    return kDefault;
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

void GConfig::UpdateDiskInfoList() {
  if (app_info_json.empty()) {
    const ConfigSources sources = CurrentConfigSources();
    if (sources.request_app_info) {
      app_info_json = sources.request_app_info(install_config.app_id.value_or("")).value_or("");
    }
    disk_space_required = ParseDiskSpaceRequired(app_info_json);
  }
  disks = ListFixedDrives(disk_space_required);
  SortDiskInfoList(disks);
}

void GConfig::InitDefaultDirectory() {
  UpdateDiskInfoList();
  wchar_t letter = L'C';
  if (!disks.empty() && !disks.front().root.empty()) {
    letter = disks.front().root.front();
    default_disk_root = disks.front().root;
  }
  LOG("[DiskInfoList]: {}", FormatDiskInfoList(disks));
  const std::wstring drive(1, letter);
  const std::wstring install = drive + L":\\Program Files\\Morvane\\Veltris";
  const std::wstring data = drive + L":\\Program Files\\Morvane\\VeltrisData";
  set_install_dir(install);
  set_data_dir(data);
  set_download_dir(data + L"\\Component");
}
