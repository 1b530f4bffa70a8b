// The machine described for a person reading a diagnosis: nine labelled
// texts (operating system, processor, board, memory, display adapters,
// OpenGL version, the product's version and folder, its performance
// setting), and the display adapters as the device manager lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct DescriptionItem {
  std::wstring label;
  std::wstring value;
};

// The nine items, always all of them and in their order; a value that
// cannot be found is empty.
std::vector<DescriptionItem> SystemDescription();

// "Microsoft Windows 11 64位 23H2" and the like.
std::wstring OsNameText();
// One line per display adapter: its description and driver date
// ("NVIDIA GeForce RTX 4060(10-25-2024)"), joined by line feeds.
std::wstring GpuListText();
// The product's performance setting ("高", "中", "低", "自定义"), empty when
// none is stored.
std::wstring PerformanceModeText();
// The string property `property` of the first object a WQL query gives in
// ROOT\CIMV2; nothing when any step fails or the value is no string.
std::optional<std::wstring> WmiQueryString(const std::wstring& query, const std::wstring& property);

// 0 unknown, 1 Intel, 2 AMD, 3 NVIDIA, 4 Qualcomm.
using GpuVendorKind = std::int32_t;

struct DisplayAdapterRecord {
  GpuVendorKind vendor = 0;
  std::wstring description;
  std::wstring driver_date;
  std::wstring driver_version;
  std::wstring device_id;  // the four digits after "DEV_", as written
  std::wstring vendor_id;  // the four digits after "VEN_", as written
};

// The present display-class devices in the order the system lists them;
// empty when the list cannot be had.
std::vector<DisplayAdapterRecord> EnumerateDisplayAdapters();

// The vendor a hardware id names ("VEN_10DE" NVIDIA, "VEN_1002" AMD,
// "VEN_8086" Intel, "VEN_5143" or "VEN_QCOM" Qualcomm; case-sensitive).
GpuVendorKind GpuVendorFromHardwareId(const std::wstring& hardware_id);
// The four hexadecimal digits after the first "VEN_" ("DEV_") that has
// them, as written; empty when there is none.
std::wstring HardwareIdVendorId(const std::wstring& hardware_id);
std::wstring HardwareIdDeviceId(const std::wstring& hardware_id);
