#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/act_as_person.h"
#include "base/file_io.h"
#include "base/path_walk.h"
#include "common/env/installer_entries.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/command_builder.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "src/config/global_config.h"
#include "src/install/continue_install_task.h"
#include "src/install/pipeline_sources.h"
#include "tests/install/job_harness.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using json = nlohmann::json;

constexpr wchar_t kTaskFile[] = L"C:\\VeltrisData\\continue_install_task\\task.json";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class ContinueInstallTaskTest : public testsupport::MachineTest {
 protected:
  ContinueInstallTaskTest() {
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
  std::wstring RunEntry() { return RegReadString(HKEY_CURRENT_USER, kRunKey, L"VeltrisInstaller", L"<none>"); }
  bool TaskFileExists() { return std::filesystem::exists(machine_.Host(kTaskFile)); }
};

TEST_F(ContinueInstallTaskTest, SavedReadAndRemovedWithItsLogonEntry) {
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = R"({"app_id":"com.game"})";
  task.display_name = "Game";
  task.timestamp = 7;
  SaveContinueInstallTaskInfo(task);
  EXPECT_EQ(machine_.ReadFile(kTaskFile),
            R"({"count":1,"display_name":"Game","installer_param":"{\"app_id\":\"com.game\"}","timestamp":7})");

  ASSERT_TRUE(SetInstallerAutoStart());
  const std::wstring expected =
      L"\"C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe\" " +
      BuildCommandLine({{"auto-continue-install", "1"}, {"launch-proc-name", "VeltrisInstaller.exe"}, {"from", "9"}});
  EXPECT_EQ(RunEntry(), expected);
  EXPECT_NE(expected.find(L"--auto-continue-install"), std::wstring::npos);

  auto loaded = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->count, 1);
  EXPECT_EQ(loaded->installer_param, task.installer_param);
  EXPECT_EQ(loaded->display_name, "Game");
  EXPECT_EQ(loaded->timestamp, 7u);

  RemoveContinueInstallTask(task.installer_param, task.count, 0);
  EXPECT_FALSE(TaskFileExists());
  EXPECT_EQ(RunEntry(), L"<none>");
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
}

// The task lies in the data root that the registry names: C:\VeltrisData
// until the install's pre-install step has written the chosen data folder
// there (a run whose download failed never got that far), that folder
// afterwards; the next run, which knows no chosen folder, finds it there.
TEST_F(ContinueInstallTaskTest, TheTaskLiesInTheDataRootTheRegistryNames) {
  EXPECT_EQ(ContinueInstallTaskPath(), kTaskFile);
  const std::wstring chosen = L"C:\\Program Files\\Morvane\\VeltrisData";
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VeltrisData", chosen));
  const std::wstring path = chosen + L"\\continue_install_task\\task.json";
  EXPECT_EQ(ContinueInstallTaskPath(), path);
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = R"({"app_id":"com.game"})";
  SaveContinueInstallTaskInfo(task);
  EXPECT_TRUE(std::filesystem::exists(machine_.Host(path)));
  EXPECT_FALSE(TaskFileExists());
  auto loaded = TryGetContinueInstallTaskInfo();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->installer_param, task.installer_param);
  RemoveContinueInstallTask(task.installer_param, task.count, 0);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(path)));
}

TEST_F(ContinueInstallTaskTest, TheCountLimitRefusesTheThirdSave) {
  ContinueInstallTask task;
  task.count = 3;
  SaveContinueInstallTaskInfo(task);
  EXPECT_FALSE(TaskFileExists());
}

TEST_F(ContinueInstallTaskTest, DamagedTaskFilesReadAsNone) {
  const char* damaged[] = {
      R"({"count":1,"display_name":"","installer_param":"{}"})",
      R"({"count":"1","display_name":"","installer_param":"{}","timestamp":0})",
      R"({"count":true,"display_name":"","installer_param":"{}","timestamp":0})",
      R"({"count":1,"display_name":5,"installer_param":"{}","timestamp":0})",
      "not json",
  };
  // A task nested deeper than any task file is: refused before it is read.
  const std::string deep = R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0,"x":)" +
                           std::string(10000, '[') + std::string(10000, ']') + "}";
  std::vector<std::string> texts(std::begin(damaged), std::end(damaged));
  texts.push_back(deep);
  // Where an elevated run takes a task from: a folder only administrators
  // can change.
  machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\VeltrisData\\continue_install_task"}; });
  for (const std::string& text : texts) {
    machine_.WriteFile(kTaskFile, text);
    EXPECT_FALSE(TryGetContinueInstallTaskInfo()) << text;
    EXPECT_TRUE(TaskFileExists()) << "a damaged file stays until it is removed";
  }
}

// Numbers of the file: an integer is narrowed, a fraction cut off; one that
// no integer holds makes the whole task unreadable (converting it would be
// undefined, which the sanitizer build reports).
TEST_F(ContinueInstallTaskTest, NumbersThatFitNoIntegerReadAsNone) {
  const struct {
    const char* text;
    bool read;
    std::int32_t count;
    std::uint32_t timestamp;
  } cases[] = {
      {R"({"count":1.9,"display_name":"","installer_param":"{}","timestamp":7.5})", true, 1, 7},
      {R"({"count":4294967297,"display_name":"","installer_param":"{}","timestamp":4294967298})", true, 1, 2},
      {R"({"count":1e300,"display_name":"","installer_param":"{}","timestamp":0})", false, 0, 0},
      {R"({"count":-1e300,"display_name":"","installer_param":"{}","timestamp":0})", false, 0, 0},
      {R"({"count":1,"display_name":"","installer_param":"{}","timestamp":1e300})", false, 0, 0},
      {R"({"count":1,"display_name":"","installer_param":"{}","timestamp":-5.0})", false, 0, 0},
  };
  machine_.Update([](json& j) { j["admin_only_folders"] = {"C:\\VeltrisData\\continue_install_task"}; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    machine_.WriteFile(kTaskFile, c.text);
    auto task = TryGetContinueInstallTaskInfo();
    ASSERT_EQ(task.has_value(), c.read);
    if (!task) continue;
    EXPECT_EQ(task->count, c.count);
    EXPECT_EQ(task->timestamp, c.timestamp);
  }
}

// The task folder and file are the installer's own where its data folder is
// one of the install's own folders (registered as the install job does, on
// a drive any user can write): links planted in their place are replaced,
// and what they point at stays as it was. At the default data root
// C:\VeltrisData, which users can write and which is none of the own
// folders, such a link refuses the save and the removal: it stays, and so
// does everything behind it.
TEST_F(ContinueInstallTaskTest, LinksPlantedAtTheTaskAreReplacedInAnOwnFolderAndRefusedAboveOne) {
  namespace fs = std::filesystem;
  machine_.WriteFile(L"C:\\Users\\Victim\\task.json", "victim");
  machine_.WriteFile(L"C:\\Users\\Other\\keep.txt", "keep");
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = "{}";
  const std::string saved = R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})";

  // A user's links at C:\VeltrisData, above the own names.
  fs::create_directories(machine_.Host(L"C:\\VeltrisData"));
  fs::create_symlink(machine_.Host(L"C:\\Users\\Other"), machine_.Host(L"C:\\VeltrisData\\continue_install_task"));
  SaveContinueInstallTaskInfo(task);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(L"C:\\VeltrisData\\continue_install_task")));
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Users\\Other\\task.json")));
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  machine_.WriteFile(L"C:\\Users\\Other\\task.json", saved);  // what a removal must not reach
  RemoveContinueInstallTask(task.installer_param, task.count, 0);
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Other\\task.json"), saved);
  fs::remove(machine_.Host(L"C:\\VeltrisData\\continue_install_task"));
  fs::create_directories(machine_.Host(L"C:\\VeltrisData\\continue_install_task"));
  fs::create_symlink(machine_.Host(L"C:\\Users\\Victim\\task.json"), machine_.Host(kTaskFile));
  SaveContinueInstallTaskInfo(task);
  EXPECT_TRUE(fs::is_symlink(machine_.Host(kTaskFile)));
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\task.json"), "victim");

  // The same links in the install's own data folder on D:.
  machine_.Update([](json& j) { j["drives"].push_back({{"letter", "D"}}); });
  const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
  const std::wstring folder = data + L"\\continue_install_task";
  const std::wstring file = folder + L"\\task.json";
  fs::create_directories(machine_.Host(data));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VeltrisData", data));
  AddOwnFolder(L"D:\\Program Files\\Morvane");
  fs::create_symlink(machine_.Host(L"C:\\Users\\Other"), machine_.Host(folder));
  SaveContinueInstallTaskInfo(task);
  EXPECT_FALSE(fs::is_symlink(machine_.Host(folder)));
  EXPECT_EQ(machine_.ReadFile(file), saved);
  // The task folder an elevated save makes is administrators' alone: a
  // link in it could only be an administrator's, and one that leads where
  // users can write is never written through.
  EXPECT_TRUE(platform::OnlyAdministratorsCanChange(folder.c_str()));
  fs::remove(machine_.Host(file));
  fs::create_symlink(machine_.Host(L"C:\\Users\\Victim\\task.json"), machine_.Host(file));
  SaveContinueInstallTaskInfo(task);
  ClearOwnFolders();
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Victim\\task.json"), "victim");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Other\\keep.txt"), "keep");
  EXPECT_EQ(machine_.ReadFile(L"C:\\Users\\Other\\task.json"), saved);
}

// A file where the task folder belongs: nothing is saved and the file
// stays as it was.
TEST_F(ContinueInstallTaskTest, AFileInPlaceOfTheTaskFolderKeepsTheTaskUnsaved) {
  machine_.WriteFile(L"C:\\VeltrisData\\continue_install_task", "a file");
  ContinueInstallTask task;
  task.count = 1;
  task.installer_param = "{}";
  SaveContinueInstallTaskInfo(task);
  EXPECT_EQ(machine_.ReadFile(L"C:\\VeltrisData\\continue_install_task"), "a file");
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
}

TEST_F(ContinueInstallTaskTest, RemovingWithoutAFileStillClearsTheLogonEntry) {
  ASSERT_TRUE(SetInstallerAutoStart());
  RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_EQ(RunEntry(), L"<none>");
}

// Reading and removing only look for the task: without a data root they
// make none (a window quit on a machine without the product leaves nothing).
TEST_F(ContinueInstallTaskTest, LookingForATaskMakesNoDataRoot) {
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
  RemoveContinueInstallTask("{}", 1, 0);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\VeltrisData")));
}

TEST_F(ContinueInstallTaskTest, NoTaskWhenTheDataRootCannotExist) {
  machine_.Update([](json& j) {
    j["drives"].push_back({{"letter", "R"}, {"type", "fixed"}, {"read_only", true}});
  });
  std::filesystem::create_directories(machine_.root() / "drive_r");
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VeltrisData", L"R:\\VeltrisData"));
  ContinueInstallTask task;
  task.count = 1;
  SaveContinueInstallTaskInfo(task);
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "drive_r" / "VeltrisData"));
  EXPECT_FALSE(TryGetContinueInstallTaskInfo());
}

TEST(ContinueInstallReportTest, ParametersOfTheEvent) {
  testsupport::TempMachine machine;
  testsupport::ForgetInstallerRunAnswers();
  MultiInst::Instance().Init(L"Veltris");
  auto params = continue_install::ReportParams(1, 0, R"({"app_id":"com.game"})", 2, 0);
  EXPECT_EQ(params.size(), 7u);
  EXPECT_EQ(params["action"], "1");
  EXPECT_EQ(params["result"], "0");
  EXPECT_EQ(params["count"], "2");
  EXPECT_EQ(params["pkgname"], "com.game");
  EXPECT_EQ(params["from_source"], R"({"app_id":"com.game"})");
  EXPECT_EQ(params["extra_code"], "0");
  EXPECT_FALSE(params["proc_name"].empty());
  EXPECT_EQ(continue_install::ReportParams(5, 0, "not json", 0, 0)["pkgname"], "");
}

// The event reaches the report service: a second process saves a task the
// count limit refuses and removes one, through the report queue, the SDK
// and the collector on loopback.
TEST_F(ContinueInstallTaskTest, ItsEventsReachTheReportService) {
  testsupport::Collector collector;
  ASSERT_GT(collector.port(), 0);
  testsupport::RouteReportHost(machine_, collector.port());
  // A removal reports only where the data root exists (it does not make it).
  std::filesystem::create_directories(machine_.Host(L"C:\\VeltrisData"));
  ASSERT_EQ(testsupport::RunPeer("continue_install_peer", {}), 0);
  ASSERT_TRUE(collector.WaitForEvents(2)) << testing::PrintToString(collector.Lines());
  std::map<std::string, json> by_action;
  for (const auto& e : collector.Events()) {
    EXPECT_EQ(e["event"], "auto_continue_install");
    by_action[e["params"]["action"].get<std::string>()] = e["params"];
  }
  ASSERT_EQ(by_action.size(), 2u);
  EXPECT_EQ(by_action["2"]["result"], "1");
  EXPECT_EQ(by_action["2"]["count"], "3");
  EXPECT_EQ(by_action["2"]["pkgname"], "com.game");
  EXPECT_EQ(by_action["1"]["result"], "0");
  EXPECT_EQ(by_action["1"]["extra_code"], "4");
  EXPECT_EQ(by_action["1"]["pkgname"], "");
  EXPECT_EQ(by_action["1"]["from_source"], "not json");
  // The parse error is logged by the function that reports.
  std::string log = machine_.ReadFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\continue_peer.log");
  EXPECT_NE(log.find("][report]: auto continue install. report. parse json failed e:"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ReportParams]"), std::string::npos);
}

}  // namespace

// A task a user's program planted (all of an elevated run's configuration:
// silent mode, the app, the store started with its options) is never taken
// by an elevated "--auto-continue-install": planted before a first install
// (at the default data root users can write), in the data folder of a
// product whose folders users can change before the job lays out afresh
// what the installer lays down, and after it (the task folder is then
// administrators' alone: the plant is refused). The control: the task the
// installer saved itself, taken after every road.
TEST_F(ContinueInstallTaskTest, AUsersTaskIsNeverTakenByAnElevatedRun) {
  namespace fs = std::filesystem;
  struct RootsJob : jobtest::TestJob {
    using TestJob::TestJob;
    using InstallImpl::PrepareInstallRoots;
    using InstallImpl::RemoveMovedAside;
  };
  // D:'s "Program Files" an administrator made, closed to users, with a
  // maker's folder users can write as an earlier installer could leave it.
  machine_.Update([](json& j) {
    j["drives"] = json::array({{{"letter", "C"}}, {{"letter", "D"}}});
    j["admin_only_folders"] = {"D:\\Program Files"};
    j["user_writable_folders"] = {"D:\\Program Files\\Morvane"};
  });
  fs::create_directories(machine_.root() / "drive_d");
  const std::string users_task =
      R"({"count":1,"display_name":"","installer_param":"{\"channel_id\":6666,\"install_mode\":1,\"pullup_type\":1},"timestamp":0})";
  // The user's program writes the task where it can, as the person.
  auto PlantAsUser = [&](const std::wstring& data_root) {
    ActAsPerson person;
    EXPECT_TRUE(person.acting());
    const std::wstring folder = ContinueInstallTaskFolderIn(data_root);
    if (CreateFolderTree(folder) != ERROR_SUCCESS) return false;
    return WriteWholeFile(folder + L"\\task.json", users_task) == ERROR_SUCCESS;
  };
  ConnectPipelineSources();
  auto TakenBy = [](std::uint64_t* channel) {
    GConfig config({L"x", L"--auto-continue-install=1"});
    const bool taken = config.InitInstallConfig();
    *channel = config.install_config.channel_id.value_or(0);
    return taken;
  };
  const std::wstring data = L"D:\\Program Files\\Morvane\\VeltrisData";
  enum class When { kBeforeAFirstInstall, kBeforeTheAfreshRoad, kAfterTheAfreshRoad, kTheInstallersOwn };
  const struct {
    const char* what;
    When when;
  } cases[] = {
      {"planted before a first install", When::kBeforeAFirstInstall},
      {"planted before the afresh road", When::kBeforeTheAfreshRoad},
      {"planted after the afresh road", When::kAfterTheAfreshRoad},
      {"control: the installer's own task", When::kTheInstallersOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(machine_.Host(L"C:\\VeltrisData"));
    fs::remove_all(machine_.Host(L"D:\\Program Files"));
    DeleteRegTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane");
    jobtest::PrepareProduct();
    std::uint64_t channel = 0;
    if (c.when == When::kBeforeAFirstInstall) {
      ASSERT_TRUE(PlantAsUser(L"C:\\VeltrisData"));
      EXPECT_FALSE(TakenBy(&channel));
      EXPECT_NE(channel, 6666u);
      continue;
    }
    // The product's data folder as an installer that set no rights left it.
    fs::create_directories(machine_.Host(data + L"\\app"));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VeltrisData", data));
    ASSERT_FALSE(platform::OnlyAdministratorsCanChange(data.c_str()));
    if (c.when == When::kBeforeTheAfreshRoad) {
      ASSERT_TRUE(PlantAsUser(data));
      EXPECT_FALSE(TakenBy(&channel));
    }
    {
      auto front_end = std::make_shared<jobtest::RecordingFrontEnd>();
      RootsJob job(front_end);
      auto holds = job.PrepareInstallRoots(jobtest::kInstallDir, data);
      ASSERT_TRUE(holds.has_value());
      holds.reset();
      job.RemoveMovedAside();
    }
    const std::wstring folder = ContinueInstallTaskFolderIn(data);
    EXPECT_TRUE(platform::OnlyAdministratorsCanChange(folder.c_str())) << "the task folder is administrators' alone";
    if (c.when == When::kTheInstallersOwn) {
      ContinueInstallTask task;
      task.count = 1;
      task.installer_param = R"({"channel_id":2009})";
      SaveContinueInstallTaskInfo(task);
      EXPECT_TRUE(TakenBy(&channel));
      EXPECT_EQ(channel, 2009u);
      continue;
    }
    if (c.when == When::kAfterTheAfreshRoad) EXPECT_FALSE(PlantAsUser(data)) << "the user cannot write there";
    EXPECT_FALSE(TakenBy(&channel));
    EXPECT_NE(channel, 6666u);
    EXPECT_FALSE(fs::exists(machine_.Host(folder + L"\\task.json")));
  }
}
