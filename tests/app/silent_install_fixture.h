// The fixture of the silent installs end to end: the real
// VeltrisInstaller.exe with its configuration block on a test machine, the
// local gateway serving the self-update policy, the component list and the
// sample components' archives (scripts/components, packed with vpack), the
// collector receiving the events, an SDK peer (kind 20001) receiving the app
// states, and the store stand-in that the main component installs.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/installer_runs.h"
#include "tests/support/product_paths.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace silenttest {

using testsupport::kInstaller;
using testsupport::kLog;
using testsupport::kProductKey;
using testsupport::kUninstallKey;

namespace fs = std::filesystem;
using json = nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::JsonLines;
using testsupport::Slurp;
using testsupport::SpawnedPeer;

inline constexpr wchar_t kApplication[] = L"C:\\Program Files\\Morvane\\Veltris\\Application";

class SilentInstallTest : public ::testing::Test {
 protected:
  // Machines at a hundredth of real time, except for runs steered while they
  // download (SteeredInstallTest), whose stop budget and stall watch must
  // count real seconds against a gateway that paces in real time.
  explicit SilentInstallTest(double time_scale = 0.01);
  ~SilentInstallTest() override;

  static testsupport::MachineSetup StagedMachine(double time_scale);

  // The sample components the build packed, in the gateway's files; their
  // list as the client-update service's reply.
  void ServeComponents();
  void ServeList(const json& reply) { gateway_.Reply("/v3/pczqx_client_update", reply.dump()); }
  json& Component(const std::string& name);
  void NoSelfUpdate();

  fs::path PlaceInstaller(const json& block, std::wstring_view where = kInstaller) {
    return testsupport::PlaceInstaller(machine_, where, block);
  }
  static json Block();

  // Runs the program to its end; its exit code.
  static int Run(const fs::path& program, const std::vector<std::string>& args);

  // Uploads what the runs left in the report store; the events in the order
  // the SDK numbered them.
  std::vector<json> Events();
  static std::vector<std::string> Names(const std::vector<json>& events);
  static std::vector<json> Named(const std::vector<json>& events, const std::string& name);
  // Whether `wanted` appears in `names` in this order (others may lie
  // between).
  static bool InOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted);

  // The app states in the order they were sent: the SDK side handles each
  // packet on a thread of its own, so the peer may print them in another.
  std::vector<std::string> Statuses();
  // Waits (bounded, real time) until the SDK peer saw an app state.
  bool WaitForStatus(const std::string& status);

  std::vector<json> SetupJournal() { return JsonLines(machine_.root() / "setup_journal.jsonl"); }
  // Stages a component's Setup.exe ("sleep=N", "exit=N" lines).
  void StageSetup(const std::string& component, const std::string& lines);
  // Waits (bounded, real time) until the component's setup has started.
  bool WaitForSetup(const std::string& component);
  std::vector<json> StoreJournal() { return JsonLines(machine_.root() / "store_journal.jsonl"); }
  // The store's journal once `done` holds over it, or as it is after a
  // generous real-time wait: the store writes it from its own process, which
  // may not have got that far when the installer ends.
  std::vector<json> StoreJournalOnce(const std::function<bool(const std::vector<json>&)>& done);
  std::vector<json> FileGets();
  std::string Log() { return machine_.ReadFile(kLog); }
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  bool HostExists(std::wstring_view path) { return fs::exists(machine_.Host(path)); }
  std::wstring Desktop() { return L"C:\\Users\\User\\Desktop\\"; }
  std::wstring StartMenu() { return L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\"; }
  bool LinkExists(const std::wstring& folder);

  // A finished install's traces: the product key, the entries and the files.
  void ExpectInstalled();

  testsupport::TempMachine machine_;
  testsupport::GatewayPeer gateway_{machine_};
  testsupport::Collector collector_;
  json reply_;
  std::unique_ptr<SpawnedPeer> sdk_;
  std::thread sdk_reader_;
  std::mutex sdk_mutex_;
  std::condition_variable sdk_cv_;
  std::vector<json> sdk_packets_;
};

// Places that users can write, on a machine whose best drive is D: (an SSD):
// the default install goes to "D:\Program Files\Morvane".
void StageSecondDrive(testsupport::TempMachine& machine, wchar_t drive = L'D');

}  // namespace silenttest
