// vstore: a stand-in for the product's store program ("VeltrisStore.exe"),
// for tests and for people. Installed onto a machine under that name (the
// sample main component does it, tests place it), or run by hand on the
// machine that VELTRIS_MACHINE names:
//
//   vstore [ANY OPTIONS]
//
// It opens the IPC endpoint of client kind 10001 (the store), so it is
// present to the installer's IPC, answers query 1 with the store's state,
// and records in "store_journal.jsonl" at the machine root, one JSON object a
// line:
//   {"event": "start", "command_line", "arguments" (as Windows splits the
//    command line, without the program), "image_path", "process_id", "time"}
//   {"event": "message", "msg_id", "from", "data", "process_id", "time"}
//   {"event": "query", "query_id", "data", "reply", "process_id", "time"}
//   {"event": "sent", "msg_id", "to", "data", "ok", "process_id", "time"}
//   {"event": "stop", "process_id", "time"}
// It runs until SIGTERM or SIGINT, or until its machine folder (or its
// machine.json) is removed; started on a machine without either, it ends at once.
//
// machine.json "store_stand_in" stages it (read again for every query):
//   "state" (bool, default true) and "webview_loaded" (bool, default true;
//   null leaves the key out): the reply to query 1, {"state", "webview_loaded"};
//   "reply": any JSON, sent as the reply instead;
//   "answer_queries": false: no responder, so queries time out (read once);
//   "heartbeat_ms": N: every N machine milliseconds (scaled by time_scale) a
//   message 50005 {"result": 1} to the installer (kind 10008), as a store
//   whose environment check runs sends it (read once; not journaled);
//   "send": [{"after_ms": N, "to": KIND, "msg": ID, "data": JSON}, ...]:
//   messages sent once, N machine milliseconds after start (journaled).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <csignal>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_sender.h"
#include "platform/clock.h"
#include "platform/command_line.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int32_t kInstallerKind = 10008;
constexpr std::int32_t kEnvironmentCheckMessage = 50005;

std::mutex g_journal_mu;

// The journal's file is made when a store starts (MakeJournal), before it
// shows itself on its channel; entries only add to it, so that a store
// writing while its machine is being removed brings nothing back.
fs::path JournalPath() { return platform::MachineRoot() / "store_journal.jsonl"; }

void MakeJournal() {
  int fd = ::open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void Journal(json entry) {
  entry["process_id"] = platform::GetCurrentProcessId();
  entry["time"] = platform::FileTimeNow();
  std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(g_journal_mu);
  int fd = ::open(JournalPath().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);  // whole lines, also beside other processes
  ssize_t put = ::write(fd, line.data(), line.size());
  (void)put;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

json Staging() {
  platform::ReloadMachineConfig();
  auto config = platform::MachineConfig();
  const json* v = platform::MachineValue(*config, "store_stand_in");
  return v != nullptr && v->is_object() ? *v : json::object();
}

json StateReply() {
  json staging = Staging();
  if (staging.contains("reply")) return staging["reply"];
  json reply = {{"state", staging.value("state", true)}};
  auto loaded = staging.find("webview_loaded");
  if (loaded == staging.end()) {
    reply["webview_loaded"] = true;
  } else if (!loaded->is_null()) {
    reply["webview_loaded"] = *loaded;
  }
  return reply;
}

// Waits on the machine's clock; false when asked to stop first.
class Stopper {
 public:
  bool WaitMachineMs(std::int64_t ms) {
    auto real = std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(ms) * 1000.0 * platform::TimeScale()));
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, real, [&] { return stop_; });
  }
  bool WaitReal(std::chrono::milliseconds real) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_for(lock, real, [&] { return stop_; });
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// A worker held in a send to a machine that is going away must not keep the
// store (and the output it may share with whoever started it) alive: once
// told to end, the store ends within 5 s whatever its threads do.
void EndWithin5s() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      std::_Exit(0);
    }).detach();
  });
}

bool SendMessage(std::int32_t to, std::int32_t msg, const json& data) {
  auto packet = std::make_shared<ipc::IpcPacket>(ipc::ClientType::kAppStore, static_cast<ipc::ClientType>(to),
                                                 static_cast<ipc::MsgId>(msg), data, false);
  return ipc::Send(packet);
}

}  // namespace

int main() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The store outlives the installer that started it, and with it the reader
  // of the output it inherited: a line written after that must not end it.
  std::signal(SIGPIPE, SIG_IGN);

  const fs::path root = platform::MachineRoot();
  // What the store's machine is: its folder, by identity. Taken before the
  // channel opens, whose objects can bring a folder of that name back while
  // the machine is removed. A store started on a machine already going away
  // (its folder or its configuration gone: it was started while the machine
  // was being removed) ends at once, before its own files bring the folder
  // back with nothing left to remove them.
  struct stat started_in {};
  std::error_code config_ec;
  if (::stat(root.c_str(), &started_in) != 0 || !fs::exists(root / "machine.json", config_ec)) return 0;
  // Made before the channel opens: whoever sees the store on its channel and
  // removes the machine removes the journal for good (made later, by the
  // start's entry, it could land in a folder already being emptied and be
  // left behind).
  MakeJournal();

  // Nothing outlives its machine: a removed machine folder ends the store,
  // also while the store is still starting (its channel and its first
  // journal line touch the machine's files, which may wait on a machine
  // being removed). A folder of that name that is not the one the store
  // started in (a new folder may get the old one's inode number), one
  // without the configuration, or, once the store has journaled its start,
  // one without the journal, ends it too. Told to end, the store ends
  // within 5 s, whatever its workers (or its start) are held in.
  Stopper stopper;
  std::atomic<bool> journaled{false};
  std::thread watcher([&stopper, &journaled, root, started_in] {
    while (stopper.WaitReal(std::chrono::milliseconds(200))) {
      struct stat now {};
      std::error_code ec;
      const bool there = ::stat(root.c_str(), &now) == 0;
      if (!there || now.st_ino != started_in.st_ino || now.st_dev != started_in.st_dev ||
          !fs::exists(root / "machine.json", ec) ||
          (journaled.load() && !fs::exists(JournalPath(), ec))) {
        EndWithin5s();
        kill(getpid(), SIGTERM);
        return;
      }
    }
  });
  std::vector<std::wstring> args = platform::SplitCommandLine(platform::GetCommandLineW());
  json arguments = json::array();
  for (std::size_t k = 1; k < args.size(); ++k) arguments.push_back(platform::WideToUtf8(args[k]));
  const json staging = Staging();
  // The channel's statistics live under the product key.
  MultiInst::Instance().Init(L"Veltris");
  ipc::IpcContext& ctx = ipc::IpcContext::Get();
  ctx.msg_handler().RegisterDefault([](std::shared_ptr<ipc::IpcPacket> p) {
    Journal({{"event", "message"},
             {"msg_id", static_cast<std::int32_t>(p->msg_id)},
             {"from", static_cast<std::int32_t>(p->from)},
             {"data", p->data}});
    return true;
  });
  if (staging.value("answer_queries", true)) {
    ctx.query_responder().Register(static_cast<ipc::QueryId>(1), [](const json& data) {
      json reply = StateReply();
      Journal({{"event", "query"}, {"query_id", 1}, {"data", data}, {"reply", reply}});
      return reply;
    });
  }
  ctx.Init(ipc::ClientType::kAppStore);
  // The start is journaled once the channel is open: a journal that shows it
  // means a message sent now reaches the store.
  Journal({{"event", "start"},
           {"command_line", platform::WideToUtf8(platform::GetCommandLineW())},
           {"arguments", arguments},
           {"image_path", platform::WideToUtf8(platform::OwnImagePath())}});
  journaled.store(true);
  std::printf("# store ready\n");
  std::fflush(stdout);

  std::vector<std::thread> workers;
  if (std::int64_t every = staging.value("heartbeat_ms", std::int64_t{0}); every > 0) {
    workers.emplace_back([&stopper, every] {
      while (stopper.WaitMachineMs(every)) SendMessage(kInstallerKind, kEnvironmentCheckMessage, {{"result", 1}});
    });
  }
  if (auto sends = staging.find("send"); sends != staging.end() && sends->is_array()) {
    std::vector<json> list(sends->begin(), sends->end());
    std::stable_sort(list.begin(), list.end(),
                     [](const json& a, const json& b) { return a.value("after_ms", 0) < b.value("after_ms", 0); });
    workers.emplace_back([&stopper, list] {
      std::int64_t waited = 0;
      for (const auto& s : list) {
        std::int64_t at = s.value("after_ms", std::int64_t{0});
        if (at > waited && !stopper.WaitMachineMs(at - waited)) return;
        waited = std::max(waited, at);
        std::int32_t to = s.value("to", kInstallerKind);
        std::int32_t msg = s.value("msg", kEnvironmentCheckMessage);
        json data = s.value("data", json::object());
        bool ok = SendMessage(to, msg, data);
        Journal({{"event", "sent"}, {"msg_id", msg}, {"to", to}, {"data", data}, {"ok", ok}});
      }
    });
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  stopper.Stop();
  EndWithin5s();
  watcher.join();
  for (auto& w : workers) w.join();
  if (fs::exists(root)) Journal({{"event", "stop"}});
  ctx.Uninit(false);
  return 0;
}
