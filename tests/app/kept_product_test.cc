// An installed product whose folders users can change, after an earlier
// installer that set no rights: each road of the job that finds it (a
// repair, an install after the product key was lost, a re-run, a failed
// download, another installer running, a run killed) ends with the product
// whole or with its code, and nothing of the user's runs or changes.
#include <gtest/gtest.h>

#include <signal.h>

#include "common/env/installer_entries.h"
#include "tests/app/owned_roots_trial.h"

// A namespace of its own: the suite is built as one unit.
namespace ownedroots {
namespace {

// A product an earlier installer laid out without setting rights: on a
// second drive its folders inherit the drive's (users can write, owner
// Administrators), as does a custom folder outside Program Files. A file of
// another program lies in the maker's folder. The user's programs plant
// their own checker, store and engine library in the product's folders and
// a link to a folder of the user's; the person keeps a file in the install
// folder ("UserData\mine.txt") and the product its data in the data
// folder ("app\kept.txt"). Then the store's UI library goes missing (a
// repair), the product key is lost (an install), or nothing is lost (a
// re-run). Every job ends with the product whole at its install path and
// the store started, or with its error code; never with 0 and the product
// gone. Only what the installer lays down (the components' folders,
// "Component", "continue_install_task") is moved aside and made afresh,
// admin-only; the person's file, the product's data and the user's link
// never move (the link is never followed). Nothing of the user's runs,
// before or after; what was moved aside is gone after a job that ended
// whole, back in place after one that failed (the product as it was), and
// gone after the next job that ends whole after one that was killed.
class KeptProductTest : public ::testing::Test {
 public:
  // What is lost before the job.
  enum class Loss {
    kStoreLibrary,  // the store's UI library: a repair
    kProductKey,    // the product key: an install
    kNothing,       // nothing: a plain re-run of the installed product
  };

 protected:
  // Installs the product on D: (the best drive), then leaves it as an
  // installer that sets no rights would have, in D:\Apps when `custom`,
  // with what the user's programs planted and the person's and the
  // product's files; then loses what `loss` says.
  void LayOut(Loss loss, bool custom) {
    t_.StageBestDriveD();
    ASSERT_EQ(t_.Run({"--engine-type=1"}), 0) << t_.Log();
    ASSERT_TRUE(t_.StoreStarted(1));
    t_.StopStores();
    above_ = custom ? L"D:\\Apps" : kMorvane;
    install_ = above_ + L"\\Veltris";
    data_ = above_ + L"\\VeltrisData";
    if (custom) {
      // Where an earlier installer put the product at the user's choice, in
      // a folder an administrator closed to users (below one they could
      // rename, no job would run).
      fs::create_directories(t_.Host(above_));
      ASSERT_TRUE(platform::CloseFolderToUsers(above_.c_str()));
      fs::rename(t_.Host(std::wstring(kMorvane) + L"\\Veltris"), t_.Host(install_));
      fs::rename(t_.Host(std::wstring(kMorvane) + L"\\VeltrisData"), t_.Host(data_));
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", install_));
      ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", data_));
    }
    // Another program's file in the maker's folder.
    t_.machine().WriteFile(kOther, "another program's");
    // The rights an installer that sets none leaves there.
    for (const std::wstring& folder : {above_, install_, data_}) {
      if (custom && folder == above_) continue;  // closed above
      ASSERT_TRUE(platform::SetFolderUsersCanWrite(folder.c_str())) << WideToUtf8(folder);
      ASSERT_TRUE(platform::SetFileOwner(folder.c_str(), L"Administrators")) << WideToUtf8(folder);
      ASSERT_FALSE(platform::OnlyAdministratorsCanChange(folder.c_str())) << WideToUtf8(folder);
    }
    version_ = install_ + L"\\Application\\" + kVersion;
    ASSERT_TRUE(t_.Plant(version_ + L"\\opengl_checker.exe", t_.ForeignProgram("the user's checker")));
    ASSERT_TRUE(t_.Plant(version_ + L"\\7za.dll", Trial::ForeignLibrary()));
    ASSERT_TRUE(t_.Plant(L"D:\\Planted\\VeltrisStore.exe", t_.ForeignProgram("the user's store")));
    fs::rename(t_.Host(L"D:\\Planted\\VeltrisStore.exe"), t_.Host(version_ + L"\\VeltrisStore.exe"));
    // A user's link in the product's folder to a folder of the user's.
    t_.machine().WriteFile(std::wstring(kVictim) + L"\\notes.txt", "the user's notes");
    fs::create_directory_symlink(t_.Host(kVictim), t_.Host(install_ + L"\\linked"));
    victim_before_ = testsupport::TreeOf(t_.Host(kVictim));
    // The person's file in the install folder, the product's data in the data
    // folder's own "app".
    mine_ = install_ + L"\\UserData\\mine.txt";
    kept_ = data_ + L"\\app\\kept.txt";
    ASSERT_TRUE(t_.Plant(mine_, "the person's"));
    ASSERT_TRUE(t_.Plant(kept_, "the product's own data"));
    if (loss == Loss::kNothing) {
      // Nothing lost: the installed road.
    } else if (loss == Loss::kStoreLibrary) {
      ASSERT_TRUE(fs::remove(t_.Host(version_ + L"\\store_ui_dll.dll")));
    } else {
      ASSERT_TRUE(DeleteRegTree(HKEY_LOCAL_MACHINE, kProductKey));
      ASSERT_TRUE(DeleteRegTree(HKEY_CURRENT_USER, kProductKey));
    }
    gets_ = t_.ArchiveGets();
    starts_ = t_.StoreStarts();
  }

  // The job on the product as laid out: a product that reads as partly
  // installed gets the window; install_mode 1 runs its job at once.
  int RunJob(Loss loss) {
    return t_.RunWithBlock(Trial::Block(loss == Loss::kStoreLibrary ? 1 : 2), {"--engine-type=1"});
  }

  // The person's file and the product's data, whatever the job's end.
  void ExpectThePersonsAndTheProductsFilesKept() {
    EXPECT_EQ(t_.machine().ReadFile(mine_), "the person's") << t_.Log();
    EXPECT_EQ(t_.machine().ReadFile(kept_), "the product's own data") << t_.Log();
  }

  // What no job touches, whatever its end: nothing of the user's ran, the
  // maker's folder is only held (never moved), the user's link was never
  // followed.
  void ExpectNothingOfTheUsersTouched() {
    EXPECT_EQ(t_.ForeignStarts(), 0) << t_.ForeignNotes();
    EXPECT_EQ(t_.machine().ReadFile(kOther), "another program's") << "the maker's folder is only held";
    EXPECT_TRUE(fs::exists(t_.Host(above_))) << "never moved";
    EXPECT_EQ(testsupport::TreeOf(t_.Host(kVictim)), victim_before_) << "the link was never followed";
  }
  void ExpectLaidOutAfresh() {
    // Named for an entry users could change, or for a folder on the way to
    // the product users could rename: the same road.
    EXPECT_TRUE(t_.Logged(": what the installer lays down there is laid out afresh by a full install")) << t_.Log();
  }

  // What is moved aside in and beside the product's folders.
  std::vector<fs::path> Asides() const {
    std::vector<fs::path> found;
    for (const std::wstring& folder : {above_, install_, data_}) {
      for (fs::path& p : MovedAsideIn(t_.Host(folder))) found.push_back(std::move(p));
    }
    return found;
  }
  // The user's link stays where the user put it, never followed.
  void ExpectTheUsersLinkInPlace() {
    EXPECT_TRUE(fs::is_symlink(t_.Host(install_ + L"\\linked"))) << t_.Log();
    EXPECT_EQ(testsupport::TreeOf(t_.Host(kVictim)), victim_before_) << "the link was never followed";
  }
  // Every name the installer lays down in the product's folders, where it
  // is, only administrators' to change.
  void ExpectTheInstallersEntriesAdminOnly() {
    for (const auto& [root, which] : {std::pair{install_, InstallerRoot::kInstall}, {data_, InstallerRoot::kData}}) {
      for (const std::wstring& name : InstallersEntries(which)) {
        const std::wstring entry = root + L"\\" + name;
        if (!fs::exists(fs::symlink_status(t_.Host(entry)))) continue;
        EXPECT_TRUE(platform::OnlyAdministratorsCanChange(entry.c_str())) << WideToUtf8(entry);
      }
    }
  }

  // A job that ended with 0: the product whole, what the installer lays
  // down admin-only, the store started, nothing left aside, and the re-run
  // keeps to the installed road and starts nothing of the user's.
  void ExpectWholeAfterTheJob(int code) {
    ASSERT_EQ(code, 0) << t_.Log();
    ExpectComplete(t_, install_);
    EXPECT_TRUE(t_.StoreStarted(starts_ + 1)) << "the store started\n" << t_.Log();
    EXPECT_GT(t_.ArchiveGets(), gets_) << "the product was laid out afresh";
    ExpectTheInstallersEntriesAdminOnly();
    EXPECT_FALSE(platform::OnlyAdministratorsCanChange(above_.c_str())) << "the maker's folder is left as it is";
    EXPECT_TRUE(Asides().empty()) << t_.Log();
    for (const std::wstring& beside : {std::wstring(L"D:\\Program Files"), std::wstring(L"D:\\")}) {
      EXPECT_TRUE(MovedAsideIn(t_.Host(beside)).empty()) << WideToUtf8(beside) << "\n" << t_.Log();
    }
    EXPECT_TRUE(t_.Logged("moved aside by the installer, removed")) << t_.Log();
    const std::size_t gets = t_.ArchiveGets();
    EXPECT_EQ(t_.Run(), 0) << t_.Log();
    t_.StopStores();
    EXPECT_EQ(t_.ArchiveGets(), gets) << "the re-run keeps to the installed road";
    EXPECT_EQ(t_.ForeignStarts(), 0) << t_.ForeignNotes();
  }

  static constexpr wchar_t kMorvane[] = L"D:\\Program Files\\Morvane";
  static constexpr wchar_t kOther[] = L"D:\\Program Files\\Morvane\\Other\\keep.txt";
  static constexpr wchar_t kVictim[] = L"C:\\Users\\Public\\Victim";

  Trial t_;
  std::wstring above_;    // the maker's folder, or the custom one
  std::wstring install_;  // the product's install folder
  std::wstring data_;     // its data folder
  std::wstring version_;  // its version folder
  std::wstring mine_;     // the person's file in the install folder
  std::wstring kept_;     // the product's data in the data folder
  std::map<std::string, std::string> victim_before_;  // the victim's tree before the job
  std::size_t gets_ = 0;    // archives handed out before the job
  std::size_t starts_ = 0;  // store starts before the job
};

// The job that ends whole: a repair (on D: or in a custom folder), an
// install after the product key was lost, a re-run with nothing lost, and a
// repair killed while it downloads whose next run ends whole with what the
// killed one moved aside.
struct WholeCase {
  const char* name;
  KeptProductTest::Loss loss;
  bool custom;  // the product in D:\Apps, else in D:\Program Files\Morvane
  bool killed;  // the run is killed while it downloads, then run again
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class KeptProductWholeTest : public KeptProductTest, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(KeptProductWholeTest, TheJobEndsWithTheProductWhole) {
  const WholeCase& c = GetParam();
  LayOut(c.loss, c.custom);
  if (HasFatalFailure()) return;
  if (c.killed) {
    // The main archive comes slowly: the run is killed once it has moved
    // the folders aside and is fetching the archive.
    t_.PaceMainArchive(6);
    testsupport::SpawnedPeer run(testsupport::PlaceInstaller(t_.machine(), testsupport::kInstaller, Trial::Block(1)),
                                 {"--engine-type=1"});
    // Bounded generously: a loaded machine may take long to get there (the
    // log is written by the run's own writer thread).
    const auto fetching = [&] {
      return t_.ArchiveGets() > gets_ && t_.Logged("is laid out afresh by a full install");
    };
    for (int i = 0; i < 12000 && !fetching(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fetching()) << t_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    run.Kill(SIGKILL);
    run.Wait();
    testsupport::PlaceInstaller(t_.machine(), testsupport::kInstaller, Trial::Block());
    EXPECT_FALSE(Asides().empty()) << t_.Log();
    EXPECT_TRUE(MovedAsideIn(t_.Host(above_)).empty()) << "no root is moved aside";
    t_.UnpaceMainArchive();
  }
  const int code = RunJob(c.loss);
  ExpectThePersonsAndTheProductsFilesKept();
  t_.StopStores();
  ExpectNothingOfTheUsersTouched();
  if (c.loss != Loss::kProductKey) ExpectLaidOutAfresh();
  ExpectTheUsersLinkInPlace();
  if (HasFatalFailure()) return;
  ExpectWholeAfterTheJob(code);
}

INSTANTIATE_TEST_SUITE_P(Products, KeptProductWholeTest,
                         ::testing::Values(
                             WholeCase{"RepairOnD", KeptProductTest::Loss::kStoreLibrary, false, false},
                             WholeCase{"RepairInACustomFolder", KeptProductTest::Loss::kStoreLibrary, true, false},
                             WholeCase{"InstallAfterTheProductKeyWasLost", KeptProductTest::Loss::kProductKey, false,
                                       false},
                             WholeCase{"RepairKilledWhileItDownloads", KeptProductTest::Loss::kStoreLibrary, false,
                                       true},
                             WholeCase{"ReRunWithNothingLost", KeptProductTest::Loss::kNothing, false, false}),
                         [](const ::testing::TestParamInfo<WholeCase>& info) { return std::string(info.param.name); });

// A repair whose download fails (the service lists no components any more)
// ends with its code and the product as it was: what it moved aside of the
// installer's entries is back in place, nothing is left aside; the next run
// lays it out afresh and ends whole once the service lists the components
// again.
TEST_F(KeptProductTest, ARepairWhoseDownloadFailsEndsWithItsCodeAndTheNextRunWhole) {
  LayOut(Loss::kStoreLibrary, false);
  if (HasFatalFailure()) return;
  t_.Serve("/v3/pczqx_client_update", R"({"code":0,"msg":"SUCCESS","data":{"comp_list":[]}})");
  auto peer = testsupport::StartPeer("reinstall_entry_peer", {}, {});
  peer->Wait();
  const std::vector<std::string> lines = peer->Lines();
  EXPECT_FALSE(lines.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "notice 8"), 0) << "no completion";
  const int code = lines.empty() ? -1 : std::stoi(lines.back().substr(std::string("exit ").size()));
  ExpectThePersonsAndTheProductsFilesKept();
  t_.StopStores();
  ExpectNothingOfTheUsersTouched();
  ExpectLaidOutAfresh();
  ExpectTheUsersLinkInPlace();
  if (HasFatalFailure()) return;
  EXPECT_NE(code, 0) << t_.Log();
  EXPECT_TRUE(Asides().empty()) << t_.Log();
  EXPECT_TRUE(t_.Logged("moved back to " + WideToUtf8(install_) + "\\Application")) << t_.Log();
  EXPECT_TRUE(fs::exists(t_.Host(version_ + L"\\Veltris.exe"))) << "the product as it was";
  t_.Serve("/v3/pczqx_client_update", t_.SampleComponentsReply());
  EXPECT_EQ(RunJob(Loss::kStoreLibrary), 0) << t_.Log();
  EXPECT_TRUE(t_.StoreStarted(starts_ + 1)) << "the store started\n" << t_.Log();
  t_.StopStores();
  ExpectComplete(t_, install_);
  EXPECT_TRUE(Asides().empty()) << t_.Log();
  ExpectTheInstallersEntriesAdminOnly();
  ExpectTheUsersLinkInPlace();
  EXPECT_EQ(t_.ForeignStarts(), 0) << t_.ForeignNotes();
  EXPECT_EQ(testsupport::TreeOf(t_.Host(kVictim)), victim_before_);
}

// The afresh road on a drive that fills up after the move aside: the archives
// cannot be written, the job ends with its code (never 0) and the product as
// it was (what it moved aside back in place, nothing left aside), and the
// log names the cause; once there is room the next run ends whole.
TEST_F(KeptProductTest, AnAfreshRoadOnAFullDriveEndsWithItsCodeAndTheProductAsItWas) {
  LayOut(Loss::kStoreLibrary, false);
  if (HasFatalFailure()) return;
  auto free_bytes = [this](long long bytes) {
    t_.machine().Update([bytes](json& j) {
      for (json& drive : j["drives"]) {
        if (drive.value("letter", "") == "D") drive["free_bytes"] = bytes;
      }
    });
  };
  free_bytes(64 << 10);
  const auto before = testsupport::TreeOf(t_.Host(install_ + L"\\Application"));
  // The repair's start-up and job, as the window runs them, without a
  // window waiting for its failure card to be answered.
  auto peer = testsupport::StartPeer("reinstall_entry_peer", {}, {});
  peer->Wait();
  const std::vector<std::string> lines = peer->Lines();
  const int code = lines.empty() ? 0 : std::stoi(lines.back().substr(std::string("exit ").size()));
  EXPECT_FALSE(lines.empty());
  t_.StopStores();
  EXPECT_NE(code, 0) << t_.Log();
  ExpectThePersonsAndTheProductsFilesKept();
  ExpectNothingOfTheUsersTouched();
  ExpectTheUsersLinkInPlace();
  EXPECT_TRUE(Asides().empty()) << t_.Log();
  EXPECT_EQ(testsupport::TreeOf(t_.Host(install_ + L"\\Application")), before) << "the product as it was";
  EXPECT_TRUE(t_.Logged("download fail")) << t_.Log();
  EXPECT_TRUE(t_.Logged("moved back to " + WideToUtf8(install_) + "\\Application")) << t_.Log();
  free_bytes(500LL << 30);
  EXPECT_EQ(RunJob(Loss::kStoreLibrary), 0) << t_.Log();
  EXPECT_TRUE(t_.StoreStarted(starts_ + 1)) << t_.Log();
  t_.StopStores();
  ExpectComplete(t_, install_);
  EXPECT_TRUE(Asides().empty()) << t_.Log();
  ExpectTheInstallersEntriesAdminOnly();
}

// A repair while another installer holds the instance mutex shows the box
// a start beside another installer shows and ends with that code; nothing
// is moved, made or started: the other installer's job.
TEST_F(KeptProductTest, ARepairWhileAnotherInstallerRunsEndsWithItsCodeAndChangesNothing) {
  LayOut(Loss::kStoreLibrary, false);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(AcquireInstallerMutex(2000, 0, true)) << "this test holds the installer mutex";
  // The box waits for its answer (an earlier run's window closer left one).
  t_.machine().Update([](json& j) { j["answers"]["message_box"].erase("veltris_install_messagebox"); });
  int code = -1;
  {
    testsupport::SpawnedPeer run(testsupport::PlaceInstaller(t_.machine(), testsupport::kInstaller, Trial::Block(1)),
                                 {"--engine-type=1"});
    // Not silent: the user is told, as by a start beside another
    // installer, and answers.
    std::string shown;
    const bool box = windowtest::RunVwin({"wait", "veltris_install_messagebox", "60"}) == 0 &&
                     windowtest::RunVwin({"show", "veltris_install_messagebox", "--json"}, &shown) == 0;
    EXPECT_TRUE(box) << t_.Log();
    if (box) {
      const json window = json::parse(shown, nullptr, false);
      std::map<std::string, json> controls;
      for (const json& control : window.is_object() ? window.value("controls", json::array()) : json::array()) {
        controls[control.value("name", "")] = control;
      }
      EXPECT_EQ(controls["title_label"].value("text", ""), "下载提示");
      EXPECT_EQ(controls["content_label"].value("text", ""), "检测到有另一安装进程运行中。");
      if (windowtest::RunVwin({"answer", "veltris_install_messagebox", "confirm_btn"}) != 0) {
        ADD_FAILURE() << "the box could not be answered";
        run.Kill(SIGKILL);
      }
    }
    code = run.Wait();
  }
  EXPECT_TRUE(ReleaseInstallerMutex(2000, 0, true));
  t_.StopStores();
  EXPECT_EQ(code, static_cast<int>(kInstInstanceMutex)) << t_.Log();
  EXPECT_TRUE(t_.Logged("another installer runs: the product is not laid out afresh by this run")) << t_.Log();
  EXPECT_TRUE(Asides().empty()) << t_.Log();
  EXPECT_TRUE(fs::is_symlink(t_.Host(install_ + L"\\linked")));
  EXPECT_EQ(t_.StoreStarts(), starts_);
  EXPECT_EQ(t_.ArchiveGets(), gets_);
  EXPECT_EQ(t_.ForeignStarts(), 0) << t_.ForeignNotes();
  EXPECT_EQ(testsupport::TreeOf(t_.Host(kVictim)), victim_before_);
}

// A run with no person to act as (no linked token: UAC off, the built-in
// Administrator, SYSTEM), on the afresh road with what earlier runs left in
// the person's temporary folder: nothing in the person's places is removed,
// renamed or moved (the leftovers stay, said in one line), the person's
// folders that users can change are not used, and the product is laid out
// whole as by any elevated run. The person's file and the product's data are
// not removed: what could not be moved back stays in the folders moved
// aside. The control is the same run with the person's token.
class KeptProductPersonTest : public KeptProductTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptProductPersonTest, ARunWithNoPersonToActAsRemovesNothingOfThePersons) {
  const bool person = GetParam();
  LayOut(Loss::kStoreLibrary, false);
  if (HasFatalFailure()) return;
  const std::wstring left = std::wstring(testsupport::kUserTemp) + L"\\Morvane\\Veltris";
  t_.machine().WriteFile(left + L"\\install-resources\\7za.dll", "an earlier run's engine library");
  t_.machine().WriteFile(left + L"\\VeltrisDiagnosis\\notes.txt", "an earlier diagnosis");
  t_.machine().WriteFile(left + L"\\VeltrisDiagnosis-1.7z", "a broken archive");
  t_.machine().Update([person](json& j) { j["linked_token"] = person; });
  const std::map<std::string, std::string> profile = testsupport::TreeOf(t_.Host(L"C:\\Users\\User"));

  const int code = RunJob(Loss::kStoreLibrary);
  // With no temporary folder of the person's, the log lies in the system's
  // temporary folder of elevated runs.
  const std::wstring log_temp =
      person ? std::wstring(testsupport::kUserTemp) : std::wstring(L"C:\\Windows\\SystemTemp");
  ASSERT_EQ(code, 0) << t_.Log(log_temp);
  ExpectComplete(t_, install_);
  EXPECT_TRUE(t_.StoreStarted(starts_ + 1)) << t_.Log(log_temp);
  t_.StopStores();
  ExpectNothingOfTheUsersTouched();
  // The afresh road moves nothing of the person's or the product's: with
  // a person to act as or without one, their files stay at their paths.
  ExpectThePersonsAndTheProductsFilesKept();
  if (person) {
    EXPECT_FALSE(fs::exists(t_.Host(left + L"\\install-resources"))) << "an earlier run's leftovers go";
    return;
  }
  EXPECT_EQ(testsupport::TreeOf(t_.Host(L"C:\\Users\\User")), profile) << "the person's profile changed";
  EXPECT_TRUE(t_.Logged("the temporary folder (TMP, TEMP) " + WideToUtf8(testsupport::kUserTemp) +
                            "\\ is not used: the run has no person to act as and users could change it; the run "
                            "goes on without it",
                        log_temp))
      << t_.Log(log_temp);
}

INSTANTIATE_TEST_SUITE_P(Tokens, KeptProductPersonTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithThePersonsToken" : "WithNoLinkedToken");
                         });

}  // namespace
}  // namespace ownedroots
