// The record of a folder moved aside names the folder by its identity (the
// volume's serial number and the file id). A folder removed and made again
// at the recorded path, by a user's program or by anything outside the
// machine's calls, is another folder: the host may give it the very inode
// the moved folder had, but never its file id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <ostream>
#include <string>

#include "base/act_as_person.h"
#include "base/file_io.h"
#include "base/path_links.h"
#include "base/scoped_handle.h"
#include "platform/files.h"
#include "platform/text.h"
#include "src/install/moved_aside.h"
#include "tests/install/job_harness.h"
#include "tests/support/planted_link.h"
#include "tests/support/process_log.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kAside[] = L"D:\\Program Files\\Morvane\\VeltrisData.moved-1";

enum class Remade { kNot, kByUsersProgram, kOnTheHost };

struct RemadeCase {
  const char* name;
  Remade remade;
};

void PrintTo(const RemadeCase& c, std::ostream* os) { *os << c.name; }

class MovedAsideIdentityTest : public ::testing::TestWithParam<RemadeCase> {
 protected:
  MovedAsideIdentityTest() {
    machine_.Update(
        [](nlohmann::json& j) { j["drives"] = nlohmann::json::array({{{"letter", "C"}}, {{"letter", "D"}}}); });
    fs::create_directories(machine_.root() / "drive_d");
    jobtest::PrepareProduct();
  }

  ino_t Inode() const {
    struct stat st {};
    return ::stat(machine_.Host(kAside).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  testsupport::TempMachine machine_;
};

// Lines of the log that name `what`.
int LinesNaming(const std::string& log, const std::string& what) {
  int count = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) count += line.find(what) != std::string::npos ? 1 : 0;
  return count;
}

TEST_P(MovedAsideIdentityTest, AFolderMadeAgainAtTheRecordedPathIsNotTheInstallers) {
  const RemadeCase& c = GetParam();
  // The folder as the installer moved it aside: the installer's name in it
  // and what it put back elsewhere.
  ASSERT_TRUE(platform::CreateDirectoryW(L"D:\\Program Files", nullptr));
  ASSERT_TRUE(platform::CreateDirectoryW(L"D:\\Program Files\\Morvane", nullptr));
  ASSERT_TRUE(platform::CreateDirectoryW(kAside, nullptr));
  machine_.WriteFile(std::wstring(kAside) + L"\\Component\\Engine\\Setup.exe", "the old setup");
  {
    ScopedHandle held(platform::CreateFileW(kAside, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(held);
    const std::optional<EntryIdentity> identity = IdentityOf(held.get());
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(RecordMovedAside(MovedAsideEntry{kAside, identity, {L"Component"}}));
  }
  const ino_t moved_inode = Inode();

  // A user's folder at the same path, with a folder at the installer's name.
  switch (c.remade) {
    case Remade::kNot:
      break;
    case Remade::kByUsersProgram: {
      ActAsPerson person;
      ASSERT_TRUE(person.acting());
      ASSERT_TRUE(RemoveFolderTree(kAside));
      ASSERT_TRUE(platform::CreateDirectoryW(kAside, nullptr));
      ASSERT_TRUE(platform::CreateDirectoryW((std::wstring(kAside) + L"\\Component").c_str(), nullptr));
      break;
    }
    case Remade::kOnTheHost:
      fs::remove_all(machine_.Host(kAside));
      fs::create_directories(machine_.Host(std::wstring(kAside) + L"\\Component"));
      break;
  }
  if (c.remade != Remade::kNot) {
    machine_.WriteFile(std::wstring(kAside) + L"\\Component\\mine.txt", "the user's file");
    machine_.WriteFile(std::wstring(kAside) + L"\\notes.txt", "the user's notes");
  }
  const auto before = testsupport::TreeOf(machine_.Host(kAside));
  // Whether the host gave the new folder the moved one's inode (ext4 mostly
  // does): then only the file id tells them apart.
  SCOPED_TRACE(Inode() == moved_inode ? "the inode was given again" : "another inode");

  testsupport::ProcessLog log(machine_, "moved_aside_identity");
  RemoveRecordedMovedAside();
  const std::string text = log.Finish();

  if (c.remade == Remade::kNot) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.Host(kAside)))) << "the folder that was moved goes\n" << text;
  } else {
    EXPECT_EQ(testsupport::TreeOf(machine_.Host(kAside)), before) << "nothing of the user's folder removed\n" << text;
  }
  EXPECT_TRUE(ReadMovedAside().empty()) << "the record entry is dropped";
  EXPECT_EQ(LinesNaming(text, platform::WideToUtf8(kAside)), 1) << text;
}

INSTANTIATE_TEST_SUITE_P(Folders, MovedAsideIdentityTest,
                         ::testing::Values(RemadeCase{"ControlTheFolderThatWasMoved", Remade::kNot},
                                           RemadeCase{"MadeAgainByAUsersProgram", Remade::kByUsersProgram},
                                           RemadeCase{"MadeAgainOnTheHost", Remade::kOnTheHost}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
