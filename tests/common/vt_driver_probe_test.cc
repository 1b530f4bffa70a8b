// The virtualization probe through its kernel driver: the driver service
// "GET_VT", the device "\\.\InfoDriver" and the stored "VtState".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/probes/vt_driver_probe.h"
#include "common/probes/vt_state.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/services.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_error.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/fresh_run.h"
#include "tests/support/host_files.h"
#include "tests/support/product_paths.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::kProductKey;
using testsupport::kAppKey;

const wchar_t kDriverPath[] = L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.87.0\\cpuinfo_signed.sys";
constexpr std::uint64_t kAllBits = 0xFFFFFFFFFFFFFFFFull;

void UseProduct() {
  testsupport::ForgetRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
}

// A machine whose driver answers `driver` (machine.json's kernel_drivers entry).
testsupport::MachineSetup Desc(const nlohmann::json& driver) {
  testsupport::MachineSetup desc;
  desc.windows_major = 6;
  desc.windows_minor = 1;
  desc.windows_build = 7601;
  desc.product_name = "Windows 7 Ultimate";
  desc.extra["kernel_drivers"] = {{"cpuinfo_signed.sys", driver}};
  return desc;
}

nlohmann::json Answering(std::uint32_t word) { return {{"device", "InfoDriver"}, {"reply", word}}; }

// The product's application at 3.0.87.0 with the driver file in its folder.
void StageProduct(const testsupport::TempMachine& machine, bool with_driver = true) {
  UseProduct();
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L"3.0.87.0"));
  if (with_driver) machine.WriteFile(kDriverPath, "driver image");
}

bool HasVtState() { return RegHasQword(kProductKey, L"VtState"); }
std::uint64_t VtState() { return RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 12345); }

// The "GET_VT" entry of the service table, or null.
nlohmann::json GetVtEntry(const testsupport::TempMachine& machine) {
  const auto table = nlohmann::json::parse(testsupport::Slurp(machine.root() / "services.json"), nullptr, false);
  if (table.is_array()) {
    for (const auto& entry : table) {
      if (entry.value("name", std::string()) == "GET_VT") return entry;
    }
  }
  return nullptr;
}

std::vector<nlohmann::json> DeviceJournal(const testsupport::TempMachine& machine) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(machine.root() / "device_io.jsonl");
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Whether the process token has SeDebugPrivilege enabled now.
bool DebugPrivilegeEnabled() {
  HANDLE token = nullptr;
  EXPECT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_QUERY, &token));
  DWORD needed = 0;
  platform::GetTokenInformation(token, platform::TokenPrivileges, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  const bool read = platform::GetTokenInformation(token, platform::TokenPrivileges, buffer.data(), needed, &needed);
  platform::CloseHandle(token);
  EXPECT_TRUE(read);
  platform::LUID debug;
  EXPECT_TRUE(platform::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &debug));
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof(count));
  for (DWORD k = 0; k < count; ++k) {
    platform::LUID_AND_ATTRIBUTES entry;
    std::memcpy(&entry,
                buffer.data() + offsetof(platform::TOKEN_PRIVILEGES, Privileges) +
                    k * sizeof(platform::LUID_AND_ATTRIBUTES),
                sizeof(entry));
    if (entry.Luid.LowPart == debug.LowPart) return (entry.Attributes & platform::SE_PRIVILEGE_ENABLED) != 0;
  }
  return false;
}

// Turns SeDebugPrivilege on, so that a test sees the probe turn it off.
void EnableDebugPrivilege() {
  HANDLE token = nullptr;
  ASSERT_TRUE(platform::OpenProcessToken(platform::GetCurrentProcess(), platform::TOKEN_ADJUST_PRIVILEGES, &token));
  platform::TOKEN_PRIVILEGES wanted;
  wanted.PrivilegeCount = 1;
  ASSERT_TRUE(platform::LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &wanted.Privileges[0].Luid));
  wanted.Privileges[0].Attributes = platform::SE_PRIVILEGE_ENABLED;
  platform::AdjustTokenPrivileges(token, FALSE, &wanted, sizeof(wanted), nullptr, nullptr);
  platform::CloseHandle(token);
}

// Registers "GET_VT" as an earlier run would have left it.
void LeaveService(const std::wstring& image, bool start) {
  SC_HANDLE manager = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = platform::CreateServiceW(manager, L"GET_VT", L"GET_VT", SERVICE_ALL_ACCESS,
                                               SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                               image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  if (start) {
    EXPECT_TRUE(platform::StartServiceW(service, 0, nullptr));
  }
  platform::CloseServiceHandle(service);
  platform::CloseServiceHandle(manager);
}

HANDLE OpenInfoDriver() {
  return platform::CreateFileW(L"\\\\.\\InfoDriver", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
}

TEST(VtDriverProbeTest, TheDriversAnswerDecidesAndIsStored) {
  struct Case {
    const char* what;
    nlohmann::json driver;
    std::int32_t state;
    std::uint64_t stored;
  };
  const Case cases[] = {
      {"enabled", Answering(0x2000), 1, 1},
      {"disabled", Answering(0x1000), 0, 0},
      {"unknown word", Answering(0x3000), -1, kAllBits},
      {"zero word", Answering(0), -1, kAllBits},
      // The call fails: the answer buffer keeps its 0, which is stored too.
      {"failed control", {{"device", "InfoDriver"}, {"reply", 0x2000}, {"ioctl_error", 1}}, -1, kAllBits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempMachine machine(Desc(c.driver));
    StageProduct(machine);
    EnableDebugPrivilege();
    VtProbeState probe;
    EXPECT_EQ(ProbeVtDriver(probe), c.state);
    EXPECT_EQ(probe.state, c.state);
    ASSERT_TRUE(HasVtState());
    EXPECT_EQ(VtState(), c.stored);
    // One exchange as the driver expects it.
    const auto journal = DeviceJournal(machine);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0]["code"], 0x222000);
    EXPECT_EQ(journal[0]["device"], "InfoDriver");
    EXPECT_EQ(journal[0]["input"], fmt::format("{:02x}{:02x}{:02x}{:02x}", kVtQueryCommand & 0xFF,
                                               (kVtQueryCommand >> 8) & 0xFF, (kVtQueryCommand >> 16) & 0xFF,
                                               kVtQueryCommand >> 24));
    EXPECT_EQ(journal[0]["output_size"], 4);
    // The service is gone again, with its device, and the privilege is off.
    EXPECT_TRUE(GetVtEntry(machine).is_null());
    EXPECT_EQ(OpenInfoDriver(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(DebugPrivilegeEnabled());
  }
}

TEST(VtDriverProbeTest, RegistersTheDriverOfTheApplicationsVersionFolder) {
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  StageProduct(machine);
  EXPECT_EQ(AppendPath(MultiInst::Instance().ComponentVersionDir(kComponentApplication, false),
                       L"cpuinfo_signed.sys"),
            kDriverPath);
  // A driver file elsewhere (say an older version folder) is not used: the
  // version's folder has none, so nothing is registered.
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", L"3.0.88.0"));
  VtProbeState probe;
  EXPECT_EQ(ProbeVtDriver(probe), -1);
  EXPECT_TRUE(GetVtEntry(machine).is_null());
  // The missing version folder was made.
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.88.0"),
            FILE_ATTRIBUTE_DIRECTORY);
  // Once the driver is there, it is the one registered.
  machine.WriteFile(L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.88.0\\cpuinfo_signed.sys", "driver");
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"]["start_error"] = 577; });
  VtProbeState again;
  EXPECT_EQ(ProbeVtDriver(again), -1);
  const nlohmann::json left = GetVtEntry(machine);
  ASSERT_TRUE(left.is_object());
  EXPECT_EQ(left["image_path"], "C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.88.0\\cpuinfo_signed.sys");
  EXPECT_EQ(left["type"], SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(left["start_type"], SERVICE_DEMAND_START);
  EXPECT_EQ(left["error_control"], SERVICE_ERROR_IGNORE);
  EXPECT_EQ(left["display_name"], "GET_VT");
}

// The driver runs in the kernel: an image where users can write (a version
// folder an administrator opened to them, a link to such a folder) is never
// registered.
TEST(VtDriverProbeTest, ADriverWhereUsersCanWriteIsNeverRegistered) {
  const char* const places[] = {"C:\\Program Files\\Morvane\\Veltris\\Application\\3.0.87.0",
                                "C:\\Program Files\\Morvane\\Veltris\\Application"};
  for (const char* place : places) {
    SCOPED_TRACE(place);
    testsupport::TempMachine machine(Desc(Answering(0x2000)));
    machine.Update([place](nlohmann::json& j) { j["user_writable_folders"] = {place}; });
    StageProduct(machine);
    EnableDebugPrivilege();
    VtProbeState probe;
    EXPECT_EQ(ProbeVtDriver(probe), -1);
    EXPECT_TRUE(GetVtEntry(machine).is_null());
    EXPECT_TRUE(DeviceJournal(machine).empty());
    EXPECT_FALSE(HasVtState());
  }
}

TEST(VtDriverProbeTest, ASecondCallReturnsTheFirstResultWithoutTheServiceManager) {
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  StageProduct(machine);
  VtProbeState probe;
  ASSERT_EQ(ProbeVtDriver(probe), 1);
  // A leftover service and a different answer: neither is looked at again.
  LeaveService(L"C:\\Old\\cpuinfo_signed.sys", false);
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"]["reply"] = 0x1000; });
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"VtState", 7));
  EXPECT_EQ(ProbeVtDriver(probe), 1);
  EXPECT_EQ(GetVtEntry(machine)["image_path"], "C:\\Old\\cpuinfo_signed.sys");
  EXPECT_EQ(DeviceJournal(machine).size(), 1u);
  EXPECT_EQ(VtState(), 7u);

  // A failed probe is not repeated either.
  VtProbeState failed;
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  ASSERT_EQ(ProbeVtDriver(failed), -1);
  machine.Update([](nlohmann::json& j) { j["elevated"] = true; });
  EXPECT_EQ(ProbeVtDriver(failed), -1);
  EXPECT_EQ(DeviceJournal(machine).size(), 1u);
}

TEST(VtDriverProbeTest, ConcurrentCallersShareOneProbe) {
  testsupport::TempMachine machine(Desc(Answering(0x1000)));
  StageProduct(machine);
  VtProbeState probe;
  std::vector<std::int32_t> results(6, 99);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k) {
    threads.emplace_back([&probe, &results, k] { results[k] = ProbeVtDriver(probe); });
  }
  for (auto& t : threads) t.join();
  for (std::int32_t r : results) EXPECT_EQ(r, 0);
  EXPECT_EQ(DeviceJournal(machine).size(), 1u);
}

TEST(VtDriverProbeTest, ALeftoverServiceIsRemovedBeforeTheNewOneIsMade) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    nlohmann::json driver = Answering(0x1000);
    testsupport::MachineSetup desc = Desc(driver);
    // The driver an earlier run left registered serves the same device but
    // answers a word the probe does not know: reused, it would give -1.
    desc.extra["kernel_drivers"]["cpuinfo_old.sys"] = Answering(0x3000);
    testsupport::TempMachine machine(desc);
    StageProduct(machine);
    machine.WriteFile(L"C:\\Old\\cpuinfo_old.sys", "old driver image");
    LeaveService(L"C:\\Old\\cpuinfo_old.sys", running);
    VtProbeState probe;
    EXPECT_EQ(ProbeVtDriver(probe), 0);
    EXPECT_TRUE(GetVtEntry(machine).is_null());
    EXPECT_EQ(VtState(), 0u);
  }

  // A leftover whose image is gone would fail the start if it were reused.
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  StageProduct(machine);
  LeaveService(L"C:\\Gone\\cpuinfo_signed.sys", false);
  VtProbeState probe;
  EXPECT_EQ(ProbeVtDriver(probe), 1);
  EXPECT_TRUE(GetVtEntry(machine).is_null());
}

TEST(VtDriverProbeTest, FailuresGiveMinusOneAndStoreNothing) {
  struct Case {
    const char* what;
    nlohmann::json driver;
    bool elevated;
    bool driver_file;
    bool entry_stays;  // "GET_VT" stays registered for a later process to remove
    const char* entry_state;
  };
  const Case cases[] = {
      {"not elevated", Answering(0x2000), false, true, false, ""},
      // Nothing there to let through: nothing is registered.
      {"driver file missing", Answering(0x2000), true, false, false, ""},
      {"driver refused", {{"device", "InfoDriver"}, {"start_error", 577}}, true, true, true, "stopped"},
      {"no device", nlohmann::json::object(), true, true, true, "running"},
      {"another device", {{"device", "OtherDriver"}, {"reply", 0x2000}}, true, true, true, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempMachine machine(Desc(c.driver));
    StageProduct(machine, c.driver_file);
    machine.Update([&c](nlohmann::json& j) { j["elevated"] = c.elevated; });
    EnableDebugPrivilege();
    VtProbeState probe;
    EXPECT_EQ(ProbeVtDriver(probe), -1);
    EXPECT_EQ(probe.state, -1);
    EXPECT_FALSE(HasVtState());
    EXPECT_TRUE(DeviceJournal(machine).empty());
    EXPECT_FALSE(DebugPrivilegeEnabled());
    const nlohmann::json entry = GetVtEntry(machine);
    if (c.entry_stays) {
      ASSERT_TRUE(entry.is_object());
      EXPECT_EQ(entry["state"], c.entry_state);
      EXPECT_EQ(entry["image_path"], platform::WideToUtf8(kDriverPath));
    } else {
      EXPECT_TRUE(entry.is_null());
    }
  }
}

TEST(VtDriverProbeTest, ALaterProcessCleansUpAfterAFailedProbe) {
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  StageProduct(machine);
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"]["start_error"] = 577; });
  VtProbeState first;
  ASSERT_EQ(ProbeVtDriver(first), -1);
  ASSERT_TRUE(GetVtEntry(machine).is_object());
  // The driver starts now; the next process's probe starts clean.
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"].erase("start_error"); });
  VtProbeState next;
  EXPECT_EQ(ProbeVtDriver(next), 1);
  EXPECT_TRUE(GetVtEntry(machine).is_null());
  EXPECT_EQ(VtState(), 1u);
}

TEST(VtDriverProbeTest, SaveVtStateWidensWithTheSign) {
  testsupport::TempMachine machine;
  UseProduct();
  const std::pair<std::int32_t, std::uint64_t> cases[] = {
      {-1, kAllBits}, {1, 1}, {0, 0}, {-2, 0xFFFFFFFFFFFFFFFEull}, {0x7FFFFFFF, 0x7FFFFFFFull}};
  for (const auto& [state, stored] : cases) {
    EXPECT_TRUE(param::SaveVtState(state));
    EXPECT_EQ(VtState(), stored) << state;
  }
  machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
  EXPECT_FALSE(param::SaveVtState(1));
  EXPECT_EQ(VtState(), 0x7FFFFFFFull);
}

// The service table and the device are the machine's: another process sees
// a driver this one started, and this one sees the probe of another.
TEST(VtDriverProbeTest, ServiceAndDeviceAreSharedByTheMachinesProcesses) {
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  StageProduct(machine);
  LeaveService(kDriverPath, true);
  auto peer = testsupport::StartPeer("vt_probe_peer", {}, {"open_device"});
  EXPECT_EQ(peer->Wait(), 0);
  EXPECT_EQ(peer->Lines(), std::vector<std::string>{"opened"});

  auto prober = testsupport::StartPeer("vt_probe_peer", {}, {"probe"});
  EXPECT_EQ(prober->Wait(), 0);
  EXPECT_EQ(prober->Lines(), std::vector<std::string>{"1"});
  EXPECT_TRUE(GetVtEntry(machine).is_null());
  EXPECT_EQ(OpenInfoDriver(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(VtState(), 1u);
}

// The driver registered is the one in the version folder of ours, whatever
// text a user's program put in HKCU "Version"; no folder is made elsewhere
// (the probe makes a missing version folder).
class VtDriverVersionFolderTest : public ::testing::TestWithParam<testsupport::VersionRow> {};

TEST_P(VtDriverVersionFolderTest, OnlyTheDriverOfTheVersionFolderOfOursIsRegistered) {
  const testsupport::VersionRow& row = GetParam();
  testsupport::TempMachine machine(Desc(Answering(0x2000)));
  UseProduct();
  if (!row.machine_text.empty()) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kAppKey, L"Version", row.machine_text));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kAppKey, L"Version", row.user_text));
  const std::wstring genuine = testsupport::UsedVersionFolder(row) + L"\\cpuinfo_signed.sys";
  // The user's own driver file, where they can put one; its folder is left
  // out otherwise, to see that the probe makes none there.
  if (row.foreign != nullptr && row.foreign->user_can_plant) {
    machine.WriteFile(std::wstring(row.foreign->folder) + L"\\cpuinfo_signed.sys", "the user's driver");
  }
  // Without the driver file nothing is registered, and the version folder
  // of ours is made, no other.
  VtProbeState probe;
  EXPECT_EQ(ProbeVtDriver(probe), -1);
  EXPECT_TRUE(GetVtEntry(machine).is_null());
  EXPECT_TRUE(DeviceJournal(machine).empty());
  EXPECT_EQ(platform::GetFileAttributesW(testsupport::UsedVersionFolder(row).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\Windows\\System32\\x"), INVALID_FILE_ATTRIBUTES);
  if (row.foreign != nullptr && !row.foreign->user_can_plant) {
    EXPECT_EQ(platform::GetFileAttributesW(row.foreign->folder), INVALID_FILE_ATTRIBUTES);
  }

  // With the driver of ours in place but failing to start, the service stays
  // registered: its image path shows what the probe asked the service
  // manager to load.
  machine.WriteFile(genuine, "driver image");
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"]["start_error"] = 577; });
  VtProbeState failing;
  EXPECT_EQ(ProbeVtDriver(failing), -1);
  const nlohmann::json entry = GetVtEntry(machine);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["image_path"], platform::WideToUtf8(genuine));

  // Once it starts, the next probe (of a later process) answers through it.
  machine.Update([](nlohmann::json& j) { j["kernel_drivers"]["cpuinfo_signed.sys"].erase("start_error"); });
  VtProbeState next;
  EXPECT_EQ(ProbeVtDriver(next), 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, VtDriverVersionFolderTest, ::testing::ValuesIn(testsupport::VersionRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
