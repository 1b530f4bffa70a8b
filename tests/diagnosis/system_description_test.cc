// The machine description of a diagnosis and the process measures, on
// staged machines.
#include <gtest/gtest.h>

#include "common/env/registry_access.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/win_error.h"
#include "src/diagnosis/process_measures.h"
#include "src/diagnosis/system_description.h"
#include "tests/diagnosis/diagnosis_support.h"
#include "tests/support/stand_in.h"

namespace {

using testsupport::MachineSetup;
using testsupport::TempMachine;

// The HKLM key from which the OS name reads DisplayVersion and ReleaseId.
constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

TEST(OsNameTextTest, VersionWordArchitectureAndRelease) {
  // Major 10 with build 22000 or higher reads as 11, and 21999 as 10. DisplayVersion wins over
  // ReleaseId, and with neither the name ends in a space. arm64 gets no bitness word at all.
  // Version 6.0 leaves the version word empty, giving two spaces.
  const struct {
    int major, minor, build;
    const char* architecture;
    const wchar_t* display_version;  // null: none stored
    const wchar_t* release_id;
    const wchar_t* expected;
  } cases[] = {
      {10, 0, 22631, "x64", L"23H2", L"2009", L"Microsoft Windows 11 64位 23H2"},
      {10, 0, 19045, "x64", nullptr, L"2009", L"Microsoft Windows 10 64位 2009"},
      {10, 0, 21999, "x86", nullptr, nullptr, L"Microsoft Windows 10 32位 "},
      {10, 0, 22000, "arm64", L"21H2", nullptr, L"Microsoft Windows 11 21H2"},
      {6, 3, 9600, "x64", nullptr, nullptr, L"Microsoft Windows 8.1 64位 "},
      {6, 1, 7601, "x64", nullptr, nullptr, L"Microsoft Windows 7 64位 "},
      {6, 0, 6002, "x64", nullptr, nullptr, L"Microsoft Windows  64位 "},
  };
  for (const auto& c : cases) {
    MachineSetup desc;
    desc.windows_major = c.major;
    desc.windows_minor = c.minor;
    desc.windows_build = c.build;
    desc.extra["windows"]["architecture"] = c.architecture;
    // A new machine for each case ensures that registry values written for an earlier case do not
    // affect this one.
    TempMachine machine(desc);
    if (c.display_version) RegWriteString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"DisplayVersion", c.display_version);
    if (c.release_id) RegWriteString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"ReleaseId", c.release_id);
    EXPECT_EQ(OsNameText(), c.expected) << c.major << "." << c.minor << "." << c.build << " " << c.architecture;
  }
}

TEST(HardwareIdTest, VendorKindAndIds) {
  // Ids are the four characters after upper-case VEN_ and DEV_ and keep their own case, so "10de"
  // stays "10de". Lower-case markers give empty ids. Only exact upper-case vendor ids give a
  // nonzero kind. With a two-character first VEN_, the four characters after the second are taken.
  // DEV_12G4 contains a non-hex character and gives an empty device id.
  const struct {
    const wchar_t* id;
    GpuVendorKind vendor;
    const wchar_t* vendor_id;
    const wchar_t* device_id;
  } cases[] = {
      {L"PCI\\VEN_10DE&DEV_2504&SUBSYS_88E01043&REV_A1", 3, L"10DE", L"2504"},
      {L"PCI\\VEN_10de&DEV_2504", 0, L"10de", L"2504"},
      {L"PCI\\ven_10de&dev_2504", 0, L"", L""},
      {L"PCI\\VEN_1002&DEV_73BF", 2, L"1002", L"73BF"},
      {L"PCI\\VEN_8086&DEV_4680", 1, L"8086", L"4680"},
      {L"ACPI\\VEN_QCOM&DEV_0C36", 4, L"", L"0C36"},
      {L"PCI\\VEN_5143&DEV_0C36", 4, L"5143", L"0C36"},
      {L"PCI\\VEN_12&VEN_ABCD&DEV_12G4", 0, L"ABCD", L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.id)));
    EXPECT_EQ(GpuVendorFromHardwareId(c.id), c.vendor);
    EXPECT_EQ(HardwareIdVendorId(c.id), c.vendor_id);
    EXPECT_EQ(HardwareIdDeviceId(c.id), c.device_id);
  }
}

TEST(PerformanceModeTest, OnlyAQwordOfZeroToThreeHasAText) {
  TempMachine machine;
  const std::wstring key = L"SOFTWARE\\Morvane\\Veltris\\Settings\\Common";
  // With no key at all, the text is empty.
  EXPECT_EQ(PerformanceModeText(), L"") << "no key";
  // Only the values 0 to 3 have a text; 4 gives an empty one.
  const std::pair<std::uint64_t, const wchar_t*> qwords[] = {{0, L"高"}, {1, L"中"}, {2, L"低"}, {3, L"自定义"}, {4, L""}};
  for (const auto& [value, text] : qwords) {
    ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, key, L"PerformanceMode", value));
    EXPECT_EQ(PerformanceModeText(), text) << value;
  }
  HKEY opened = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened,
                                      nullptr),
            ERROR_SUCCESS);
  // The same number stored as a REG_DWORD is ignored, so the value must be a QWORD.
  const BYTE dword[4] = {1, 0, 0, 0};
  platform::RegSetValueExW(opened, L"PerformanceMode", 0, REG_DWORD, dword, sizeof(dword));
  platform::RegCloseKey(opened);
  EXPECT_EQ(PerformanceModeText(), L"") << "a REG_DWORD";
}

TEST(SystemDescriptionTest, NineItemsFromTheStagedMachine) {
  MachineSetup desc;
  desc.windows_build = 22631;
  // 16 GiB total and 7.6 GiB available; the memory item shows 7GB available, so the fraction is
  // dropped.
  desc.extra["memory"] = {{"total_bytes", 16ull << 30}, {"available_bytes", (76ull << 30) / 10}};
  desc.extra["display_adapters"] = {
      {{"description", "NVIDIA GeForce RTX 4060"},
       {"hardware_id", "PCI\\VEN_10DE&DEV_2882"},
       {"driver", "{4d36e968-e325-11ce-bfc1-08002be10318}\\0001"}},
      {{"description", "Intel(R) UHD Graphics 770"}, {"hardware_id", "PCI\\VEN_8086&DEV_4680"}}};
  nlohmann::json classes = nlohmann::json::object();
  classes["Win32_Processor"] = nlohmann::json::array({nlohmann::json{{"Name", "13th Gen Intel(R) Core(TM) i7-13700"}}});
  classes["Win32_BaseBoard"] = nlohmann::json::array({nlohmann::json{{"Product", 42}}});  // not a string: no value
  desc.extra["wmi"]["namespaces"]["ROOT\\CIMV2"] = classes;
  TempMachine machine(desc);
  diagtest::StageProduct(machine);
  RegWriteString(HKEY_LOCAL_MACHINE, kCurrentVersion, L"DisplayVersion", L"23H2");
  RegWriteString(HKEY_LOCAL_MACHINE,
                 L"SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}\\0001",
                 L"DriverDate", L"10-25-2024");

  // Adapters keep the staged order; the first gets vendor kind 3 and device id 2882 from its
  // hardware id.
  auto adapters = EnumerateDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor, 3);
  EXPECT_EQ(adapters[0].device_id, L"2882");
  EXPECT_EQ(adapters[1].driver_date, L"");

  // Nine items come back in a fixed order. The board is empty because Product is not a string. The
  // performance item is empty because no PerformanceMode value is written.
  const auto items = SystemDescription();
  const std::vector<std::pair<std::wstring, std::wstring>> expected = {
      {L"操作系统", L"Microsoft Windows 11 64位 23H2"},
      {L"CPU型号", L"13th Gen Intel(R) Core(TM) i7-13700"},
      {L"主板", L""},
      {L"内存", L"7GB（可用）/ 16GB（总内存）"},
      {L"显卡型号", L"NVIDIA GeForce RTX 4060(10-25-2024)\nIntel(R) UHD Graphics 770()"},
      {L"OpenGL版本", L""},
      {L"舟匣版本", L"5.2.0.0"},
      {L"舟匣路径", diagtest::AppVersionDir()},
      {L"性能配置", L""},
  };
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].label, expected[i].first);
    EXPECT_EQ(items[i].value, expected[i].second) << i;
  }
}

TEST(ProcessMeasuresTest, UsageAndPrivateMemoryOfLiveAndEndedProcesses) {
  TempMachine machine;
  testsupport::StandInOptions options;
  // stay_alive keeps the placed program running until it is terminated below.
  options.stay_alive = true;
  testsupport::PlaceStandIn(machine, L"C:\\Store\\VeltrisStore.exe", options);
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  ASSERT_TRUE(platform::CreateProcessW(nullptr, L"C:\\Store\\VeltrisStore.exe", nullptr, nullptr, FALSE, 0, nullptr,
                                       nullptr, &si, &pi));
  // A running process gives a usage of zero or more, never the -1 of an unknown process.
  EXPECT_GE(ProcessCpuUsage(pi.dwProcessId), 0);
  EXPECT_GT(PrivateMemoryKiB(pi.hProcess), 0u);
  EXPECT_GT(PrivateMemoryKiB(platform::GetCurrentProcess()), 1024u) << "this process holds more than a MiB";

  platform::TerminateProcess(pi.hProcess, 1);
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  // Once the process has ended, its private memory reads as zero.
  EXPECT_EQ(PrivateMemoryKiB(pi.hProcess), 0u);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  PruneCpuSamplers({platform::GetCurrentProcessId()});  // forgets the store's sampler
  // The ended process's id now reads -1, as does id 0.
  EXPECT_EQ(ProcessCpuUsage(pi.dwProcessId), -1) << "a process that has ended";
  EXPECT_EQ(ProcessCpuUsage(0), -1);
}

}  // namespace
