// Symbolic links of the machine: made with CreateSymbolicLinkW or planted on
// the host, reported as reparse points and removed as links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/files.h"
#include "platform/handles.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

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
    const auto& link = data->SymbolicLinkReparseBuffer;
    const unsigned char* names = buffer.data() + offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
    auto text = [names](WORD offset, WORD length) {
      std::u16string units(length / sizeof(char16_t), u'\0');
      std::memcpy(units.data(), names + offset, length);
      return platform::Utf16ToWide(units);
    };
    read.tag = data->ReparseTag;
    read.substitute = text(link.SubstituteNameOffset, link.SubstituteNameLength);
    read.print = text(link.PrintNameOffset, link.PrintNameLength);
    read.flags = link.Flags;
    EXPECT_EQ(returned, offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer) +
                            link.SubstituteNameLength + link.PrintNameLength);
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

}  // namespace
