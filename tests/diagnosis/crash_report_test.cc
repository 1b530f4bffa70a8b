// The crash filter: the module of an address, the crash harness (tools/vcrash)
// and the real installer, each ended by a fault, with the crash lines in the
// process log and the "installer_crash" events at the collector.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/handles.h"
#include "platform/module.h"
#include "platform/process.h"
#include "src/diagnosis/crash_report.h"
#include "tests/diagnosis/diagnosis_support.h"
#include "tests/support/installer_window_closer.h"
#include "tests/support/report_collector.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr DWORD kAccessViolation = 0xC0000005u;
constexpr wchar_t kTempFolder[] = L"C:\\Users\\User\\AppData\\Local\\Temp\\Morvane\\Veltris\\";

__attribute__((noinline)) int AFunctionOfThisProgram() { return 7; }

TEST(ModuleOfAddressTest, NamesTheModuleAndItsBaseOrUnknown) {
  testsupport::TempMachine machine;
  const crash::ModuleInfo own = crash::ModuleOfAddress(reinterpret_cast<const void*>(&AFunctionOfThisProgram));
  EXPECT_EQ(own.name, "diagnosis_tests");
  platform::MODULEINFO info;
  ASSERT_TRUE(platform::K32GetModuleInformation(platform::GetCurrentProcess(), nullptr, &info, sizeof(info)));
  EXPECT_EQ(own.base, info.lpBaseOfDll);

  const crash::ModuleInfo library = crash::ModuleOfAddress(reinterpret_cast<const void*>(&::getpid));
  EXPECT_NE(library.name, "Unknown");
  EXPECT_EQ(library.name.find_first_of("\\/"), std::string::npos);
  EXPECT_NE(library.base, nullptr);
  EXPECT_NE(library.base, own.base);

  const crash::ModuleInfo nowhere = crash::ModuleOfAddress(reinterpret_cast<const void*>(0x10));
  EXPECT_EQ(nowhere.name, "Unknown");
  EXPECT_EQ(nowhere.base, nullptr);
}

// One crash line of a process log: the function and the message.
struct LogLine {
  std::string function;
  std::string message;
};

std::vector<LogLine> LogLines(const testsupport::TempMachine& machine, const std::wstring& log) {
  static const std::regex line_re(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d\] \[\d+\.\d+\]\[([^\]]+)\]: (.*))");
  std::vector<LogLine> lines;
  for (const auto& text : diagtest::Lines(machine.ReadFile(log))) {
    std::smatch m;
    if (std::regex_match(text, m, line_re)) lines.push_back({m[1], m[2]});
  }
  return lines;
}

// The crash lines in order, checked against the report's shape; returns the
// frame count.
int ExpectCrashLines(const std::vector<LogLine>& lines, const std::string& address_re) {
  std::vector<LogLine> crash;
  for (const auto& l : lines) {
    if (l.function == "operator ()") crash.push_back(l);
  }
  if (crash.size() < 3) {
    ADD_FAILURE() << "no crash lines";
    return 0;
  }
  EXPECT_TRUE(std::regex_match(crash[0].message, std::regex("Crash detected! Code: 0xC0000005, Address: " + address_re)))
      << crash[0].message;
  EXPECT_TRUE(std::regex_match(crash[1].message, std::regex(R"(Module: \S+ Base: 0x[0-9a-f]+)"))) << crash[1].message;
  std::smatch m;
  EXPECT_TRUE(std::regex_match(crash[2].message, m, std::regex(R"(frames (\d))"))) << crash[2].message;
  const int frames = m.empty() ? 0 : std::stoi(m[1]);
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 8);
  EXPECT_EQ(crash.size(), 3u + static_cast<std::size_t>(frames));
  for (int i = 0; i < frames && 3 + i < static_cast<int>(crash.size()); ++i) {
    EXPECT_TRUE(std::regex_match(crash[3 + i].message,
                                 std::regex("\\[" + std::to_string(i) + R"(\] \S+ 0x[0-9a-f]+ 0x[0-9a-f]+)")))
        << crash[3 + i].message;
  }
  return frames;
}

// The two crash events in the order the SDK numbered them (a run ended by
// the crash may leave a delivered event in its store: counted once). The
// report's wire format writes "|" as "%7C".
std::vector<json> CrashEvents(testsupport::Collector& collector) {
  std::map<std::string, json> unique;
  for (const auto& e : collector.Events()) {
    if (e["event"] != "installer_crash") continue;
    unique.emplace(e["params"].value("session_id", "") + "/" + e["params"].value("seq", ""), e);
  }
  std::map<int, json> by_seq;
  for (auto& [key, e] : unique) by_seq[std::stoi(e["params"]["seq"].get<std::string>())] = e;
  std::vector<json> out;
  for (auto& [seq, e] : by_seq) out.push_back(e);
  return out;
}

void ExpectCrashEvents(const std::vector<json>& events, const std::string& extra_code_re, int frames) {
  ASSERT_EQ(events.size(), 2u);
  const json& first = events[0]["params"];
  EXPECT_EQ(first["code"], "3221225477");
  EXPECT_EQ(first["type"], "0");
  EXPECT_FALSE(first.contains("extra_code"));
  EXPECT_FALSE(first.contains("detail_code_0"));
  const json& second = events[1]["params"];
  EXPECT_EQ(second["code"], "3221225477");
  EXPECT_EQ(second["type"], "1");
  EXPECT_TRUE(std::regex_match(second.value("extra_code", ""), std::regex(extra_code_re))) << second.dump();
  for (int i = 0; i < 8; ++i) {
    const std::string key = "detail_code_" + std::to_string(i);
    EXPECT_EQ(second.contains(key), i < frames) << key;
    if (second.contains(key)) {
      EXPECT_TRUE(std::regex_match(second[key].get<std::string>(), std::regex(R"(\S+%7C\d+)"))) << second[key];
    }
  }
  EXPECT_FALSE(second.contains("detail_code_8"));
}

// Sends what the crashed run left in the report store (at the test scale).
void Flush(testsupport::TempMachine& machine) {
  machine.Update([](json& j) { j["time_scale"] = 0.01; });
  auto peer = diagtest::StartPeer("flush");
  EXPECT_EQ(peer->Wait(), 0);
  EXPECT_EQ(peer->Lines(), std::vector<std::string>{"left 0"});
}

// Starts a program of the machine through the layer and waits for its end;
// its full exit code.
DWORD RunToEnd(const std::wstring& command_line, platform::PROCESS_INFORMATION* started = nullptr,
               const std::function<void(DWORD pid)>& while_running = nullptr) {
  platform::STARTUPINFOW si;
  platform::PROCESS_INFORMATION pi;
  if (!platform::CreateProcessW(nullptr, command_line.c_str(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                &pi)) {
    ADD_FAILURE() << "cannot start " << testing::PrintToString(command_line);
    return 0;
  }
  if (started != nullptr) *started = pi;
  if (while_running) while_running(pi.dwProcessId);
  platform::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  platform::GetExitCodeProcess(pi.hProcess, &code);
  platform::CloseHandle(pi.hThread);
  platform::CloseHandle(pi.hProcess);
  return code;
}

// The harness at C:\Tools\vcrash.exe on a machine whose report host is the
// collector; real time for the filter's two-second wait.
class CrashHarnessTest : public ::testing::Test {
 protected:
  static testsupport::MachineSetup StagedMachine() {
    testsupport::MachineSetup desc;
    desc.time_scale = 1.0;
    return desc;
  }
  void SetUp() override {
    ASSERT_GT(collector_.port(), 0);
    testsupport::RouteReportHost(machine_, collector_.port());
    testsupport::PlaceBuiltFile(machine_, L"C:\\Tools\\vcrash.exe", "tools/vcrash");
  }
  DWORD Run(const std::string& mode) {
    return RunToEnd(L"C:\\Tools\\vcrash.exe " + std::wstring(mode.begin(), mode.end()));
  }
  std::vector<LogLine> Log() { return LogLines(machine_, std::wstring(kTempFolder) + L"vcrash.log"); }

  testsupport::TempMachine machine_{StagedMachine()};
  testsupport::Collector collector_;
};

TEST_F(CrashHarnessTest, AJumpToNoModuleIsReportedAsUnknownWithABaseOf0x0) {
  EXPECT_EQ(Run("nomodule"), kAccessViolation);
  const auto lines = Log();
  const int frames = ExpectCrashLines(lines, "0x10");
  bool unknown = false;
  for (const auto& l : lines) unknown |= l.message == "Module: Unknown Base: 0x0";
  EXPECT_TRUE(unknown);
  Flush(machine_);
  ASSERT_TRUE(collector_.WaitForEvents(2)) << testing::PrintToString(collector_.Lines());
  ExpectCrashEvents(CrashEvents(collector_), R"(Unknown%7C0x0%7C0x10)", frames);
}

TEST_F(CrashHarnessTest, AFaultInItsOwnCodeNamesTheProgram) {
  EXPECT_EQ(Run("own"), kAccessViolation);
  const int frames = ExpectCrashLines(Log(), "0x[0-9a-f]+");
  Flush(machine_);
  ASSERT_TRUE(collector_.WaitForEvents(2)) << testing::PrintToString(collector_.Lines());
  ExpectCrashEvents(CrashEvents(collector_), R"(vcrash\.exe%7C0x[0-9a-f]+%7C0x[0-9a-f]+)", frames);
}

TEST_F(CrashHarnessTest, TheReportRunsOncePerProcess) {
  EXPECT_EQ(Run("twice"), 0u);
  int detected = 0;
  for (const auto& l : Log()) detected += l.message.rfind("Crash detected!", 0) == 0;
  EXPECT_EQ(detected, 1);
  Flush(machine_);
  ASSERT_TRUE(collector_.WaitForEvents(2)) << testing::PrintToString(collector_.Lines());
  EXPECT_EQ(CrashEvents(collector_).size(), 2u);
}

// A fault inside the reporting (a report parameter that faults), on the
// crashing thread or on the report queue's worker: the process ends with the
// crash code instead of reporting again and again.
TEST_F(CrashHarnessTest, AFaultInsideTheReportingEndsTheProcessWithTheCrashCode) {
  for (const char* mode : {"inline-fault", "queued-fault"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(Run(mode), kAccessViolation);
    int detected = 0;
    for (const auto& l : Log()) detected += l.message.rfind("Crash detected!", 0) == 0;
    EXPECT_LE(detected, 1);
    fs::remove(machine_.Host(std::wstring(kTempFolder) + L"vcrash.log"));
  }
}

// The real installer, stopped by SIGSEGV while it waits on the report
// service's reply at shut-down: the collector holds back the end stage, the
// one event that only the shut-down sends, through the attempts the SDK
// makes in a row, so the shut-down is waiting on it when the signal comes
// however long start-up and the window took (a held first event may be
// given up, and its retry answered, before the shut-down begins). Two crash
// events and the crash lines, and the crash code as its exit code.
TEST(InstallerCrashTest, TheInstallerStoppedWhileWaitingOnAReplyReportsItsCrash) {
  testsupport::MachineSetup desc;
  desc.time_scale = 5.0;  // the shut-down waits up to five seconds for the held attempts
  testsupport::TempMachine machine(desc);
  testsupport::Collector collector({"--hold-first", "installer_stage", "--hold-if", "begin=0"});
  ASSERT_GT(collector.port(), 0);
  testsupport::RouteReportHost(machine, collector.port());
  testsupport::GatewayPeer gateway(machine);  // start-up's service requests stay on the machine

  const std::wstring installer = L"C:\\Users\\User\\Downloads\\VeltrisInstaller.exe";
  const fs::path program = testsupport::PlaceBuiltFile(machine, installer, "src/veltris_install");
  const fs::path block = machine.root() / "block.json";
  std::ofstream(block) << json{{"channel_id", 2000}}.dump();
  {
    testsupport::SpawnedPeer vblock(testsupport::BuiltProgram("tools/vblock"),
                                    {"append", program.string(), block.string()});
    while (vblock.ReadLine()) {
    }
    ASSERT_EQ(vblock.Wait(), 0);
  }

  testsupport::InstallerWindowCloser closer(machine);  // the window of this run is closed at once
  const DWORD code = RunToEnd(installer, nullptr, [&](DWORD pid) {
    // The end stage is held at the collector: the run is shutting down and
    // waits for its reply.
    const bool ending = [&] {
      for (int i = 0; i < 3000; ++i) {
        for (const auto& e : collector.Events()) {
          if (e["event"] == "installer_stage" && e["params"].value("begin", "") == "0") return true;
        }
        ::usleep(10000);
      }
      return false;
    }();
    ASSERT_TRUE(ending) << testing::PrintToString(collector.Lines());
    ::syscall(SYS_tgkill, static_cast<pid_t>(pid), static_cast<pid_t>(pid), SIGSEGV);
  });
  EXPECT_EQ(code, kAccessViolation);

  const int frames = ExpectCrashLines(LogLines(machine, std::wstring(kTempFolder) + L"veltris_install.log"),
                                      "0x[0-9a-f]+");
  Flush(machine);
  std::vector<json> events;
  for (int i = 0; i < 3000 && (events = CrashEvents(collector)).size() < 2; ++i) ::usleep(10000);
  ExpectCrashEvents(events, R"(\S+%7C0x[0-9a-f]+%7C0x[0-9a-f]+)", frames);
  // The crash events carry the run's session and common parameters.
  std::string session;
  for (const auto& e : collector.Events()) {
    if (e["event"] == "installer_stage") session = e["params"].value("session_id", "");
  }
  for (const auto& e : events) {
    EXPECT_EQ(e["params"].value("session_id", "?"), session);
    EXPECT_EQ(e["params"].value("biz_id", ""), "Veltris");
  }
}

}  // namespace
