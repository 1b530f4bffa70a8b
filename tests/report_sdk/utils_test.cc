// SDK utilities: UTF-8 checks and code-page conversion of parameter values,
// folder trees, and the worker count.
#include <gtest/gtest.h>

#include "report/utils/utils.h"
#include "report/worker_pool.h"
#include "tests/support/temp_machine.h"

namespace {

// Each case pairs a byte string with the verdict IsValidUtf8 must give. The failing bytes are
// printed with the expectation, so a broken case names itself.
TEST(SdkUtf8, ValidityFollowsTheSdkRules) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {{"plain", true},          {"M\xC3\xBCller", true},      {"\xC0\xAF", true},
               {"\xED\xA0\x80", false},  {"\xE0\x80\x80", false},      {"\xF0\x90\x80\x80", true},
               {"\xF4\x90\x80\x80", false}, {"\xC3", false},           {"\x80", false},
               {"\xF5\x80\x80\x80", false}};
  for (const auto& c : cases) EXPECT_EQ(utils::IsValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

class SdkUtils : public testsupport::MachineTest {};

TEST_F(SdkUtils, AnsiValuesBecomeUtf8) {
  // The empty input comes back empty, and text that is already valid UTF-8 passes through
  // unchanged.
  EXPECT_EQ(utils::EnsureUtf8(""), "");
  EXPECT_EQ(utils::EnsureUtf8("M\xC3\xBCller"), "M\xC3\xBCller");
  EXPECT_EQ(utils::EnsureUtf8("M\xFCller"), "M\xC3\xBCller");  // code page 1252
  // Every euro sign takes three UTF-8 bytes: the output is sized for that.
  std::string euros(100, '\x80'), expected;
  for (int i = 0; i < 100; ++i) expected += "\xE2\x82\xAC";
  EXPECT_EQ(utils::EnsureUtf8(euros), expected);
  // The two-argument constructor keeps the leading NUL, which the const char* constructor would
  // cut off. Input that cannot be converted yields this fixed text instead of a converted string.
  EXPECT_EQ(utils::EnsureUtf8(std::string("\0\x80", 2)), "Invalid UTF-8 String");
}

TEST_F(SdkUtils, FolderTreesAreMadeAlongThePath) {
  // Forward slashes and a doubled separator are accepted, and every missing folder along the path
  // is made.
  EXPECT_TRUE(utils::CreateFolderTree(L"C:/a//b"));
  EXPECT_TRUE(std::filesystem::is_directory(machine_.Host(L"C:\\a\\b")));
  // Server-share paths and paths rooted without a drive letter are refused.
  EXPECT_FALSE(utils::CreateFolderTree(L"\\\\server\\share\\x"));
  EXPECT_FALSE(utils::CreateFolderTree(L"\\rooted"));
  // Only the folders above the file are made; the file itself is not created.
  EXPECT_TRUE(utils::CreateParentFolder(L"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(machine_.Host(L"C:\\p\\q")));
}

// Worked values: 1 and 2 give the floor of 2, 3 passes through, and 16 is capped at 4.
TEST(SdkWorkers, CountIsClampedToTwoToFour) {
  EXPECT_EQ(LumvarWorkerPool::WorkerCountFor(1), 2);
  EXPECT_EQ(LumvarWorkerPool::WorkerCountFor(2), 2);
  EXPECT_EQ(LumvarWorkerPool::WorkerCountFor(3), 3);
  EXPECT_EQ(LumvarWorkerPool::WorkerCountFor(16), 4);
}

}  // namespace
