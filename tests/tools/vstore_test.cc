#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/ipc_context.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "platform/win_error.h"
#include "tests/support/host_files.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/stand_in.h"
#include "tests/support/temp_machine.h"
#include "tests/support/wait_until.h"

namespace {

using nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

constexpr const wchar_t* kStore = L"C:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe";

class VstoreTest : public testsupport::MachineTest {
 protected:
  ~VstoreTest() override { Stop(); }

  // Starts the store through the layer, as the installer does, and waits
  // until its IPC endpoint is there.
  void Start(const std::wstring& arguments) {
    testsupport::PlaceBuiltFile(machine_, kStore, "tools/vstore");
    std::wstring line = L"\"" + std::wstring(kStore) + L"\" " + arguments;
    platform::STARTUPINFOW si;
    platform::PROCESS_INFORMATION pi;
    ASSERT_TRUE(platform::CreateProcessW(kStore, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << platform::GetLastError();
    platform::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    for (int i = 0; i < 3000 && !ipc::IsClientAlive(ipc::ClientType::kAppStore, true); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ipc::IsClientAlive(ipc::ClientType::kAppStore, true));
  }

  void Stop() {
    if (process_ == nullptr) return;
    platform::TerminateProcess(process_, 1);
    platform::WaitForSingleObject(process_, INFINITE);
    platform::CloseHandle(process_);
    process_ = nullptr;
  }

  // What `vipc query` prints for query 1 to the store. The wait is machine
  // time (a hundredth of it is real here): 500 s of it are five real seconds,
  // room for a loaded machine.
  static std::string Query() {
    SpawnedPeer vipc(BuiltProgram("tools/vipc"),
                     {"query", "--to", "10001", "--query", "1", "--data", "null", "--timeout", "500000", "--uac", "true"});
    auto line = vipc.ReadLine();
    vipc.Wait();
    return line.value_or("");
  }

  std::vector<json> Journal() const {
    std::vector<json> lines;
    std::ifstream in(machine_.root() / "store_journal.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  HANDLE process_ = nullptr;
};

TEST_F(VstoreTest, AnswersTheStateQueryAndRecordsWhatItGets) {
  Start(L"--from=\"1002\" --pseudo-protocol=\"veltris://client/openDeviceCheck?isSdk=false\" --silent");
  EXPECT_EQ(Query(), R"({"state":true,"webview_loaded":true})");

  // The answer follows machine.json while the store runs.
  machine_.Update([](json& j) { j["store_stand_in"] = {{"state", false}, {"webview_loaded", nullptr}}; });
  EXPECT_EQ(Query(), R"({"state":false})");
  machine_.Update([](json& j) { j["store_stand_in"] = {{"reply", {{"state", "yes"}}}}; });
  EXPECT_EQ(Query(), R"({"state":"yes"})");

  SpawnedPeer send(BuiltProgram("tools/vipc"),
                   {"send", "--to", "10001", "--msg", "10003", "--data", R"({"content":"veltris://x"})", "--uac", "true"});
  EXPECT_EQ(send.ReadLine().value_or(""), "ok");
  send.Wait();
  // The send does not wait for the store to handle the message: the store
  // is stopped once it has written it to its journal.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    for (const json& entry : testsupport::JsonLines(machine_.root() / "store_journal.jsonl")) {
      if (entry.value("event", "") == "message") return true;
    }
    return false;
  }));
  Stop();

  auto journal = Journal();
  ASSERT_GE(journal.size(), 5u);
  EXPECT_EQ(journal[0]["event"], "start");
  EXPECT_EQ(journal[0]["image_path"], "C:\\Program Files\\Morvane\\Veltris\\Application\\5.2.0.17\\VeltrisStore.exe");
  EXPECT_EQ(journal[0]["arguments"],
            json::array({"--from=1002", "--pseudo-protocol=veltris://client/openDeviceCheck?isSdk=false", "--silent"}));
  std::vector<json> queries, messages;
  for (const auto& j : journal) {
    if (j["event"] == "query") queries.push_back(j);
    if (j["event"] == "message") messages.push_back(j);
  }
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0]["query_id"], 1);
  EXPECT_TRUE(queries[0]["data"].is_null());
  EXPECT_EQ(queries[1]["reply"], json({{"state", false}}));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["msg_id"], 10003);
  EXPECT_EQ(messages[0]["data"], json({{"content", "veltris://x"}}));
}

TEST_F(VstoreTest, SendsHeartbeatsAndStagedMessagesToTheInstaller) {
  machine_.Update([](json& j) {
    j["store_stand_in"] = {{"heartbeat_ms", 2000},
                           {"send", {{{"after_ms", 100}, {"to", 10008}, {"msg", 50005}, {"data", {{"result", 3}}}}}}};
  });
  SpawnedPeer installer(BuiltProgram("tools/vipc"), {"listen", "--kind", "10008"});
  auto ready = installer.ReadLine();
  ASSERT_TRUE(ready && ready->rfind("#", 0) == 0);
  Start(L"");
  // The staged result, and heartbeats of result 1, in whatever order they
  // cross.
  bool staged = false;
  int heartbeats = 0;
  for (int i = 0; i < 20 && !(staged && heartbeats >= 2); ++i) {
    auto line = installer.ReadLine();
    ASSERT_TRUE(line);
    auto packet = json::parse(*line);
    EXPECT_EQ(packet["msg_id"], 50005);
    EXPECT_EQ(packet["from"], 10001);
    if (packet["data"]["result"] == 3) staged = true;
    if (packet["data"]["result"] == 1) ++heartbeats;
  }
  EXPECT_TRUE(staged);
  EXPECT_GE(heartbeats, 2);
  installer.Kill(SIGTERM);
  installer.Wait();
  Stop();
  bool journaled = false;
  for (const auto& j : Journal()) {
    if (j["event"] == "sent") {
      journaled = true;
      EXPECT_EQ(j["msg_id"], 50005);
      EXPECT_EQ(j["data"], json({{"result", 3}}));
    }
  }
  EXPECT_TRUE(journaled);
}

TEST_F(VstoreTest, StagedSilenceLeavesQueriesUnanswered) {
  machine_.Update([](json& j) { j["store_stand_in"] = {{"answer_queries", false}}; });
  Start(L"");
  SpawnedPeer vipc(BuiltProgram("tools/vipc"),
                   {"query", "--to", "10001", "--query", "1", "--data", "null", "--timeout", "200", "--uac", "true"});
  auto line = vipc.ReadLine();
  EXPECT_NE(vipc.Wait(), 0);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("code ", 0), 0u) << *line;
}

// Nothing outlives its machine: the store ends when its folder or its
// configuration goes, and a store started on a machine already going away
// ends at once without bringing the folder back (a store left running holds
// the output of whoever started it open).
TEST_F(VstoreTest, TheStoreEndsWithItsMachine) {
  const std::filesystem::path root = machine_.root();
  for (const bool whole_folder : {false, true}) {
    SCOPED_TRACE(whole_folder ? "the folder removed" : "machine.json removed");
    machine_.Update([](nlohmann::json&) {});  // the configuration back
    Start(L"--from 1002");
    std::error_code ec;
    if (whole_folder) {
      std::filesystem::remove_all(root, ec);
    } else {
      std::filesystem::remove(root / "machine.json", ec);
    }
    DWORD code = STILL_ACTIVE;
    for (int i = 0; i < 1000 && code == STILL_ACTIVE; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(platform::GetExitCodeProcess(process_, &code));
    }
    EXPECT_NE(code, STILL_ACTIVE);
    Stop();
  }

  // The folder without its configuration, as while it is being removed.
  std::filesystem::create_directories(root);
  SpawnedPeer late("/usr/bin/timeout", {"20", BuiltProgram("tools/vstore").string(), "--from", "1002"});
  EXPECT_EQ(late.Wait(), 0);  // not 124, timeout's code for a store that stayed
  EXPECT_FALSE(std::filesystem::exists(root / "store_journal.jsonl"));
}

}  // namespace
