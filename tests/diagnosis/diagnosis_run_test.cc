// A diagnosis on a staged machine, started the way the feedback card starts
// it (tools/vdiag as another process): the archive read back, its upload to
// the gateway, the clipboard, the shell journal, and what must not happen
// (a second archive within a minute, a path handed out without an archive,
// anything a planted link points at).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "common/env/multi_inst.h"
#include "common/process/named_mutex.h"
#include "platform/clipboard.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/symbolic_links.h"
#include "platform/text.h"
#include "src/diagnosis/collection_files.h"
#include "src/diagnosis/diagnosis.h"
#include "tests/diagnosis/diagnosis_support.h"
#include "tests/support/clipboard_text.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/shell_journal.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using diagnosis::JoinPath;

std::string HoursAgo(double hours) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours * 3600);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

class DiagnosisRunTest : public ::testing::Test {
 protected:
  static testsupport::MachineSetup StagedMachine() {
    testsupport::MachineSetup desc;
    desc.extra["processor"] = {{"brand", "Intel(R) Core(TM) i5-12400"}};
    desc.extra["windows"]["ansi_code_page"] = 936;
    desc.extra["display_adapters"] = {
        {{"description", "NVIDIA GeForce RTX 4060"}, {"hardware_id", "PCI\\VEN_10DE&DEV_2882"}, {"outputs", 2}},
        {{"description", "AMD Radeon(TM) Graphics"}, {"hardware_id", "PCI\\VEN_1002&DEV_164E"}}};
    return desc;
  }

  void SetUp() override {
    diagtest::StageProduct(machine_);
    gateway_.Reply("/upload/callback_log", "{\"code\":0}");
  }

  // Log trees, event logs, a running store stand-in and planted links.
  void StageCollection() {
    MultiInst& env = MultiInst::Instance();
    const std::wstring version = diagtest::AppVersionDir();
    const std::wstring app = diagnosis::ParentPath(version);
    diagtest::PlaceEngine(machine_, version);
    machine_.WriteFile(version + L"\\logs\\a\\x.log", "from a");
    machine_.WriteFile(version + L"\\logs\\b\\x.log", "from b");
    machine_.WriteFile(version + L"\\logs\\Setup.LOG", "no");
    machine_.WriteFile(version + L"\\logs\\tombstone_03", "t");
    machine_.WriteFile(version + L"\\logs\\logcatd.1", "l");
    machine_.WriteFile(version + L"\\logs\\notes.txt", "no");
    machine_.WriteFile(version + L"\\render\\r.log", "render");
    machine_.WriteFile(version + L"\\zyn_core.log", "zyn");
    machine_.WriteFile(version + L"\\veltris_drv1.log", "drv");
    machine_.WriteFile(version + L"\\other.log", "no");
    machine_.WriteFile(app + L"\\5.2.0\\logs\\skip.log", "no");
    machine_.WriteFile(app + L"\\5.2.0.17-beta\\logs\\beta.log", "no");
    machine_.WriteFile(JoinPath(env.DataRoot(), L"Component\\engine\\logs\\setup.log"), "setup");
    machine_.WriteFile(JoinPath(env.DataAppDir(), L"logs\\zyn.log"), "zyn data");
    machine_.WriteFile(JoinPath(env.DataAppDir(), L"logcatd.0"), "logcat");
    machine_.WriteFile(JoinPath(ProductLogDir(), L"launcher.log"), "launcher");
    machine_.WriteFile(JoinPath(ProductLogDir(), L"other.txt"), "no");
    machine_.WriteFile(L"C:\\Users\\User\\AppData\\Local\\Temp\\AndroidEmulator\\render.log", "emulator");
    machine_.WriteFile(JoinPath(env.ComponentDir(kComponentOrvil, false), L"1.0.0.1\\logs\\orvil.log"), "orvil");

    // Planted links: into another user's files, a folder, the host.
    machine_.WriteFile(L"C:\\Secret\\key.log", "secret");
    machine_.WriteFile(L"C:\\Secret\\logs\\inner.log", "secret");
    ASSERT_TRUE(platform::CreateSymbolicLinkW((version + L"\\logs\\stolen.log").c_str(), L"C:\\Secret\\key.log", 0));
    ASSERT_TRUE(platform::CreateSymbolicLinkW((version + L"\\logs\\linked").c_str(), L"C:\\Secret",
                                              SYMBOLIC_LINK_FLAG_DIRECTORY));
    ASSERT_TRUE(platform::CreateSymbolicLinkW(JoinPath(env.DataRoot(), L"Component\\evil").c_str(), L"C:\\Secret",
                                              SYMBOLIC_LINK_FLAG_DIRECTORY));
    fs::create_symlink("/etc/hostname", machine_.Host(version + L"\\logs") / "host.log");

    std::filesystem::create_directories(machine_.root() / "event_logs");
    std::ofstream(machine_.root() / "event_logs" / "Application.jsonl")
        << json{{"time_created", HoursAgo(1)}, {"message", "app recent"}}.dump() << "\n"
        << json{{"time_created", HoursAgo(100)}, {"message", "app old"}}.dump() << "\n";
    std::ofstream(machine_.root() / "event_logs" / "System.jsonl")
        << json{{"time_created", HoursAgo(2)}, {"message", "system recent"}}.dump() << "\n";

    testsupport::StandInOptions options;
    options.stay_alive = true;
    testsupport::PlaceStandIn(machine_, L"C:\\Program Files\\Veltris Store\\VeltrisStore.exe", options);
    platform::STARTUPINFOW si;
    ASSERT_TRUE(platform::CreateProcessW(nullptr, L"\"C:\\Program Files\\Veltris Store\\VeltrisStore.exe\"", nullptr,
                                         nullptr, FALSE, 0, nullptr, nullptr, &si, &store_));
  }

  // Event logs of a busy machine: `bytes` of recent records in each channel,
  // whose packing takes a while.
  void StageLargeEventLogs(std::size_t bytes) {
    std::mt19937 random(55);
    static const char* const kWords[] = {"service", "started", "stopped", "error", "0x8007000e", "driver",
                                         "timeout", "update",  "session", "user",  "network",    "failed"};
    for (const char* channel : {"Application.jsonl", "System.jsonl"}) {
      std::ofstream out(machine_.root() / "event_logs" / channel);
      std::size_t written = 0;
      while (written < bytes) {
        std::string message;
        while (message.size() < 900) {
          message += kWords[random() % std::size(kWords)];
          message += ' ';
          message += std::to_string(random() % 100000);
          message += ' ';
        }
        const std::string line = json{{"time_created", HoursAgo(1)}, {"message", message}}.dump() + "\n";
        out << line;
        written += line.size();
      }
    }
  }

  void TearDown() override {
    if (store_.hProcess != nullptr) {
      platform::TerminateProcess(store_.hProcess, 1);
      platform::WaitForSingleObject(store_.hProcess, INFINITE);
      platform::CloseHandle(store_.hThread);
      platform::CloseHandle(store_.hProcess);
    }
  }

  // Runs vdiag to its end; unless `jobs_may_run`, its jobs are done by then.
  std::vector<std::string> Vdiag(const std::vector<std::string>& args, bool jobs_may_run = false) {
    testsupport::SpawnedPeer peer(testsupport::BuiltProgram("tools/vdiag"), args);
    std::vector<std::string> lines;
    while (auto line = peer.ReadLine(300000)) lines.push_back(*line);
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_FALSE(lines.empty());
    if (!lines.empty() && !jobs_may_run) {
      EXPECT_EQ(lines.back(), "jobs done");
    }
    return lines;
  }

  std::vector<json> Uploads() {
    std::vector<json> out;
    for (auto& r : gateway_.Requests()) {
      if (r["path"] == "/upload/callback_log") out.push_back(r);
    }
    return out;
  }

  static std::string Clipboard() { return testsupport::ClipboardText(); }

  std::vector<json> ShellJournal() { return testsupport::ShellJournal(machine_); }

  std::wstring CollectionFolder() { return JoinPath(TempSubDir(0), L"VeltrisDiagnosis"); }

  // The names of what lies in the product's temporary folder.
  std::set<std::string> TempEntries() {
    std::set<std::string> out;
    std::vector<diagnosis::FolderEntry> entries;
    diagnosis::ListFolder(TempSubDir(0), &entries);
    for (const auto& e : entries) out.insert(platform::WideToUtf8(e.name));
    return out;
  }
  // Those a diagnosis writes: the collection folder, archives and packing
  // leftovers, in name order.
  std::vector<std::string> DiagnosisEntries() {
    std::vector<std::string> out;
    for (const auto& name : TempEntries()) {
      if (name.rfind("VeltrisDiagnosis", 0) == 0) out.push_back(name);
    }
    return out;
  }

  testsupport::TempMachine machine_{StagedMachine()};
  testsupport::GatewayPeer gateway_{machine_};
  platform::PROCESS_INFORMATION store_;
};

TEST_F(DiagnosisRunTest, TheFeedbackPageWithDiagnosisUploadsTheArchiveOnce) {
  StageCollection();
  Vdiag({"feedback", "--diagnosis"});

  // The clipboard names the remote path; the archive carries its time stamp.
  const std::string clipboard = Clipboard();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(clipboard, m,
                               std::regex(R"(Diagnosis Path: (veltris/diagnosis/\d{4}/\d\d/\d\d/([0-9a-f]{32})/(\d+)\.7z))"
                                          R"(\nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0)")))
      << clipboard;
  const std::string remote_path = m[1], device_id = m[2], time_stamp = m[3];
  const auto archives = diagtest::DiagnosisArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(diagnosis::LastComponent(archives[0]), L"VeltrisDiagnosis-" + platform::Utf8ToWide(time_stamp) + L".7z");
  EXPECT_EQ(diagnosis::EntryKindOf(CollectionFolder()), diagnosis::EntryKind::kMissing);

  // The page opened in the shell carries the same path.
  auto journal = ShellJournal();
  ASSERT_EQ(journal.size(), 1u);
  const std::string page = journal[0]["file"];
  EXPECT_EQ(page.rfind("https://support.morvane.com/product/440012?nickname=隐士" + device_id.substr(28) + "&", 0), 0u)
      << page;
  EXPECT_NE(page.find("&customInfo=veltris-install|" + remote_path + "|null|null|null|0"), std::string::npos) << page;

  // Uploaded once, under the remote path, byte for byte.
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["target"], "/upload/callback_log?remote_path=" + remote_path);
  EXPECT_EQ(testsupport::Slurp(gateway_.root() / "state" / "uploads" / remote_path), machine_.ReadFile(archives[0]));

  // What the archive holds, and nothing else.
  auto files = diagtest::ReadArchive(machine_, archives[0]);
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  const std::set<std::string> expected = {
      "diagnosis.log", "Application.evtx", "System.evtx", "[veltris-5.2.0.17]x.log", "[veltris-5.2.0.17]tombstone_03",
      "[veltris-5.2.0.17]logcatd.1", "[setup-engine]setup.log", "[zyn-5.2.0.17]r.log", "[zyn-5.2.0.17]zyn_core.log",
      "[zyn-5.2.0.17]veltris_drv1.log", "[zyn]zyn.log", "[zyn_android]logcatd.0", "[temp-launcher]launcher.log",
      "[render]render.log", "[orvil-1.0.0.1]orvil.log"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(files["[veltris-5.2.0.17]x.log"], "from a");
  for (const auto& [name, content] : files) EXPECT_EQ(content.find("secret"), std::string::npos) << name;

  auto application = diagtest::Lines(files["Application.evtx"]);
  ASSERT_EQ(application.size(), 1u);
  EXPECT_EQ(json::parse(application[0])["message"], "app recent");

  // The diagnosis text.
  const auto lines = diagtest::Lines(files["diagnosis.log"]);
  auto ansi = [](const std::wstring& text) { return platform::WideToMultiByte(text, 936); };
  const std::vector<std::string> head = {"CPU: Intel(R) Core(TM) i5-12400",
                                         "windows version: 10.0.19045",
                                         "GPU: ",
                                         "AMD Radeon(TM) Graphics",
                                         "NVIDIA GeForce RTX 4060",
                                         "MainVersion: 5.2.0.0",
                                         "VeltrisVersion: 5.2.0.17",
                                         "ImageVersion: 1.0.0.0",
                                         "BrixVersion: 1.0.0.0",
                                         "GUID: " + device_id,
                                         "ChannelId: 2000",
                                         "env detect desc: ",
                                         ansi(L"操作系统: Microsoft Windows 10 64位 ")};
  ASSERT_GE(lines.size(), head.size() + 8 + 4);
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << i;
  EXPECT_EQ(lines[head.size() + 3], ansi(L"显卡型号: NVIDIA GeForce RTX 4060()"));
  EXPECT_EQ(lines[head.size() + 4], "AMD Radeon(TM) Graphics()") << "the adapter list goes on on the next line";
  const std::size_t processes = lines.size() - 4;
  EXPECT_EQ(lines[processes], "BrixHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[processes + 1], "Veltris.exe cpu:-1 private memory:0");
  EXPECT_TRUE(std::regex_match(lines[processes + 2], std::regex(R"(VeltrisStore\.exe cpu:\d+ private memory:[1-9]\d*)")))
      << lines[processes + 2];
  EXPECT_TRUE(std::regex_match(lines[processes + 3], std::regex(R"(system cpu usage:-?\d+)"))) << lines[processes + 3];
  EXPECT_NE(files["diagnosis.log"].find("\r\n"), std::string::npos);
}

TEST_F(DiagnosisRunTest, ASecondRequestWithinAMinuteMakesNoSecondArchive) {
  StageCollection();
  auto lines = Vdiag({"start", "2"});
  ASSERT_EQ(lines.size(), 3u);
  const std::regex path_re(R"(remote_path (veltris/diagnosis/\d{4}/\d\d/\d\d/[0-9a-f]{32}/(\d+)\.7z))");
  std::smatch first, second;
  ASSERT_TRUE(std::regex_match(lines[0], first, path_re)) << lines[0];
  ASSERT_TRUE(std::regex_match(lines[1], second, path_re)) << lines[1];
  EXPECT_NE(first[2], second[2]) << "a fresh time stamp";
  const auto archives = diagtest::DiagnosisArchives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(diagnosis::LastComponent(archives[0]), L"VeltrisDiagnosis-" + platform::Utf8ToWide(first[2].str()) + L".7z");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["target"], "/upload/callback_log?remote_path=" + first[1].str());
  EXPECT_TRUE(ShellJournal().empty());
}

// A fresh machine (nothing installed, no install run yet): the diagnosis
// writes the engine library out of the program's resources, packs, uploads,
// and only then names the archive on the clipboard.
TEST_F(DiagnosisRunTest, AFreshMachineGetsTheEngineFromTheProgram) {
  machine_.WriteFile(JoinPath(ProductLogDir(), L"launcher.log"), "launcher");
  Vdiag({"join", "https://vexo.morvane.com/join?group=1", "--diagnosis"});
  EXPECT_EQ(diagnosis::EntryKindOf(JoinPath(diagtest::InstallResourcesDir(), L"7za.dll")),
            diagnosis::EntryKind::kFile);
  const auto archives = diagtest::DiagnosisArchives();
  ASSERT_EQ(archives.size(), 1u);
  auto files = diagtest::ReadArchive(machine_, archives[0]);
  EXPECT_EQ(files["[temp-launcher]launcher.log"], "launcher");
  EXPECT_EQ(diagnosis::EntryKindOf(CollectionFolder()), diagnosis::EntryKind::kMissing);
  auto journal = ShellJournal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["file"], "https://vexo.morvane.com/join?group=1");
  const std::string clipboard = Clipboard();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(clipboard, m, std::regex(R"(Diagnosis Path: (veltris/diagnosis/\S+/(\d+)\.7z)\n[\s\S]*)")))
      << clipboard;
  EXPECT_EQ(diagnosis::LastComponent(archives[0]), L"VeltrisDiagnosis-" + platform::Utf8ToWide(m[2].str()) + L".7z");
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["target"], "/upload/callback_log?remote_path=" + m[1].str());
}

// An engine library that cannot be written where it belongs (a folder
// stands there): no archive, nothing uploaded, and nothing names a path to
// support. The clipboard keeps the channel and the error codes, the page
// carries the error codes as without a diagnosis.
TEST_F(DiagnosisRunTest, WithoutAnArchiveNoPathIsHandedOut) {
  machine_.WriteFile(JoinPath(ProductLogDir(), L"launcher.log"), "launcher");
  std::filesystem::create_directories(machine_.Host(JoinPath(diagtest::InstallResourcesDir(), L"7za.dll")));
  Vdiag({"feedback", "--diagnosis"});
  EXPECT_TRUE(diagtest::DiagnosisArchives().empty());
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(diagnosis::EntryKindOf(CollectionFolder()), diagnosis::EntryKind::kMissing);
  EXPECT_EQ(Clipboard(), "Diagnosis Path: \nChannel Id: 2000\ncode-0-d0-0-d1-0-d2-0-d3-0");
  auto journal = ShellJournal();
  ASSERT_EQ(journal.size(), 1u);
  const std::string page = journal[0]["file"];
  EXPECT_NE(page.find("&customInfo=veltris-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("veltris/diagnosis/"), std::string::npos) << page;
}

// The process ends while the collection still gathers (held there, as a
// collection of large logs is when the end's wait runs out): the page still
// opens with the error codes, the clipboard holds the channel and the error
// codes and no path, nothing is uploaded, and nothing the collection wrote
// stays.
TEST_F(DiagnosisRunTest, AnEndBeforeTheCollectionStillHandsOverWhatIsKnown) {
  StageCollection();
  const auto lines = Vdiag({"feedback", "--diagnosis", "--end-at", "collected"}, true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "jobs running");
  const std::string codes = "code-0-d0-0-d1-0-d2-0-d3-0";
  EXPECT_EQ(Clipboard(), "Diagnosis Path: \nChannel Id: 2000\n" + codes);
  auto journal = ShellJournal();
  ASSERT_EQ(journal.size(), 1u) << "the page opens once";
  const std::string page = journal[0]["file"];
  EXPECT_NE(page.find("&customInfo=veltris-install|" + codes + "|"), std::string::npos) << page;
  EXPECT_EQ(page.find("veltris/diagnosis/"), std::string::npos) << page;
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{});
}

// The end comes while the archive is being packed: the partly written
// archive goes with the collection folder; the product's temporary folder
// holds what it held before and the log.
// The machine keeps real time in these two, so that the end gives the
// packing its whole bound to stop in, however loaded the machine is.
TEST_F(DiagnosisRunTest, AnEndWhilePackingLeavesNoArchiveAndNoCollection) {
  machine_.Update([](json& j) { j["time_scale"] = 1; });
  StageCollection();
  const auto before = TempEntries();
  const auto lines = Vdiag({"start", "--end-at", "packing"}, true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "jobs running");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{});
  auto after = TempEntries();
  after.erase("vdiag.log");
  EXPECT_EQ(after, before);
}

// The end comes once the whole collection is read and the kit compresses
// it (for the event logs of a busy machine, tens of seconds): the
// compression stops within a step of its coders, and once vdiag has exited
// nothing of the diagnosis is left; the temporary folder holds what it held
// before and the log.
TEST_F(DiagnosisRunTest, AnEndWhileTheCollectionIsCompressedLeavesNothingOnceExited) {
  machine_.Update([](json& j) { j["time_scale"] = 1; });
  StageCollection();
  StageLargeEventLogs(3 << 20);
  const auto before = TempEntries();
  const auto lines = Vdiag({"start", "--end-at", "compressing"}, true);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "collection never reached compressing"), 0)
      << testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "jobs running");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{});
  auto after = TempEntries();
  after.erase("vdiag.log");
  EXPECT_EQ(after, before);
  const std::string log = machine_.ReadFile(JoinPath(ProductLogDir(), L"vdiag.log"));
  EXPECT_NE(log.find("diagnosis cut off by the end while packing, its files removed"), std::string::npos) << log;
  EXPECT_EQ(log.find("its files left to the next start"), std::string::npos) << log;
}

// A read of the collection that never returns while the archive is packed:
// the end waits its bound (10 s of machine time, a tenth of a second here)
// and the process ends with the collection under way, its folder and the
// partly packed archive left; nothing is uploaded and no archive stands at
// an archive's name. The next start removes what it left.
TEST_F(DiagnosisRunTest, AnEndWhileAReadOfTheCollectionBlocksIsBoundedAndTheNextStartCleansUp) {
  StageCollection();
  const auto before = TempEntries();
  std::vector<std::string> lines;
  {
    testsupport::SpawnedPeer peer(testsupport::BuiltProgram("tools/vdiag"), {"start", "--block-at", "packing"});
    // Real time, generous: without a bound the end would never come.
    const bool ended = peer.WaitFor(
        [](const std::vector<std::string>& out) { return !out.empty() && out.back().rfind("jobs ", 0) == 0; }, 120);
    if (!ended) peer.Kill(SIGKILL);
    ASSERT_TRUE(ended) << "the end waited past its bound";
    EXPECT_EQ(peer.Wait(), 0);
    while (auto line = peer.ReadLine(1000)) lines.push_back(*line);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "collection never reached packing"), 0)
      << testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "jobs running");
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{"VeltrisDiagnosis"});
  EXPECT_TRUE(diagtest::DiagnosisArchives().empty());
  const std::string log = machine_.ReadFile(JoinPath(ProductLogDir(), L"vdiag.log"));
  EXPECT_NE(log.find("diagnosis collection still running at the end (1 of 1 packing), its files left to the next start"),
            std::string::npos)
      << log;

  Vdiag({"clean"});
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{});
  auto after = TempEntries();
  after.erase("vdiag.log");
  EXPECT_EQ(after, before);
}

// What a harder end left (the collection folder with a partly packed
// archive, and a broken archive at an archive's name, as an older program
// left one): the next diagnosis removes it; a whole archive of an earlier
// run stays.
TEST_F(DiagnosisRunTest, TheNextDiagnosisRemovesWhatACutOffOneLeft) {
  diagtest::PlaceEngine(machine_, diagtest::InstallResourcesDir());
  const std::wstring whole = JoinPath(TempSubDir(0), L"VeltrisDiagnosis-100.7z");
  const auto collected = Vdiag({"collect", platform::WideToUtf8(whole)});
  ASSERT_NE(std::find(collected.begin(), collected.end(), "collected 1"), collected.end())
      << testing::PrintToString(collected);
  EXPECT_TRUE(IsWholeDiagnosisArchive(whole));
  const std::wstring broken = JoinPath(TempSubDir(0), L"VeltrisDiagnosis-200.7z");
  machine_.WriteFile(broken, std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + std::string(24, '\0'));
  EXPECT_FALSE(IsWholeDiagnosisArchive(broken));
  // A whole archive cut short is no whole archive either.
  const std::string bytes = machine_.ReadFile(whole);
  machine_.WriteFile(JoinPath(TempSubDir(0), L"VeltrisDiagnosis-300.7z"), bytes.substr(0, bytes.size() - 1));
  machine_.WriteFile(JoinPath(CollectionFolder(), L"Application.evtx"), std::string(1 << 20, 'e'));
  machine_.WriteFile(JoinPath(CollectionFolder(), L"VeltrisDiagnosis-400.7z.part"), "7z");

  Vdiag({"start"});
  auto entries = DiagnosisEntries();
  ASSERT_EQ(entries.size(), 2u) << testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "VeltrisDiagnosis-100.7z");
  for (const auto& archive : diagtest::DiagnosisArchives()) EXPECT_TRUE(IsWholeDiagnosisArchive(archive));
  EXPECT_EQ(Uploads().size(), 1u);
}

// Another process of the user collects (it holds the collection's mutex):
// this one collects nothing and leaves that process's folder alone; once
// it is done, the next collection goes ahead.
TEST_F(DiagnosisRunTest, ACollectionOfAnotherProcessIsLeftAlone) {
  diagtest::PlaceEngine(machine_, diagtest::InstallResourcesDir());
  machine_.WriteFile(JoinPath(CollectionFolder(), L"diagnosis.log"), "the other process's");
  const std::wstring archive = JoinPath(TempSubDir(0), L"VeltrisDiagnosis-100.7z");
  ASSERT_FALSE(CreateNamedMutex("VeltrisDiagnosisCollection", false));
  {
    testsupport::SpawnedPeer refused(testsupport::BuiltProgram("tools/vdiag"),
                                     {"collect", platform::WideToUtf8(archive)});
    std::vector<std::string> lines;
    while (auto line = refused.ReadLine(300000)) lines.push_back(*line);
    EXPECT_EQ(refused.Wait(), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "collected 0"), lines.end()) << testing::PrintToString(lines);
  }
  EXPECT_EQ(machine_.ReadFile(JoinPath(CollectionFolder(), L"diagnosis.log")), "the other process's");
  EXPECT_TRUE(diagtest::DiagnosisArchives().empty());

  ASSERT_TRUE(ReleaseNamedMutex("VeltrisDiagnosisCollection", false));
  const auto lines = Vdiag({"collect", platform::WideToUtf8(archive)});
  EXPECT_NE(std::find(lines.begin(), lines.end(), "collected 1"), lines.end()) << testing::PrintToString(lines);
  EXPECT_EQ(DiagnosisEntries(), std::vector<std::string>{"VeltrisDiagnosis-100.7z"});
}

// Two clicks within a minute: one job, and both hand out its path (under
// which its archive arrives), not a path under which nothing will.
TEST_F(DiagnosisRunTest, ASecondClickWithinAMinuteNamesTheFirstArchive) {
  diagtest::PlaceEngine(machine_, diagtest::InstallResourcesDir());
  Vdiag({"feedback", "--diagnosis", "--repeat", "2"});
  const auto archives = diagtest::DiagnosisArchives();
  ASSERT_EQ(archives.size(), 1u);
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const std::string target = uploads[0]["target"];
  const std::string remote_path = target.substr(target.find('=') + 1);
  auto journal = ShellJournal();
  ASSERT_EQ(journal.size(), 2u);
  for (const auto& entry : journal) {
    EXPECT_NE(entry["file"].get<std::string>().find("|" + remote_path + "|"), std::string::npos) << entry["file"];
  }
  EXPECT_EQ(Clipboard().rfind("Diagnosis Path: " + remote_path + "\n", 0), 0u) << Clipboard();
}

TEST_F(DiagnosisRunTest, ARefusedUploadIsLoggedAndTheArchiveStays) {
  diagtest::PlaceEngine(machine_, diagtest::InstallResourcesDir());
  gateway_.Reply("/upload/callback_log", "{}", {{"status", 404}});
  Vdiag({"start"});
  EXPECT_EQ(diagtest::DiagnosisArchives().size(), 1u);
  EXPECT_EQ(Uploads().size(), 1u);
  const std::string log = machine_.ReadFile(JoinPath(ProductLogDir(), L"vdiag.log"));
  EXPECT_NE(log.find("]: upload diagnosis fail, error code [0], http code [404]"), std::string::npos) << log;
}

}  // namespace
