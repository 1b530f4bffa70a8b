// The installer's one entry point for analytics events. Until the first
// queued event has been handed to the report SDK, events go through a FIFO
// queue served by one worker; from then on every event is handed over on
// the calling thread. Before Init and after Stop there is no queue and every
// event is handed over at once on the caller's thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "report/lumvar_client.h"
#include "report/lumvar_config.h"
#include "src/report/report_worker_pool.h"

namespace veltris_report {

class Reporter {
 public:
  using Params = LumvarClient::Params;
  using Getters = LumvarClient::Getters;

  static Reporter& Instance();
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Initialises the report SDK with `config`, gives it the static
  // parameters and the parameter getters, and starts a new queue (a queue
  // already there is stopped first, handing over what it holds).
  void Init(const LumvarConfig& config, const Params& static_params, const Getters& param_getters);

  // Hands the event to the SDK, queued or inline; copies of the name and the
  // parameters are taken before the call returns. Never fails towards the
  // caller; may be called from any thread, also during and after Stop.
  void Report(const std::string& event_name, const Params& params);

  // Takes the queue out and destroys it; returns once every queued event has
  // been handed over. Reports made while it runs and afterwards are handed
  // over on their callers' threads.
  void Stop();

  bool report_inline() const { return report_inline_.load(); }
  // Whether a queue is in place (after Init, before Stop).
  bool has_queue();

 private:
  Reporter();
  void ReportTask(const std::string& event_name, const Params& params);

  Params static_params_;
  Getters param_getters_;
  std::atomic<bool> report_inline_{false};
  // Guards `pool_` against reporters on other threads while Init replaces it
  // or Stop takes it out.
  std::mutex pool_mutex_;
  std::unique_ptr<ReportWorkerPool> pool_;
};

// Sends the "cgi_monitor" report of every HTTP exchange through the queue.
void ReportHttpExchanges();

}  // namespace veltris_report
