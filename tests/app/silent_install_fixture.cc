/*
 * Implements the silent-install fixture. The constructor stages the test machine, routes reports
 * to the local collector, and has the gateway serve the component list and a policy with no
 * update. It then starts the SDK listener, and a background thread parses the listener's output
 * into sdk_packets_, guarded by sdk_mutex_ and announced through sdk_cv_. Statuses and
 * WaitForStatus read that shared vector under the same lock. WaitForSetup and StoreJournalOnce
 * re-read their journal files every 10 ms until the condition holds or the bound runs out.
 */
#include "tests/app/silent_install_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/hex_text.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "downloader/file_hash.h"

namespace silenttest {

namespace {

constexpr char kLinkName[] = "墨岚舟匣-畅玩手机软件游戏.lnk";

}  // namespace

SilentInstallTest::SilentInstallTest(double time_scale) : machine_(StagedMachine(time_scale)) {
  MultiInst::Instance().Init(L"Veltris");
  ::setenv("VELTRIS_TOOLS", BuiltProgram("tools").c_str(), 1);
  // Events are sent to this collector's port, so Events can read back every event the runs report.
  testsupport::RouteReportHost(machine_, collector_.port());
  ServeComponents();
  // Replies with need_update 0 so a run never hands over to another installer. HandOverTest
  // replaces this reply afterwards with its own policy.
  NoSelfUpdate();
  sdk_ = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vipc"),
                                       std::vector<std::string>{"listen", "--kind", "20001"});
  // The peer's first line must begin with "# listening". Waiting for it here means the listener is
  // ready before any test starts an installer.
  auto ready = sdk_->ReadLine();
  EXPECT_TRUE(ready && ready->rfind("# listening", 0) == 0);
  // Each line gets up to 600000 ms. The loop ends once ReadLine yields nothing, for example after
  // the destructor kills the peer. Lines that do not parse to a JSON object are dropped.
  sdk_reader_ = std::thread([this] {
    while (auto line = sdk_->ReadLine(600000)) {
      json packet = json::parse(*line, nullptr, false);
      if (!packet.is_object()) continue;
      std::lock_guard<std::mutex> lock(sdk_mutex_);
      sdk_packets_.push_back(packet);
      sdk_cv_.notify_all();
    }
  });
}

SilentInstallTest::~SilentInstallTest() {
  // The peer is killed before the join so that the reader's blocking ReadLine returns. Without it,
  // the join could wait for the full read timeout.
  sdk_->Kill(SIGTERM);
  sdk_->Wait();
  if (sdk_reader_.joinable()) sdk_reader_.join();
}

testsupport::MachineSetup SilentInstallTest::StagedMachine(double time_scale) {
  testsupport::MachineSetup desc;
  desc.time_scale = time_scale;
  desc.extra["processor"] = {{"active_count", 1}};
  return desc;
}

void SilentInstallTest::ServeComponents() {
  reply_ = gateway_.SampleComponents();
  ServeList(reply_);
}

// Returns a reference into reply_, so callers edit the served list in place. The change is only
// served after ServeList(reply_). The first component with the name wins, and a missing name
// throws.
json& SilentInstallTest::Component(const std::string& name) {
  for (auto& c : reply_["data"]["components"]) {
    if (c["name"] == name) return c;
  }
  throw std::runtime_error("no component " + name);
}

void SilentInstallTest::NoSelfUpdate() {
  gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                 R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,)"
                 R"("download_url":"","md5":""}})");
}

json SilentInstallTest::Block() {
  return {{"channel_id", 2000}, {"install_mode", 2}, {"app_id", "com.game"}, {"create_desktop_link", 1},
          {"create_start_menu_link", 1}};
}

int SilentInstallTest::Run(const fs::path& program, const std::vector<std::string>& args) {
  SpawnedPeer peer(program, args);
  return peer.Wait();
}

std::vector<json> SilentInstallTest::Events() {
  // The report peer must flush first; otherwise the collector may not yet hold what the runs
  // stored.
  EXPECT_EQ(testsupport::RunPeer("report_events_peer", {{"REPORT_EVENTS_PEER", "flush"}}), 0);
  std::map<std::pair<std::string, int>, json> ordered;
  for (const auto& e : collector_.Events()) {
    const json& p = e["params"];
    // The map sorts by session_id, then numerically by seq, so seq "10" follows "9". An event
    // whose session and seq repeat replaces the earlier one, and std::stoi throws on a non-numeric
    // seq.
    ordered[{p.value("session_id", ""), std::stoi(p.value("seq", "0"))}] = e;
  }
  std::vector<json> out;
  for (auto& [key, e] : ordered) out.push_back(e);
  return out;
}

std::vector<std::string> SilentInstallTest::Names(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]);
  return out;
}

std::vector<json> SilentInstallTest::Named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : events) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

// Greedy subsequence match. For names [a, x, b], wanted [a, b] reaches i = 2 and gives true, while
// wanted [b, a] stops at i = 1 and gives false.
bool SilentInstallTest::InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  std::size_t i = 0;
  for (const auto& n : names) {
    if (i < wanted.size() && n == wanted[i]) ++i;
  }
  return i == wanted.size();
}

std::vector<std::string> SilentInstallTest::Statuses() {
  std::vector<json> packets;
  {
    std::lock_guard<std::mutex> lock(sdk_mutex_);
    packets = sdk_packets_;
  }
  // A packet without send_time_us counts as 0. The stable sort keeps the arrival order among
  // packets with equal times.
  std::stable_sort(packets.begin(), packets.end(), [](const json& a, const json& b) {
    return a.value("send_time_us", std::int64_t{0}) < b.value("send_time_us", std::int64_t{0});
  });
  std::vector<std::string> out;
  for (const auto& p : packets) {
    if (p.value("msg_id", 0) == 80001) out.push_back(p["data"].value("status", ""));
  }
  return out;
}

bool SilentInstallTest::WaitForStatus(const std::string& status) {
  std::unique_lock<std::mutex> lock(sdk_mutex_);
  // The predicate is re-checked on every notify from the reader and scans every packet seen so
  // far. The call returns false if 120 seconds pass without a match.
  return sdk_cv_.wait_for(lock, std::chrono::seconds(120), [&] {
    for (const auto& p : sdk_packets_) {
      if (p.value("msg_id", 0) == 80001 && p["data"].value("status", "") == status) return true;
    }
    return false;
  });
}

void SilentInstallTest::StageSetup(const std::string& component, const std::string& lines) {
  fs::create_directories(machine_.root() / "setup_stage");
  std::ofstream(machine_.root() / "setup_stage" / component) << lines;
}

bool SilentInstallTest::WaitForSetup(const std::string& component) {
  // 12000 polls at 10 ms each give about 120 seconds of sleeping before it returns false.
  for (int i = 0; i < 12000; ++i) {
    for (const auto& e : SetupJournal()) {
      if (e.value("component", "") == component) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<json> SilentInstallTest::StoreJournalOnce(const std::function<bool(const std::vector<json>&)>& done) {
  std::vector<json> journal = StoreJournal();
  // At most 3000 retries, roughly 30 seconds. The last journal read is returned even if `done`
  // never held, and the caller asserts on it.
  for (int i = 0; i < 3000 && !done(journal); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal = StoreJournal();
  }
  return journal;
}

std::vector<json> SilentInstallTest::FileGets() {
  std::vector<json> out;
  for (const auto& r : gateway_.Requests()) {
    // Only GET requests whose path starts with "/files/" count, so the policy and list requests
    // are left out.
    if (r.value("method", "") == "GET" && r.value("path", "").rfind("/files/", 0) == 0) out.push_back(r);
  }
  return out;
}

bool SilentInstallTest::LinkExists(const std::wstring& folder) {
  return fs::exists(machine_.Host(folder) / fs::u8path(kLinkName));
}

void SilentInstallTest::ExpectInstalled() {
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""),
            L"C:\\Program Files\\Morvane\\Veltris");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"VeltrisData", L""),
            L"C:\\Program Files\\Morvane\\VeltrisData");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"Version", L""), L"5.2.0.17");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName", L""), L"墨岚舟匣");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString", L""),
            L"\"C:\\Program Files\\Morvane\\Veltris\\Application\\Uninstall.exe\" --oem-uninstall=0 "
            L"--uninstall-entry=2");
  EXPECT_EQ(RegReadString(HKEY_CLASSES_ROOT, L"Veltris\\shell\\open\\command", L"", L""),
            L"\"C:\\Program Files\\Morvane\\Veltris\\Application\\VeltrisLauncher.exe\" \"%1\"");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::Instance().StoreSettingsRegKey(), L"VeltrisAutoStartSwitch", 9),
            1u);
  EXPECT_TRUE(HostExists(std::wstring(kApplication) + L"\\5.2.0.17\\VeltrisStore.exe"));
  // The digest a later repair checks the store's backup against.
  const std::string library = machine_.ReadFile(std::wstring(kApplication) + L"\\5.2.0.17\\store_ui_dll.dll");
  rill::Sha256State state;
  rill::Sha256Init(&state);
  rill::Sha256Update(&state, library.data(), library.size());
  unsigned char digest[32];
  rill::Sha256Final(&state, digest);
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, testsupport::kAppKey, L"SthefWbHumHpi224", L""),
            Utf8ToWide(BytesToHexLower(digest, sizeof(digest))));
}

void StageSecondDrive(testsupport::TempMachine& machine, wchar_t drive) {
  machine.Update([drive](json& j) {
    // Each shift by 30 gives GiB; for example, 20LL << 30 is 21474836480 bytes. C: keeps 20 of 100
    // GiB free, and the second drive is an NVMe SSD with 500 of 1000 GiB free.
    j["drives"] = json::array({{{"letter", "C"}, {"free_bytes", 20LL << 30}, {"total_bytes", 100LL << 30}},
                               {{"letter", std::string(1, static_cast<char>(drive))},
                                {"ssd", true},
                                {"bus", "nvme"},
                                {"free_bytes", 500LL << 30},
                                {"total_bytes", 1000LL << 30}}});
  });
  // The drive's folder under the machine root uses the lowercase letter; for example, 'D' gives
  // "drive_d".
  fs::create_directories(machine.root() / (std::string("drive_") + static_cast<char>(std::tolower(drive))));
}

}  // namespace silenttest
