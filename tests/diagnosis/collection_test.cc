// The collection of a diagnosis inside this process: names that are taken,
// trees copied with a prefix, links that pull nothing in, the collection
// folder's guard and lock, and the extra files' size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/files.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "src/diagnosis/collection_files.h"
#include "src/diagnosis/diagnosis.h"
#include "src/diagnosis/log_collection.h"
#include "tests/diagnosis/diagnosis_support.h"
#include "tests/support/foreign_versions.h"
#include "tests/support/host_files.h"
#include "tests/support/product_paths.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace {

namespace fs = std::filesystem;

TEST(CollectionNamesTest, VersionFoldersAreFourGroupsOfDigits) {
  const struct {
    const char* name;
    bool version;
  } cases[] = {{"5.2.0.17", true},       {"0.0.0.0", true},   {"10.200.3000.40000", true}, {"5.2.0", false},
               {"5.2.0.17-beta", false}, {"5.2.0.17.1", false}, {"5..0.17", false},        {".5.2.0.17", false},
               {"5.2.0.17.", false},     {"a.b.c.d", false},  {"", false},                 {"５.2.0.17", false}};
  for (const auto& c : cases) EXPECT_EQ(IsVersionFolderName(c.name), c.version) << c.name;
}

TEST(CollectionNamesTest, LogNamesAreTakenBySuffixOrPrefixWithCase) {
  const struct {
    const char* name;
    bool taken;
  } cases[] = {{"brix.log", true},      {"trace.xlog", true},     {"Setup.LOG", false}, {"tombstone_03", true},
               {"logcatd.1", true},     {"context_menu.txt", true}, {"notes.txt", false}, {"x.log.bak", false},
               {"Tombstone_01", false}, {"a.Log", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLogFileName(c.name), c.taken) << c.name;
}

class CollectionTest : public testsupport::MachineTest {
 protected:
  void SetUp() override { diagtest::StageProduct(machine_); }
  std::set<std::string> Names(const std::wstring& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(machine_.Host(folder))) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(CollectionTest, ATreeIsCopiedFlatWithItsPrefixAndTheFirstOfTwoNamesWins) {
  machine_.WriteFile(L"C:\\Src\\a\\x.log", "from a");
  machine_.WriteFile(L"C:\\Src\\b\\x.log", "from b");
  machine_.WriteFile(L"C:\\Src\\b\\deep\\tombstone_03", "t");
  machine_.WriteFile(L"C:\\Src\\logcatd.1", "l");
  machine_.WriteFile(L"C:\\Src\\Setup.LOG", "no");
  machine_.WriteFile(L"C:\\Src\\notes.txt", "no");
  machine_.WriteFile(L"C:\\Src\\folder.log\\inner.txt", "no");
  fs::create_directories(machine_.Host(L"C:\\Out"));
  CopyLogsWithPrefix(L"[p]", L"C:\\Src", L"C:\\Out");
  EXPECT_EQ(Names(L"C:\\Out"), (std::set<std::string>{"[p]x.log", "[p]tombstone_03", "[p]logcatd.1"}));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Out\\[p]x.log"), "from a");

  // One file as the source; a missing source does nothing.
  CopyLogsWithPrefix(L"[one]", L"C:\\Src\\b\\x.log", L"C:\\Out");
  CopyLogsWithPrefix(L"[none]", L"C:\\Src\\missing.log", L"C:\\Out");
  CopyLogsWithPrefix(L"[no]", L"C:\\Src\\notes.txt", L"C:\\Out");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Out\\[one]x.log"), "from b");
  EXPECT_EQ(Names(L"C:\\Out").size(), 4u);
}

// The collection runs elevated over folders a user can write: a link in a
// log tree, a linked source, or a link on a source's way pulls nothing in.
TEST_F(CollectionTest, LinksPullNothingIn) {
  machine_.WriteFile(L"C:\\Secret\\key.log", "secret");
  machine_.WriteFile(L"C:\\Logs\\own.log", "own");
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Logs\\stolen.log", L"C:\\Secret\\key.log", 0));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Logs\\linked", L"C:\\Secret", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\LinkedLogs", L"C:\\Secret", SYMBOLIC_LINK_FLAG_DIRECTORY));
  ASSERT_TRUE(platform::CreateSymbolicLinkW(L"C:\\Alone.log", L"C:\\Secret\\key.log", 0));
  fs::create_symlink("/etc/hostname", machine_.Host(L"C:\\Logs") / "host.log");
  fs::create_directories(machine_.Host(L"C:\\Out"));

  CopyLogsWithPrefix(L"[a]", L"C:\\Logs", L"C:\\Out");
  CopyLogsWithPrefix(L"[b]", L"C:\\LinkedLogs", L"C:\\Out");
  CopyLogsWithPrefix(L"[c]", L"C:\\LinkedLogs\\key.log", L"C:\\Out");
  CopyLogsWithPrefix(L"[d]", L"C:\\Alone.log", L"C:\\Out");
  EXPECT_EQ(Names(L"C:\\Out"), std::set<std::string>{"[a]own.log"});

  // A component folder that is a link is not walked for its logs.
  const std::wstring component = diagnosis::JoinPath(MultiInst::Instance().DataRoot(), L"Component");
  machine_.WriteFile(component + L"\\engine\\logs\\setup.log", "setup");
  machine_.WriteFile(L"C:\\Secret\\logs\\x.log", "secret");
  ASSERT_TRUE(platform::CreateSymbolicLinkW((component + L"\\evil").c_str(), L"C:\\Secret",
                                            SYMBOLIC_LINK_FLAG_DIRECTORY));
  fs::create_directories(machine_.Host(L"C:\\Out2"));
  CollectSetupLogs(L"C:\\Out2");
  EXPECT_EQ(Names(L"C:\\Out2"), std::set<std::string>{"[setup-engine]setup.log"});
}

// A link in place of the product's temporary folder would send the
// collection's removals and copies elsewhere: nothing is collected and
// nothing there is touched. (A run that is not elevated collects in the
// person's temporary folder, where a user's program can put such links; an
// elevated one in the system's, where none can.)
TEST_F(CollectionTest, ALinkedTemporaryFolderStopsTheCollection) {
  machine_.Update([](nlohmann::json& j) { j["elevated"] = false; });
  diagtest::PlaceEngine(machine_, diagtest::AppVersionDir());
  const std::wstring temp = TempSubDir(0);
  ASSERT_EQ(temp.rfind(L"C:\\Users\\User\\AppData\\Local\\Temp\\", 0), 0u);
  machine_.WriteFile(L"C:\\Elsewhere\\VeltrisDiagnosis\\keep.txt", "keep");
  fs::remove_all(machine_.Host(temp));
  fs::create_directory_symlink(machine_.Host(L"C:\\Elsewhere"), machine_.Host(diagnosis::ParentPath(temp + L"x")));
  EXPECT_FALSE(Collect(diagnosis::JoinPath(temp, L"VeltrisDiagnosis-1.7z"), {}));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Elsewhere\\VeltrisDiagnosis\\keep.txt"), "keep");
  EXPECT_FALSE(platform::PathFileExistsW(L"C:\\Elsewhere\\VeltrisDiagnosis-1.7z"));

  // A link planted as the collection folder itself is removed (not what it
  // points at) and the collection goes on in a folder of its own.
  fs::remove(machine_.Host(diagnosis::ParentPath(temp + L"x")));
  const std::wstring folder = diagnosis::JoinPath(TempSubDir(0), L"VeltrisDiagnosis");
  fs::create_directory_symlink(machine_.Host(L"C:\\Elsewhere\\VeltrisDiagnosis"), machine_.Host(folder));
  EXPECT_TRUE(Collect(diagnosis::JoinPath(TempSubDir(0), L"VeltrisDiagnosis-2.7z"), {}));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Elsewhere\\VeltrisDiagnosis\\keep.txt"), "keep");
  EXPECT_EQ(diagnosis::EntryKindOf(folder), diagnosis::EntryKind::kMissing);
}

// The installed application's engine library is loaded only through the
// door: in a version folder users can write (an administrator opened it to
// them), a library a user's program put there is never loaded, and the
// program's own engine packs the archive instead.
TEST_F(CollectionTest, AnInstalledEngineWhereUsersCanWriteIsNotLoaded) {
  const std::wstring version = diagtest::AppVersionDir();
  testsupport::PlaceBuiltFile(machine_, version + L"\\7za.dll", "stand_ins/foreign_library.so");
  machine_.WriteFile(version + L"\\logs\\app.log", "app");
  const std::string open_folder = platform::WideToUtf8(version);
  machine_.Update([&](nlohmann::json& j) { j["user_writable_folders"] = {open_folder}; });
  const std::wstring archive = diagnosis::JoinPath(TempSubDir(0), L"VeltrisDiagnosis-4.7z");
  ASSERT_TRUE(Collect(archive, {}));
  EXPECT_FALSE(fs::exists(machine_.root() / "foreign-library-loaded")) << "the user's library was loaded";
  EXPECT_EQ(diagnosis::EntryKindOf(diagnosis::JoinPath(diagtest::InstallResourcesDir(), L"7za.dll")),
            diagnosis::EntryKind::kFile);
  auto files = diagtest::ReadArchive(machine_, archive);
  EXPECT_EQ(files.count("diagnosis.log"), 1u);
}

TEST_F(CollectionTest, ExtraFilesBelowFiftyMebibytesAreTaken) {
  diagtest::PlaceEngine(machine_, diagtest::InstallResourcesDir());  // the fallback place
  machine_.WriteFile(L"C:\\Extra\\small.txt", "small");
  fs::path at_limit = machine_.WriteFile(L"C:\\Extra\\at_limit.bin", "");
  fs::resize_file(at_limit, 52428800);
  fs::path below = machine_.WriteFile(L"C:\\Extra\\below.bin", "");
  fs::resize_file(below, 52428799);
  const std::wstring archive = diagnosis::JoinPath(TempSubDir(0), L"VeltrisDiagnosis-3.7z");
  ASSERT_TRUE(Collect(archive, {L"C:\\Extra\\small.txt", L"C:\\Extra\\at_limit.bin", L"C:\\Extra\\below.bin",
                                L"C:\\Extra\\missing.txt", L"C:\\Extra"}));
  auto files = diagtest::ReadArchive(machine_, archive);
  EXPECT_EQ(files.count("small.txt"), 1u);
  EXPECT_EQ(files.count("below.bin"), 1u);
  EXPECT_EQ(files["below.bin"].size(), 52428799u);
  EXPECT_EQ(files.count("at_limit.bin"), 0u);
  EXPECT_EQ(files.count("diagnosis.log"), 1u);
}

// Two collections at once in this process: the second waits until the first
// is done with the collection folder. The first is held while it copies its
// extra file (a pipe the test writes), after everything else is collected.
TEST_F(CollectionTest, ASecondCollectionWaitsForTheFirst) {
  diagtest::PlaceEngine(machine_, diagtest::AppVersionDir());
  machine_.WriteFile(diagtest::AppVersionDir() + L"\\logs\\app.log", "app");
  fs::create_directories(machine_.Host(L"C:\\Extra"));
  const fs::path first_pipe = machine_.Host(L"C:\\Extra") / "first.log";
  const fs::path second_pipe = machine_.Host(L"C:\\Extra") / "second.log";
  ASSERT_EQ(::mkfifo(first_pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(second_pipe.c_str(), 0600), 0);
  const std::wstring temp = TempSubDir(0);
  const std::wstring first = diagnosis::JoinPath(temp, L"VeltrisDiagnosis-a.7z");
  const std::wstring second = diagnosis::JoinPath(temp, L"VeltrisDiagnosis-b.7z");
  bool first_ok = false, second_ok = false;

  std::thread a([&] { first_ok = Collect(first, {L"C:\\Extra\\first.log"}); });
  const int first_writer = ::open(first_pipe.c_str(), O_WRONLY);  // the first is copying its extra file
  ASSERT_GE(first_writer, 0);
  std::thread b([&] { second_ok = Collect(second, {L"C:\\Extra\\second.log"}); });
  // The second must not reach its extra file while the first holds the
  // folder (a short look: a slow machine can only miss a fault here).
  int second_writer = -1;
  for (int i = 0; i < 20 && second_writer < 0; ++i) {
    second_writer = ::open(second_pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (second_writer < 0) ::usleep(10000);
  }
  EXPECT_LT(second_writer, 0) << "the second collection ran inside the first";
  EXPECT_EQ(::write(first_writer, "first", 5), 5);
  ::close(first_writer);
  if (second_writer < 0) second_writer = ::open(second_pipe.c_str(), O_WRONLY);  // after the first is done
  ASSERT_GE(second_writer, 0);
  EXPECT_EQ(::write(second_writer, "second", 6), 6);
  ::close(second_writer);
  a.join();
  b.join();

  EXPECT_TRUE(first_ok);
  EXPECT_TRUE(second_ok);
  auto first_files = diagtest::ReadArchive(machine_, first);
  EXPECT_EQ(first_files["first.log"], "first");
  EXPECT_EQ(first_files["[veltris-5.2.0.17]app.log"], "app");
  EXPECT_EQ(first_files.count("diagnosis.log"), 1u);
  auto second_files = diagtest::ReadArchive(machine_, second);
  EXPECT_EQ(second_files["second.log"], "second");
  EXPECT_EQ(second_files["[veltris-5.2.0.17]app.log"], "app");
  EXPECT_EQ(second_files.count("first.log"), 0u);
  EXPECT_EQ(diagnosis::EntryKindOf(diagnosis::JoinPath(temp, L"VeltrisDiagnosis")), diagnosis::EntryKind::kMissing);
}

// The engine library in the install-resources folder is loaded only as the
// program's own resource: other bytes there are written over first, and
// where the library cannot be written, nothing is packed.
TEST_F(CollectionTest, OnlyTheProgramsOwnEngineLibraryIsLoaded) {
  const std::wstring temp = TempSubDir(0);
  machine_.WriteFile(ProductLogDir() + L"\\launcher.log", "l");
  const std::wstring library = diagnosis::JoinPath(diagtest::InstallResourcesDir(), L"7za.dll");
  machine_.WriteFile(library, "not the library");
  EXPECT_TRUE(Collect(diagnosis::JoinPath(temp, L"VeltrisDiagnosis-5.7z"), {}));
  EXPECT_EQ(machine_.ReadFile(library), testsupport::Slurp(testsupport::BuiltProgram("engine/seven_zip_engine.so")));

  fs::remove(machine_.Host(library));
  fs::create_directories(machine_.Host(library));
  const std::wstring archive = diagnosis::JoinPath(temp, L"VeltrisDiagnosis-4.7z");
  EXPECT_FALSE(Collect(archive, {}));
  EXPECT_EQ(diagnosis::EntryKindOf(archive), diagnosis::EntryKind::kMissing);
  EXPECT_EQ(diagnosis::EntryKindOf(diagnosis::JoinPath(temp, L"VeltrisDiagnosis")), diagnosis::EntryKind::kMissing);
}

// The engine library packed with is the one in the version folder of ours,
// whatever text a user's program put in HKCU "Version": a library of the
// user's in the folder that text names is never loaded.
class EngineVersionFolderTest : public CollectionTest,
                                public ::testing::WithParamInterface<testsupport::VersionRow> {};

TEST_P(EngineVersionFolderTest, OnlyTheLibraryOfTheVersionFolderOfOursIsLoaded) {
  const testsupport::VersionRow& row = GetParam();
  if (!row.machine_text.empty()) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"Version", row.machine_text));
  }
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, testsupport::kAppKey, L"Version", row.user_text));
  if (row.foreign != nullptr && row.foreign->user_can_plant) {
    testsupport::PlaceBuiltFile(machine_, std::wstring(row.foreign->folder) + L"\\7za.dll",
                                "stand_ins/foreign_library.so");
  }
  diagtest::PlaceEngine(machine_, testsupport::UsedVersionFolder(row));
  const std::wstring temp = TempSubDir(0);
  machine_.WriteFile(ProductLogDir() + L"\\launcher.log", "l");
  const std::wstring archive = diagnosis::JoinPath(temp, L"VeltrisDiagnosis-6.7z");
  EXPECT_TRUE(Collect(archive, {}));
  EXPECT_FALSE(fs::exists(machine_.root() / "foreign-library-loaded")) << "the user's library was loaded";
  EXPECT_EQ(diagtest::ReadArchive(machine_, archive)["[temp-launcher]launcher.log"], "l");
  // Packed with the installed library: none was written out of the
  // program's resources.
  EXPECT_EQ(diagnosis::EntryKindOf(diagnosis::JoinPath(diagtest::InstallResourcesDir(), L"7za.dll")),
            diagnosis::EntryKind::kMissing);
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Windows\\System32\\x")));
}

INSTANTIATE_TEST_SUITE_P(Versions, EngineVersionFolderTest, ::testing::ValuesIn(testsupport::VersionRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
