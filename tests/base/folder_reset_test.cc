// Removing a folder before it is made again: a removal that fails because
// the folder is not empty yet (a file held open in it) or access is denied
// is tried again, up to ten times; any other failure ends it at once.
#include "base/folder_reset.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace {

class FolderResetTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    machine_.Update([](nlohmann::json& j) {
      j["drives"] = nlohmann::json::array({{{"letter", "C"}},
                                           {{"letter", "D"}, {"read_only", true}},
                                           {{"letter", "F"}, {"type", "cdrom"}}});
    });
    machine_.WriteFile(L"C:\\Cache\\carousel_0.png", "old");
    machine_.WriteFile(L"C:\\Cache\\Held\\carousel_1.png", "held");
  }
  // Holds a file of the folder open without letting it be deleted, as a
  // reader that did not share deletion would.
  HANDLE Hold(const wchar_t* path) {
    HANDLE file = platform::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
  }
  static bool Exists(const wchar_t* path) { return platform::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }
};

TEST_F(FolderResetTest, ANotEmptyFolderIsRemovedOnceTheHeldFileIsLetGo) {
  HANDLE held = Hold(L"C:\\Cache\\Held\\carousel_1.png");
  std::vector<int> retries;
  const DWORD result = RemoveFolderWithRetries(L"C:\\Cache", [&](int retry) {
    retries.push_back(retry);
    EXPECT_TRUE(Exists(L"C:\\Cache\\Held\\carousel_1.png"));
    EXPECT_FALSE(Exists(L"C:\\Cache\\carousel_0.png")) << "what could go went at the first try";
    if (retry == 3) platform::CloseHandle(held);
  });
  EXPECT_EQ(result, ERROR_SUCCESS);
  EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(Exists(L"C:\\Cache"));
}

TEST_F(FolderResetTest, TenRetriesAndTheLastErrorWhenTheFolderStays) {
  HANDLE held = Hold(L"C:\\Cache\\Held\\carousel_1.png");
  int retries = 0;
  EXPECT_EQ(RemoveFolderWithRetries(L"C:\\Cache", [&](int) { ++retries; }), ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(retries, 10);
  EXPECT_TRUE(Exists(L"C:\\Cache\\Held\\carousel_1.png"));
  platform::CloseHandle(held);

  // Access denied (a drive that cannot be written) is retried as well.
  std::filesystem::create_directories(machine_.root() / "drive_f" / "Cache");
  retries = 0;
  EXPECT_EQ(RemoveFolderWithRetries(L"F:\\Cache", [&](int) { ++retries; }), ERROR_ACCESS_DENIED);
  EXPECT_EQ(retries, 10);

  // The pause between retries, when none is given, is the machine's clock's.
  HANDLE again = Hold(L"C:\\Cache\\Held\\carousel_1.png");
  EXPECT_EQ(RemoveFolderWithRetries(L"C:\\Cache"), ERROR_DIR_NOT_EMPTY);
  platform::CloseHandle(again);
}

TEST_F(FolderResetTest, OtherFailuresAndNoFolderEndAtOnce) {
  std::filesystem::create_directories(machine_.root() / "drive_d" / "Cache");
  int retries = 0;
  auto count = [&](int) { ++retries; };
  EXPECT_EQ(RemoveFolderWithRetries(L"D:\\Cache", count), ERROR_WRITE_PROTECT);
  EXPECT_EQ(RemoveFolderWithRetries(L"C:\\Cache\\carousel_0.png", count), ERROR_DIRECTORY);
  EXPECT_EQ(RemoveFolderWithRetries(L"C:\\None", count), ERROR_SUCCESS);
  EXPECT_EQ(RemoveFolderWithRetries(L"C:\\Cache", count), ERROR_SUCCESS);
  EXPECT_EQ(retries, 0);
  EXPECT_FALSE(Exists(L"C:\\Cache"));
}

}  // namespace
