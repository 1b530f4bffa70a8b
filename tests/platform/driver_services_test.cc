// Driver services and their devices: creating and starting a kernel driver
// service, the device it serves, and I/O controls to that device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/services.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

// Image path for most tests; it exists only once a test writes it with WriteFile, and its name
// matches the PROBE.sys entry in Desc despite the different case.
const wchar_t kImage[] = L"C:\\Drivers\\probe.sys";
// Device the PROBE.sys driver creates while running; device paths match without regard to case, as
// the lowercase open below shows.
const wchar_t kDevice[] = L"\\\\.\\ProbeDevice";

testsupport::MachineSetup Desc() {
  testsupport::MachineSetup desc;
  desc.extra["kernel_drivers"] = {{"PROBE.sys", {{"device", "ProbeDevice"}, {"reply", 0x2000}}},
                                  {"refused.sys", {{"device", "Refused"}, {"start_error", 577}}},
                                  {"mute.sys", {{"device", "Mute"}, {"ioctl_error", 1}}},
                                  {"nodevice.sys", nlohmann::json::object()}};
  return desc;
}

class DriverServicesTest : public ::testing::Test {
 protected:
  // Each test gets a freshly staged machine, so services.json and device_io.jsonl start absent.
  DriverServicesTest() : machine_(Desc()) {}
  ~DriverServicesTest() override {
    if (manager_ != nullptr) platform::CloseServiceHandle(manager_);
  }
  // Opens one full-access manager on first use and reuses it; the destructor closes it, so tests
  // never close what Manager returns.
  SC_HANDLE Manager() {
    if (manager_ == nullptr) manager_ = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    return manager_;
  }
  SC_HANDLE Create(const wchar_t* name, const wchar_t* image, DWORD access = SERVICE_ALL_ACCESS,
                   DWORD start_type = SERVICE_DEMAND_START) {
    // The display name is the service name, and the type is always SERVICE_KERNEL_DRIVER with
    // errors ignored.
    return platform::CreateServiceW(Manager(), name, name, access, SERVICE_KERNEL_DRIVER, start_type,
                                    SERVICE_ERROR_IGNORE, image, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // The service table as other processes read it.
  nlohmann::json Table() {
    // Parsing without exceptions yields a discarded value when the file is missing or not JSON, so
    // callers test is_array instead of catching.
    return nlohmann::json::parse(testsupport::Slurp(machine_.root() / "services.json"), nullptr, false);
  }
  std::vector<nlohmann::json> Journal() {
    std::vector<nlohmann::json> lines;
    std::ifstream in(machine_.root() / "device_io.jsonl");
    // Each DeviceIoControl call on a device appends one line, failed ones included: one success
    // and one too-small call give two lines in the test below.
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }
  static HANDLE OpenDevice(const wchar_t* path = kDevice) {
    // OPEN_EXISTING with no sharing, so a device that is not currently present fails the open
    // rather than being created.
    return platform::CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  testsupport::TempMachine machine_;
  SC_HANDLE manager_ = nullptr;
};

TEST_F(DriverServicesTest, CreateRegistersAStoppedServiceOnce) {
  SC_HANDLE service = Create(L"ProbeSvc", kImage);
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status;
  ASSERT_TRUE(platform::QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
  platform::CloseServiceHandle(service);

  // The table written for other processes holds the one service, its image path as given and its
  // start type as the numeric constant.
  const nlohmann::json table = Table();
  ASSERT_TRUE(table.is_array());
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0]["name"], "ProbeSvc");
  EXPECT_EQ(table[0]["image_path"], "C:\\Drivers\\probe.sys");
  EXPECT_EQ(table[0]["start_type"], SERVICE_DEMAND_START);
  EXPECT_EQ(table[0]["state"], "stopped");

  // The name is taken, whatever its case.
  EXPECT_EQ(Create(L"PROBESVC", kImage), nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_EXISTS);
  // Lookup ignores case too: the lowercase name opens the service created as ProbeSvc.
  SC_HANDLE again = platform::OpenServiceW(Manager(), L"probesvc", SERVICE_ALL_ACCESS);
  EXPECT_NE(again, nullptr);
  platform::CloseServiceHandle(again);
}

TEST_F(DriverServicesTest, CreateRefusesBadArgumentsAndManagersWithoutTheRight) {
  struct Case {
    const char* what;
    const wchar_t* name;
    const wchar_t* image;
    DWORD type;
    DWORD start_type;
    DWORD error;
  };
  const Case cases[] = {
      {"empty name", L"", kImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"no name", nullptr, kImage, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ERROR_INVALID_NAME},
      {"no image", L"A", nullptr, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
      {"empty image", L"A", L"", SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
      {"unknown type", L"A", kImage, 0x40, SERVICE_DEMAND_START, ERROR_INVALID_PARAMETER},
      {"unknown start type", L"A", kImage, SERVICE_KERNEL_DRIVER, 7, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::CreateServiceW(Manager(), c.name, c.name, SERVICE_ALL_ACCESS, c.type, c.start_type,
                                       SERVICE_ERROR_IGNORE, c.image, nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr)
        << c.what;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.what;
  }
  // None of the refused calls wrote the table: the file does not exist at all, not merely as an
  // empty array.
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "services.json"));

  // A manager opened only to connect cannot create.
  SC_HANDLE connect = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(connect, nullptr);
  EXPECT_EQ(platform::CreateServiceW(connect, L"A", L"A", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, kImage, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
            nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  platform::CloseServiceHandle(connect);
  EXPECT_EQ(platform::CreateServiceW(nullptr, L"A", L"A", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, kImage, nullptr, nullptr, nullptr,
                                     nullptr, nullptr),
            nullptr);
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DriverServicesTest, StartLoadsOnlyAnImageTheMachineCanLoad) {
  // Only probe.sys and refused.sys hold the text "driver" and have kernel_drivers entries;
  // other.sys has neither, and the System32 copy backs the relative image path.
  machine_.WriteFile(L"C:\\Drivers\\probe.sys", "driver");
  machine_.WriteFile(L"C:\\Drivers\\refused.sys", "driver");
  machine_.WriteFile(L"C:\\Drivers\\other.sys", "not a driver");
  machine_.WriteFile(L"C:\\Windows\\System32\\drivers\\probe.sys", "driver");
  struct Case {
    const wchar_t* image;
    DWORD error;  // ERROR_SUCCESS: starts
  };
  const Case cases[] = {
      {L"C:\\Drivers\\probe.sys", ERROR_SUCCESS},
      {L"\\??\\C:\\Drivers\\probe.sys", ERROR_SUCCESS},
      {L"System32\\drivers\\probe.sys", ERROR_SUCCESS},  // under the Windows folder
      {L"C:\\Drivers\\missing.sys", ERROR_FILE_NOT_FOUND},
      {L"C:\\Nowhere\\probe.sys", ERROR_PATH_NOT_FOUND},
      {L"C:\\Drivers\\other.sys", ERROR_BAD_EXE_FORMAT},
      {L"C:\\Drivers\\refused.sys", 577},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case registers its own service, Svc0 to Svc6, so the three cases that start probe.sys
    // all run at once from one image.
    const std::wstring name = L"Svc" + std::to_wstring(n++);
    SC_HANDLE service = Create(name.c_str(), c.image);
    ASSERT_NE(service, nullptr);
    const BOOL started = platform::StartServiceW(service, 0, nullptr);
    EXPECT_EQ(started != FALSE, c.error == ERROR_SUCCESS) << name;
    SERVICE_STATUS status;
    ASSERT_TRUE(platform::QueryServiceStatus(service, &status));
    // A failed start leaves the service stopped with the case's code as last error; 577 is the
    // start_error staged for refused.sys.
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(platform::GetLastError(), c.error) << name;
      EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << name;
    } else {
      EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING) << name;
      EXPECT_FALSE(platform::StartServiceW(service, 0, nullptr));
      EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_ALREADY_RUNNING) << name;
    }
    platform::CloseServiceHandle(service);
  }
}

TEST_F(DriverServicesTest, StartNeedsTheRightAndAServiceThatIsNotDisabled) {
  machine_.WriteFile(kImage, "driver");
  SC_HANDLE query_only = Create(L"A", kImage, SERVICE_QUERY_STATUS);
  ASSERT_NE(query_only, nullptr);
  // The handle's own access mask counts, not the manager's: SERVICE_QUERY_STATUS alone lacks the
  // right to start.
  EXPECT_FALSE(platform::StartServiceW(query_only, 0, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  platform::CloseServiceHandle(query_only);

  SC_HANDLE disabled = Create(L"B", kImage, SERVICE_ALL_ACCESS, SERVICE_DISABLED);
  ASSERT_NE(disabled, nullptr);
  EXPECT_FALSE(platform::StartServiceW(disabled, 0, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_DISABLED);
  platform::CloseServiceHandle(disabled);

  // A deleted service cannot start through a handle still open.
  SC_HANDLE gone = Create(L"C", kImage);
  ASSERT_NE(gone, nullptr);
  ASSERT_TRUE(platform::DeleteService(gone));
  EXPECT_FALSE(platform::StartServiceW(gone, 0, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  platform::CloseServiceHandle(gone);
}

TEST_F(DriverServicesTest, TheDeviceExistsWhileItsDriverRuns) {
  machine_.WriteFile(kImage, "driver");
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);

  SC_HANDLE service = Create(L"ProbeSvc", kImage);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);  // registered, not started
  ASSERT_TRUE(platform::StartServiceW(service, 0, nullptr));

  HANDLE device = OpenDevice(L"\\\\.\\probedevice");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const std::uint32_t command = 0xABCD0102;
  std::uint32_t reply = 0;
  DWORD returned = 0;
  // One 4-byte command in, the staged reply of 0x2000 out, with returned set to the 4 bytes
  // written.
  ASSERT_TRUE(platform::DeviceIoControl(device, 0x222000, &command, sizeof(command), &reply, sizeof(reply), &returned,
                                        nullptr));
  EXPECT_EQ(reply, 0x2000u);
  EXPECT_EQ(returned, 4u);
  // Too small an answer buffer.
  std::uint16_t small = 0;
  // A 2-byte buffer cannot take the 4-byte reply; the call fails and returned is zeroed rather
  // than reporting a partial write.
  EXPECT_FALSE(platform::DeviceIoControl(device, 0x222000, &command, sizeof(command), &small, sizeof(small),
                                         &returned, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 0u);
  const auto journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["code"], 0x222000);
  EXPECT_EQ(journal[0]["device"], "ProbeDevice");
  // Input is logged as hex of its bytes in memory order, so 0xABCD0102 on a little-endian host
  // reads 0201cdab; device is the staged name, not the lowercase path used to open it, and
  // output_size is the buffer size passed.
  EXPECT_EQ(journal[0]["input"], "0201cdab");
  EXPECT_EQ(journal[0]["output_size"], 4);
  platform::CloseHandle(device);

  // Stopped: gone; started again: back; deleted: gone.
  SERVICE_STATUS status;
  ASSERT_TRUE(platform::ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(platform::StartServiceW(service, 0, nullptr));
  device = OpenDevice();
  EXPECT_NE(device, INVALID_HANDLE_VALUE);
  platform::CloseHandle(device);
  // Deleting the running service removes its device as well, while the service handle is still
  // open.
  ASSERT_TRUE(platform::DeleteService(service));
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  platform::CloseServiceHandle(service);
}

TEST_F(DriverServicesTest, DevicesAnswerAsTheirDriversAreStaged) {
  for (const wchar_t* image : {L"C:\\Drivers\\mute.sys", L"C:\\Drivers\\nodevice.sys"}) {
    machine_.WriteFile(image, "driver");
  }
  SC_HANDLE mute = Create(L"Mute", L"C:\\Drivers\\mute.sys");
  SC_HANDLE nodevice = Create(L"NoDevice", L"C:\\Drivers\\nodevice.sys");
  // Both drivers start; mute.sys has a device whose I/O controls fail, and nodevice.sys stages no
  // device at all.
  ASSERT_TRUE(platform::StartServiceW(mute, 0, nullptr));
  ASSERT_TRUE(platform::StartServiceW(nodevice, 0, nullptr));

  HANDLE device = OpenDevice(L"\\\\.\\Mute");
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::uint32_t reply = 7;
  DWORD returned = 9;
  // The staged ioctl_error of 1 comes back as ERROR_INVALID_FUNCTION; the output buffer keeps its
  // 7, while returned, set to 9 beforehand, is reset to 0.
  EXPECT_FALSE(platform::DeviceIoControl(device, 0x222000, nullptr, 0, &reply, sizeof(reply), &returned, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_EQ(reply, 7u);
  EXPECT_EQ(returned, 0u);
  platform::CloseHandle(device);

  // A device nobody serves, a file handle, a path that is a file path.
  EXPECT_EQ(OpenDevice(L"\\\\.\\Refused"), INVALID_HANDLE_VALUE);
  // Refused is a device of a staged driver, but that driver was never started here, so the path is
  // unknown.
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  machine_.WriteFile(L"C:\\plain.txt", "x");
  HANDLE file = platform::CreateFileW(L"C:\\plain.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // DeviceIoControl takes device handles only; a file handle from the same CreateFileW fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(platform::DeviceIoControl(file, 0x222000, nullptr, 0, &reply, sizeof(reply), &returned, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_HANDLE);
  platform::CloseHandle(file);
  EXPECT_FALSE(platform::IsDevicePath(L"\\\\.\\C:\\plain.txt"));
  EXPECT_FALSE(platform::IsDevicePath(L"\\\\.\\Mute\\x"));
  EXPECT_FALSE(platform::IsDevicePath(L"C:\\Mute"));
  EXPECT_TRUE(platform::IsDevicePath(L"\\\\.\\Mute"));
  platform::CloseServiceHandle(mute);
  platform::CloseServiceHandle(nodevice);
}

// Processes of one machine registering services at the same time lose none.
TEST_F(DriverServicesTest, ConcurrentProcessesShareOneTable) {
  char self[4096] = {};
  // Path of the running test binary, so peers run this same executable; one byte is kept back for
  // the terminator the zeroed buffer supplies.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  std::vector<std::unique_ptr<testsupport::SpawnedPeer>> peers;
  for (int k = 0; k < 4; ++k) {
    // Four peers each register ten services named P<k>_0 to P<k>_9 while the parent registers its
    // own, so writes to services.json overlap.
    peers.push_back(std::make_unique<testsupport::SpawnedPeer>(
        self, std::vector<std::string>{"--services-peer", "P" + std::to_string(k)}));
  }
  SC_HANDLE mine = Create(L"Parent", kImage);
  ASSERT_NE(mine, nullptr);
  platform::CloseServiceHandle(mine);
  // Every peer must exit 0; 3 or 4 from the peer code means it could not open the manager or
  // create a service.
  for (auto& peer : peers) EXPECT_EQ(peer->Wait(), 0);
  const nlohmann::json table = Table();
  ASSERT_TRUE(table.is_array());
  // Four peers times ten services plus the parent's one gives 41 entries; any lost write shows as
  // a smaller count.
  EXPECT_EQ(table.size(), 41u);
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 10; ++i) {
      const std::wstring name = L"P" + std::to_wstring(k) + L"_" + std::to_wstring(i);
      SC_HANDLE service = platform::OpenServiceW(Manager(), name.c_str(), SERVICE_QUERY_STATUS);
      EXPECT_NE(service, nullptr) << k << "_" << i;
      if (service != nullptr) platform::CloseServiceHandle(service);
    }
  }
}

// The test binary started with "--services-peer <prefix>" registers ten
// services on the machine it inherits and exits.
const bool kPeerRan = [] {
  // Runs during static initialisation of every process of this binary, before any test;
  // /proc/self/cmdline separates arguments by NUL bytes.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  // Only the program name, the flag and one prefix make a peer; any other command line returns
  // false and the tests run as usual.
  if (args.size() != 3 || args[1] != "--services-peer") return false;
  SC_HANDLE manager = platform::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) std::_Exit(3);
  for (int i = 0; i < 10; ++i) {
    const std::wstring name = platform::Utf8ToWide(args[2]) + L"_" + std::to_wstring(i);
    SC_HANDLE service = platform::CreateServiceW(manager, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                                 SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                                 kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) std::_Exit(4);
    platform::CloseServiceHandle(service);
  }
  platform::CloseServiceHandle(manager);
  // stdout is flushed by hand because std::_Exit skips stdio flushing, static destructors and the
  // test framework; each exit code tells the parent which step failed.
  std::fflush(stdout);
  std::_Exit(0);
}();

}  // namespace
