// File ids (GetFileInformationByHandle's file index): never given again to
// another entry of the volume, as NTFS's sequence number makes them; kept
// through a rename.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/machine.h"
#include "platform/symbolic_links.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Id {
  DWORD serial = 0;
  unsigned long long index = 0;
  bool operator<(const Id& o) const { return serial != o.serial ? serial < o.serial : index < o.index; }
  bool operator==(const Id& o) const { return serial == o.serial && index == o.index; }
};

// The id of the entry at `path`; {0, 0} when it cannot be opened.
Id IdOf(const wchar_t* path, DWORD flags = FILE_FLAG_BACKUP_SEMANTICS) {
  HANDLE h = platform::CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Id{};
  BY_HANDLE_FILE_INFORMATION info;
  Id id;
  if (platform::GetFileInformationByHandle(h, &info)) {
    id = Id{info.dwVolumeSerialNumber, (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                                           info.nFileIndexLow};
  }
  platform::CloseHandle(h);
  return id;
}

ino_t HostInode(const fs::path& host) {
  struct stat st {};
  return ::lstat(host.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Who makes an entry: the layer's calls, or the host outside the layer (a
// test's staging, a program that is not of the machine), which records
// nothing on it.
struct MakeCase {
  const char* name;
  bool folder;
  bool by_layer;
};

void PrintTo(const MakeCase& c, std::ostream* os) { *os << c.name; }

class FileIdMakeTest : public ::testing::TestWithParam<MakeCase> {
 protected:
  void Make(const wchar_t* path) {
    const MakeCase& c = GetParam();
    if (c.by_layer) {
      if (c.folder) {
        ASSERT_TRUE(platform::CreateDirectoryW(path, nullptr)) << platform::GetLastError();
      } else {
        HANDLE h = platform::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << platform::GetLastError();
        platform::CloseHandle(h);
      }
    } else if (c.folder) {
      fs::create_directory(machine_.Host(path));
    } else {
      std::ofstream(machine_.Host(path)) << "x";
    }
  }
  void Remove(const wchar_t* path) {
    if (GetParam().folder) {
      ASSERT_TRUE(platform::RemoveDirectoryW(path)) << platform::GetLastError();
    } else {
      ASSERT_TRUE(platform::DeleteFileW(path)) << platform::GetLastError();
    }
  }
  testsupport::TempMachine machine_;
};

// The host hands the freed inode to the next entry made in the folder (ext4
// does at once): a file id that is the inode would repeat.
TEST_P(FileIdMakeTest, AnEntryMadeAgainAtTheSamePathHasAnotherId) {
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Place", nullptr));
  const wchar_t* path = L"C:\\Place\\Entry";
  std::set<Id> seen;
  std::set<ino_t> inodes;
  constexpr int kRemakings = 8;
  for (int round = 0; round < kRemakings; ++round) {
    Make(path);
    const Id id = IdOf(path);
    ASSERT_NE(id.index, 0u);
    EXPECT_EQ(IdOf(path), id) << "the id of one entry changed between two asks";
    EXPECT_TRUE(seen.insert(id).second) << "round " << round << " was given an id given before";
    inodes.insert(HostInode(machine_.Host(path)));
    Remove(path);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRemakings));
  // Every entry of the volume shares the one serial number.
  EXPECT_EQ(seen.begin()->serial, IdOf(L"C:\\Place").serial);
}

TEST_P(FileIdMakeTest, ARenameKeepsTheId) {
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\From", nullptr));
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\To", nullptr));
  Make(L"C:\\From\\Entry");
  const Id before = IdOf(L"C:\\From\\Entry");
  ASSERT_NE(before.index, 0u);
  ASSERT_TRUE(platform::MoveFileExW(L"C:\\From\\Entry", L"C:\\To\\Renamed", 0)) << platform::GetLastError();
  EXPECT_EQ(IdOf(L"C:\\To\\Renamed"), before);
  // A new entry at the old name is another entry.
  Make(L"C:\\From\\Entry");
  EXPECT_NE(IdOf(L"C:\\From\\Entry"), before);
}

INSTANTIATE_TEST_SUITE_P(Entries, FileIdMakeTest,
                         ::testing::Values(MakeCase{"FolderByTheLayer", true, true},
                                           MakeCase{"FileByTheLayer", false, true},
                                           MakeCase{"FolderOnTheHost", true, false},
                                           MakeCase{"FileOnTheHost", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using FileIdTest = testsupport::MachineTest;

// A copy is a new file on NTFS, with an id of its own.
TEST_F(FileIdTest, ACopyIsANewFile) {
  machine_.WriteFile(L"C:\\t\\source", "data");
  const Id source = IdOf(L"C:\\t\\source");
  ASSERT_TRUE(platform::CopyFileW(L"C:\\t\\source", L"C:\\t\\copy", TRUE));
  const Id copy = IdOf(L"C:\\t\\copy");
  EXPECT_NE(copy.index, 0u);
  EXPECT_NE(copy, source);
  EXPECT_EQ(IdOf(L"C:\\t\\source"), source);
}

// An entry the host made, asked from many threads at once (each its own
// handle): one id for all, and the same afterwards.
TEST_F(FileIdTest, AnEntryAskedAtOnceGetsOneId) {
  machine_.WriteFile(L"C:\\t\\file", "x");
  // A read-only file made on the host, too: its id is kept on it like any.
  machine_.WriteFile(L"C:\\t\\read-only", "x");
  fs::permissions(machine_.Host(L"C:\\t\\read-only"), fs::perms::owner_read | fs::perms::group_read |
                                                          fs::perms::others_read);
  for (const wchar_t* path : {L"C:\\t\\file", L"C:\\t\\read-only"}) {
    std::vector<Id> ids(8);
    std::vector<std::thread> threads;
    for (auto& id : ids) threads.emplace_back([&id, path] { id = IdOf(path); });
    for (auto& t : threads) t.join();
    for (const Id& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_NE(ids[0].index, 0u);
    EXPECT_EQ(IdOf(path), ids[0]);
  }
  EXPECT_EQ(fs::status(machine_.Host(L"C:\\t\\read-only")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

// A link opened as itself takes no attribute on the host: its id comes from
// the host's, stable, and not that of what it leads to.
TEST_F(FileIdTest, ALinkAsItselfHasAStableIdOfItsOwn) {
  machine_.WriteFile(L"C:\\t\\target", "x");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\t\\link", L"C:\\t\\target", 0));
  const Id link = IdOf(L"C:\\t\\link", FILE_FLAG_OPEN_REPARSE_POINT);
  ASSERT_NE(link.index, 0u);
  EXPECT_EQ(IdOf(L"C:\\t\\link", FILE_FLAG_OPEN_REPARSE_POINT), link);
  EXPECT_NE(link, IdOf(L"C:\\t\\target"));
  EXPECT_EQ(IdOf(L"C:\\t\\link"), IdOf(L"C:\\t\\target"));  // followed
}

// `cp -a` of the machine folder clones the machine, as a disk image clones a
// volume: its entries keep their ids (the attribute is copied with them),
// and its counter goes on from the original's, so an entry removed and made
// again in the clone still gets an id never given before. (A copy within
// the machine is a new file: ACopyIsANewFile.)
TEST_F(FileIdTest, ACloneOfTheMachineFolderKeepsIdsAndGivesNoneAgain) {
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Kept", nullptr));
  machine_.WriteFile(L"C:\\Kept\\file", "x");
  const Id folder = IdOf(L"C:\\Kept");
  const Id file = IdOf(L"C:\\Kept\\file");
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Remade", nullptr));
  const Id remade_before = IdOf(L"C:\\Remade");

  const fs::path clone = machine_.root().string() + "-clone";
  const std::string command = "cp -a '" + machine_.root().string() + "' '" + clone.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  platform::SetMachineRoot(clone);
  const Id folder_in_clone = IdOf(L"C:\\Kept");
  const Id file_in_clone = IdOf(L"C:\\Kept\\file");
  ASSERT_TRUE(platform::RemoveDirectoryW(L"C:\\Remade"));
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\Remade", nullptr));
  const Id remade_in_clone = IdOf(L"C:\\Remade");
  ASSERT_TRUE(platform::CreateDirectoryW(L"C:\\New", nullptr));
  const Id new_in_clone = IdOf(L"C:\\New");
  platform::SetMachineRoot(machine_.root());
  fs::remove_all(clone);

  EXPECT_EQ(folder_in_clone.index, folder.index);
  EXPECT_EQ(file_in_clone.index, file.index);
  const std::set<unsigned long long> given = {folder.index, file.index, remade_before.index};
  EXPECT_EQ(given.count(remade_in_clone.index), 0u);
  EXPECT_EQ(given.count(new_in_clone.index), 0u);
  EXPECT_NE(remade_in_clone.index, new_in_clone.index);
}

}  // namespace
