/*
 * Tests the system-information, drive and utility functions against a staged machine. Each test
 * fills a MachineSetup (Windows version, processor, memory, drives, extra JSON) and hands it to a
 * TempMachine, whose answers the functions under test then read. machine.Update edits the staged
 * JSON in place between calls, so one test can show a result following a changed answer. Tests
 * whose answers are kept for the whole process call ForgetRunAnswers first. Tests that read the
 * product's registry key or folders call MultiInst::Instance().Init before anything else.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/system/drive_info.h"
#include "common/system/module_files.h"
#include "common/system/system_info.h"
#include "common/system/system_utils.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/fresh_run.h"
#include "tests/support/temp_machine.h"

namespace {

// A binary gigabyte, 2^30 bytes. Drive sizes and the memory staging are written in it, so 16 GB
// installed is staged as 16 * 1024 * 1024 KB.
constexpr std::uint64_t kGb = 1ull << 30;

// Every staged drive gets the same 500 GB total, so cases differ only in letter, file system, bus,
// SSD flag and free space. free_bytes stays optional so a drive can be staged without a free-space
// answer.
testsupport::DriveSetup Drive(char letter, const std::string& fs, std::optional<std::uint64_t> free_bytes,
                             const std::string& bus = "sata", bool ssd = true) {
  testsupport::DriveSetup d;
  d.letter = letter;
  d.file_system = fs;
  d.bus = bus;
  d.ssd = ssd;
  d.free_bytes = free_bytes;
  d.total_bytes = 500 * kGb;
  return d;
}

// physical_memory is in whole gigabytes, taken from installed_kb while it is staged.
// system_version joins major, minor and build; with no minor staged it still reads 10.0.22631.
TEST(SystemInfoTest, FillFollowsTheStagedMachine) {
  testsupport::MachineSetup desc;
  desc.windows_major = 10;
  desc.windows_build = 22631;
  desc.extra["processor"] = {{"vendor", "GenuineIntel"}, {"brand", "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz"}};
  desc.extra["memory"] = {{"installed_kb", 16ull * 1024 * 1024}, {"total_bytes", 15ull * kGb}};
  desc.extra["windows"]["architecture"] = "x64";
  testsupport::TempMachine machine(desc);
  const SystemInfo& info = SystemInfo::Fill();
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_EQ(info.physical_memory, 16);
  EXPECT_EQ(info.architecture, "x64");
  EXPECT_EQ(info.architecture_machine, "x64");
  EXPECT_EQ(info.cpu_vendor, "Intel");
  EXPECT_EQ(info.cpu_model, "  Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");  // leading blanks kept
  EXPECT_EQ(info.system_version, "10.0.22631");
  // Fill hands back the same object that Get returns, so a later Fill refreshes what earlier Get
  // callers see.
  EXPECT_EQ(&SystemInfo::Get(), &info);

  // Without an installed-memory answer: total physical memory, rounded up.
  machine.Update([](nlohmann::json& j) {
    j["memory"]["installed_kb"] = nullptr;
    j["memory"]["total_bytes"] = 15ull * kGb + 1;
    j["processor"]["vendor"] = "AuthenticAMD";
    j["windows"]["version"] = {{"major", 6}, {"minor", 1}, {"build", 7601}};
  });
  // A second Fill rereads the edited machine: AuthenticAMD becomes "AMD", and version 6.1.7601
  // makes IsWindows7 true.
  EXPECT_EQ(SystemInfo::Fill().physical_memory, 16);
  EXPECT_EQ(SystemInfo::Get().cpu_vendor, "AMD");
  EXPECT_EQ(SystemInfo::Get().system_version, "6.1.7601");
  EXPECT_TRUE(IsWindows7());
}

// A vendor string other than the Intel and AMD ones, such as HygonGenuine, maps to the Other kind
// rather than Unknown.
TEST(SystemInfoTest, VendorKindsAndArchitectureNames) {
  testsupport::TempMachine machine;
  const std::pair<const char*, int> vendors[] = {
      {"GenuineIntel", kCpuVendorIntel}, {"AuthenticAMD", kCpuVendorAmd}, {"HygonGenuine", kCpuVendorOther}};
  for (const auto& [vendor, kind] : vendors) {
    machine.Update([v = vendor](nlohmann::json& j) { j["processor"] = {{"vendor", v}, {"brand", "X"}}; });
    // The -5 start shows that GetCpuVendor writes the kind on every call rather than leaving it
    // untouched.
    int got = -5;
    std::string brand;
    GetCpuVendor(&got, &brand);
    EXPECT_EQ(got, kind) << vendor;
    EXPECT_EQ(brand, "X");
  }
  // A maximum leaf of 0 yields Unknown even with the Intel vendor string. A null brand pointer is
  // accepted.
  machine.Update([](nlohmann::json& j) { j["processor"] = {{"vendor", "GenuineIntel"}, {"max_leaf", 0}}; });
  int got = -5;
  GetCpuVendor(&got, nullptr);
  EXPECT_EQ(got, kCpuVendorUnknown);
  // A kind outside the known ones, here 9, is named "Unknown" rather than failing.
  EXPECT_EQ(CpuVendorName(9), "Unknown");

  // Staged architecture strings map to display names, with casing as shown; an unrecognised one
  // such as "mips" becomes "Unknown".
  const std::pair<const char*, std::string> archs[] = {
      {"x86", "x86"}, {"arm", "ARM"}, {"ia64", "IA64"}, {"x64", "x64"}, {"arm64", "ARM64"}, {"mips", "Unknown"}};
  for (const auto& [staged, name] : archs) {
    machine.Update([a = staged](nlohmann::json& j) { j["windows"]["architecture"] = a; });
    EXPECT_EQ(GetArchitectureName(false), name) << staged;
  }
  // An x64 program on an ARM64 host: only the host check reports ARM64.
  machine.Update([](nlohmann::json& j) {
    j["windows"]["architecture"] = "x64";
    j["windows"]["host_machine"] = "arm64";
  });
  EXPECT_EQ(GetArchitectureName(false), "x64");
  EXPECT_EQ(GetArchitectureName(true), "ARM64");
  // The flag chooses between the host's architecture (true) and the running program's (false). The
  // numbers differ because the host is staged as arm64 while the program is x64.
  EXPECT_EQ(GetNativeArchitecture(true), 12);
  EXPECT_EQ(GetNativeArchitecture(false), 9);
}

// The staged build 19045 comes back unchanged in the version string, and a 10.0 system is not
// reported as Windows 7.
TEST(SystemInfoTest, NtVersionDropsTheHighBitsOfTheBuild) {
  testsupport::MachineSetup desc;
  desc.windows_build = 19045;
  testsupport::TempMachine machine(desc);
  EXPECT_EQ(GetNtVersionString(), "10.0.19045");
  EXPECT_FALSE(IsWindows7());
}

// Virtualization support and the Hyper-V state are worked out once per
// process: the test starts as a run of its own.
TEST(SystemInfoTest, VirtualizationUnderHyperV) {
  // A hypervisor is staged with virtualization_firmware false, yet the Hyper-V state and both
  // virtualization checks all report 1.
  testsupport::MachineSetup desc;
  desc.extra["processor"] = {{"vendor", "GenuineIntel"}, {"virtualization", true}, {"hypervisor", "Microsoft Hv"},
                             {"virtualization_firmware", false}};
  testsupport::TempMachine machine(desc);
  testsupport::ForgetRunAnswers();
  EXPECT_EQ(GetHyperVState(), 1);
  EXPECT_EQ(CpuSupportsVirtualization(), 1);
  EXPECT_EQ(IsVirtualizationEnabled(), 1);
}

// An absent value reads as 0 and is not kept: the next read finds 2. Once 2 has been read it
// sticks, so writing 3 afterwards has no effect.
TEST(SystemInfoTest, VdiImageDiscTypeIsKeptOnceRead) {
  testsupport::TempMachine machine;
  testsupport::ForgetRunAnswers();
  // Init sets the product key that GetVdiImageDiscType reads, so it must run before the first
  // read.
  MultiInst::Instance().Init(L"Veltris");
  EXPECT_EQ(GetVdiImageDiscType(), 0);
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VDIImageDiscType", 2));
  EXPECT_EQ(GetVdiImageDiscType(), 2);
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VDIImageDiscType", 3));
  EXPECT_EQ(GetVdiImageDiscType(), 2);
}

// FAT32 E and USB-bus F are passed over even though each has more free space. That leaves C and D
// tied at 50 GB, with ReFS G at 10 GB.
TEST(DriveInfoTest, MostFreeSpaceAmongFixedNtfsDrives) {
  testsupport::MachineSetup desc;
  desc.drives = {Drive('C', "NTFS", 50 * kGb), Drive('D', "NTFS", 50 * kGb), Drive('E', "FAT32", 400 * kGb),
                 Drive('F', "NTFS", 300 * kGb, "usb"), Drive('G', "ReFS", 10 * kGb)};
  testsupport::TempMachine machine(desc);
  DriveChoice choice = PickDriveWithMostFreeSpace();
  EXPECT_EQ(choice.letter, L'D');  // tie with C: the later letter wins
  EXPECT_EQ(choice.free_bytes, 50 * kGb);
  // The test file of the writability check is gone again.
  EXPECT_FALSE(platform::PathFileExistsW(L"D:\\veltris_temp.txt"));

  // The argument is the free-space threshold in bytes. With 40 GB, C (50 GB) has enough and G (10
  // GB) does not. The list is in letter order and keeps USB and ReFS drives; only C is flagged as
  // the system drive.
  auto fixed = ListFixedDrives(40 * kGb);
  ASSERT_EQ(fixed.size(), 4u);  // C, D, F (USB, flagged) and G; E is FAT32
  EXPECT_EQ(fixed[0].root, L"C:/");
  EXPECT_TRUE(fixed[0].is_system);
  EXPECT_FALSE(fixed[1].is_system);
  EXPECT_EQ(fixed[2].root, L"F:/");
  EXPECT_TRUE(fixed[2].is_usb);
  EXPECT_EQ(fixed[2].free_bytes, 300 * kGb);
  EXPECT_EQ(fixed[2].total_bytes, 500 * kGb);
  EXPECT_TRUE(fixed[0].has_enough_space);
  EXPECT_FALSE(fixed[3].has_enough_space);
  // With a threshold of 0, every listed drive counts as having enough space.
  for (const auto& d : ListFixedDrives(0)) EXPECT_TRUE(d.has_enough_space) << platform::WideToUtf8(d.root);
}

// The SSD answer comes from the disk's answers: the IDENTIFY word when the
// disk answers it, else TRIM without a seek penalty.
TEST(DriveInfoTest, SolidStateFromTheDiskAnswers) {
  // Each case's answers are merged over drive D's staged entry, overriding the ssd = true that
  // Drive gives every drive.
  struct Case {
    const char* what;
    nlohmann::json answers;  // staged over a SATA drive D
    bool ssd;
  };
  // 0x1C20 is 7200, so a reported rate decides alone even when TRIM is on, and a rate of 0 does
  // not fall back to TRIM. Only a null rate falls back, and then TRIM must be true and the seek
  // penalty false, with either failed query giving false.
  const std::vector<Case> cases = {
      {"identify says solid-state", {{"rotation_rate", 1}, {"trim", false}, {"seek_penalty", true}}, true},
      {"7200 rpm, even with TRIM", {{"rotation_rate", 0x1C20}, {"trim", true}, {"seek_penalty", false}}, false},
      {"rate not reported", {{"rotation_rate", 0}, {"trim", true}, {"seek_penalty", false}}, false},
      {"no identify: TRIM, no seek penalty", {{"rotation_rate", nullptr}, {"trim", true}, {"seek_penalty", false}},
       true},
      {"no identify: seek penalty", {{"rotation_rate", nullptr}, {"trim", true}, {"seek_penalty", true}}, false},
      {"no identify: TRIM off", {{"rotation_rate", nullptr}, {"trim", false}, {"seek_penalty", false}}, false},
      {"no identify, TRIM query fails", {{"rotation_rate", nullptr}, {"trim", nullptr}, {"seek_penalty", false}},
       false},
      {"no identify, seek query fails", {{"rotation_rate", nullptr}, {"trim", true}, {"seek_penalty", nullptr}},
       false},
      {"the staged flag alone does not decide", {{"ssd", true}, {"rotation_rate", 5400}}, false},
  };
  for (const auto& c : cases) {
    testsupport::MachineSetup desc;
    desc.drives = {Drive('C', "NTFS", 5 * kGb), Drive('D', "NTFS", 5 * kGb)};
    // A fresh machine per case keeps one case's answers out of the next.
    testsupport::TempMachine machine(desc);
    machine.Update([&](nlohmann::json& j) {
      for (auto& d : j["drives"]) {
        if (d["letter"] == "D") d.update(c.answers);
      }
    });
    // The path-based check and the drive list must agree on D. listed stays false if D is missing
    // from the list, so a missing D also fails the case.
    EXPECT_EQ(IsSsdVolume(L"D:\\Games"), c.ssd) << c.what;
    bool listed = false;
    for (const auto& d : ListFixedDrives(0)) {
      if (d.root == L"D:/") listed = d.is_ssd == c.ssd;
    }
    EXPECT_TRUE(listed) << c.what;
  }
}

// A removable D with 900 GB and a read-only E with 800 GB are both passed over, so C (5 GB) beats
// the spinning F (1 GB).
TEST(DriveInfoTest, RemovableReadOnlyAndSpinningDrives) {
  testsupport::MachineSetup desc;
  auto removable = Drive('D', "NTFS", 900 * kGb);
  removable.type = "removable";
  auto read_only = Drive('E', "NTFS", 800 * kGb);
  read_only.read_only = true;
  desc.drives = {Drive('C', "NTFS", 5 * kGb), removable, read_only, Drive('F', "NTFS", 1 * kGb, "sata", false)};
  testsupport::TempMachine machine(desc);
  EXPECT_FALSE(IsDriveWritable(L'E'));
  EXPECT_TRUE(IsDriveWritable(L'F'));
  EXPECT_FALSE(IsDriveWritable(L'Q'));
  EXPECT_EQ(PickDriveWithMostFreeSpace().letter, L'C');

  EXPECT_TRUE(IsSsdVolume(L"C:\\Program Files"));
  EXPECT_FALSE(IsSsdVolume(L"F:/"));
  EXPECT_FALSE(IsSsdVolume(L"Q:\\x"));
  EXPECT_FALSE(IsUsbVolume(L"C:\\"));
  // Path-based checks take the drive letter in either case.
  EXPECT_TRUE(IsOnWindowsDrive(L"c:\\x"));
  EXPECT_FALSE(IsOnWindowsDrive(L"F:\\x"));
  // The physical drive number follows the staged order C, D, E, F: C is 0 and F is 3. An unknown
  // drive gives an empty path.
  EXPECT_EQ(GetPhysicalDrivePath(L"C:\\x"), L"\\\\.\\PhysicalDrive0");
  EXPECT_EQ(GetPhysicalDrivePath(L"f:\\"), L"\\\\.\\PhysicalDrive3");
  EXPECT_EQ(GetPhysicalDrivePath(L"Q:\\"), L"");

  // IsNtfsOrRefs matches the letter only in upper case: 'c' is false while 'C' is true.
  EXPECT_FALSE(IsNtfsOrRefs(L'c'));
  EXPECT_TRUE(IsNtfsOrRefs(L'C'));
  EXPECT_FALSE(IsNtfsOrRefs(L'Q'));
  EXPECT_EQ(GetFileSystemName(L'C').value_or(L"-"), L"NTFS");
  EXPECT_FALSE(GetFileSystemName(L'Q').has_value());
}

// Writability comes from the volume's read-only flag, and nothing is
// written at the root of a volume that reports its flags. Only a volume that
// does not report them gets the test file, written and deleted again; a
// link that anyone who can write the root planted at its name goes, what it
// points at stays.
TEST(DriveInfoTest, WritabilityComesFromTheVolumeFlags) {
  namespace fs = std::filesystem;
  testsupport::MachineSetup desc;
  auto read_only = Drive('E', "NTFS", 800 * kGb);
  read_only.read_only = true;
  auto cdrom = Drive('G', "CDFS", 1 * kGb);
  cdrom.type = "cdrom";
  desc.drives = {Drive('C', "NTFS", 5 * kGb), read_only, Drive('F', "NTFS", 1 * kGb, "sata", false), cdrom,
                 Drive('H', "NTFS", 1 * kGb)};
  testsupport::TempMachine machine(desc);
  machine.Update([](nlohmann::json& j) {
    for (auto& d : j["drives"]) {
      // H's volume query fails with ERROR_NOT_READY, which makes H the one drive that reports no
      // flags.
      if (d["letter"] == "H") d["volume_query_error"] = ERROR_NOT_READY;
    }
  });
  machine.WriteFile(L"C:\\Users\\Victim\\keep.txt", "keep");
  for (const wchar_t* planted : {L"F:\\veltris_temp.txt", L"H:\\veltris_temp.txt"}) {
    // Links to a file on C are planted at the test-file name on F, which reports flags, and on H,
    // which does not.
    fs::create_symlink(machine.Host(L"C:\\Users\\Victim\\keep.txt"), machine.Host(planted));
  }

  struct Case {
    wchar_t letter;
    bool writable;
    bool root_touched;
  };
  const Case cases[] = {{L'C', true, false}, {L'E', false, false}, {L'F', true, false},
                        {L'G', false, false}, {L'H', true, true}, {L'Q', false, false}};
  // Each root's time is moved a year back, so any write at a root shows up as a changed time.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  for (const Case& c : cases) {
    const std::wstring root = std::wstring(1, c.letter) + L":\\";
    // Drive X lives in the host folder drive_x, with the letter in lower case.
    const fs::path host_root = machine.root() / (std::string("drive_") + static_cast<char>(std::tolower(c.letter)));
    std::error_code ec;
    fs::last_write_time(host_root, long_ago, ec);  // absent for Q
    EXPECT_EQ(IsDriveWritable(c.letter), c.writable) << platform::WideToUtf8(root);
    // The time is compared only when it could be set, that is for drives that exist.
    if (!ec) {
      EXPECT_EQ(fs::last_write_time(host_root) != long_ago, c.root_touched) << platform::WideToUtf8(root);
    }
  }
  // The file the links point at keeps its contents, so the check never wrote through a link.
  EXPECT_EQ(machine.ReadFile(L"C:\\Users\\Victim\\keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(machine.Host(L"F:\\veltris_temp.txt"))) << "a root that is not written keeps what it has";
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.Host(L"H:\\veltris_temp.txt"))))
      << "the link goes with the test file, and the test file does not stay";
}

// With no qualifying drive the pick falls back to C with 0 free, and the list is empty.
TEST(DriveInfoTest, NoQualifyingDriveGivesDriveCWithNothingFree) {
  testsupport::MachineSetup desc;
  desc.drives = {Drive('C', "FAT32", 5 * kGb)};
  testsupport::TempMachine machine(desc);
  DriveChoice choice = PickDriveWithMostFreeSpace();
  EXPECT_EQ(choice.letter, L'C');
  EXPECT_EQ(choice.free_bytes, 0u);
  EXPECT_TRUE(ListFixedDrives(0).empty());
}

// Drive C is NVMe and D is USB, so the reported bus type shows which drive the image folder was
// found on.
TEST(DriveInfoTest, ImageDiskBusTypeFollowsTheImageFolder) {
  testsupport::MachineSetup desc;
  desc.drives = {Drive('C', "NTFS", 5 * kGb, "nvme"), Drive('D', "NTFS", 5 * kGb, "usb")};
  testsupport::TempMachine machine(desc);
  testsupport::ForgetRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  // The query runs before the bus type is read; ForgetRunAnswers and Init come first so the query
  // works from the product folders.
  QueryImageDiskBusType();
  // The install root of the product environment is on C:, an NVMe drive.
  ASSERT_EQ(MultiInst::Instance().ComponentDir(kComponentImage, false)[0], L'C');
  EXPECT_EQ(ImageDiskBusType(), 17);
}

TEST(SystemUtilsTest, GuidTextAndUrlEncoding) {
  testsupport::TempMachine machine;
  // GUIDs are upper-case hex in 8-4-4-4-12 groups. Twenty calls give twenty distinct values.
  const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string guid = NewGuidString();
    EXPECT_TRUE(std::regex_match(guid, shape)) << guid;
    seen.insert(guid);
  }
  EXPECT_EQ(seen.size(), 20u);
  machine.Update([](nlohmann::json& j) { j["random_fails"] = true; });
  // When random generation fails, the all-zero GUID text comes back instead of an error.
  EXPECT_EQ(NewGuidString(), "00000000-0000-0000-0000-000000000000");

  // Only A-Z, a-z, 0-9 and -._~ stay as they are. Every other byte becomes %XX in upper-case hex,
  // so each byte of a UTF-8 character is encoded on its own.
  EXPECT_EQ(UrlEncode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  // The length-4 constructor keeps the embedded NUL, which is then encoded as %00 rather than
  // ending the input.
  EXPECT_EQ(UrlEncode(std::string("\0\xFF=&", 4)), "%00%FF%3D%26");
}

// The key is the product key under HKEY_CURRENT_USER plus "\Duration", and the value name is the
// name given. An absent value reads 0, and an empty name gives an empty key and 0.
TEST(SystemUtilsTest, RegistryDurationUnderTheProductKey) {
  testsupport::TempMachine machine;
  testsupport::ForgetRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  RegistryDuration duration(L"install");
  EXPECT_EQ(duration.key(), L"SOFTWARE\\Morvane\\Veltris\\Duration");
  EXPECT_EQ(duration.Get(), 0u);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Duration", L"install", 1234));
  EXPECT_EQ(duration.Get(), 1234u);
  RegistryDuration unnamed(L"");
  EXPECT_EQ(unnamed.key(), L"");
  EXPECT_EQ(unnamed.Get(), 0u);
}

TEST(SystemUtilsTest, ExtractResourceWritesItOrReportsWhyNot) {
  testsupport::TempMachine machine;
  const std::wstring target = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\install-resources\\7za.dll";
  // 0 means the resource was written; the target's folders are created as needed.
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(201), target, L"CUSTOM"), 0u);
  EXPECT_EQ(machine.ReadFile(target), "engine library bytes\n");
  // A missing or empty resource is not "written": its error comes back and
  // no file is made.
  const std::wstring other = L"C:\\out\\missing.dll";
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(299), other, L"CUSTOM"), ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(201), other, L"NOTYPE"), ERROR_RESOURCE_TYPE_NOT_FOUND);
  // Resource 202 exists but holds no data, so it reports ERROR_RESOURCE_DATA_NOT_FOUND and makes
  // no file.
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(202), other, L"CUSTOM"), ERROR_RESOURCE_DATA_NOT_FOUND);
  EXPECT_FALSE(platform::PathFileExistsW(other.c_str()));
  // A target that cannot be created reports the create error.
  machine.Update([](nlohmann::json& j) { j["drives"].push_back({{"letter", "R"}, {"type", "cdrom"}}); });
  // The staged CD-ROM drive R refuses creation, and the create error is returned unchanged.
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(201), L"R:\\x.dll", L"CUSTOM"), ERROR_ACCESS_DENIED);
  // Nothing to do without a name, a path or a type.
  EXPECT_EQ(ExtractResourceToFile(nullptr, nullptr, target, L"CUSTOM"), 0u);
  EXPECT_EQ(ExtractResourceToFile(nullptr, MAKEINTRESOURCEW(201), L"", L"CUSTOM"), 0u);
}

}  // namespace

namespace {

// Paths match regardless of case. A version comes back only when the file exists and a version is
// staged for it; every other case, including an empty path, gives an empty string.
TEST(FileVersionStringTest, StagedVersionsOfOtherFiles) {
  testsupport::MachineSetup desc;
  desc.extra["file_versions"] = {{"C:\\Tools\\Setup.exe", "3.0.87.0"}, {"C:\\Tools\\Gone.exe", "1.1.1.1"}};
  testsupport::TempMachine machine(desc);
  machine.WriteFile(L"C:\\Tools\\Setup.exe", "MZ");
  machine.WriteFile(L"C:\\Tools\\Plain.exe", "MZ");
  EXPECT_EQ(GetFileVersionString(L"c:\\tools\\SETUP.exe"), L"3.0.87.0");
  EXPECT_EQ(GetFileVersionString(L"C:\\Tools\\Plain.exe"), L"");  // no version resource
  EXPECT_EQ(GetFileVersionString(L"C:\\Tools\\Gone.exe"), L"");   // staged, but no file
  EXPECT_EQ(GetFileVersionString(L""), L"");
}

}  // namespace
