// A second process for the SDK tests: runs the SDK scenario REPORT_PEER names
// and exits. The SDK keeps process-wide state (configuration, transport
// manager, device id), so every scenario gets a fresh process.
//
// REPORT_PEER="report"  REPORT_APP_KEY, REPORT_COUNT, REPORT_STOP_WAIT (machine ms),
//                       REPORT_TRANSPORT, REPORT_DEBUG, REPORT_HANG (1: print "recorded" and wait to be killed),
//                       REPORT_RUN_MS (machine ms to run before stopping),
//                       REPORT_UNTIL ("delivered": run until the store is empty; "parked": until
//                       every event is stored, tried three times and idle; real time, at most 60 s),
//                       REPORT_BIG (bytes of an incompressible parameter "big" on every event),
//                       REPORT_AFTER_STOP (events "late_event" reported once the SDK has stopped),
//                       REPORT_DURING_DRAIN (events "drain_event" reported by another thread once the
//                       stop has begun),
//                       REPORT_GATE (a Windows path: after the first events, print "first" and wait,
//                       real time, at most 60 s, until no file is there), REPORT_THEN (events
//                       "then_event" reported after that wait; REPORT_UNTIL counts them too),
//                       REPORT_EXIT ("process": end through ExitProcess, without destructors, as the
//                       installer's main does)
// REPORT_PEER="deviceid" prints the device id.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "report/utils/log/lumvar_log.h"
#include "tests/support/report_store.h"

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Letters and digits in an order gzip cannot shorten much.
std::string BigText(std::size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 gen(7);
  std::string text(n, ' ');
  for (auto& c : text) c = kAlphabet[gen() % 62];
  return text;
}

class PeerClient : public LumvarClient {
 public:
  using LumvarClient::PrepareParams;
};

// How many events the store of `app_key` has ever held (its row ids only
// grow): 0 before the store exists.
std::int64_t EverStored(const std::string& app_key) {
  auto path = platform::HostPath(RequestStorage::DatabasePath("", app_key));
  if (!path || !std::filesystem::exists(*path)) return 0;
  try {
    SQLite::Database db(path->string(), SQLite::OPEN_READONLY, 5000);
    SQLite::Statement q(db, "SELECT seq FROM sqlite_sequence WHERE name = 'lumvar_events'");
    return q.executeStep() ? q.getColumn(0).getInt64() : 0;
  } catch (const SQLite::Exception&) {
    return 0;  // the table is not made yet
  }
}

int RunReport() {
  LumvarConfig config;
  config.app_key = Env("REPORT_APP_KEY", "PEERKEY");
  config.stop_wait_ms = std::atoi(Env("REPORT_STOP_WAIT", "100000").c_str());
  config.transport_type = std::atoi(Env("REPORT_TRANSPORT", "1").c_str());
  config.debug = Env("REPORT_DEBUG") == "1";
  LumvarClient::InitSDK(config);
  const std::int64_t stored_before = EverStored(LumvarClient::config().app_key);
  LumvarClient::set_common_params({{"common_key", "common"}, {"channel", "peer"}});
  int count = std::atoi(Env("REPORT_COUNT", "1").c_str());
  const std::size_t big = static_cast<std::size_t>(std::atol(Env("REPORT_BIG", "0").c_str()));
  for (int i = 0; i < count; ++i) {
    LumvarClient::Params params = {{"index", std::to_string(i)}, {"platform", "mac"}, {"text", "a&b=c"}};
    if (big > 0) params["big"] = BigText(big);
    LumvarClient::Report("peer_event", params, Lumvar::kPriorityNormal);
  }
  const std::string gate = Env("REPORT_GATE");
  if (!gate.empty()) {
    std::printf("first\n");
    std::fflush(stdout);
    const std::wstring gate_path = platform::Utf8ToWide(gate);
    auto is_file = [&] {
      const DWORD attributes = platform::GetFileAttributesW(gate_path.c_str());
      return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    };
    for (int i = 0; i < 6000 && is_file(); ++i) ::usleep(10000);
  }
  const int then = std::atoi(Env("REPORT_THEN", "0").c_str());
  for (int i = 0; i < then; ++i) {
    LumvarClient::Report("then_event", {{"index", std::to_string(i)}}, Lumvar::kPriorityNormal);
  }
  count += then;
  if (config.debug) {
    LUMVAR_LOG(2, "warn line \xC3\xA4\xC3\xB6\xC3\xBC");
    LUMVAR_LOG(3, "error line");
  }
  if (Env("REPORT_HANG") == "1") {
    // Wait (real time, bounded) until the loop thread has stored every event.
    for (int i = 0; i < 1000 && reporttest::StoredRows(config.app_key).size() < static_cast<std::size_t>(count); ++i) {
      ::usleep(10000);
    }
    std::printf("recorded\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  platform::Sleep(static_cast<DWORD>(std::atoi(Env("REPORT_RUN_MS", "0").c_str())));
  const std::string until = Env("REPORT_UNTIL");
  if (!until.empty()) {
    // The store of the key in force (the debug key in debug mode).
    const std::string key = LumvarClient::config().app_key;
    auto done = [&] {
      if (until == "delivered") {
        // Delivered: every event of this run was stored and none is left (an
        // empty store before the loop thread stored them is not delivery).
        // The count is read before the rows: read after them, an event
        // stored between the two reads would make the empty store of the
        // moment before look like its delivery.
        if (EverStored(key) < stored_before + count) return false;
        return reporttest::StoredRows(key).empty();
      }
      auto rows = reporttest::StoredRows(key);
      if (rows.size() != static_cast<std::size_t>(count)) return false;
      for (const auto& r : rows) {
        if (r.report_count < 3 || r.running != 0) return false;
      }
      return true;
    };
    for (int i = 0; i < 6000 && !done(); ++i) ::usleep(10000);
  }
  const int during = std::atoi(Env("REPORT_DURING_DRAIN", "0").c_str());
  std::thread drain_reporter;
  if (during > 0) {
    drain_reporter = std::thread([during] {
      // Real time, bounded: until the stop has begun (or is over already).
      for (int i = 0; i < 6000 && TransportMgr::Instance().state() == TransportMgr::State::kRunning; ++i) {
        ::usleep(1000);
      }
      for (int i = 0; i < during; ++i) {
        LumvarClient::Report("drain_event", {{"index", std::to_string(i)}}, Lumvar::kPriorityNormal);
      }
    });
  }
  LumvarClient::UninitSDK();
  if (drain_reporter.joinable()) drain_reporter.join();
  const int late = std::atoi(Env("REPORT_AFTER_STOP", "0").c_str());
  for (int i = 0; i < late; ++i) {
    LumvarClient::Report("late_event", {{"index", std::to_string(i)}}, Lumvar::kPriorityNormal);
  }
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}

int RunPeer(const std::string& scenario) {
  if (scenario == "report") return RunReport();
  if (scenario == "logflood") {
    // Past the log's 8 MiB limit in 1 KiB lines; the writer ends at exit.
    std::string line(1024, 'x');
    for (int i = 0; i < 9000; ++i) LUMVAR_LOG(1, line);
    LUMVAR_LOG(1, "after the flood");
    return 0;
  }
  if (scenario == "deviceid") {
    std::printf("%s\n", LumvarClient::LumvarDeviceId().c_str());
    std::fflush(stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown peer scenario %s\n", scenario.c_str());
  return 2;
}

}  // namespace

int main() {
  int code = RunPeer(Env("REPORT_PEER"));
  std::fflush(stdout);
  if (Env("REPORT_EXIT") == "process") platform::ExitProcess(static_cast<UINT>(code));
  std::exit(code);  // runs the SDK's own clean-up (transport, log writer)
}
