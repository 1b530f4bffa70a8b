// The real installer as a child process on a temporary machine: a copy named
// VeltrisInstaller.exe inside the machine, with a block appended by vblock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/process/named_mutex.h"
#include "platform/clipboard.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "src/app/entry.h"
#include "tests/support/clipboard_text.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/report_collector.h"
#include "tests/support/shell_journal.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

#include "tests/support/installer_window_closer.h"
#include "tests/support/planted_link.h"
#include "tests/support/product_paths.h"
#include "tests/support/wait_until.h"

namespace {

using testsupport::kInstaller;
using testsupport::kLog;
using testsupport::kProductKey;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;


int RunTool(const std::string& tool, const std::vector<std::string>& args) {
  SpawnedPeer peer(BuiltProgram(tool), args);
  while (peer.ReadLine()) {
  }
  return peer.Wait();
}

class EntryTest : public ::testing::Test {
 protected:
  // Places the installer in the machine and appends `block` with vblock.
  fs::path PlaceInstaller(const json& block) { return PlaceInstallerAt(machine_.Host(kInstaller), block); }
  fs::path PlaceInstallerAt(const fs::path& program, const json& block) {
    fs::create_directories(program.parent_path());
    fs::copy_file(BuiltProgram("src/veltris_install"), program, fs::copy_options::overwrite_existing);
    fs::path block_file = machine_.root() / "block.json";
    std::ofstream(block_file) << block.dump();
    EXPECT_EQ(RunTool("tools/vblock", {"append", program.string(), block_file.string()}), 0);
    return program;
  }

  // Runs the program to its end (a window it opens is closed at once).
  int Run(const fs::path& program, const std::vector<std::string>& args) {
    testsupport::InstallerWindowCloser closer(machine_);
    SpawnedPeer peer(program, args);
    while (peer.ReadLine()) {
    }
    return peer.Wait();
  }

  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::istringstream in(machine_.ReadFile(kLog));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The message of the first line of `function` that starts with `prefix`.
  std::optional<std::string> Logged(const std::string& function, const std::string& prefix) {
    static const std::regex line_re(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\]\[([^\]]+)\]: (.*))");
    for (const auto& line : LogLines()) {
      std::smatch m;
      if (std::regex_match(line, m, line_re) && m[1] == function && m[2].str().rfind(prefix, 0) == 0) {
        return m[2].str();
      }
    }
    return std::nullopt;
  }

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};  // the app-info request stays on the machine
};

TEST_F(EntryTest, FreshMachineRunLogsChoosesInstallAndExits) {
  fs::path program = PlaceInstaller({{"channel_id", 2001}, {"app_id", "com.game"}});
  EXPECT_EQ(Run(program, {"--from=9"}), 0);

  const auto lines = LogLines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[2], std::string(65, '='));
  EXPECT_NE(lines[3].find("] log start"), std::string::npos);
  EXPECT_NE(lines[lines.size() - 2].find("] log end"), std::string::npos);
  EXPECT_EQ(lines.back(), std::string(65, '='));

  auto cmd = Logged("Initialize", "[cmd]: ");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->find("VeltrisInstaller.exe"), std::string::npos);
  EXPECT_NE(cmd->find("--from=9"), std::string::npos);
  EXPECT_TRUE(Logged("Initialize", "[Architecture]: "));
  EXPECT_EQ(Logged("InitInstallConfig", "install source: "),
            std::string(R"(install source: {"app_id":"com.game","channel_id":2001})"));
  EXPECT_EQ(Logged("Init", "set channel id: "), std::string("set channel id: 2001"));
  auto disks = Logged("InitDefaultDirectory", "[DiskInfoList]: ");
  ASSERT_TRUE(disks);
  EXPECT_NE(disks->find("[Root:C:/]"), std::string::npos);
  EXPECT_TRUE(Logged("WinMain", "not install zqx"));

  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 2001u);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""),
            LR"({"app_id":"com.game","channel_id":2001})");
  // The report SDK's device id, in both roots.
  const std::wstring env_key = std::wstring(kProductKey) + L"\\Env";
  const std::wstring svid = RegReadString(HKEY_LOCAL_MACHINE, env_key, L"svid", L"");
  EXPECT_TRUE(std::regex_match(svid, std::wregex(L"[0-9a-f]{32}"))) << std::string(svid.begin(), svid.end());
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, env_key, L"svid", L""), svid);
}

// What a diagnosis cut off by an earlier run's end left in the product's
// temporary folder (its collection folder, a broken archive) goes at the
// start; another file there stays.
TEST_F(EntryTest, AStartRemovesWhatACutOffDiagnosisLeft) {
  const std::wstring temp = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\";
  machine_.WriteFile(temp + L"VeltrisDiagnosis\\System.evtx", std::string(1 << 20, 's'));
  // A 7z start header the kit never completed.
  machine_.WriteFile(temp + L"VeltrisDiagnosis-1.7z",
                     std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(24, '\0'));
  machine_.WriteFile(temp + L"launcher.log", "launcher");
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_FALSE(fs::exists(machine_.Host(temp + L"VeltrisDiagnosis")));
  EXPECT_FALSE(fs::exists(machine_.Host(temp + L"VeltrisDiagnosis-1.7z")));
  EXPECT_EQ(machine_.ReadFile(temp + L"launcher.log"), "launcher");
}

// Start-up judges the drives and composes the default folders without
// writing anything at a drive's root. (Drive C is left out: the product's
// data root lies there by default.)
TEST_F(EntryTest, AStartWritesNothingAtADrivesRoot) {
  const fs::path d_root = machine_.root() / "drive_d";  // a second fixed NTFS drive
  fs::create_directories(d_root);
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(d_root, long_ago);
  EXPECT_EQ(Run(program, {}), 0);
  auto disks = Logged("InitDefaultDirectory", "[DiskInfoList]: ");
  ASSERT_TRUE(disks);
  EXPECT_NE(disks->find("[Root:D:/]"), std::string::npos) << *disks;
  EXPECT_EQ(fs::last_write_time(d_root), long_ago) << "nothing was created or removed at D:\\";
  EXPECT_TRUE(fs::is_empty(d_root));
}

// A person who starts the installer on a machine without the product and
// quits its window at once leaves no data root: the window's stop and a
// continued run's start only look for a task there, they make nothing.
TEST_F(EntryTest, AQuitWindowLeavesNoDataRoot) {
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--auto-continue-install=1"}}) {
    SCOPED_TRACE(args.empty() ? "started plainly" : "started to continue a task");
    fs::remove(machine_.Host(kLog));
    EXPECT_EQ(Run(program, args), 0);
    EXPECT_TRUE(Logged("RemoveContinueInstallTask", "data dir not exist")) << "the window's stop looked for a task";
    EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\VeltrisData")));
  }
}

TEST(SaveDeviceIdTest, HkcuIsWrittenWhenHklmRefuses) {
  testsupport::MachineSetup desc;
  desc.elevated = false;
  testsupport::TempMachine machine(desc);
  if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  SaveDeviceIdToRegistry("0123456789abcdef0123456789abcdef");
  const std::wstring env_key = MultiInst::Instance().EnvRegKey();
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, env_key, L"svid", L"<none>"), L"<none>");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, env_key, L"svid", L""), L"0123456789abcdef0123456789abcdef");
}

// A copy started from a file outside the machine (as someone runs it by
// hand) reads its block from its own file, by the Windows path the machine
// gives it.
TEST_F(EntryTest, AProgramOutsideTheMachineReadsItsOwnBlock) {
  fs::path program = PlaceInstallerAt(machine_.root() / "outside" / "VeltrisInstaller.exe", {{"channel_id", 2003}});
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_FALSE(Logged("ReadInstallConfig", "GetFileSizeEx failed."));
  EXPECT_EQ(Logged("Init", "set channel id: "), std::string("set channel id: 2003"));
  auto cmd = Logged("Initialize", "[cmd]: ");
  ASSERT_TRUE(cmd);
  EXPECT_NE(cmd->find("Downloads\\VeltrisInstaller.exe"), std::string::npos) << *cmd;
}

TEST_F(EntryTest, ABrokenBlockRunsWithTheDefaults) {
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  {
    std::fstream f(program, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-30, std::ios::end);
    f.put('#');  // the digest no longer matches
  }
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_TRUE(Logged("ReadInstallConfig", "install json md5 mismatch"));
  EXPECT_EQ(Logged("Init", "set channel id: "), std::string("set channel id: 2000"));
}

TEST_F(EntryTest, TwoRunsShareTheLog) {
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_EQ(Run(program, {}), 0);
  int starts = 0, ends = 0;
  for (const auto& line : LogLines()) {
    starts += line.find("] log start") != std::string::npos;
    ends += line.find("] log end") != std::string::npos;
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(ends, 2);
}

// Another installer holds the installer mutex: the run records 101 and
// reports it ("vf_error"); unless silent it shows the box saying so, waits
// for its answer (given through vwin here), then brings the other
// installer's window to the front; it exits 0 either way.
struct SecondInstallerCase {
  const char* name;
  bool silent;
  bool sdk;  // started by the software-manager SDK ("Tolvern")
};

class SecondInstallerTest : public EntryTest, public ::testing::WithParamInterface<SecondInstallerCase> {
 protected:
  void SetUp() override {
    ASSERT_GT(collector_.port(), 0);
    testsupport::RouteReportHost(machine_, collector_.port());
  }
  testsupport::Collector collector_;
};

TEST_P(SecondInstallerTest, ASecondInstallerEndsWithZero) {
  const SecondInstallerCase c = GetParam();
  const std::string other_class = c.sdk ? "veltris_install_sdk" : "veltris_install";
  SpawnedPeer window(BuiltProgram("tools/vwin"), {"host", other_class});
  ASSERT_EQ(RunTool("tools/vwin", {"wait", other_class, "30"}), 0);
  ASSERT_FALSE(AcquireInstallerMutex(2001, 0, true)) << "this test holds the installer mutex";

  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  std::vector<std::string> args;
  if (c.silent) args.push_back("--mode=2");
  if (c.sdk) args.push_back("--sdk-product=Tolvern");
  SpawnedPeer installer(program, args);

  if (!c.silent) {
    // The box, as the user sees it, answered as the user would.
    ASSERT_EQ(RunTool("tools/vwin", {"wait", "veltris_install_messagebox", "30"}), 0);
    SpawnedPeer shown(BuiltProgram("tools/vwin"), {"show", "veltris_install_messagebox", "--json"});
    std::string text;
    while (auto line = shown.ReadLine()) text += *line;
    ASSERT_EQ(shown.Wait(), 0);
    const json box = json::parse(text, nullptr, false);
    std::map<std::string, json> controls;
    for (const auto& control : box["controls"]) controls[control.value("name", "")] = control;
    EXPECT_EQ(controls["title_label"].value("text", ""), c.sdk ? "提示" : "下载提示");
    EXPECT_EQ(controls["content_label"].value("text", ""),
              c.sdk ? "检测到舟匣引擎已在运行中，请稍候" : "检测到有另一安装进程运行中。");
    EXPECT_EQ(controls["confirm_btn"].value("text", ""), "确认");
    EXPECT_FALSE(controls["cancel_btn"].value("visible", true));
    ASSERT_EQ(RunTool("tools/vwin", {"answer", "veltris_install_messagebox", "confirm_btn"}), 0);
  }
  while (installer.ReadLine()) {
  }
  EXPECT_EQ(installer.Wait(), 0);
  EXPECT_FALSE(Logged("WinMain", "not install zqx")) << "no job is chosen";

  // What the child did: the box answered first, then the other installer's
  // window (already shown) brought forward.
  int box_result = -1;
  bool foreground = false;
  bool foreground_before_answer = false;
  for (const json& e : testsupport::JsonLines(machine_.root() / "window_journal.jsonl")) {
    if (e.value("pid", 0) != static_cast<int>(installer.pid())) continue;
    if (e.value("event", "") == "modal_result" && e.value("class", "") == "veltris_install_messagebox") {
      box_result = e.value("result", -1);
    }
    if (e.value("event", "") == "window_foreground" && e.value("class", "") == other_class) {
      foreground = true;
      foreground_before_answer |= box_result == -1 && !c.silent;
    }
  }
  EXPECT_EQ(box_result, c.silent ? -1 : 1);
  EXPECT_EQ(foreground, !c.silent);
  EXPECT_FALSE(foreground_before_answer);
  window.Kill(SIGTERM);

  // Error 101 reported; the box's card on the page "none_card".
  // What the run left in the report store goes up first.
  EXPECT_EQ(testsupport::RunPeer("report_events_peer", {{"REPORT_EVENTS_PEER", "flush"}}), 0);
  bool error_reported = false;
  int box_events = 0;
  for (const auto& e : collector_.Events()) {
    const json& p = e["params"];
    if (e["event"] == "vf_error") error_reported = p.value("error_code", "") == "101";
    if (p.value("card_id", "") == "existing_install_card") {
      ++box_events;
      EXPECT_EQ(p.value("source_card_id", ""), "none_card");
    }
  }
  EXPECT_TRUE(error_reported);
  EXPECT_EQ(box_events, c.silent ? 0 : 11) << "five shown, the click, five ended";
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondInstallerTest,
                         ::testing::Values(SecondInstallerCase{"Window", false, false},
                                           SecondInstallerCase{"WindowForTheSdk", false, true},
                                           SecondInstallerCase{"Silent", true, false}),
                         [](const ::testing::TestParamInfo<SecondInstallerCase>& info) { return info.param.name; });

}  // namespace

namespace {

using testsupport::ClipboardText;

using testsupport::ShellJournal;

// Processes the diagnosis measures one after the other, each for a quarter
// of a second or more: they make a collection outlast the end of a process
// that does not wait for it.
class MeasuredProcesses {
 public:
  MeasuredProcesses(const testsupport::TempMachine& machine, int count) {
    const std::wstring program = L"C:\\Program Files\\Morvane\\Veltris\\TelvoAppEx.exe";
    testsupport::StandInOptions options;
    options.stay_alive = true;
    testsupport::PlaceStandIn(machine, program, options);
    std::wstring command_line = L"\"" + program + L"\"";
    for (int i = 0; i < count; ++i) {
      platform::STARTUPINFOW si;
      platform::PROCESS_INFORMATION pi;
      if (platform::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                   &pi)) {
        started_.push_back(pi);
      }
    }
  }
  ~MeasuredProcesses() {
    for (auto& pi : started_) {
      platform::TerminateProcess(pi.hProcess, 1);
      platform::WaitForSingleObject(pi.hProcess, INFINITE);
      platform::CloseHandle(pi.hThread);
      platform::CloseHandle(pi.hProcess);
    }
  }
  std::size_t size() const { return started_.size(); }

 private:
  std::vector<platform::PROCESS_INFORMATION> started_;
};

// The start-up box's feedback label, then its confirm button, which ends
// the process: the diagnosis it asked for is collected, named on the
// clipboard and uploaded all the same, though its collection takes seconds.
// The machine keeps real time here, so that the end's wait is the
// program's own.
TEST_F(EntryTest, AFeedbackFromTheStartUpBoxOutlivesTheBox) {
  machine_.Update([](json& j) { j["time_scale"] = 1; });
  MeasuredProcesses measured(machine_, 4);
  ASSERT_EQ(measured.size(), 4u);
  gateway_.Reply("/upload/callback_log", R"({"code":0})");
  ASSERT_FALSE(AcquireInstallerMutex(2001, 0, true)) << "this test holds the installer mutex";
  fs::path program = PlaceInstaller({{"channel_id", 2001}});
  SpawnedPeer installer(program, {});
  ASSERT_EQ(RunTool("tools/vwin", {"wait", "veltris_install_messagebox", "30"}), 0);
  ASSERT_EQ(RunTool("tools/vwin", {"click", "veltris_install_messagebox", "feedback_label"}), 0);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !ShellJournal(machine_).empty(); }))
      << "the join link opens on the click";
  ASSERT_EQ(RunTool("tools/vwin", {"answer", "veltris_install_messagebox", "confirm_btn"}), 0);
  while (installer.ReadLine()) {
  }
  EXPECT_EQ(installer.Wait(), 0);

  const std::string clipboard = ClipboardText();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(clipboard, m,
                               std::regex(R"(Diagnosis Path: (veltris/diagnosis/\S+\.7z)\nChannel Id: 2001\ncode-101-d0-0-d1-0-d2-0-d3-0)")))
      << clipboard;
  bool uploaded = false;
  for (auto& r : gateway_.Requests()) {
    uploaded |= r["target"] == "/upload/callback_log?remote_path=" + m[1].str();
  }
  EXPECT_TRUE(uploaded);
  EXPECT_FALSE(fs::exists(machine_.Host(L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\VeltrisDiagnosis")))
      << "the collection folder goes once it is packed";
  EXPECT_EQ(ShellJournal(machine_).size(), 1u);
}

// An installed product: the application's version in HKCU and its files in
// the version folder; with "store_ui_dll.dll" it is fully installed.
struct InstalledCase {
  bool full;
  std::uint32_t ctrl_code;
  const char* expected_line;  // null: a reinstall, which logs no choice
};

class InstalledProductTest : public EntryTest, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledProductTest, TheJobFollowsTheInstalledState) {
  const InstalledCase c = GetParam();
  const std::wstring app_key = std::wstring(kProductKey) + L"\\Veltris";
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"3.1.0.0"));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, app_key, L"BrandCode", 10));
  const std::wstring dir = L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.1.0.0\\";
  machine_.WriteFile(dir + L"VeltrisStore.exe", "x");
  machine_.WriteFile(dir + L"Veltris.exe", "x");
  if (c.full) machine_.WriteFile(dir + L"store_ui_dll.dll", "x");
  // Another installer holds the mutex: an installed product never asks.
  ASSERT_FALSE(AcquireInstallerMutex(2001, 0, true));

  fs::path program = PlaceInstaller({{"channel_id", 2001}, {"ctrl_code", c.ctrl_code}});
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_FALSE(Logged("WinMain", "not install zqx"));
  const char* lines[] = {"already install fully zqx. no actual install",
                         "alreay install engine. target is engine. no actual install"};
  for (const char* line : lines) {
    const bool expected = c.expected_line != nullptr && std::string(line) == c.expected_line;
    EXPECT_EQ(Logged("WinMain", line).has_value(), expected) << line;
  }
  EXPECT_TRUE(Logged("Initialize", "[cmd]: "));
  EXPECT_FALSE(Logged("Init", "set channel id: "));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 0u) << "left untouched";
}

INSTANTIATE_TEST_SUITE_P(
    States, InstalledProductTest,
    ::testing::Values(InstalledCase{true, 0, "already install fully zqx. no actual install"},
                      InstalledCase{true, 2, "already install fully zqx. no actual install"},
                      InstalledCase{false, 2, "alreay install engine. target is engine. no actual install"},
                      InstalledCase{false, 0, nullptr}),
    [](const ::testing::TestParamInfo<InstalledCase>& info) {
      return std::string(info.param.full ? "Full" : "Partial") + "Ctrl" + std::to_string(info.param.ctrl_code);
    });

// Start-up of an installed product empties the install-resources folder,
// unless another installer runs: that one may be unpacking with the engine
// library kept there.
TEST_F(EntryTest, InstallResourcesStayWhileAnotherInstallerRuns) {
  const std::wstring app_key = std::wstring(kProductKey) + L"\\Veltris";
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, app_key, L"Version", L"3.1.0.0"));
  const std::wstring dir = L"C:\\Program Files\\Morvane\\Veltris\\Application\\3.1.0.0\\";
  for (const wchar_t* file : {L"VeltrisStore.exe", L"Veltris.exe", L"store_ui_dll.dll"}) {
    machine_.WriteFile(dir + file, "x");
  }
  const std::wstring engine_library =
      L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\install-resources\\7za.dll";
  fs::path program = PlaceInstaller({{"channel_id", 2001}});

  // Another installation runs (its mark held here).
  machine_.WriteFile(engine_library, "engine");
  ASSERT_FALSE(CreateNamedMutex(InstallingMutexName(), true));
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_TRUE(Logged("WinMain", "already install fully zqx. no actual install"));
  EXPECT_TRUE(fs::exists(machine_.Host(engine_library))) << "the other installer's engine library stays";
  EXPECT_TRUE(Logged("RemoveInstallResourcesUnlessInUse", "another installer runs, install-resources kept"));

  // None runs any more.
  ASSERT_TRUE(ReleaseNamedMutex(InstallingMutexName(), true));
  EXPECT_EQ(Run(program, {}), 0);
  EXPECT_FALSE(fs::exists(machine_.Host(engine_library)));
}

// The start-up clean-up removes the install-resources folder: a link planted
// one or two folders above it (at the product's or the company's temporary
// folder) goes as a link, and nothing where it pointed is removed.
TEST(InstallResourcesCleanUpTest, ALinkAboveTheFolderGoesAndItsTargetStays) {
  const std::wstring folder = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\install-resources";
  for (int levels : {1, 2}) {
    const std::wstring at = testsupport::FolderAbove(folder, levels);
    SCOPED_TRACE(platform::WideToUtf8(at));
    testsupport::TempMachine machine;
    testsupport::PlantedLink link(machine, at, L"C:\\Users\\User\\Documents\\Victim",
                                  {folder + L"\\keep.txt", folder + L"\\7za.dll"});
    RemoveInstallResourcesFolder();
    EXPECT_TRUE(link.ReplacedByFolder());
    EXPECT_FALSE(fs::exists(fs::symlink_status(machine.Host(folder))));
    link.ExpectTargetUnchanged();
  }
}

// One run of the user's racer program (tests/support/peers/path_racer),
// not elevated, making `count` attempts; its summary line.
std::string RaceOnce(testsupport::TempMachine& machine, const std::string& action, const std::wstring& target,
                     const std::wstring& other, int count) {
  const std::wstring racer = L"C:\\Users\\Public\\racer.exe";
  const std::wstring stop = L"C:\\Users\\Public\\stop";
  if (!fs::exists(machine.Host(racer))) testsupport::PlaceBuiltFile(machine, racer, "tests/path_racer");
  const std::wstring line = L"\"" + racer + L"\" " + platform::Utf8ToWide(action) + L" \"" + target + L"\" \"" +
                            other + L"\" \"" + stop + L"\" " + std::to_wstring(count) + L" \"" + stop +
                            L".summary\"";
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  if (!platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, racer.c_str(), line.c_str(),
                                            FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "racer not started: " << platform::GetLastError();
    return std::string();
  }
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  std::string summary = machine.ReadFile(stop + L".summary");
  while (!summary.empty() && summary.back() == '\n') summary.pop_back();
  return summary;
}

json FirewallRules(const testsupport::TempMachine& machine) {
  std::ifstream in(machine.root() / "firewall_rules.json");
  if (!in) return json::array();
  std::stringstream text;
  text << in.rdbuf();
  const json rules = json::parse(text.str(), nullptr, false);
  return rules.is_object() ? rules.value("rules", json::array()) : json::array();
}

// While the installer runs with its firewall rule added, a user's program
// (not elevated) cannot rename, delete, replace or write the installer's
// file, nor rename the folder it lies in: the rule's path names the
// installer's bytes until the rule goes at the end, and the file is let go
// only then. A rule an earlier run left (another path, disabled) is the one
// the run refreshes.
TEST_F(EntryTest, TheFirewallRulesProgramIsHeldWhileTheRuleStands) {
  std::ofstream(machine_.root() / "firewall_rules.json")
      << json{{"rules",
               json::array({{{"name", "Veltris Installer"},
                             {"application_name", "C:\\Users\\User\\Downloads\\old\\VeltrisInstaller.exe"},
                             {"action", 1},
                             {"profiles", 0x7FFFFFFF},
                             {"enabled", false},
                             {"direction", 1},
                             {"protocol", 256}}})}}
             .dump();
  const fs::path program = PlaceInstaller({{"channel_id", 2001}});
  const std::string installer_bytes = machine_.ReadFile(kInstaller);
  const std::wstring other = L"C:\\Users\\Public\\user_program.exe";
  machine_.WriteFile(other, "#!/bin/sh\necho the user's program\n");
  // The quit box that closing the window brings, answered as the closer at
  // the end would (the running installer reads the answers it started with).
  machine_.Update([](json& j) { j["answers"]["message_box"]["veltris_install_messagebox"] = "confirm_btn"; });

  SpawnedPeer installer(program, {});
  auto rule_names_installer = [&] {
    const json rules = FirewallRules(machine_);
    return rules.size() == 1 && rules[0].value("application_name", "") == platform::WideToUtf8(kInstaller) &&
           rules[0].value("enabled", false);
  };
  ASSERT_TRUE(testsupport::WaitUntil(rule_names_installer)) << FirewallRules(machine_).dump();

  struct Row {
    const char* action;
    std::wstring target;
  };
  const Row rows[] = {
      {"rename-over", kInstaller},       // the user's program renamed over it
      {"swap-file-bytes", kInstaller},   // renamed aside, the user's program put in its place
      {"plant-file-link", kInstaller},   // deleted, a link put in its place
      {"write-in-place", kInstaller},    // written over
      {"swap-folder-link", L"C:\\Users\\User\\Downloads"},  // its folder renamed aside
  };
  for (const Row& row : rows) {
    const std::string summary = RaceOnce(machine_, row.action, row.target, other, 3);
    EXPECT_NE(summary.find(" attempts=3 successes=0 "), std::string::npos) << summary;
    EXPECT_NE(summary.find("errors=32"), std::string::npos) << summary << " (a sharing violation)";
    EXPECT_EQ(machine_.ReadFile(kInstaller), installer_bytes) << row.action;
    EXPECT_TRUE(rule_names_installer()) << row.action;
  }

  {
    testsupport::InstallerWindowCloser closer(machine_);
    while (installer.ReadLine()) {
    }
    EXPECT_EQ(installer.Wait(), 0);
  }
  EXPECT_EQ(FirewallRules(machine_), json::array()) << "the rule goes at the end";
  // The file is let go with the rule.
  const std::string summary = RaceOnce(machine_, "swap-file-bytes", kInstaller, other, 1);
  EXPECT_NE(summary.find(" attempts=1 successes=1 "), std::string::npos) << summary;
}

// A link where users can write on the installer's way (here its folder,
// below the user's Downloads) could send the rule's path elsewhere after the
// check: no rule is added, and one an earlier run left goes.
TEST_F(EntryTest, NoFirewallRuleNamesAProgramBehindAUsersLink) {
  const std::wstring real_folder = L"C:\\Users\\User\\Documents\\Real";
  const std::wstring linked = L"C:\\Users\\User\\Downloads\\linked";
  const fs::path program =
      PlaceInstallerAt(machine_.Host(real_folder + L"\\VeltrisInstaller.exe"), {{"channel_id", 2001}});
  fs::create_directories(machine_.Host(linked).parent_path());
  ASSERT_TRUE(platform::CreateSymbolicLinkW(linked.c_str(), real_folder.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY));
  std::ofstream(machine_.root() / "firewall_rules.json")
      << json{{"rules", json::array({{{"name", "Veltris Installer"},
                                      {"application_name", "C:\\Users\\User\\Downloads\\VeltrisInstaller.exe"},
                                      {"action", 1},
                                      {"profiles", 0x7FFFFFFF},
                                      {"enabled", true},
                                      {"direction", 1},
                                      {"protocol", 256}}})}}
             .dump();
  // Started through the layer by its path through the link.
  {
    testsupport::InstallerWindowCloser closer(machine_);
    std::wstring command_line = L"\"" + linked + L"\\VeltrisInstaller.exe\"";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    ASSERT_TRUE(platform::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                         &si, &pi));
    EXPECT_EQ(platform::WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 1;
    platform::GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
  }
  EXPECT_EQ(FirewallRules(machine_), json::array());
  auto line = Logged("Add", "the program's file cannot be held");
  EXPECT_TRUE(line) << machine_.ReadFile(kLog);
}

TEST(EnvironmentReportThreadTest, TheProcessWaitsForItBounded) {
  testsupport::TempMachine machine;
  EXPECT_TRUE(WaitEnvironmentReportThread(0)) << "nothing started";
  StartEnvironmentReportThread();
  EXPECT_TRUE(WaitEnvironmentReportThread(600000));
  auto params = EnvironmentStateParams("VeltrisInstaller.exe");
  EXPECT_EQ(params.size(), 7u);
  EXPECT_EQ(params["source"], "VeltrisInstaller.exe");
  EXPECT_TRUE(params["vt_state"] == "0" || params["vt_state"] == "1");
  EXPECT_EQ(params["exit_code"], "");
}

}  // namespace
