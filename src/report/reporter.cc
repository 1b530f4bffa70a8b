#include "src/report/reporter.h"

#include <utility>

#include "common/net/http_request.h"
#include "report/transport_mgr.h"

namespace veltris_report {

Reporter& Reporter::Instance() {
  static Reporter reporter;
  return reporter;
}

Reporter::Reporter() {
  // The worker hands events to the SDK until the Reporter is destroyed at
  // process exit, so the SDK's process-wide objects are made first and
  // thereby destroyed after the Reporter.
  (void)LumvarClient::config();
  (void)LumvarClient::common_params();
  (void)LumvarClient::common_param_getters();
  (void)LumvarClient::LumvarDeviceId();
  (void)TransportMgr::Instance();
}

Reporter::~Reporter() { Stop(); }

void Reporter::Init(const LumvarConfig& config, const Params& static_params, const Getters& param_getters) {
  LumvarClient::InitSDK(config);
  static_params_ = static_params;
  param_getters_ = param_getters;
  LumvarClient::set_common_params(static_params_);
  LumvarClient::set_common_param_getters(param_getters_);
  auto pool = std::make_unique<ReportWorkerPool>();
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    std::swap(pool_, pool);
  }
  // The queue that was there before (if any) hands over what it holds.
  pool.reset();
}

void Reporter::Report(const std::string& event_name, const Params& params) {
  if (!report_inline_.load()) {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (pool_) {
      pool_->Enqueue([this, name = event_name, copy = params] { ReportTask(name, copy); });
      return;
    }
  }
  LumvarClient::Report(event_name, params, Lumvar::kPriorityNormal);
}

void Reporter::ReportTask(const std::string& event_name, const Params& params) {
  LumvarClient::Report(event_name, params, Lumvar::kPriorityNormal);
  report_inline_.exchange(true);
}

bool Reporter::has_queue() {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  return pool_ != nullptr;
}

void Reporter::Stop() {
  std::unique_ptr<ReportWorkerPool> pool;
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    pool = std::move(pool_);
  }
  // Destroyed outside the lock: the worker drains the queue while new
  // reports already go inline.
  pool.reset();
}

void ReportHttpExchanges() {
  SetExchangeReportSink([](const std::string& event, const std::map<std::string, std::string>& params) {
    Reporter::Instance().Report(event, params);
  });
}

}  // namespace veltris_report
