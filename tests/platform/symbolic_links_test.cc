// Symbolic links of the machine: made with CreateSymbolicLinkW or planted on
// the host, reported as reparse points and removed as links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/files.h"
#include "platform/symbolic_links.h"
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

TEST(SymbolicLinksCreateTest, CreationNeedsElevationAndAFreeName) {
  testsupport::MachineSpec desc;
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
