#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

class PathsTest : public testsupport::MachineTest {};

TEST_F(PathsTest, MapsDrivesAndBothSeparators) {
  auto root = machine_.root();
  EXPECT_EQ(*platform::HostPath(L"C:\\a\\b.txt"), root / "drive_c" / "a" / "b.txt");
  EXPECT_EQ(*platform::HostPath(L"c:/a/b.txt"), root / "drive_c" / "a" / "b.txt");
  EXPECT_EQ(*platform::HostPath(L"\\\\?\\C:\\a\\.\\x\\..\\b"), root / "drive_c" / "a" / "b");
  EXPECT_EQ(*platform::HostPath(L"C:\\"), root / "drive_c");
}

TEST_F(PathsTest, FindsExistingEntriesWhateverTheCaseAndKeepsNewCase) {
  fs::create_directories(machine_.root() / "drive_c" / "Program Files" / "Maker");
  EXPECT_EQ(*platform::HostPath(L"C:\\PROGRAM FILES\\maker\\New Folder\\File.TXT"),
            machine_.root() / "drive_c" / "Program Files" / "Maker" / "New Folder" / "File.TXT");
}

// A path as written that exists (whole, or up to its last name) resolves to
// what the walk from the drive's root would find: the names as written, the
// last one matched in its folder without regard to case.
TEST_F(PathsTest, APathAsWrittenResolvesAsTheWalkWould) {
  const fs::path c = machine_.root() / "drive_c";
  fs::create_directories(c / "Apps" / "Tool");
  std::ofstream(c / "Apps" / "Tool" / "Setup.exe") << "x";
  std::ofstream(c / "Apps" / "file") << "x";
  fs::create_directory_symlink(c / "Apps", c / "linked");
  struct Case {
    const wchar_t* asked;
    fs::path expected;
  } cases[] = {
      {L"C:\\Apps\\Tool\\Setup.exe", c / "Apps" / "Tool" / "Setup.exe"},     // whole, as written
      {L"C:\\Apps\\Tool\\SETUP.EXE", c / "Apps" / "Tool" / "Setup.exe"},     // its folder as written
      {L"C:\\Apps\\Tool\\New.txt", c / "Apps" / "Tool" / "New.txt"},         // a new name
      {L"C:\\APPS\\tool\\setup.exe", c / "Apps" / "Tool" / "Setup.exe"},     // nothing as written
      {L"C:\\Apps\\file\\below", c / "Apps" / "file" / "below"},             // below a file
      {L"C:\\linked\\TOOL\\setup.EXE", c / "linked" / "Tool" / "Setup.exe"},  // through a linked folder
  };
  for (const auto& k : cases) {
    EXPECT_EQ(*platform::HostPath(k.asked), k.expected) << platform::WideToUtf8(k.asked);
  }
}

// Names are matched in a folder as wide text without regard to case, with
// a byte comparison only where both names are ASCII: the outcome is the wide
// comparison's for every pair, non-ASCII ones included.
TEST_F(PathsTest, FindsAnEntryExactlyWhenTheWideComparisonMatchesIt) {
  struct Case {
    const char* entry;
    const wchar_t* asked;
  } cases[] = {
      {"Maker", L"mAKER"},       {"Maker", L"Makers"},        {"Données", L"DONNÉES"},
      {"fıle.txt", L"FILE.TXT"}, {"file.txt", L"FİLE.TXT"}, {"setup.exe", L"Setup.exe"},
      {"a_b", L"A_B"},           {"a[b", L"A{B"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const fs::path folder = machine_.root() / "drive_c" / ("case" + std::to_string(n++));
    fs::create_directories(folder / c.entry);
    const std::wstring asked = L"C:\\case" + std::to_wstring(n - 1) + L"\\" + c.asked;
    const bool same = platform::EqualsNoCase(platform::Utf8ToWide(c.entry), c.asked);
    const fs::path expected = same ? folder / c.entry : folder / platform::WideToUtf8(c.asked);
    EXPECT_EQ(*platform::HostPath(asked), expected);
  }
}

TEST_F(PathsTest, RefusesUncAndBadNames) {
  struct Case {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {L"\\\\server\\share\\x", ERROR_BAD_NETPATH},
      {L"\\\\?\\UNC\\server\\share", ERROR_BAD_NETPATH},
      {L"", ERROR_BAD_PATHNAME},
      {L"C:\\a<b", ERROR_INVALID_NAME},
      {L"C:\\a\\b?", ERROR_INVALID_NAME},
      {L"Q:\\x", ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD err = 0;
    EXPECT_FALSE(platform::HostPath(c.path, &err).has_value()) << platform::WideToUtf8(c.path);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(platform::GetLastError(), c.error);
  }
}

TEST_F(PathsTest, StagedDriveExists) {
  EXPECT_FALSE(platform::DriveExists(L'D'));
  machine_.Update([](nlohmann::json& j) { j["drives"].push_back({{"letter", "D"}, {"type", "fixed"}}); });
  EXPECT_TRUE(platform::DriveExists(L'd'));
  EXPECT_EQ(*platform::HostPath(L"D:\\x"), machine_.root() / "drive_d" / "x");
}

TEST_F(PathsTest, ReverseMapping) {
  EXPECT_EQ(*platform::WindowsPathFromHost(machine_.root() / "drive_c" / "Users" / "x.exe"), L"C:\\Users\\x.exe");
  EXPECT_EQ(*platform::WindowsPathFromHost(machine_.root() / "drive_d"), L"D:\\");
  EXPECT_FALSE(platform::WindowsPathFromHost("/usr/bin/env").has_value());
  EXPECT_FALSE(platform::WindowsPathFromHost(machine_.root() / "registry.db").has_value());
}

TEST_F(PathsTest, RelativePathsFollowTheCurrentDirectory) {
  fs::create_directories(machine_.root() / "drive_c" / "Work");
  auto old = fs::current_path();
  ASSERT_TRUE(platform::SetCurrentDirectoryW(L"C:\\work"));
  EXPECT_EQ(platform::GetCurrentDirectoryW(), L"C:\\Work");
  EXPECT_EQ(*platform::HostPath(L"sub\\f.txt"), machine_.root() / "drive_c" / "Work" / "sub" / "f.txt");
  EXPECT_EQ(*platform::HostPath(L"\\top.txt"), machine_.root() / "drive_c" / "top.txt");
  EXPECT_FALSE(platform::SetCurrentDirectoryW(L"C:\\missing"));
  EXPECT_EQ(platform::GetLastError(), ERROR_FILE_NOT_FOUND);
  fs::current_path(old);
}

}  // namespace
