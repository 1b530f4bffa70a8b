/*
 * Checks that the platform layer reports processor, memory, version, architecture and drive facts
 * from what a TempMachine stages, and that machine.Update changes what the next call returns. Each
 * test fills a MachineSetup, builds the machine from it, then compares raw CPUID registers,
 * structures and error codes against the staged values. With nothing staged, memory comes from the
 * host.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/drives.h"
#include "platform/processor.h"
#include "platform/system_facts.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

// Packs count CPUID registers of one leaf, starting at index first, into a string of 4 bytes each
// in register order; Regs(0, 1, 1) is the bytes of r[1] alone, so vendor and brand text compare as
// strings.
std::string Regs(int leaf, int first, int count) {
  int r[4];
  platform::Cpuid(r, leaf);
  std::string out(4 * static_cast<std::size_t>(count), '\0');
  for (int i = 0; i < count; ++i) std::memcpy(out.data() + 4 * i, &r[first + i], 4);
  return out;
}

TEST(ProcessorTest, StagedVendorBrandAndHypervisor) {
  testsupport::MachineSetup desc;
  desc.extra["processor"] = {{"vendor", "AuthenticAMD"},
                             {"brand", "AMD Ryzen 7 5800X 8-Core Processor"},
                             {"virtualization", true},
                             {"hypervisor", "Microsoft Hv"},
                             {"virtualization_firmware", true},
                             {"slat", false}};
  testsupport::TempMachine machine(desc);
  int r[4];
  platform::Cpuid(r, 0);
  // The vendor string is laid out across r[1], r[3] and r[2], so the parts are joined in that
  // order, not by index.
  EXPECT_EQ(Regs(0, 1, 1) + Regs(0, 3, 1) + Regs(0, 2, 1), "AuthenticAMD");
  // The brand spans three leaves of 16 bytes, 48 in all; building a std::string from c_str() stops
  // the compare at the first NUL, so trailing NUL bytes are ignored.
  std::string brand = Regs(static_cast<int>(0x80000002u), 0, 4) + Regs(static_cast<int>(0x80000003u), 0, 4) +
                      Regs(static_cast<int>(0x80000004u), 0, 4);
  EXPECT_EQ(std::string(brand.c_str()), "AMD Ryzen 7 5800X 8-Core Processor");
  platform::Cpuid(r, static_cast<int>(0x80000001u));
  EXPECT_NE(r[2] & (1 << 2), 0);  // SVM
  platform::Cpuid(r, 1);
  EXPECT_NE(static_cast<unsigned>(r[2]) & (1u << 31), 0u);  // hypervisor present
  // With a hypervisor staged, leaf 0x40000000 returns 0x4000000B in r[0] and the staged hypervisor
  // name in r[1] to r[3].
  platform::Cpuid(r, 0x40000000);
  EXPECT_EQ(static_cast<unsigned>(r[0]), 0x4000000Bu);
  EXPECT_EQ(Regs(0x40000000, 1, 3), "Microsoft Hv");
  EXPECT_EQ(Regs(0x40000001, 0, 1), "Hv#1");
  platform::Cpuid(r, 0x40000003);
  EXPECT_NE(r[1] & (1 << 11), 0);
  EXPECT_TRUE(platform::IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED));
  EXPECT_FALSE(platform::IsProcessorFeaturePresent(PF_SECOND_LEVEL_ADDRESS_TRANSLATION));
  EXPECT_FALSE(platform::IsProcessorFeaturePresent(3));

  // Update edits the staged JSON in place; the calls below see the new facts without rebuilding
  // the machine.
  machine.Update([](nlohmann::json& j) {
    j["processor"]["hypervisor"] = false;
    j["processor"]["vendor"] = "GenuineIntel";
    j["processor"]["virtualization"] = false;
  });
  // With the hypervisor off, bit 31 of leaf 1 clears and leaf 0x40000000 reads zero; with the
  // vendor switched and virtualization off, VMX bit 5 is clear as well.
  platform::Cpuid(r, 1);
  EXPECT_EQ(static_cast<unsigned>(r[2]) & (1u << 31), 0u);
  EXPECT_EQ(r[2] & (1 << 5), 0);  // no VMX
  platform::Cpuid(r, 0x40000000);
  EXPECT_EQ(r[0], 0);
}

TEST(SystemFactsTest, MemoryVersionAndArchitecture) {
  testsupport::MachineSetup desc;
  desc.windows_build = 22631;
  desc.extra["memory"] = {{"total_bytes", 8ull << 30}, {"available_bytes", 2ull << 30}, {"installed_kb", 8388608}};
  desc.extra["windows"]["architecture"] = "x86";
  testsupport::TempMachine machine(desc);
  MEMORYSTATUSEX status;
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(&status));
  EXPECT_EQ(status.ullTotalPhys, 8ull << 30);
  EXPECT_EQ(status.ullAvailPhys, 2ull << 30);
  // The load is the used share in percent: (8 GiB - 2 GiB) / 8 GiB = 75.
  EXPECT_EQ(status.dwMemoryLoad, 75u);
  // A dwLength of 4 is not the structure's size, so the call fails and sets the last error.
  status.dwLength = 4;
  EXPECT_FALSE(platform::GlobalMemoryStatusEx(&status));
  EXPECT_EQ(platform::GetLastError(), ERROR_INVALID_PARAMETER);
  ULONGLONG kb = 0;
  ASSERT_TRUE(platform::GetPhysicallyInstalledSystemMemory(&kb));
  EXPECT_EQ(kb, 8388608u);
  machine.Update([](nlohmann::json& j) { j["memory"]["installed_kb"] = nullptr; });
  EXPECT_FALSE(platform::GetPhysicallyInstalledSystemMemory(&kb));

  DWORD major = 0, minor = 0, build = 0;
  platform::RtlGetNtVersionNumbers(&major, &minor, &build);
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  // Build 22631 comes back with its top four bits set, 0xF0000000 | 22631, while major and minor
  // read 10 and 0.
  EXPECT_EQ(build, 0xF0000000u | 22631u);

  SYSTEM_INFO info;
  platform::GetNativeSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);
  EXPECT_GT(info.dwNumberOfProcessors, 0u);
  // process_machine starts at 1 so the check below proves the call wrote
  // IMAGE_FILE_MACHINE_UNKNOWN, which is 0, instead of leaving it.
  USHORT process_machine = 1, native_machine = 0;
  ASSERT_TRUE(platform::IsWow64Process2(nullptr, &process_machine, &native_machine));
  EXPECT_EQ(process_machine, IMAGE_FILE_MACHINE_UNKNOWN);
  EXPECT_EQ(native_machine, IMAGE_FILE_MACHINE_I386);
  machine.Update([](nlohmann::json& j) {
    j["windows"]["architecture"] = "x64";
    j["windows"]["host_machine"] = "arm64";
  });
  ASSERT_TRUE(platform::IsWow64Process2(nullptr, &process_machine, &native_machine));
  EXPECT_EQ(process_machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(native_machine, IMAGE_FILE_MACHINE_ARM64);
}

TEST(SystemFactsTest, HostMemoryWhenNothingIsStaged) {
  testsupport::TempMachine machine;
  MEMORYSTATUSEX status;
  ASSERT_TRUE(platform::GlobalMemoryStatusEx(&status));
  EXPECT_GT(status.ullTotalPhys, 0u);
  EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
}

TEST(DriveDeviceTest, DiskNumbersFollowTheDrivesOrStaging) {
  testsupport::MachineSetup desc;
  testsupport::DriveSetup d;
  d.letter = 'D';
  testsupport::DriveSetup e;
  e.letter = 'E';
  desc.drives.push_back(d);
  desc.drives.push_back(e);
  desc.extra["drives"] = nlohmann::json::array();
  testsupport::TempMachine machine(desc);
  machine.Update([](nlohmann::json& j) {
    j["drives"] = {{{"letter", "C"}}, {{"letter", "D"}}, {{"letter", "E"}, {"disk", 7}}};
  });
  // C and D carry no disk field and get 0 and 1, their positions in the staged list; E takes its
  // staged 7 although it is third.
  EXPECT_EQ(platform::QueryDriveDevice(L'C')->disk_number, 0u);
  EXPECT_EQ(platform::QueryDriveDevice(L'D')->disk_number, 1u);
  EXPECT_EQ(platform::QueryDriveDevice(L'E')->disk_number, 7u);
}

}  // namespace
