// One machine of one trial of a whole install against a user's programs:
// the gateway serving the sample components, the report collector, the
// installer in the user's Downloads (a silent install to the default
// folders) and the user's program, tests/support/peers/path_racer, at
// kUserProgram ("C:\Users\Public\racer.exe"), which User() starts not
// elevated for one attempt. Suites derive from it to stage what their
// trials need; the destructor stops every store a run started.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/installer_runs.h"
#include "tests/support/installer_window_closer.h"
#include "tests/support/product_paths.h"
#include "tests/support/report_collector.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"

namespace testsupport {

inline constexpr wchar_t kUserProgram[] = L"C:\\Users\\Public\\racer.exe";
// The user's program's stop file; its summary goes to kUserStop + ".summary".
inline constexpr wchar_t kUserStop[] = L"C:\\Users\\Public\\stop";
// The user's Temp folder, where the installer's log lies.
inline constexpr wchar_t kUserTemp[] = L"C:\\Users\\User\\AppData\\Local\\Temp";

class InstallTrial {
 public:
  // The configuration block the installer is placed with: a silent install
  // of the sample game, both links made.
  static nlohmann::json Block(int install_mode = 2) {
    return {{"channel_id", 2000}, {"install_mode", install_mode}, {"app_id", "com.game"}, {"create_desktop_link", 1},
            {"create_start_menu_link", 1}};
  }

  explicit InstallTrial(const MachineSetup& setup, const nlohmann::json& block = Block())
      : machine_(setup), gateway_(machine_) {
    MultiInst::Instance().Init(L"Veltris");
    ::setenv("VELTRIS_TOOLS", BuiltProgram("tools").c_str(), 1);
    RouteReportHost(machine_, collector_.port());
    gateway_.Reply("/v3/pczqx_client_update", gateway_.SampleComponents().dump());
    gateway_.Reply("/vh_kfy/pczqx_get_downloader_policy",
                   R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":1,"supply_id":1,"download_url":"","md5":""}})");
    gateway_.Reply("/pc_zqx_client/pczqx_get_app_detail", R"({"code":0,"data":{}})");
    PlaceBuiltFile(machine_, kUserProgram, "tests/path_racer");
    program_ = PlaceInstaller(machine_, kInstaller, block);
  }
  ~InstallTrial() { StopStores(); }
  InstallTrial(const InstallTrial&) = delete;
  InstallTrial& operator=(const InstallTrial&) = delete;

  TempMachine& machine() { return machine_; }
  std::filesystem::path Host(std::wstring_view path) const { return machine_.Host(path); }

  // A machine whose best drive is D: (an SSD on NVMe with the most room):
  // the default folders are "D:\Program Files\Morvane\...".
  void StageBestDriveD() {
    machine_.Update([](nlohmann::json& j) {
      j["drives"] = nlohmann::json::array({{{"letter", "C"}, {"free_bytes", 20LL << 30}, {"total_bytes", 100LL << 30}},
                                           {{"letter", "D"},
                                            {"ssd", true},
                                            {"bus", "nvme"},
                                            {"free_bytes", 500LL << 30},
                                            {"total_bytes", 1000LL << 30}}});
    });
    std::filesystem::create_directories(machine_.root() / "drive_d");
  }

  // Runs the installer to its end; its exit code. A window it opens (a
  // product that reads as partially installed gets one) is closed at once,
  // as by a user who only started it.
  int Run(const std::vector<std::string>& args = {}) {
    InstallerWindowCloser closer(machine_);
    SpawnedPeer peer(program_, args);
    return peer.Wait();
  }

  // Runs the user's program once (path_racer ACTION TARGET OTHER, one
  // attempt), not elevated, to its end; its summary line.
  std::string User(const std::string& action, const std::wstring& target, const std::wstring& other = L"-") {
    const std::wstring summary = std::wstring(kUserStop) + L".summary";
    std::filesystem::remove(Host(kUserStop));
    std::filesystem::remove(Host(summary));
    const std::wstring line = std::wstring(L"\"") + kUserProgram + L"\" " + platform::Utf8ToWide(action) + L" \"" +
                              target + L"\" \"" + other + L"\" \"" + kUserStop + L"\" 1 \"" + summary + L"\"";
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    if (!platform::CreateProcessWithElevation(platform::ChildElevation::kNotElevated, kUserProgram, line.c_str(),
                                              FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return "not started";
    }
    platform::WaitForSingleObject(pi.hProcess, INFINITE);
    platform::CloseHandle(pi.hThread);
    platform::CloseHandle(pi.hProcess);
    return std::filesystem::exists(Host(summary)) ? machine_.ReadFile(summary) : "no summary";
  }
  // Whether the user's program did what it set out to, from its summary.
  static bool Did(const std::string& summary) { return summary.find(" successes=1 ") != std::string::npos; }

  std::string Log(const std::wstring& temp = kUserTemp) const {
    return Slurp(Host(temp + L"\\Morvane\\Veltris\\veltris_install.log"));
  }
  bool Logged(const std::string& text, const std::wstring& temp = kUserTemp) const {
    return Log(temp).find(text) != std::string::npos;
  }
  std::wstring InstallPath() const { return RegReadString(HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", L""); }

  std::vector<nlohmann::json> StoreJournal() const { return JsonLines(machine_.root() / "store_journal.jsonl"); }
  // Stops every store a run started, as after a restart of the machine.
  void StopStores() const {
    for (const nlohmann::json& e : StoreJournal()) {
      const int pid = e.value("process_id", 0);
      if (e.value("event", "") != "start" || pid <= 0) continue;
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 protected:
  TempMachine machine_;
  GatewayPeer gateway_;
  Collector collector_;
  std::filesystem::path program_;
};

}  // namespace testsupport
