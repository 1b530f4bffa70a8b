// A second process for the report-queue tests: runs the scenario
// REPORTER_PEER names against the report SDK and the collector, then exits. The SDK and the queue are process-wide, so every
// scenario gets a fresh process.
//
// Every event carries "hand" (which thread handed it to the SDK: "main", the
// label of a test thread, or "worker" for the queue's worker). The worker
// can be held on its first hand-over (REPORTER_HOLD=1) until the scenario
// lets it go.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net/http_request.h"
#include "report/lumvar_client.h"
#include "report/transport_mgr.h"
#include "src/report/reporter.h"

namespace {

using veltris_report::Reporter;

std::thread::id g_main;
thread_local std::string t_label;
std::once_flag g_held_once;
std::latch g_release(1);
std::latch g_worker_holding(1);
bool g_hold = false;
std::atomic<int> g_handed{0};

std::string Hand() {
  g_handed.fetch_add(1);
  if (std::this_thread::get_id() == g_main) return "main";
  if (!t_label.empty()) return t_label;
  if (g_hold) {
    std::call_once(g_held_once, [] {
      g_worker_holding.count_down();
      g_release.wait();
    });
  }
  return "worker";
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

LumvarClient::Getters Getters() { return {{"hand", [] { return Hand(); }}}; }

LumvarConfig Config() {
  LumvarConfig config;
  config.app_key = "QUEUEKEY";
  config.stop_wait_ms = 3000000;  // 30 s real at the test machine's scale: time to drain under load
  return config;
}

void WaitInline() {
  while (!Reporter::Instance().report_inline()) std::this_thread::yield();
}

// Before Init, two queued reports (the caller's map changed after the
// call), a report once the first task ran, and one after Stop.
void Queue() {
  Reporter& r = Reporter::Instance();
  r.Report("before_init", {});
  r.Init(Config(), {{"static_key", "static"}}, Getters());
  Reporter::Params params = {{"k", "v1"}};
  r.Report("queued_1", params);
  params["k"] = "changed";
  params["extra"] = "x";
  r.Report("queued_2", {{"k", "v2"}});
  g_worker_holding.wait();
  Say(r.report_inline() ? "inline while held" : "queued while held");
  g_release.count_down();
  WaitInline();
  r.Report("after_switch", {});
  r.Stop();
  r.Report("after_stop", {});
}

// Three tasks queued when the stop begins: all are handed over before Stop
// returns.
void StopDrains() {
  Reporter& r = Reporter::Instance();
  r.Init(Config(), {}, Getters());
  for (int i = 0; i < 3; ++i) r.Report("drain_" + std::to_string(i), {});
  g_worker_holding.wait();
  std::thread stopper([&r] {
    r.Stop();
    Say("handed at stop " + std::to_string(g_handed.load()));
  });
  while (r.has_queue()) std::this_thread::yield();
  g_release.count_down();
  stopper.join();
}

// A report made while Stop is destroying the queue (its worker still busy)
// goes inline on the reporter's thread and returns at once.
void ReportDuringStop() {
  Reporter& r = Reporter::Instance();
  r.Init(Config(), {}, Getters());
  r.Report("queued", {});
  g_worker_holding.wait();
  std::thread stopper([&r] { r.Stop(); });
  while (r.has_queue()) std::this_thread::yield();
  std::thread reporter([&r] {
    t_label = "during";
    r.Report("during_stop", {});
  });
  reporter.join();
  Say("during returned while worker held");
  g_release.count_down();
  stopper.join();
}

// Many threads report while the queue is stopped: every event reaches the
// SDK once, whether queued or inline.
void Storm() {
  Reporter& r = Reporter::Instance();
  r.Init(Config(), {}, Getters());
  const int threads = std::atoi(std::getenv("REPORTER_THREADS"));
  const int each = std::atoi(std::getenv("REPORTER_EACH"));
  std::latch go(threads + 1);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      t_label = "t" + std::to_string(t);
      go.arrive_and_wait();
      for (int i = 0; i < each; ++i) r.Report("storm", {{"n", std::to_string(t * each + i)}});
    });
  }
  go.arrive_and_wait();
  r.Stop();
  for (auto& w : workers) w.join();
}

// Two POSTs through the HTTP functions: one answered, one refused.
void CgiMonitor() {
  Reporter::Instance().Init(Config(), {}, Getters());
  veltris_report::ReportHttpExchanges();
  CurlPost(std::getenv("REPORTER_URL_OK"), "{\"a\":1}");
  CurlPost(std::getenv("REPORTER_URL_FAIL"), "{\"b\":2}");
}

}  // namespace

int main() {
  const char* scenario = std::getenv("REPORTER_PEER");
  if (scenario == nullptr) return 2;
  g_main = std::this_thread::get_id();
  const char* hold = std::getenv("REPORTER_HOLD");
  g_hold = hold != nullptr && std::string(hold) == "1";
  // The thread getter is in place for events handed over before Init too.
  LumvarClient::set_common_param_getters(Getters());
  const std::string name = scenario;
  if (name == "queue") Queue();
  else if (name == "stop_drains") StopDrains();
  else if (name == "during_stop") ReportDuringStop();
  else if (name == "storm") Storm();
  else if (name == "cgi") CgiMonitor();
  else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario);
    std::exit(2);
  }
  Reporter::Instance().Stop();
  TransportMgr::Instance().Stop();
  Say("done");
  std::exit(0);
}
