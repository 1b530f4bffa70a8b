/*
 * Checks the drive calls against machines staged through TempMachine, either from DriveSetup
 * entries or by editing the machine JSON with Update. Letters, drive types, file systems and
 * volume flags come from the staged list; sizes come from it when given and from the host file
 * system when not. Staged free space is enforced on writes, file extension, copies and moves, and
 * read-only or CD drives refuse every change while still serving reads. Solid-state answers either
 * follow staged values, come back empty when staged as null, or default from the disk kind and
 * bus.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

using testsupport::DriveSetup;
using testsupport::MachineSetup;
using testsupport::TempMachine;

MachineSetup TwoDrives() {
  MachineSetup desc;
  // After the letter come type, file system, a flag true for C and false for E, bus, total bytes,
  // free bytes and a read-only flag; E leaves both sizes unset.
  desc.drives = {
      DriveSetup{'C', "fixed", "NTFS", true, "nvme", 500000000000ULL, 120000000000ULL, false},
      DriveSetup{'E', "removable", "exFAT", false, "usb", std::nullopt, std::nullopt, false},
  };
  return desc;
}

TEST(DrivesTest, DriveListFromAStagedMachine) {
  TempMachine m(TwoDrives());
  // One bit per letter counting from A as bit 0: C is bit 2 and E is bit 4.
  EXPECT_EQ(platform::GetLogicalDrives(), (1u << 2) | (1u << 4));
  wchar_t buf[64];
  DWORD n = platform::GetLogicalDriveStringsW(64, buf);
  // Each root is four characters with its own terminator, 8 in all; the count returned leaves out
  // the final terminator written after them.
  EXPECT_EQ(std::wstring(buf, n), std::wstring(L"C:\\\0E:\\\0", 8));
  EXPECT_EQ(buf[n], L'\0');
  EXPECT_EQ(platform::GetLogicalDriveStringsW(3, buf), 8u);  // too small: the size needed

  EXPECT_EQ(platform::GetDriveTypeW(L"C:\\"), DRIVE_FIXED);
  // Roots match without regard to letter case or slash direction; a path beyond the root, such as
  // C:\Windows, is not a root.
  EXPECT_EQ(platform::GetDriveTypeW(L"c:/"), DRIVE_FIXED);
  EXPECT_EQ(platform::GetDriveTypeW(L"E:\\"), DRIVE_REMOVABLE);
  EXPECT_EQ(platform::GetDriveTypeW(L"D:\\"), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(platform::GetDriveTypeW(L"C:\\Windows"), DRIVE_NO_ROOT_DIR);

  wchar_t fs_name[MAX_PATH];
  DWORD flags = 0;
  ASSERT_TRUE(platform::GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs_name, MAX_PATH));
  EXPECT_EQ(std::wstring(fs_name), L"NTFS");
  EXPECT_EQ(flags & FILE_READ_ONLY_VOLUME, 0u);
  ASSERT_TRUE(platform::GetVolumeInformationW(L"E:\\", nullptr, 0, nullptr, nullptr, nullptr, fs_name, MAX_PATH));
  EXPECT_EQ(std::wstring(fs_name), L"exFAT");
  EXPECT_FALSE(platform::GetVolumeInformationW(L"D:\\", nullptr, 0, nullptr, nullptr, nullptr, fs_name, MAX_PATH));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  // A file system name buffer of 3 characters cannot hold NTFS and its terminator, so the call
  // fails with ERROR_BAD_LENGTH.
  EXPECT_FALSE(platform::GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, nullptr, fs_name, 3));
  EXPECT_EQ(platform::GetLastError(), ERROR_BAD_LENGTH);

  auto c = platform::QueryDriveDevice(L'C');
  ASSERT_TRUE(c.has_value());
  // The third DriveSetup flag, true for C, shows here as TRIM on and no seek penalty; E, with
  // false, answers the opposite.
  EXPECT_EQ(c->trim_enabled, true);
  EXPECT_EQ(c->seek_penalty, false);
  EXPECT_FALSE(c->rotation_rate.has_value());  // an NVMe disk answers no ATA pass-through
  EXPECT_EQ(c->bus, StorageBusType::kNvme);
  auto e = platform::QueryDriveDevice(L'e');
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->trim_enabled, false);
  EXPECT_EQ(e->seek_penalty, true);
  EXPECT_EQ(e->bus, StorageBusType::kUsb);
  EXPECT_FALSE(platform::QueryDriveDevice(L'D').has_value());
}

// The three answers that tell a solid-state disk: staged, failing (null),
// or following the drive's "ssd" and bus.
TEST(DrivesTest, DeviceAnswersAreStagedOrFollowTheDiskKind) {
  struct Case {
    nlohmann::json entry;
    std::optional<bool> trim;
    std::optional<bool> seek_penalty;
    std::optional<WORD> rotation_rate;
  };
  // Rows: an entry with only a letter answers as solid-state with rotation rate 1; ssd false turns
  // TRIM off, seek penalty on and rotation to 7200; a USB bus drops the rotation answer; explicit
  // nulls make each query empty; explicit values win even where they disagree with each other.
  const std::vector<Case> cases = {
      {{{"letter", "D"}}, true, false, WORD{1}},
      {{{"letter", "D"}, {"ssd", false}}, false, true, WORD{7200}},
      {{{"letter", "D"}, {"ssd", false}, {"bus", "usb"}}, false, true, std::nullopt},
      {{{"letter", "D"}, {"trim", nullptr}, {"seek_penalty", nullptr}, {"rotation_rate", nullptr}},
       std::nullopt, std::nullopt, std::nullopt},
      {{{"letter", "D"}, {"bus", "nvme"}, {"trim", true}, {"seek_penalty", true}, {"rotation_rate", 0x1C20}},
       true, true, WORD{0x1C20}},
  };
  for (const auto& c : cases) {
    TempMachine m;
    // Each case replaces the whole drives array on a fresh machine, so D is the only drive.
    m.Update([&](nlohmann::json& j) { j["drives"] = nlohmann::json::array({c.entry}); });
    auto d = platform::QueryDriveDevice(L'D');
    ASSERT_TRUE(d.has_value()) << c.entry.dump();
    EXPECT_EQ(d->trim_enabled, c.trim) << c.entry.dump();
    EXPECT_EQ(d->seek_penalty, c.seek_penalty) << c.entry.dump();
    EXPECT_EQ(d->rotation_rate, c.rotation_rate) << c.entry.dump();
  }
}

TEST(DrivesTest, FreeSpaceFromMachineJsonElseTheHost) {
  TempMachine m(TwoDrives());
  ULARGE_INTEGER avail, total, all_free;
  ASSERT_TRUE(platform::GetDiskFreeSpaceExW(L"C:\\", &avail, &total, &all_free));
  EXPECT_EQ(avail.QuadPart, 120000000000ULL);
  EXPECT_EQ(total.QuadPart, 500000000000ULL);
  // For a staged drive all three values come from its sizes, so free bytes for the caller and in
  // total are the same.
  EXPECT_EQ(all_free.QuadPart, 120000000000ULL);
  // Any existing folder of the drive answers for it.
  m.WriteFile(L"C:\\dir\\f.txt", "x");
  // An existing folder is accepted in any case; a missing folder fails with ERROR_PATH_NOT_FOUND
  // and an unknown letter fails too.
  ASSERT_TRUE(platform::GetDiskFreeSpaceExW(L"C:\\DIR", &avail, nullptr, nullptr));
  EXPECT_EQ(avail.QuadPart, 120000000000ULL);
  EXPECT_FALSE(platform::GetDiskFreeSpaceExW(L"C:\\missing\\", &avail, nullptr, nullptr));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(platform::GetDiskFreeSpaceExW(L"Q:\\", &avail, nullptr, nullptr));
  // Without staged sizes: the host's file system.
  ASSERT_TRUE(platform::GetDiskFreeSpaceExW(L"E:\\", &avail, &total, &all_free));
  // Only relations are checked, since the host's numbers are not known in advance.
  EXPECT_GT(total.QuadPart, 0u);
  EXPECT_LE(avail.QuadPart, all_free.QuadPart);
  EXPECT_LE(all_free.QuadPart, total.QuadPart);
}

TEST(DrivesTest, WritesBeyondAStagedDrivesFreeSpaceFailAsDiskFull) {
  MachineSetup desc;
  // One megabyte total with 1000 bytes free: the first 600-byte write leaves 400, so the second
  // needs 200 more than remain and writes nothing.
  desc.drives.push_back(DriveSetup{'D', "fixed", "NTFS", true, "sata", 1u << 20, 1000, false});
  TempMachine m(desc);
  HANDLE h = platform::CreateFileW(L"D:\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                   nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string chunk(600, 'a');
  DWORD n = 0;
  ASSERT_TRUE(platform::WriteFile(h, chunk.data(), 600, &n));
  EXPECT_FALSE(platform::WriteFile(h, chunk.data(), 600, &n));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(n, 0u);
  // Overwriting in place needs no room.
  LARGE_INTEGER pos;
  pos.QuadPart = 0;
  ASSERT_TRUE(platform::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  // Rewriting bytes 0 to 599 does not grow the file, so it passes with 400 still free.
  EXPECT_TRUE(platform::WriteFile(h, chunk.data(), 600, &n));
  // Reserving a size by extending the file is checked the same way.
  pos.QuadPart = 5000;
  ASSERT_TRUE(platform::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN));
  // Extending to 5000 bytes would need 4400 more than the 600 held, above the 400 free; the size
  // stays 600.
  EXPECT_FALSE(platform::SetEndOfFile(h));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  LARGE_INTEGER size;
  ASSERT_TRUE(platform::GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 600);
  platform::CloseHandle(h);

  // A copy that does not fit leaves nothing behind.
  m.WriteFile(L"C:\\src.bin", std::string(800, 'b'));
  // The 800-byte source does not fit in 400 free bytes; the failed copy leaves no partial target
  // and the failed move keeps its source.
  EXPECT_FALSE(platform::CopyFileW(L"C:\\src.bin", L"D:\\copy.bin", FALSE));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  EXPECT_FALSE(platform::PathFileExistsW(L"D:\\copy.bin"));
  EXPECT_FALSE(platform::MoveFileExW(L"C:\\src.bin", L"D:\\moved.bin", MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(platform::GetLastError(), ERROR_DISK_FULL);
  EXPECT_TRUE(platform::PathFileExistsW(L"C:\\src.bin"));

  // Room comes back when files go.
  ASSERT_TRUE(platform::DeleteFileW(L"D:\\big.bin"));
  // Deleting the 600-byte file brings free space back to 1000, enough for the 800-byte copy.
  EXPECT_TRUE(platform::CopyFileW(L"C:\\src.bin", L"D:\\copy.bin", FALSE));
}

TEST(DrivesTest, ReadOnlyDrivesRefuseChanges) {
  MachineSetup desc;
  // E is marked read-only by its last flag and refuses with ERROR_WRITE_PROTECT; F is a CD drive
  // whose flag is false yet still refuses, with ERROR_ACCESS_DENIED.
  desc.drives.push_back(DriveSetup{'E', "removable", "FAT32", false, "usb", std::nullopt, std::nullopt, true});
  desc.drives.push_back(DriveSetup{'F', "cdrom", "CDFS", false, "atapi", std::nullopt, std::nullopt, false});
  TempMachine m(desc);
  m.WriteFile(L"E:\\setup.txt", "on the stick");
  m.WriteFile(L"F:\\autorun.inf", "on the disc");
  struct Case {
    const wchar_t* drive_file;
    const wchar_t* new_file;
    const wchar_t* new_dir;
    DWORD error;
  } cases[] = {
      {L"E:\\setup.txt", L"E:\\new.txt", L"E:\\newdir", ERROR_WRITE_PROTECT},
      {L"F:\\autorun.inf", L"F:\\new.txt", L"F:\\newdir", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::CreateFileW(c.new_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_EQ(platform::CreateFileW(c.drive_file, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_FALSE(platform::CreateDirectoryW(c.new_dir, nullptr));
    EXPECT_EQ(platform::GetLastError(), c.error);
    EXPECT_FALSE(platform::DeleteFileW(c.drive_file));
    EXPECT_EQ(platform::GetLastError(), c.error);
    // Reading works, and every entry shows as read-only.
    HANDLE h = platform::CreateFileW(c.drive_file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    platform::CloseHandle(h);
    EXPECT_TRUE(platform::GetFileAttributesW(c.drive_file) & FILE_ATTRIBUTE_READONLY);
  }
  // The root of a read-only drive reports exactly directory plus read-only.
  EXPECT_EQ(platform::GetFileAttributesW(L"E:\\"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(platform::GetDriveTypeW(L"F:\\"), DRIVE_CDROM);
  // Both say so in their volume flags, which a writable drive does not carry.
  for (const wchar_t* root : {L"E:\\", L"F:\\"}) {
    DWORD flags = 0;
    ASSERT_TRUE(platform::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    EXPECT_TRUE(flags & FILE_READ_ONLY_VOLUME) << platform::WideToUtf8(root);
  }
}

// A volume staged not to answer the volume query: the query fails with the
// staged code, while its root and files are reached as on any drive.
TEST(DrivesTest, AVolumeThatDoesNotAnswerTheVolumeQuery) {
  MachineSetup desc;
  desc.drives.push_back(DriveSetup{'D', "fixed", "NTFS", true, "sata", std::nullopt, std::nullopt, false});
  TempMachine m(desc);
  m.Update([](nlohmann::json& j) {
    for (auto& d : j["drives"]) {
      // The error code is added to D's JSON entry after staging; the volume query then fails with
      // that exact code.
      if (d["letter"] == "D") d["volume_query_error"] = ERROR_NOT_READY;
    }
  });
  DWORD flags = 0;
  wchar_t fs_name[MAX_PATH];
  EXPECT_FALSE(platform::GetVolumeInformationW(L"D:\\", nullptr, 0, nullptr, nullptr, &flags, fs_name, MAX_PATH));
  EXPECT_EQ(platform::GetLastError(), ERROR_NOT_READY);
  EXPECT_TRUE(platform::GetVolumeInformationW(L"C:\\", nullptr, 0, nullptr, nullptr, &flags, fs_name, MAX_PATH));
  // The root carries no read-only bit and the drive type still comes from the staged entry.
  EXPECT_EQ(platform::GetFileAttributesW(L"D:\\"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(platform::GetDriveTypeW(L"D:\\"), DRIVE_FIXED);
  m.WriteFile(L"D:\\x.txt", "x");
  EXPECT_TRUE(platform::PathFileExistsW(L"D:\\x.txt"));
}

}  // namespace
