// The installer window in this process: its skin from src/ui/skin, its UI
// thread running Exec, driven through the kit and followed in the window
// journal; and the pure helpers of its texts, sizes and paths.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "kit/kit_driver.h"
#include "kit/paint_manager_ui.h"
#include "platform/text.h"
#include "platform/window_journal.h"
#include "platform/window_system.h"
#include "src/config/config_sources.h"
#include "src/config/global_config.h"
#include "src/ui/install_window.h"
#include "tests/support/host_files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/planted_link.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_test_util.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using platform::kit::CPaintManagerUI;
using testsupport::Slurp;

// ---- pure helpers ----

TEST(InstallWindowTexts, ByteSizes) {
  struct Case {
    std::uint64_t bytes;
    const wchar_t* text;
  } cases[] = {
      {0, L"0.00 B"},
      {1023, L"1023.00 B"},
      {1024, L"1.00 KB"},
      {(1ULL << 20) - 1, L"1024.00 KB"},
      {1ULL << 20, L"1.00 MB"},
      {(3ULL << 29), L"1.50 GB"},
      {1ULL << 40, L"1.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

TEST(InstallWindowTexts, FreeSpaceEqualToTheRequirementIsEnough) {
  EXPECT_EQ(FormatFreeSpaceText(1ULL << 30, 1ULL << 30), L"可用空间1.00 GB");
  EXPECT_EQ(FormatFreeSpaceText((1ULL << 30) - 1, 1ULL << 30), L"剩余1024.00 MB");
}

TEST(InstallWindowTexts, DataDirectoryBesideTheInstallPath) {
  EXPECT_EQ(DataDirFor(L"E:\\Games\\Veltris"), L"E:\\Games\\VeltrisData");
  EXPECT_EQ(DataDirFor(L"E:\\Games\\Veltris\\\\"), L"E:\\Games\\VeltrisData");
  EXPECT_EQ(DataDirFor(L"E:\\Veltris"), L"E:\\VeltrisData");
  EXPECT_EQ(DataDirFor(L"E:\\"), L"E:\\VeltrisData");
}

TEST(InstallWindowTexts, ProgressFractionsAreParsedStrictly) {
  EXPECT_EQ(ParseProgressFraction("0.5"), 0.5);
  EXPECT_EQ(ParseProgressFraction("1"), 1.0);
  EXPECT_EQ(ParseProgressFraction("0"), 0.0);
  EXPECT_EQ(ParseProgressFraction(".25"), 0.25);
  for (const char* bad : {"", ".", "abc", "-0.1", "1.5", "0.5x", "0x1", "1e-1", " 0.5", "nan", "inf", "0..5",
                          "99999999999999999999999999999999999"}) {
    EXPECT_FALSE(ParseProgressFraction(bad).has_value()) << bad;
  }
}

TEST(InstallWindowTexts, ComponentNamesAreBoundsChecked) {
  EXPECT_EQ(ComponentName(std::nullopt), L"舟匣组件");
  EXPECT_EQ(ComponentName(0), L"Other");
  EXPECT_EQ(ComponentName(14), L"Orvil");
  EXPECT_EQ(ComponentName(15), L"");
  EXPECT_EQ(ComponentName(-1), L"");
}

TEST(InstallWindowTexts, CloseLockIsNeverZero) {
  EXPECT_EQ(CloseLockIntervalMs(std::nullopt), 20000u);
  EXPECT_EQ(CloseLockIntervalMs(0), 20000u);
  EXPECT_EQ(CloseLockIntervalMs(3), 60000u);
}

// ---- the window on a UI thread of its own ----

class IdleJob : public InstallImpl {
 public:
  explicit IdleJob(std::weak_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {}
  InstErrorCode Main() override {
    started.store(true);
    std::unique_lock<std::mutex> lock(control_mutex);
    control_cv.wait(lock, [this] { return control == 2; });
    lock.unlock();
    SetState(kStateCancelled);
    return kInstUserCancel;
  }
  void Cancel() override {
    {
      std::lock_guard<std::mutex> lock(control_mutex);
      control = 2;
    }
    control_cv.notify_all();
  }
  void Pause() override { pauses.fetch_add(1); }
  void Resume() override { resumes.fetch_add(1); }
  void SetComponentCount(std::int64_t n) { component_count.store(n); }
  std::atomic<bool> started{false};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
};

class InstallWindowTest : public ::testing::Test {
 protected:
  InstallWindowTest() : machine_(StagedMachine()) {
    MultiInst::Instance().Init(L"Veltris");
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& e : fs::directory_iterator(fs::path(TEST_SOURCE_DIR) / "src/ui/skin")) {
      if (e.path().extension() == ".xml") entries.emplace_back(e.path().filename().string(), Slurp(e.path()));
    }
    const std::string zip = windowtest::MakeZip(entries);
    CPaintManagerUI::SetResourceType(platform::kit::UILIB_ZIPRESOURCE);
    CPaintManagerUI::SetResourceZip(zip.data(), static_cast<unsigned>(zip.size()));
    CPaintManagerUI::SetExitOnSkinFailure(false);
    g_config->set_error_code(0);
    g_config->ctrl_flags = 0;
    g_config->install_ui = 0;
    g_config->install_action = 0;
    g_config->sdk_product = "";
    g_config->continue_task_count = 0;
    g_config->app_from_caller = false;
    g_config->disk_space_required = 1ULL << 30;
    g_config->install_config.app_id = "";
    g_config->install_config.install_mode = 0;
    g_config->install_config.pullup_type = 0;
    g_config->install_config.create_desktop_link = 0;
    g_config->install_config.create_start_menu_link = 0;
    g_config->install_config.auto_authorize = 0;
    g_config->authorize_option = false;
    g_config->carousel_images.clear();
    g_config->app_info_json.clear();
    g_config->set_install_dir(L"C:\\Program Files\\Morvane\\Veltris");
  }
  ~InstallWindowTest() override {
    if (window_ && platform::IsWindow(window_->GetWindowHandle())) {
      platform::PostMessageW(window_->GetWindowHandle(), WM_CLOSE, 1, 0);
    }
    if (exec_.valid()) exec_.wait();
  }

  static testsupport::MachineSetup StagedMachine() {
    testsupport::MachineSetup desc;
    desc.time_scale = 0.01;
    // Every box a test does not answer itself is confirmed.
    desc.extra["answers"] = {{"message_box", {{"veltris_install_messagebox", "confirm_btn"}}}};
    return desc;
  }

  // Starts the window with a job that waits for its cancel.
  void Open(bool with_job = true) {
    window_ = std::make_shared<InstallWindow>();
    if (with_job) {
      job_ = make_job_ ? make_job_(window_) : std::make_shared<IdleJob>(window_);
      window_->SetJob(job_);
    }
    exec_ = std::async(std::launch::async, [w = window_] { w->Exec(); });
    // The modal loop shows the window once the start page is set up.
    for (int i = 0; i < 20000; ++i) {
      hwnd_ = platform::FindWindowW(L"veltris_install", nullptr);
      if (hwnd_ != nullptr && platform::IsWindowVisible(hwnd_)) break;
      hwnd_ = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(hwnd_, nullptr);
  }

  // The values a control's property took, oldest first.
  static std::vector<json> Values(const std::string& control, const std::string& property) {
    std::vector<json> out;
    for (const auto& e : windowtest::Events("control_changed")) {
      if (e.value("control", "") == control && e.value("property", "") == property) out.push_back(e["value"]);
    }
    return out;
  }
  static bool WaitValue(const std::string& control, const std::string& property, const json& value) {
    return windowtest::WaitForEvent([&](const json& e) {
      return e.value("event", "") == "control_changed" && e.value("control", "") == control &&
             e.value("property", "") == property && e["value"] == value;
    });
  }
  static std::string Text(const char* utf8) { return utf8; }

  void Notify(std::int32_t code, std::optional<double> percent = std::nullopt,
              std::optional<std::int32_t> type = std::nullopt) {
    InstallNotifyInfo info;
    info.code = code;
    info.percent = percent;
    info.component_type = type;
    window_->NotifyInstallCtrl(info);
  }

  testsupport::TempMachine machine_;
  // Makes the job Open gives the window; an IdleJob when empty.
  std::function<std::shared_ptr<IdleJob>(std::weak_ptr<IInstallNotify>)> make_job_;
  std::shared_ptr<InstallWindow> window_;
  std::shared_ptr<IdleJob> job_;
  std::future<void> exec_;
  HWND hwnd_ = nullptr;
};

TEST_F(InstallWindowTest, StartPageWaitsForTheAgreement) {
  Open();
  platform::kit::PostClick(hwnd_, L"install_btn");
  platform::kit::PostClick(hwnd_, L"authorize_option");
  ASSERT_TRUE(WaitValue("install_btn", "enabled", true));
  EXPECT_FALSE(job_->started.load()) << "the disabled button started nothing";
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  for (int i = 0; i < 20000 && !job_->started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(job_->started.load());
  EXPECT_EQ(g_config->data_dir(), L"C:\\Program Files\\Morvane\\VeltrisData");
  EXPECT_EQ(g_config->download_dir(), L"C:\\Program Files\\Morvane\\VeltrisData\\Component");
}

// "auto-authorize" ticks the agreement and enables the install button at
// once; the start card's exposure reports read the ticked state from the
// configuration, as after a click.
TEST_F(InstallWindowTest, AutoAuthorizeTicksTheAgreementAtOnce) {
  g_config->install_config.auto_authorize = 1;
  Open();
  ASSERT_TRUE(WaitValue("authorize_option", "selected", true));
  ASSERT_TRUE(WaitValue("install_btn", "enabled", true));
  EXPECT_TRUE(g_config->authorize_option);
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
}

TEST_F(InstallWindowTest, CustomCardHeights) {
  struct Case {
    std::uint64_t required;
    std::uint32_t flags;
    int height;
  } cases[] = {{1ULL << 30, 0, 596}, {0, 0, 580}, {1ULL << 30, kCtrlRelateEngine, 580}};
  for (const auto& c : cases) {
    g_config->disk_space_required = c.required;
    g_config->ctrl_flags = c.flags;
    Open();
    platform::kit::PostClick(hwnd_, L"expand_btn");
    const std::string h = platform::HandleText(hwnd_);
    EXPECT_TRUE(windowtest::WaitForEvent([&](const json& e) {
      return e.value("event", "") == "window_resized" && e.value("hwnd", "") == h && e.value("height", 0) == c.height;
    })) << c.height;
    platform::PostMessageW(hwnd_, WM_CLOSE, 1, 0);
    exec_.wait();
  }
}

// Progress and component indexes: good records show, bad ones change
// nothing; a sentinel after each bad record proves it was handled.
TEST_F(InstallWindowTest, DownloadProgressIsBoundsChecked) {
  Open();
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  Notify(kStateDownloading, 150.0);
  Notify(kStateDownloading, std::nan(""));
  Notify(kStateDownloading, 10.0, 99);
  Notify(kStateDownloading, 10.0, -3);
  Notify(kStateInstalling, std::nullopt, 1000);
  Notify(kStateDownloading);
  ASSERT_TRUE(WaitValue("installing_precent_label", "text", Text("0.00% 正在下载舟匣组件，请稍候...")));
  Notify(kStateDownloading, 42.5, 2);
  ASSERT_TRUE(WaitValue("installing_precent_label", "text", Text("42.50% 正在下载虚拟化组件，请稍候...")));
  // The bar is set right after the text, and noted after it.
  ASSERT_TRUE(WaitValue("installing_progress", "value", 42));
  const auto texts = Values("installing_precent_label", "text");
  ASSERT_EQ(texts.size(), 2u) << "only the two good records changed the text";
  for (const json& bar : Values("installing_progress", "value")) {
    EXPECT_TRUE(bar == 0 || bar == 42) << "a bad record moved the bar to " << bar;
  }
}

TEST_F(InstallWindowTest, AppInstallModeScalesTheBar) {
  g_config->ctrl_flags = kCtrlShowProgress;
  g_config->install_config.app_id = "com.game";
  Open();
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  Notify(kStateDownloading, 100.0);
  ASSERT_TRUE(WaitValue("installing_precent_label", "text", Text("18.00% 正在下载舟匣组件，请稍候...")));
  InstallerAppInstallState state;
  state.app_id = "com.game";
  state.state = "app_downloading";
  state.is_installing_engine = false;
  for (const char* bad : {"abc", "-1", "1.5", "0x1", ""}) {
    state.progress = bad;
    window_->NotifyAppInstallCtrl(state);
  }
  InstallerAppInstallState other = state;
  other.app_id = "com.other";
  other.progress = "0.9";
  window_->NotifyAppInstallCtrl(other);
  state.progress = "0.5";
  window_->NotifyAppInstallCtrl(state);
  ASSERT_TRUE(WaitValue("installing_precent_label", "text", Text("59.00% 正在下载，请稍候...")));
  EXPECT_EQ(Values("installing_precent_label", "text").size(), 2u);
}

// Messages 16 and 17 from anyone carry a ticket at most: a number that
// matches nothing queued is ignored, and the window goes on.
TEST_F(InstallWindowTest, HostilePostedMessagesDoNothing) {
  Open();
  for (WPARAM w : {WPARAM(0), WPARAM(1), WPARAM(0xdeadbeef), ~WPARAM(0), reinterpret_cast<WPARAM>(this)}) {
    ASSERT_TRUE(platform::PostMessageW(hwnd_, WM_INSTALL_NOTIFY, w, 0));
    ASSERT_TRUE(platform::PostMessageW(hwnd_, WM_APP_INSTALL_NOTIFY, w, -1));
    ASSERT_TRUE(platform::PostMessageW(hwnd_, WM_GROUP_CONFIG_READY, w, 7));
  }
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  Notify(kStateDownloading, 5.0);
  ASSERT_TRUE(WaitValue("installing_precent_label", "text", Text("5.00% 正在下载舟匣组件，请稍候...")));
  // The free-space refresh queues its own records all along (every 30 ms
  // at this machine's speed): the queue only has to run empty again.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return window_->QueuedRecords() == 0; }));
  EXPECT_TRUE(platform::IsWindow(hwnd_));
}

// From code 5 the close button is hidden and a close is swallowed, until
// the lock's own timer (one component's 20 s for an empty list) ends it.
TEST_F(InstallWindowTest, CloseLockEndsByItsTimer) {
  Open();
  job_->SetComponentCount(0);
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  Notify(kStateInstallStart);
  ASSERT_TRUE(WaitValue("close_btn", "visible", false));
  EXPECT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "timer_set" && e.value("timer_id", 0) == 101010 && e.value("elapse", 0) == 20000;
  }));
  ASSERT_TRUE(WaitValue("close_btn", "visible", true));
  EXPECT_TRUE(platform::IsWindow(hwnd_));
}

TEST_F(InstallWindowTest, UserStopOverIpcClosesTheWindow) {
  g_config->install_config.app_id = "com.game";
  g_config->sdk_product = "Tolvern";
  Open();
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  for (int i = 0; i < 20000 && !job_->started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  InstallCtrl pause;
  pause.code = 1;
  pause.app_id = "com.game";
  pause.source = "Tolvern";
  window_->OnUserInstallCtrl(pause);
  EXPECT_EQ(job_->pauses.load(), 1);
  InstallCtrl stop = pause;
  stop.code = 2;
  window_->OnUserInstallCtrl(stop);
  ASSERT_EQ(exec_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(platform::IsWindow(hwnd_));
}

TEST_F(InstallWindowTest, NoJobShowsTheInstallPhaseAndFinishes) {
  Open(false);
  platform::kit::PostClick(hwnd_, L"authorize_option");
  platform::kit::PostClick(hwnd_, L"install_btn");
  ASSERT_EQ(exec_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_FALSE(Values("installing_progress", "value").empty());
}

TEST_F(InstallWindowTest, InstallModeOneStartsAtOnce) {
  g_config->install_config.install_mode = 1;
  Open();
  ASSERT_TRUE(WaitValue("installing_card", "visible", true));
  for (int i = 0; i < 20000 && !job_->started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(job_->started.load());
}

// The app-install completion on a fresh machine that asks for the device
// check saves the continue-install task and, after an install, the logon
// entry that starts the launcher then; a download-only run installed no
// launcher, so it writes no entry that would start one.
TEST_F(InstallWindowTest, TheLogonEntryOnlyAfterAnInstall) {
  const std::wstring run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  std::filesystem::create_directories(machine_.Host(L"C:\\VeltrisData"));
  for (int action : {0, 1}) {
    SCOPED_TRACE(action);
    RegDeleteValues(HKEY_CURRENT_USER, run_key, {L"VeltrisInstaller"});
    std::filesystem::remove(machine_.Host(L"C:\\VeltrisData\\continue_install_task\\task.json"));
    g_config->install_action = action;
    g_config->ctrl_flags = kCtrlShowProgress | kCtrlRequestEnvTest;
    g_config->install_config.app_id = "com.game";
    g_config->install_config.auto_start_market = 0;
    Open();
    platform::kit::PostClick(hwnd_, L"authorize_option");
    platform::kit::PostClick(hwnd_, L"install_btn");
    ASSERT_TRUE(WaitValue("installing_card", "visible", true));
    Notify(kStateComplete);
    // The task is saved right after the logon entry's turn.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return std::filesystem::exists(machine_.Host(L"C:\\VeltrisData\\continue_install_task\\task.json")); }));
    EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, run_key, L"VeltrisInstaller", L"<none>") == L"<none>", action == 1);
    platform::PostMessageW(hwnd_, WM_CLOSE, 1, 0);
    ASSERT_EQ(exec_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    exec_ = {};
    window_.reset();
    job_.reset();
  }
}

// A job that makes its install folders ready first, as the install jobs
// do, and ends there: with their failure when they cannot be made ready,
// else with a failed download.
class FoldersThenDownloadJob : public IdleJob {
 public:
  using IdleJob::IdleJob;
  InstErrorCode Main() override {
    started.store(true);
    if (!PrepareInstallRoots(g_config->install_dir(), g_config->data_dir())) {
      return BadExit("prepare install folder fail", kInstExtractFailed);
    }
    g_config->RecordError(kInstDownloadFailed);
    return BadExit("download fail");
  }
};

// The failure text of a run. The SDK caller's window (install-ui 1) shows
// its one text whatever the error. Otherwise an install folder behind a
// user's link names the link, one below a folder users could rename names
// that folder, and one that cannot be made ready for another reason (a file
// in its way) reads as a failed install, also in a
// download-only run, whose code 2 is then no network failure; a failed
// download shows the network text.
TEST_F(InstallWindowTest, FailureTextsOfTheInstallFolderAndOfTheDownload) {
  fs::create_directories(machine_.Host(L"C:\\Real"));
  fs::create_directory_symlink(machine_.Host(L"C:\\Real"), machine_.Host(L"C:\\Apps"));
  machine_.WriteFile(L"C:\\Games", "a file where the install folder's parent would be");
  // Another program's folder, with the rights the drive's root hands down.
  fs::create_directories(machine_.Host(L"C:\\Shared"));
  const std::string link = "安装目录位于链接 C:\\Apps 之后，请选择其他目录";
  const std::string open_way = "安装目录位于可被其他程序改名或删除的文件夹 C:\\Shared 之下，请选择其他目录";
  const wchar_t* below_open = L"C:\\Shared\\Veltris";
  const std::string retry = "安装失败，请重试";
  const std::string retry_download = "安装失败，请重新尝试下载";
  const std::string network = "网络下载失败，请检查网络后重新安装";
  const wchar_t* behind_link = L"C:\\Apps\\Veltris";
  const wchar_t* file_in_way = L"C:\\Games\\Veltris";
  const wchar_t* ready = L"C:\\Ready\\Veltris";
  struct Case {
    const char* what;
    const wchar_t* install_dir;
    int install_ui;
    int install_action;
    std::int32_t code;
    const std::string& text;
  } cases[] = {
      {"behind a link, install", behind_link, 0, 0, kInstExtractFailed, link},
      {"behind a link, download only", behind_link, 0, 1, kInstDownloadFailed, link},
      {"behind a link, install, SDK window", behind_link, 1, 0, kInstExtractFailed, retry_download},
      {"behind a link, download only, SDK window", behind_link, 1, 1, kInstDownloadFailed, retry_download},
      {"below a folder users could rename, install", below_open, 0, 0, kInstExtractFailed, open_way},
      {"below a folder users could rename, download only", below_open, 0, 1, kInstDownloadFailed, open_way},
      {"below a folder users could rename, SDK window", below_open, 1, 0, kInstExtractFailed, retry_download},
      {"a file in the way, install", file_in_way, 0, 0, kInstExtractFailed, retry},
      {"a file in the way, download only", file_in_way, 0, 1, kInstDownloadFailed, retry},
      {"a file in the way, download only, SDK window", file_in_way, 1, 1, kInstDownloadFailed, retry_download},
      {"download failed", ready, 0, 1, kInstDownloadFailed, network},
      {"download failed, SDK window", ready, 1, 0, kInstDownloadFailed, retry_download},
  };
  make_job_ = [](std::weak_ptr<IInstallNotify> notify) {
    return std::make_shared<FoldersThenDownloadJob>(std::move(notify));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_config->RecordError(kInstSuccess, {0, 0, 0, 0}, {"", "", ""});
    g_config->install_ui = c.install_ui;
    g_config->install_action = c.install_action;
    g_config->set_install_dir(c.install_dir);
    const std::size_t seen = windowtest::Events("control_changed").size();
    Open();
    platform::kit::PostClick(hwnd_, L"authorize_option");
    platform::kit::PostClick(hwnd_, L"install_btn");
    // The failure colour comes right after the failure text.
    std::string text;
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      const std::vector<json> events = windowtest::Events("control_changed");
      for (std::size_t i = seen; i < events.size(); ++i) {
        const json& e = events[i];
        if (e.value("control", "") != "installing_precent_label") continue;
        if (e.value("property", "") == "text") text = e["value"];
        if (e.value("property", "") == "textcolor" && e["value"] == "#FFFF0055") return true;
      }
      return false;
    }));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(g_config->error_code(), c.code);
    platform::PostMessageW(hwnd_, WM_CLOSE, 1, 0);
    ASSERT_EQ(exec_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    exec_ = {};
    window_.reset();
    job_.reset();
  }
  EXPECT_TRUE(fs::is_symlink(machine_.Host(L"C:\\Apps")));
  EXPECT_TRUE(fs::is_empty(machine_.Host(L"C:\\Shared"))) << "nothing made below another program's folder";
}

// The app-detail service as the free-space refresh meets it: each request
// hangs until the test lets it answer with its reply.
struct HeldService {
  std::mutex mutex;  // guards every field below
  std::condition_variable cv;
  int calls = 0;
  int answered = 0;  // requests allowed to answer, in order
  std::vector<std::optional<std::string>> replies;

  std::optional<std::string> Request() {
    std::unique_lock<std::mutex> lock(mutex);
    const int n = calls++;
    cv.notify_all();
    cv.wait(lock, [&] { return answered > n; });
    return static_cast<std::size_t>(n) < replies.size() ? replies[n] : std::nullopt;
  }
  bool WaitCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void Answer(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    answered = n;
    cv.notify_all();
  }
};

// The free-space timer's app-info request runs off the UI thread, one at a
// time: while it hangs the window answers clicks and no second request
// starts; a failed request is made again, a good reply is taken (its space
// requirement shown) and not asked for again.
TEST_F(InstallWindowTest, TheFreeSpaceRefreshNeverHoldsTheWindow) {
  auto service = std::make_shared<HeldService>();
  service->replies = {std::nullopt, R"({"apps":[{"ext_info":"{\"disk_space_required\":1024}"}]})"};
  ConfigSources sources;
  sources.request_app_info = [service](const std::string&) { return service->Request(); };
  SetConfigSources(sources);
  struct Restore {
    std::shared_ptr<HeldService> service;
    ~Restore() {
      SetConfigSources(ConfigSources{});
      service->Answer(1000);
    }
  } restore{service};
  // Less free than any requirement but the good reply's.
  machine_.Update([](json& j) {
    j["drives"] = json::array({{{"letter", "C"}, {"total_bytes", 100ULL << 30}, {"free_bytes", 512ULL << 20}}});
  });

  Open();
  ASSERT_TRUE(service->WaitCalls(1));
  platform::kit::PostClick(hwnd_, L"authorize_option");
  ASSERT_TRUE(WaitValue("install_btn", "enabled", true)) << "a click while the request hangs";
  platform::kit::PostClick(hwnd_, L"expand_btn");
  const std::string h = platform::HandleText(hwnd_);
  ASSERT_TRUE(windowtest::WaitForEvent([&](const json& e) {
    return e.value("event", "") == "window_resized" && e.value("hwnd", "") == h;
  }));
  // Many timer ticks (30 ms at this time scale) later: still one request.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service->Calls(), 1);

  service->Answer(1);  // fails: asked again
  ASSERT_TRUE(service->WaitCalls(2));
  service->Answer(2);  // a requirement of 1 KiB, which every drive has
  ASSERT_TRUE(windowtest::WaitForEvent([](const json& e) {
    return e.value("event", "") == "control_changed" && e.value("control", "") == "left_space_label" &&
           e.value("property", "") == "text" && e["value"].is_string() &&
           e["value"].get<std::string>().rfind("可用空间", 0) == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(service->Calls(), 2) << "a good reply is not asked for again";
}

// A window that goes before the feedback fetch or the records it was sent
// are handled leaves nothing behind that touches it.
TEST_F(InstallWindowTest, RecordsForAGoneWindowAreDropped) {
  Open();
  platform::PostMessageW(hwnd_, WM_CLOSE, 1, 0);
  exec_.wait();
  Notify(kStateDownloading, 5.0);
  EXPECT_EQ(window_->QueuedRecords(), 0u);
  window_.reset();
  job_.reset();
}

// The carousel's folder lies in the installer's own temporary folder: for a
// run that is not elevated in the user's temporary folder (an elevated run
// keeps it in the system's, which no user can change). A link planted one,
// two or three folders above a picture (in the folder's place, in that of
// the install-resources folder holding it, or in that of the product's
// temporary folder) goes as a link before the folder is made again, and the
// pictures land in a folder of the installer's own, never where the link
// pointed.
class CarouselLinkTest : public InstallWindowTest, public ::testing::WithParamInterface<int> {};

TEST_P(CarouselLinkTest, ALinkAboveAPictureIsReplaced) {
  testsupport::LoopbackServer server;
  server.Get("/c0.png", [](const httplib::Request&, httplib::Response& res) { res.set_content("png", "image/png"); });
  server.Start();
  machine_.Update([](json& j) { j["elevated"] = false; });
  const std::wstring folder = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\install-resources\\2000_Veltris";
  const std::wstring picture = folder + L"\\carousel_0.png";
  testsupport::PlantedLink link(machine_, testsupport::FolderAbove(picture, GetParam()),
                                L"C:\\Users\\User\\Documents\\Victim", {picture, folder + L"\\keep.txt"});
  g_config->install_config.channel_id = 2000;
  g_config->install_config.install_mode = 1;
  g_config->carousel_images = {CarouselImage{false, server.Url("/c0.png"), L""}};
  Open();
  const std::string shown = platform::WideToUtf8(picture);
  ASSERT_TRUE(windowtest::WaitForEvent([&](const json& e) {
    return e.value("event", "") == "control_changed" && e.value("control", "") == "display_card" &&
           e.value("property", "") == "bkimage" && e["value"].is_object() && e["value"].value("file", "") == shown;
  }));
  EXPECT_TRUE(link.ReplacedByFolder());
  EXPECT_EQ(machine_.ReadFile(picture), "png");
  link.ExpectTargetUnchanged();
}

std::string FolderAboveName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"TheCarouselFolder", "InstallResources", "TheProductsTemporaryFolder"};
  return kNames[info.param - 1];
}

INSTANTIATE_TEST_SUITE_P(FoldersAbove, CarouselLinkTest, ::testing::Values(1, 2, 3), FolderAboveName);

}  // namespace
