// Silent runs after an earlier one: runs killed or failing on an unfinished
// install, a second installer beside the first, links a later run makes,
// and runs on the installed product.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/env/registry_access.h"
#include "tests/app/silent_install_fixture.h"

namespace silenttest {
namespace {

// ---- interrupted runs and runs side by side ----

// A run killed after the main component's setup laid the product out and
// wrote its version, while the engine's setup runs: the next run installs
// again (the archives from the cache) and ends as a clean install does.
TEST_F(SilentInstallTest, ARunKilledAfterTheMainSetupCompletesOnTheNextRun) {
  StageSetup("ZynEngine", "sleep=2\n");
  auto program = PlaceInstaller(Block());
  {
    SpawnedPeer run(program, {"--engine-type=1"});
    ASSERT_TRUE(WaitForSetup("ZynEngine"));
    run.Kill(SIGKILL);
    while (run.ReadLine()) {
    }  // the orphaned setup holds the output until it ends
    run.Wait();
  }
  fs::remove(machine_.root() / "setup_stage" / "ZynEngine");
  ASSERT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Veltris", L"Version", L""), L"5.2.0.17");
  ASSERT_TRUE(HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\store_ui_dll.dll"));
  const std::size_t gets = FileGets().size();

  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  EXPECT_FALSE(Logged("already install fully zqx"));
  EXPECT_TRUE(Logged("the last install did not finish; installing again"));
  EXPECT_EQ(FileGets().size(), gets) << "the archives come from the cache";
  ExpectInstalled();
  EXPECT_EQ(SetupJournal().size(), 5u) << "two setups of the killed run, then all three";
  EXPECT_TRUE(LinkExists(Desktop()));
  EXPECT_TRUE(LinkExists(StartMenu()));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 7), 7u) << "the record is gone";

  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  EXPECT_EQ(SetupJournal().size(), 5u);
}

// A product whose last install did not finish has its files, links and
// uninstall entry in place. Retries that fail (before anything is set up,
// and in a setup) roll it back as a partial install: the keys those belong
// to stay, with the record, and the next run that can finish does.
TEST_F(SilentInstallTest, FailedRetriesOfAnUnfinishedInstallKeepWhatTheEarlierRunCompleted) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  // As if the run had ended right before its last step.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 1));
  const struct {
    const char* name;
    std::function<void()> stage;
    int code;
  } retries[] = {
      {"service down", [&] { gateway_.Meta("/v3/pczqx_client_update", {{"status", 503}}); }, 1},
      {"engine setup fails",
       [&] {
         gateway_.Meta("/v3/pczqx_client_update", json::object());
         StageSetup("ZynEngine", "exit=3\n");
       },
       3},
  };
  for (const auto& retry : retries) {
    SCOPED_TRACE(retry.name);
    retry.stage();
    ASSERT_EQ(Run(program, {"--engine-type=1"}), retry.code) << Log();
    EXPECT_TRUE(Logged("the last install did not finish; installing again"));
    ExpectInstalled();
    EXPECT_TRUE(LinkExists(Desktop()));
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, std::wstring(kProductKey) + L"\\Veltris", L"Version", L""),
              L"5.2.0.17");
    EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 0), 1u);
  }

  fs::remove(machine_.root() / "setup_stage" / "ZynEngine");
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"InstallUnfinished", 7), 7u) << "the record is gone";
}

// A second installer started while the first runs its engine setup (past
// the main one) leaves the first alone: it ends at once, and the first keeps
// its engine library and completes.
TEST_F(SilentInstallTest, ASecondInstallerStartedAfterTheMainSetupLeavesTheFirstAlone) {
  StageSetup("ZynEngine", "sleep=2\n");
  auto program = PlaceInstaller(Block());
  SpawnedPeer first(program, {"--engine-type=1"});
  ASSERT_TRUE(WaitForSetup("ZynEngine"));
  auto second = PlaceInstaller(Block(), L"C:\\Users\\User\\Downloads\\b\\VeltrisInstaller.exe");
  EXPECT_EQ(Run(second, {"--engine-type=1"}), 0) << "start-up refused: exit code 0";
  EXPECT_EQ(first.Wait(), 0) << Log();
  ExpectInstalled();
  EXPECT_EQ(SetupJournal().size(), 3u) << "the second installer installed nothing";
  EXPECT_TRUE(HostExists(L"C:\\Program Files\\Morvane\\VeltrisData\\Component\\Image\\Setup.exe"));
  auto errors = Named(Events(), "vf_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["params"]["error_code"], "101");
}

// Links whose folders refuse writes do not fail the install; they are logged
// and owed, and a later run on the installed product saves them.
TEST_F(SilentInstallTest, LinksThatCannotBeSavedAreMadeByALaterRun) {
  machine_.Update([](json& j) {
    j["drives"].push_back({{"letter", "L"}, {"type", "cdrom"}, {"file_system", "CDFS"}});
    j["windows"]["shell_folders"] = {{"23", "L:\\Programs"}};  // common programs on a disc
  });
  fs::create_directories(machine_.Host(L"L:\\Programs"));
  // A file where the desktop folder would be: no link can be put there. (A
  // desktop the user moved to a disc is not taken by an elevated run: it
  // lies outside the person's profile.)
  machine_.WriteFile(L"C:\\Users\\User\\Desktop", "not a folder");
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {"--engine-type=1"}), 0) << Log();
  ExpectInstalled();
  EXPECT_TRUE(Logged("links not saved: desktop true, start menu true; a later run makes them"));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\User\\Desktop"), "not a folder");
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, L"OwedLinks", 0), 3u);

  machine_.Update([](json& j) { j["windows"].erase("shell_folders"); });
  fs::remove(machine_.Host(L"C:\\Users\\User\\Desktop"));
  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  EXPECT_TRUE(Logged("owed links saved"));
  EXPECT_TRUE(LinkExists(Desktop()));
  EXPECT_TRUE(LinkExists(StartMenu()));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kProductKey, L"OwedLinks", 0), 0u);
}

TEST_F(SilentInstallTest, ASecondRunOnTheInstalledMachineInstallsNothingAndStartsTheStore) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  const std::size_t setups = SetupJournal().size();
  const std::size_t gets = FileGets().size();
  // The first run started the store: the second run starts once the store
  // listens, so that the link it hands over has a receiver.
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  EXPECT_EQ(SetupJournal().size(), setups);
  EXPECT_EQ(FileGets().size(), gets);
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
  ExpectInstalled();
  // The second run handed the running store its link over IPC (the send
  // does not wait for the store to handle it).
  auto is_link = [](const json& e) { return e.value("event", "") == "message" && e.value("msg_id", 0) == 10003; };
  auto store = StoreJournalOnce([&](const std::vector<json>& j) { return std::any_of(j.begin(), j.end(), is_link); });
  EXPECT_TRUE(std::any_of(store.begin(), store.end(), is_link)) << json(store).dump() << Log();
  auto events = Events();
  EXPECT_EQ(Named(events, "installer_launch_store").size(), 2u);
}

// Twenty runs on the installed product, each ending through ExitProcess as
// the program does: the report store (closed by the report SDK's stop) and
// the installer's other stores keep their four files under 1 MB together.
// A store whose write-ahead journal kept every run's writes grew by about
// 250 KB a run.
TEST_F(SilentInstallTest, TwentyRunsOnTheInstalledProductKeepTheStoresSmall) {
  auto program = PlaceInstaller(Block());
  ASSERT_EQ(Run(program, {}), 0) << Log();
  ASSERT_FALSE(StoreJournalOnce([](const std::vector<json>& j) { return !j.empty(); }).empty());
  // The bytes of each store in a folder: its file and the three beside it.
  auto store_bytes = [&](const std::wstring& folder) {
    std::map<std::string, std::uintmax_t> stores;
    for (const auto& entry : fs::directory_iterator(machine_.Host(folder))) {
      if (!entry.is_regular_file()) continue;
      std::string name = entry.path().filename().string();
      for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const std::size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0) name.resize(name.size() - n);
      }
      if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) stores[name] += entry.file_size();
    }
    return stores;
  };
  const std::wstring roaming = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(Run(program, {}), 0) << Log();
    bool report_store = false;
    for (const std::wstring& folder : {roaming + L"\\lumvar", roaming + L"\\Veltris\\db"}) {
      for (const auto& [name, bytes] : store_bytes(folder)) {
        report_store |= name.rfind("kq_", 0) == 0;
        EXPECT_LT(bytes, 1u << 20) << name;
      }
    }
    EXPECT_TRUE(report_store);
  }
  EXPECT_TRUE(Logged("already install fully zqx. no actual install"));
}

}  // namespace
}  // namespace silenttest
