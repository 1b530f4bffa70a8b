// Links planted one and two folders above the name each of the installer's
// file operations acts on, pointing at a folder laid out as the installer's
// own would be (a canary wherever the operation writes, removes or loads).
// What the link means depends on the folder it stands in:
//  - in "C:\Program Files" (admin-only) it is an administrator's, and the
//    folder it leads to is made one only administrators can change, in a
//    folder only they can change (a product an administrator moved): the
//    operation works through it and the link stays;
//  - at an own name where users can write (below the user's temporary and
//    roaming folders, below the install root on a second drive that the job
//    registers) it gives way to a folder of the installer's own (or the
//    operation is refused) and the canaries keep their bytes;
//  - above the own names (the default data root C:\VeltrisData) the
//    operation is refused: the link stays and so do the canaries.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/md5.h"
#include "base/path_walk.h"
#include "base/user_folders.h"
#include "base/windows_path.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/stores/install_state_store.h"
#include "downloader/rill.h"
#include "platform/files.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "report/device_id.h"
#include "report/lumvar_config.h"
#include "report/request_storage.h"
#include "src/config/global_config.h"
#include "src/diagnosis/diagnosis.h"
#include "src/install/continue_install_task.h"
#include "src/install/install.h"
#include "src/install/reinstall.h"
#include "tests/install/job_harness.h"
#include "tests/support/host_files.h"
#include "tests/support/planted_link.h"
#include "tests/support/script_server.h"

namespace parentlinks {

namespace fs = std::filesystem;

constexpr wchar_t kTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris";
constexpr wchar_t kRoaming[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane";
constexpr wchar_t kVictim[] = L"C:\\Users\\User\\Documents\\Victim";
// Where an administrator's link leads: below a folder only administrators
// can change.
constexpr wchar_t kMovedVictim[] = L"C:\\Moved\\Victim";

std::wstring Under(const wchar_t* folder, const wchar_t* below) { return std::wstring(folder) + L"\\" + below; }

class ListedInstall : public Install {
 public:
  using Install::Install;
  void SetComponents(std::vector<data::Component> list) { components = std::move(list); }
};

// What a row's staging hands to its operation.
// How an operation meets a link.
enum class Meets { kAdministratorsLink, kOwnName, kUsersLinkAboveOwnNames };

struct Context {
  explicit Context(testsupport::TempMachine& m) : machine(m) {}
  testsupport::TempMachine& machine;
  Meets meets = Meets::kOwnName;
  std::shared_ptr<jobtest::RecordingFrontEnd> front_end = std::make_shared<jobtest::RecordingFrontEnd>();
  std::unique_ptr<jobtest::TestJob> job;
  data::Component component;
};

struct Row {
  const char* operation;
  std::wstring name;                  // what the operation acts on
  std::vector<std::wstring> touched;  // where it writes, removes or loads: a canary each below the link
  std::function<void(Context&)> before;  // staged before the link is planted
  std::function<void(Context&)> act;     // runs the operation and checks how it ended
  bool refused = false;  // at an own name: the operation is refused, the link left standing
  std::string canary = "canary";
  // Run not elevated: an elevated run writes and loads its engine library in
  // the system's temporary folder, where no user can put a link; one that
  // is not elevated writes it in the person's, where the walk meets them.
  bool not_elevated = false;
};

// Where the product lies: on the system drive under "C:\Program Files"
// with the task under the default data root, or on a second drive any user
// can write, its install root registered as the job registers it, with the
// data root there.
struct Layout {
  const char* name;
  std::wstring install;
  std::wstring data;
  bool second_drive;
};

TEST(ParentLinksTest, EveryFileOperationOfTheInstallKeepsOutOfALinkAboveItsName) {
  const Layout layouts[] = {
      {"system drive", L"C:\\Program Files\\Morvane\\Veltris", L"C:\\Program Files\\Morvane\\VeltrisData", false},
      {"second drive", L"D:\\Program Files\\Morvane\\Veltris", L"D:\\Program Files\\Morvane\\VeltrisData", true},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const wchar_t* const kData = layout.data.c_str();
    const std::wstring component_folder = Under(kData, L"Component\\Engine");
    const std::wstring archive = Under(kData, L"Component\\Engine.7z");
    const std::wstring engine_library = Under(kTemp, L"install-resources\\7za.dll");
    const std::wstring store_ui_library = layout.install + L"\\Application\\3.1.0.0\\store_ui_dll.dll";
    const std::wstring store_ui_backup = Under(kRoaming, L"Veltris\\veltris.bak");
    const std::wstring task = (layout.second_drive ? layout.data : std::wstring(L"C:\\VeltrisData")) +
                              L"\\continue_install_task\\task.json";
    const std::wstring diagnosis_archive = Under(kTemp, L"VeltrisDiagnosis-1.7z");
    const std::string engine_bytes = testsupport::Slurp(testsupport::BuiltProgram("engine/seven_zip_engine.so"));

    auto stage_engine = [](Context& c) {
      c.component = jobtest::StageComponent(c.machine, "Engine", kComponentTypeEngine).component;
    };
    // Partially installed: the application's version and files, no UI library.
    auto partially_installed = [&](Context& c) {
      ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris\\Veltris", L"Version", L"3.1.0.0"));
      for (const wchar_t* file : {L"\\Veltris.exe", L"\\VeltrisStore.exe"}) {
        c.machine.WriteFile(testsupport::FolderAbove(store_ui_library, 1) + file, "x");
      }
    };
    ContinueInstallTask saved_task;
    saved_task.count = 1;
    saved_task.installer_param = "{}";

    const Row rows[] = {
        {"the install job unpacks a component into its folder",
         component_folder,
         {component_folder + L"\\Setup.exe", component_folder + L"\\payload.txt", component_folder + L"\\kept.txt"},
         stage_engine,
         [&](Context& c) {
           jobtest::TestJob job(c.front_end);
           ASSERT_TRUE(job.ReleaseUnzipTool());
           EXPECT_TRUE(job.UnzipComponent(c.component, component_folder)) << g_config->error_code();
           EXPECT_EQ(c.machine.ReadFile(component_folder + L"\\payload.txt"), "payload of Engine");
         }},
        {"the download stage checks the archives already there",
         archive,
         {archive},
         [&](Context& c) {
           g_config->set_download_dir(Under(kData, L"Component"));
           c.component.name = "Engine";
           c.component.type = kComponentTypeEngine;
           c.component.md5 = Md5Hex(std::string("the listed archive"));
         },
         [&](Context& c) {
           ListedInstall job(c.front_end);
           job.SetComponents({c.component});
           EXPECT_FALSE(job.CheckComponentCache()) << "no archive of its own is there";
           EXPECT_FALSE(fs::exists(c.machine.Host(archive)));
         }},
        {"the downloader writes an archive, its temporary and its index file",
         archive,
         {archive, archive + L".rill", archive + L".rillindex"},
         nullptr,
         [&](Context& c) {
           rilltest::ScriptServer server;
           rilltest::Route route;
           route.pattern_size = 100000;
           server.Set("/Engine.7z", route);
           rill::Rill downloader;
           downloader.options().slice_policy = 2;
           downloader.options().slice_parameter = 4;
           downloader.options().thread_count = 2;
           auto done = downloader.start(server.Url("/Engine.7z"), platform::WideToUtf8(archive), [](rill::Result) {},
                                        nullptr, nullptr);
           EXPECT_EQ(done.get(), rill::Result::SUCCESSED);
           EXPECT_TRUE(c.machine.ReadFile(archive) == rilltest::PatternBytes(0, 100000));
         }},
        {"the install job writes the engine library out",
         engine_library,
         {engine_library},
         nullptr,
         [&](Context& c) {
           jobtest::TestJob job(c.front_end);
           EXPECT_TRUE(job.ReleaseUnzipTool());
           EXPECT_TRUE(job.CheckUnzipTool());
           EXPECT_TRUE(c.machine.ReadFile(engine_library) == engine_bytes);
         },
         false,
         "canary",
         true},
        // Planted after the library was written, with the library's own bytes
        // in the target: only its path tells it from the file written.
        {"the install job loads the engine library it wrote",
         engine_library,
         {engine_library},
         [&](Context& c) {
           stage_engine(c);
           c.job = std::make_unique<jobtest::TestJob>(c.front_end);
           ASSERT_TRUE(c.job->ReleaseUnzipTool());
         },
         [&](Context& c) {
           EXPECT_FALSE(c.job->UnzipComponent(c.component, component_folder));
           EXPECT_EQ(g_config->error_code(), kInstReleaseUnzipToolFailed);
           EXPECT_EQ(g_config->detail_code(0), static_cast<std::int32_t>(ERROR_ACCESS_DENIED));
           EXPECT_FALSE(fs::exists(c.machine.Host(component_folder + L"\\payload.txt")));
         },
         true,
         engine_bytes,
         true},
        {"the log is opened",
         Under(kTemp, L"veltris_install.log"),
         {Under(kTemp, L"veltris_install.log")},
         nullptr,
         [](Context& c) {
           Logger logger;
           logger.Init("veltris_install", std::ios::app, LogTempPath(), L"Morvane\\Veltris");
           logger.Shutdown();
           EXPECT_NE(c.machine.ReadFile(Under(kTemp, L"veltris_install.log")).find("log start"), std::string::npos);
         }},
        {"the install-state store is opened and written",
         Under(kRoaming, L"Veltris\\db\\install_states.db"),
         {Under(kRoaming, L"Veltris\\db\\install_states.db"), Under(kRoaming, L"Veltris\\db\\install_states.db-wal"),
          Under(kRoaming, L"Veltris\\db\\install_states.db-journal")},
         nullptr,
         [](Context&) {
           const std::wstring path = MultiInst::Instance().UserDataDir(4, true) + L"\\install_states.db";
           EXPECT_TRUE(SaveInstallState(OpenInstallStateDb(path), "com.game", R"({"status":"installing"})"));
         }},
        {"the device id's store is opened and written",
         Under(kRoaming, L"lumvar\\GlobalMgr.db"),
         {Under(kRoaming, L"lumvar\\GlobalMgr.db")},
         nullptr,
         [](Context&) {
           const ZrmMacID::GlobalMgrDb db = ZrmMacID::OpenGlobalMgrDb();
           EXPECT_TRUE(db.open) << db.status;
           EXPECT_EQ(db.path, Under(kRoaming, L"lumvar\\GlobalMgr.db"));
           EXPECT_TRUE(ZrmMacID::WriteGlobalMgrDb(db.path, std::string(32, 'a'), "m", "d", "c"));
         }},
        {"the report queue's store is opened",
         Under(kRoaming, L"lumvar\\kq_LINKS_0e.db"),
         {Under(kRoaming, L"lumvar\\kq_LINKS_0e.db"), Under(kRoaming, L"lumvar\\kq_LINKS_0e.db-wal"),
          Under(kRoaming, L"lumvar\\kq_LINKS_0e.db-shm"), Under(kRoaming, L"lumvar\\kq_LINKS_0e.db-journal")},
         nullptr,
         [](Context&) {
           LumvarConfig config;
           config.app_key = "LINKS";
           RequestStorage storage;
           EXPECT_TRUE(storage.Init("", config));
         }},
        {"the reinstall puts the store's UI library back from its backup",
         store_ui_library,
         {store_ui_library},
         [&](Context& c) {
           partially_installed(c);
           // As an install left it: the library's digest recorded, then the
           // library lost.
           c.machine.WriteFile(store_ui_library, "the store's ui library");
           ASSERT_TRUE(store_ui::support::RecordStoreUiDll());
           ASSERT_TRUE(fs::remove(c.machine.Host(store_ui_library)));
           c.machine.WriteFile(store_ui_backup, "the store's ui library");
         },
         [&](Context& c) {
           EXPECT_TRUE(store_ui::support::RestoreStoreUiDll());
           EXPECT_EQ(c.machine.ReadFile(store_ui_library), "the store's ui library");
         }},
        // A backup reached through a link is none of the installer's: not
        // copied, an empty library is written instead.
        {"the reinstall reads the store's UI library backup",
         store_ui_backup,
         {store_ui_backup},
         partially_installed,
         [&](Context& c) {
           EXPECT_TRUE(store_ui::support::RestoreStoreUiDll());
           EXPECT_EQ(c.machine.ReadFile(store_ui_library), "");
         },
         true},
        {"the continue-install task is saved",
         task,
         {task},
         nullptr,
         [&](Context& c) {
           SaveContinueInstallTaskInfo(saved_task);
           const std::string saved = R"({"count":1,"display_name":"","installer_param":"{}","timestamp":0})";
           EXPECT_EQ(c.machine.ReadFile(task), c.meets == Meets::kUsersLinkAboveOwnNames ? "canary" : saved);
         }},
        {"the continue-install task is removed",
         task,
         {task},
         [&](Context&) { SaveContinueInstallTaskInfo(saved_task); },
         [&](Context& c) {
           RemoveContinueInstallTask(saved_task.installer_param, saved_task.count, 0);
           EXPECT_EQ(fs::exists(c.machine.Host(task)), c.meets == Meets::kUsersLinkAboveOwnNames);
         }},
        {"the diagnosis collects into the product's temporary folder",
         diagnosis_archive,
         {diagnosis_archive, Under(kTemp, L"VeltrisDiagnosis\\keep.txt")},
         nullptr,
         [&](Context&) { EXPECT_FALSE(Collect(diagnosis_archive, {})); },
         true},
    };

    // Each row and level on a machine of its own; the archive a component is
    // unpacked from lies in the job harness's download folder, away from the
    // links. On the second drive only the rows whose names lie there run
    // again.
    for (const Row& row : rows) {
      if (layout.second_drive && row.name.rfind(L"D:", 0) != 0) continue;
      for (int levels : {1, 2}) {
        const std::wstring at = testsupport::FolderAbove(row.name, levels);
        SCOPED_TRACE(fmt::format("{}, a link at {}", row.operation, platform::WideToUtf8(at)));
        testsupport::TempMachine machine;
        if (row.not_elevated) machine.Update([](nlohmann::json& j) { j["elevated"] = false; });
        jobtest::PrepareProduct();
        if (layout.second_drive) {
          machine.Update([](nlohmann::json& j) { j["drives"].push_back({{"letter", "D"}}); });
          fs::create_directories(machine.Host(layout.data));
          ASSERT_TRUE(MultiInst::Instance().SetInstallRoot(layout.install));
          ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"VeltrisData", layout.data));
          AddOwnFolder(testsupport::FolderAbove(layout.install, 1));
        }
        g_config->set_data_dir(kData);
        Context context(machine);
        context.meets = at.rfind(L"C:\\Program Files\\", 0) == 0 ? Meets::kAdministratorsLink
                        : at.rfind(L"C:\\VeltrisData", 0) == 0    ? Meets::kUsersLinkAboveOwnNames
                                                                   : Meets::kOwnName;
        if (row.before) row.before(context);
        // An administrator's link leads along a way only administrators
        // can change, as an administrator who moves the product makes it.
        const std::wstring victim = context.meets == Meets::kAdministratorsLink ? kMovedVictim : kVictim;
        if (context.meets == Meets::kAdministratorsLink) {
          ASSERT_TRUE(platform::CreateDirectoryW(PathParent(victim).c_str(), platform::AdminOnlyFolderSecurity()));
        }
        testsupport::PlantedLink link(machine, at, victim, row.touched, row.canary);
        if (context.meets == Meets::kAdministratorsLink) {
          ASSERT_TRUE(platform::SetFileOwner(victim.c_str(), platform::kOwnerAdministrators));
          ASSERT_TRUE(platform::SetFolderAdminOnly(victim.c_str()));
        }
        ASSERT_FALSE(link.canaries().empty());
        row.act(context);
        ClearOwnFolders();
        switch (context.meets) {
          case Meets::kAdministratorsLink:
            // The work went where the link leads (the act checked it there).
            EXPECT_TRUE(link.StillALink());
            break;
          case Meets::kOwnName:
            link.ExpectTargetUnchanged();
            if (row.refused) {
              EXPECT_TRUE(link.StillALink());
            } else {
              EXPECT_TRUE(link.ReplacedByFolder());
            }
            break;
          case Meets::kUsersLinkAboveOwnNames:
            link.ExpectTargetUnchanged();
            EXPECT_TRUE(link.StillALink());
            break;
        }
      }
    }
  }
}

}  // namespace parentlinks
