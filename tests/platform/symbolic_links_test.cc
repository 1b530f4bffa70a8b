// Symbolic links and junctions of the machine: made with CreateSymbolicLinkW
// or FSCTL_SET_REPARSE_POINT or planted on the host, reported as reparse
// points and removed as links; a relative one never leads off its drive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/security.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/junction.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempMachine;

class SymbolicLinksTest : public testsupport::MachineTest {
 protected:
  DWORD FoundAttributes(const wchar_t* pattern, const std::wstring& name, DWORD* tag) {
    WIN32_FIND_DATAW data;
    HANDLE find = platform::FindFirstFileW(pattern, &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE);
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    do {
      if (name == data.cFileName) {
        attributes = data.dwFileAttributes;
        *tag = data.dwReserved0;
      }
    } while (platform::FindNextFileW(find, &data));
    platform::FindClose(find);
    return attributes;
  }
};

TEST_F(SymbolicLinksTest, LinksAreReparsePointsThatTheFileCallsFollow) {
  machine_.WriteFile(L"C:\\Secret\\key.txt", "secret");
  machine_.WriteFile(L"C:\\Logs\\real.log", "log");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Logs\\key.log", L"C:\\Secret\\key.txt", 0));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Logs\\secrets", L"C:\\Secret", SYMBOLIC_LINK_FLAG_DIRECTORY));
  // A link a person plants on the host, pointing outside the machine.
  fs::create_symlink("/etc", machine_.Host(L"C:\\Logs") / "etc");

  EXPECT_EQ(platform::GetFileAttributesW(L"C:\\Logs\\real.log") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  const struct {
    const wchar_t* path;
    const wchar_t* name;
    bool folder;
  } links[] = {{L"C:\\Logs\\key.log", L"key.log", false},
               {L"C:\\Logs\\secrets", L"secrets", true},
               {L"C:\\Logs\\etc", L"etc", true}};
  for (const auto& l : links) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(l.path)));
    const DWORD a = platform::GetFileAttributesW(l.path);
    EXPECT_NE(a & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ((a & FILE_ATTRIBUTE_DIRECTORY) != 0, l.folder);
    DWORD tag = 0;
    EXPECT_NE(FoundAttributes(L"C:\\Logs\\*", l.name, &tag) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(tag, IO_REPARSE_TAG_SYMLINK);
  }
  EXPECT_EQ(machine_.ReadFile(L"C:\\Logs\\secrets\\key.txt"), "secret") << "followed, as Windows follows it";

  // Removing a link leaves its target.
  EXPECT_FALSE(platform::DeleteFileW(L"C:\\Logs\\secrets"));
  EXPECT_EQ(platform::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(platform::RemoveDirectoryW(L"C:\\Logs\\secrets"));
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\Logs\\key.log"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Secret\\key.txt"), "secret");
  EXPECT_FALSE(platform::PathFileExistsW(L"C:\\Logs\\secrets"));
}

TEST_F(SymbolicLinksTest, ALinkIsAnEntryOfItsOwnForRemovalsAndReplacements) {
  machine_.WriteFile(L"C:\\Secret\\key.txt", "secret");
  machine_.WriteFile(L"C:\\Secret\\held.txt", "held");
  ASSERT_TRUE(platform::SetFileAttributesW(L"C:\\Secret\\key.txt", FILE_ATTRIBUTE_READONLY));
  machine_.WriteFile(L"C:\\Logs\\new.log", "new");
  const fs::path logs = machine_.Host(L"C:\\Logs");
  fs::create_symlink(machine_.Host(L"C:\\Secret\\key.txt"), logs / "readonly.log");
  fs::create_symlink(machine_.Host(L"C:\\Secret\\held.txt"), logs / "held.log");
  fs::create_symlink(machine_.Host(L"C:\\Secret\\key.txt"), logs / "replaced.log");
  fs::create_symlink(logs / "nowhere", logs / "dangling");

  // A link whose target is missing is listed, has its attributes and goes.
  const DWORD dangling = platform::GetFileAttributesW(L"C:\\Logs\\dangling");
  ASSERT_NE(dangling, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(dangling & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(dangling & FILE_ATTRIBUTE_DIRECTORY, 0u);
  DWORD tag = 0;
  EXPECT_NE(FoundAttributes(L"C:\\Logs\\*", L"dangling", &tag) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(platform::CreateFileW(L"C:\\Logs\\dangling", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\Logs\\dangling"));
  EXPECT_FALSE(fs::is_symlink(logs / "dangling"));

  // The target's read-only bit is its own: the attribute call leaves it, and
  // the link goes all the same.
  EXPECT_NE(platform::GetFileAttributesW(L"C:\\Logs\\readonly.log") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(platform::SetFileAttributesW(L"C:\\Logs\\readonly.log", FILE_ATTRIBUTE_NORMAL));
  EXPECT_NE(platform::GetFileAttributesW(L"C:\\Secret\\key.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\Logs\\readonly.log"));

  // A handle to the target that forbids deleting concerns the target only.
  HANDLE held = platform::CreateFileW(L"C:\\Secret\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(platform::DeleteFileW(L"C:\\Logs\\held.log"));
  platform::CloseHandle(held);

  // Moving a file onto a link replaces the link, not what it points at.
  EXPECT_TRUE(platform::MoveFileExW(L"C:\\Logs\\new.log", L"C:\\Logs\\replaced.log", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(fs::is_symlink(logs / "replaced.log"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Logs\\replaced.log"), "new");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Secret\\key.txt"), "secret");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Secret\\held.txt"), "held");
}

// What FSCTL_GET_REPARSE_POINT answers for a link, read as a caller on
// Windows reads it.
struct ReadLink {
  DWORD error = ERROR_SUCCESS;
  ULONG tag = 0;
  std::wstring substitute;
  std::wstring print;
  ULONG flags = 0;
};

ReadLink ReadAsMade(const std::wstring& path, DWORD buffer_size = MAXIMUM_REPARSE_DATA_BUFFER_SIZE) {
  ReadLink read;
  HANDLE entry = platform::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (entry == INVALID_HANDLE_VALUE) {
    read.error = platform::GetLastError();
    return read;
  }
  std::vector<unsigned char> buffer(buffer_size);
  DWORD returned = 0;
  if (!platform::DeviceIoControl(entry, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), buffer_size, &returned,
                                 nullptr)) {
    read.error = platform::GetLastError();
  } else {
    const auto* data = reinterpret_cast<const REPARSE_DATA_BUFFER*>(buffer.data());
    // A junction's names lie where a symbolic link's flags would.
    const bool junction = data->ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
    const auto& link = data->SymbolicLinkReparseBuffer;
    const std::size_t header = junction ? offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer)
                                        : offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
    const unsigned char* names = buffer.data() + header;
    auto text = [names](WORD offset, WORD length) {
      std::u16string units(length / sizeof(char16_t), u'\0');
      std::memcpy(units.data(), names + offset, length);
      return platform::Utf16ToWide(units);
    };
    read.tag = data->ReparseTag;
    read.substitute = text(link.SubstituteNameOffset, link.SubstituteNameLength);
    read.print = text(link.PrintNameOffset, link.PrintNameLength);
    read.flags = junction ? 0 : link.Flags;
    EXPECT_EQ(returned, header + link.SubstituteNameLength + link.PrintNameLength);
    EXPECT_EQ(data->ReparseDataLength, returned - offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer));
  }
  platform::CloseHandle(entry);
  return read;
}

// A link is read as it was made: its target as stated, whatever stands on
// the way there now (another link, nothing at all); a relative target as
// given, marked relative. Anything but a link has nothing to read.
TEST_F(SymbolicLinksTest, ALinkReadsAsItWasMadeWhateverStandsOnItsWay) {
  machine_.WriteFile(L"C:\\Shared\\Veltris\\a.txt", "a");
  machine_.WriteFile(L"C:\\Other\\Veltris\\a.txt", "other");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Moved", L"C:\\Shared\\Veltris", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Beside", L"Shared\\Veltris\\a.txt", 0));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Nowhere", L"C:\\Gone", SYMBOLIC_LINK_FLAG_DIRECTORY));
  // The folder on the stated way swapped for a link elsewhere: followed,
  // the link leads there; read, it states what it was made with.
  fs::rename(machine_.Host(L"C:\\Shared"), machine_.root() / "drive_c" / "Shared.away");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Shared", L"C:\\Other", SYMBOLIC_LINK_FLAG_DIRECTORY));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Moved\\a.txt"), "other");
  const struct {
    const wchar_t* link;
    DWORD error;
    const wchar_t* substitute;
    const wchar_t* print;
    ULONG flags;
  } cases[] = {
      {L"C:\\Moved", ERROR_SUCCESS, L"\\??\\C:\\Shared\\Veltris", L"C:\\Shared\\Veltris", 0},
      {L"C:\\Shared", ERROR_SUCCESS, L"\\??\\C:\\Other", L"C:\\Other", 0},
      {L"C:\\Beside", ERROR_SUCCESS, L"Shared\\Veltris\\a.txt", L"Shared\\Veltris\\a.txt", SYMLINK_FLAG_RELATIVE},
      {L"C:\\Nowhere", ERROR_SUCCESS, L"\\??\\C:\\Gone", L"C:\\Gone", 0},
      {L"C:\\Other", ERROR_NOT_A_REPARSE_POINT, L"", L"", 0},
      {L"C:\\Other\\Veltris\\a.txt", ERROR_NOT_A_REPARSE_POINT, L"", L"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.link));
    const ReadLink read = ReadAsMade(c.link);
    EXPECT_EQ(read.error, c.error);
    if (c.error != ERROR_SUCCESS) continue;
    EXPECT_EQ(read.tag, IO_REPARSE_TAG_SYMLINK);
    EXPECT_EQ(read.substitute, c.substitute);
    EXPECT_EQ(read.print, c.print);
    EXPECT_EQ(read.flags, c.flags);
  }
  EXPECT_EQ(ReadAsMade(L"C:\\Moved", 8).error, static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(ReadAsMade(L"C:\\Moved", 24).error, static_cast<DWORD>(ERROR_MORE_DATA));
  // A link a person planted on the host, leading out of the machine.
  fs::create_directory_symlink("/tmp", machine_.Host(L"C:\\Out"));
  EXPECT_EQ(ReadAsMade(L"C:\\Out").error, static_cast<DWORD>(ERROR_INVALID_REPARSE_DATA));
}

TEST(SymbolicLinksCreateTest, CreationNeedsElevationAndAFreeName) {
  testsupport::MachineSetup desc;
  desc.elevated = false;
  testsupport::TempMachine machine(desc);
  machine.WriteFile(L"C:\\a.txt", "a");
  EXPECT_FALSE(platform::CreateSymbolicLinkW(L"C:\\b.txt", L"C:\\a.txt", 0));
  EXPECT_EQ(platform::GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
  EXPECT_TRUE(platform::CreateSymbolicLinkW(L"C:\\b.txt", L"a.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  EXPECT_EQ(machine.ReadFile(L"C:\\b.txt"), "a") << "a relative target lies beside the link";
  EXPECT_FALSE(platform::CreateSymbolicLinkW(L"C:\\b.txt", L"C:\\a.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  EXPECT_EQ(platform::GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(platform::CreateSymbolicLinkW(L"C:\\No\\c.txt", L"C:\\a.txt", SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  EXPECT_EQ(platform::GetLastError(), ERROR_PATH_NOT_FOUND);
}

// Links a user's program (a second process, not elevated) or an
// administrator makes, beside the machine's own records.
class LinkMakingTest : public ::testing::Test {
 protected:
  LinkMakingTest() {
    testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\file_call.exe", "stand_ins/file_call");
    fs::create_directories(machine_.Host(L"C:\\Users\\User\\Documents\\a\\b"));
    fs::create_directories(machine_.Host(L"C:\\Program Files\\Morvane"));
    // The layer's record of admin-only folders has something to lose.
    EXPECT_TRUE(platform::CreateDirectoryW(L"C:\\Program Files\\Morvane\\Secure",
                                           platform::AdminOnlyFolderSecurity()));
  }

  // One file call of a user's program (not elevated); its error.
  DWORD User(const std::vector<std::wstring>& args) {
    return testsupport::RunChildProgram(platform::ChildElevation::kNotElevated, L"C:\\Tools\\file_call.exe", args);
  }

  // The machine's own records, with their bytes: what a write that climbed
  // out of C: would change.
  std::map<std::string, std::string> Records() const {
    std::map<std::string, std::string> records;
    for (const char* name : {"machine.json", ".admin-only-folders"}) {
      std::ifstream in(machine_.root() / name, std::ios::binary);
      records[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return records;
  }

  // Fails the test when a file of one of `landed`'s names (Windows paths on
  // C:) stands beside machine.json or in a folder above it (the records
  // themselves are Records()'s to check).
  void ExpectNoneBesideMachineJson(const std::vector<std::wstring>& landed) const {
    const auto records = Records();
    for (const std::wstring& path : landed) {
      const std::string name = platform::WideToUtf8(path.substr(path.find_last_of(L'\\') + 1));
      if (records.count(name) != 0) continue;
      for (fs::path up = machine_.root();; up = up.parent_path()) {
        EXPECT_FALSE(fs::exists(up / name)) << up / name;
        if (up == up.parent_path()) break;
      }
    }
  }

  testsupport::TempMachine machine_;
};

// Relative links climb no further than their drive's root, as Windows
// follows them: a user's link whose ".." would pass it, and an
// administrator's with one ".." too many, reach the root of C:, never the
// machine's own folder (its machine.json, the layer's records), whoever
// writes through them. A target that names no place on a drive is refused.
TEST_F(LinkMakingTest, ARelativeLinkClimbsNoFurtherThanItsDrivesRoot) {
  const struct {
    const char* what;
    bool user;
    const wchar_t* link;
    const wchar_t* target;
    std::vector<std::wstring> written;  // files written through the link
    std::vector<std::wstring> lands;    // where they land
    const wchar_t* read;                // the target as the link reads
    ULONG flags;
  } cases[] = {
      {"a user's link four levels up from Documents",
       true,
       L"C:\\Users\\User\\Documents\\esc",
       L"..\\..\\..\\..",
       {L"C:\\Users\\User\\Documents\\esc\\pwned.txt", L"C:\\Users\\User\\Documents\\esc\\.admin-only-folders"},
       {L"C:\\pwned.txt", L"C:\\.admin-only-folders"},
       L"..\\..\\..",
       SYMLINK_FLAG_RELATIVE},
      {"a user's link through a name it takes back",
       true,
       L"C:\\Users\\User\\Documents\\a\\b\\up",
       L"x\\..\\..\\..\\..\\..\\..\\..\\..\\Shared",
       {L"C:\\Users\\User\\Documents\\a\\b\\up\\took-back.txt"},
       {L"C:\\Shared\\took-back.txt"},
       L"..\\..\\..\\..\\..\\Shared",
       SYMLINK_FLAG_RELATIVE},
      {"an administrator's link with one \"..\" too many",
       false,
       L"C:\\Program Files\\Morvane\\VeltrisData",
       L"..\\..\\..\\Shared\\VeltrisData",
       {L"C:\\Program Files\\Morvane\\VeltrisData\\one-too-many.txt"},
       {L"C:\\Shared\\VeltrisData\\one-too-many.txt"},
       L"..\\..\\Shared\\VeltrisData",
       SYMLINK_FLAG_RELATIVE},
      {"a user's rooted target, a path on the link's drive",
       true,
       L"C:\\Users\\User\\Documents\\rooted",
       L"\\tmp",
       {L"C:\\Users\\User\\Documents\\rooted\\rooted.txt"},
       {L"C:\\tmp\\rooted.txt"},
       L"C:\\tmp",
       0},
  };
  fs::create_directories(machine_.Host(L"C:\\Shared\\VeltrisData"));
  fs::create_directories(machine_.Host(L"C:\\tmp"));
  // An earlier build's store of folder marks, which the layer still reads:
  // one of the machine's own records.
  std::ofstream(machine_.root() / ".admin-only-folders") << "0 0 0 0\n";
  const auto records = Records();
  ASSERT_FALSE(records.at(".admin-only-folders").empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.user) {
      ASSERT_EQ(User({L"link", c.link, c.target}), ERROR_SUCCESS);
    } else {
      ASSERT_TRUE(platform::CreateSymbolicLinkW(c.link, c.target, SYMBOLIC_LINK_FLAG_DIRECTORY));
    }
    for (std::size_t k = 0; k < c.written.size(); ++k) {
      if (c.user) {
        EXPECT_EQ(User({L"overwrite", c.written[k]}), ERROR_SUCCESS);
      } else {
        machine_.WriteFile(c.written[k], "written");
      }
      EXPECT_TRUE(fs::exists(machine_.Host(c.lands[k]))) << "reached on C:";
    }
    ExpectNoneBesideMachineJson(c.lands);
    const ReadLink read = ReadAsMade(c.link);
    EXPECT_EQ(read.error, ERROR_SUCCESS);
    EXPECT_EQ(read.print, c.read);
    EXPECT_EQ(read.flags, c.flags);
  }
  EXPECT_EQ(Records(), records) << "the machine's own records";
  EXPECT_TRUE(platform::IsFolderAdminOnly(L"C:\\Program Files\\Morvane\\Secure"));

  // A target that is no path on a drive of the machine.
  const struct {
    const wchar_t* target;
    DWORD error;
  } refused[] = {
      {L"\\\\server\\share", ERROR_BAD_NETPATH},
      {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\Windows", ERROR_PATH_NOT_FOUND},
      {L"..\\a|b", ERROR_INVALID_NAME},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(platform::WideToUtf8(r.target));
    EXPECT_EQ(User({L"link", L"C:\\Users\\User\\Documents\\bad", r.target}), r.error);
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(L"C:\\Users\\User\\Documents\\bad"))));
  }
}

// A move that takes a relative link nearer to its drive's root (a folder it
// lies in, or the link itself) keeps it on the drive: Windows stops its ".."
// at the root wherever the link lies now. A relative link a person planted
// on the host that climbs out of its drive reads as no link of the machine.
TEST_F(LinkMakingTest, AMoveKeepsARelativeLinkOnItsDrive) {
  const struct {
    const char* what;
    const wchar_t* link;
    const wchar_t* target;
    const wchar_t* read_before;
    const wchar_t* moved;
    const wchar_t* to;
    const wchar_t* link_after;
    const wchar_t* read_after;
  } cases[] = {
      {"the folder it lies in moved up", L"C:\\Users\\User\\Documents\\a\\b\\esc", L"..\\..\\..\\..\\..\\..",
       L"..\\..\\..\\..\\..", L"C:\\Users\\User\\Documents\\a", L"C:\\a", L"C:\\a\\b\\esc", L"..\\.."},
      {"the link moved up", L"C:\\Users\\User\\Documents\\up", L"..\\..\\..", L"..\\..\\..",
       L"C:\\Users\\User\\Documents\\up", L"C:\\up", L"C:\\up", L"."},
  };
  const auto records = Records();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(User({L"link", c.link, c.target}), ERROR_SUCCESS);
    EXPECT_EQ(ReadAsMade(c.link).print, c.read_before);
    ASSERT_EQ(User({L"move", c.moved, c.to}), ERROR_SUCCESS);
    EXPECT_EQ(ReadAsMade(c.link_after).print, c.read_after);
    EXPECT_EQ(User({L"overwrite", std::wstring(c.link_after) + L"\\pwned.txt"}), ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(machine_.Host(L"C:\\pwned.txt")));
    ExpectNoneBesideMachineJson({L"C:\\pwned.txt"});
    fs::remove(machine_.Host(L"C:\\pwned.txt"));
  }
  EXPECT_EQ(Records(), records) << "the machine's own records";

  fs::create_directory_symlink("../../../..", machine_.Host(L"C:\\Users\\User\\Documents\\planted"));
  EXPECT_EQ(ReadAsMade(L"C:\\Users\\User\\Documents\\planted").error, static_cast<DWORD>(ERROR_INVALID_REPARSE_DATA));
}

// A junction is made as Windows makes one, by a user's program too: an empty
// folder given a mount point's data (FSCTL_SET_REPARSE_POINT), no privilege
// needed. It is a link to a folder: followed, reported with
// IO_REPARSE_TAG_MOUNT_POINT, read back as a mount point with its absolute
// target, and removed as a link.
TEST_F(LinkMakingTest, AJunctionIsAMountPointAUserCanMake) {
  machine_.WriteFile(L"C:\\Data\\in.txt", "data");
  ASSERT_EQ(User({L"junction", L"C:\\Users\\User\\Documents\\J", L"C:\\Data"}), ERROR_SUCCESS);
  const DWORD attributes = platform::GetFileAttributesW(L"C:\\Users\\User\\Documents\\J");
  EXPECT_NE(attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  WIN32_FIND_DATAW found;
  HANDLE find = platform::FindFirstFileW(L"C:\\Users\\User\\Documents\\J*", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(found.dwReserved0, IO_REPARSE_TAG_MOUNT_POINT);
  platform::FindClose(find);
  const ReadLink read = ReadAsMade(L"C:\\Users\\User\\Documents\\J");
  EXPECT_EQ(read.error, ERROR_SUCCESS);
  EXPECT_EQ(read.tag, IO_REPARSE_TAG_MOUNT_POINT);
  EXPECT_EQ(read.substitute, L"\\??\\C:\\Data");
  EXPECT_EQ(read.print, L"C:\\Data");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\User\\Documents\\J\\in.txt"), "data");
  EXPECT_TRUE(platform::RemoveDirectoryW(L"C:\\Users\\User\\Documents\\J"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Data\\in.txt"), "data");
}

// What keeps a folder from becoming a junction, as Windows refuses it: each
// case leaves the entry as it was.
TEST_F(LinkMakingTest, AJunctionIsRefusedAsWindowsRefusesIt) {
  const std::wstring folder = L"C:\\Users\\User\\Documents\\J";
  std::vector<unsigned char> short_by_one = testsupport::MountPointData(L"C:\\Data");
  short_by_one.pop_back();
  const struct {
    const char* what;
    std::vector<unsigned char> data;
    DWORD access;
    bool user;
    std::function<HANDLE(TempMachine&, const std::wstring&)> stage;  // a handle to close after, or null
    DWORD error;
  } cases[] = {
      {"a target stated without \\??\\", testsupport::ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"C:\\Data", L""),
       GENERIC_WRITE, false, nullptr, ERROR_INVALID_REPARSE_DATA},
      {"a relative target", testsupport::ReparseData(IO_REPARSE_TAG_MOUNT_POINT, L"..\\..\\..\\..", L""),
       GENERIC_WRITE, false, nullptr, ERROR_INVALID_REPARSE_DATA},
      {"a volume's name", testsupport::MountPointData(L"Volume{4c1b02c1-d990-11dc-99ae-806e6f6e6963}\\"),
       GENERIC_WRITE, false, nullptr, ERROR_INVALID_REPARSE_DATA},
      {"lengths that do not add up", short_by_one, GENERIC_WRITE, false, nullptr, ERROR_INVALID_REPARSE_DATA},
      {"a symbolic link's tag",
       testsupport::ReparseData(IO_REPARSE_TAG_SYMLINK, L"\\??\\C:\\Data", L"C:\\Data"), GENERIC_WRITE, false,
       nullptr, ERROR_NOT_SUPPORTED},
      {"a handle opened to read", testsupport::MountPointData(L"C:\\Data"), GENERIC_READ, false, nullptr,
       ERROR_ACCESS_DENIED},
      {"a folder with an entry", testsupport::MountPointData(L"C:\\Data"), GENERIC_WRITE, false,
       [](TempMachine& m, const std::wstring& at) -> HANDLE {
         m.WriteFile(at + L"\\kept.txt", "kept");
         return nullptr;
       },
       ERROR_DIR_NOT_EMPTY},
      {"a folder another handle holds", testsupport::MountPointData(L"C:\\Data"), GENERIC_WRITE, false,
       [](TempMachine&, const std::wstring& at) {
         return platform::CreateFileW(at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
       },
       ERROR_SHARING_VIOLATION},
      {"a file", testsupport::MountPointData(L"C:\\Data"), GENERIC_WRITE, false,
       [](TempMachine& m, const std::wstring& at) -> HANDLE {
         fs::remove(m.Host(at));
         m.WriteFile(at, "a file");
         return nullptr;
       },
       ERROR_DIRECTORY},
      {"an admin-only folder, by a user's program", testsupport::MountPointData(L"C:\\Data"), GENERIC_WRITE, true,
       [](TempMachine& m, const std::wstring& at) -> HANDLE {
         fs::remove(m.Host(at));
         EXPECT_TRUE(platform::CreateDirectoryW(at.c_str(), platform::AdminOnlyFolderSecurity()));
         return nullptr;
       },
       ERROR_ACCESS_DENIED},
  };
  fs::create_directories(machine_.Host(L"C:\\Data"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(platform::CreateDirectoryW(folder.c_str(), nullptr));
    HANDLE held = c.stage ? c.stage(machine_, folder) : nullptr;
    const auto before = fs::symlink_status(machine_.Host(folder)).type();
    if (c.user) machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
    EXPECT_EQ(testsupport::SetReparsePoint(folder, c.data, c.access), c.error);
    if (c.user) machine_.Update([](nlohmann::json& j) { j["elevated"] = true; });
    EXPECT_EQ(fs::symlink_status(machine_.Host(folder)).type(), before) << "left as it was";
    if (held != nullptr) platform::CloseHandle(held);
    fs::remove_all(machine_.Host(folder));
  }
  // The folder free again, the junction is made.
  ASSERT_TRUE(platform::CreateDirectoryW(folder.c_str(), nullptr));
  EXPECT_EQ(testsupport::SetReparsePoint(folder, testsupport::MountPointData(L"C:\\Data")), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(folder)));
}

}  // namespace
