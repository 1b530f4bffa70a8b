#include "report/transport_mgr.h"

#include <algorithm>
#include <system_error>

#include "platform/clock.h"
#include "report/lumvar_config.h"
#include "report/lumvar_request.h"
#include "report/request_storage.h"
#include "report/utils/log/lumvar_log.h"
#include "report/utils/utils.h"

TransportMgr& TransportMgr::Instance() {
  static TransportMgr manager;
  return manager;
}

TransportMgr::~TransportMgr() {
  if (!stopped_.load()) StopSteps();
}

void TransportMgr::Start() {
  {
    std::lock_guard<std::mutex> lock(start_stop_mutex_);
    if (running_.load()) return;
    running_.store(true);
    if (!loop_thread_.joinable()) loop_thread_ = std::thread([this] { Loop(); });
    pool_.Stop();
    pool_.Start();
  }
  while (!db_ready_.load()) std::this_thread::yield();
}

void TransportMgr::Stop() {
  if (stopped_.load()) return;
  StopSteps();
}

void TransportMgr::StopSteps() {
  running_.store(false);
  {
    std::unique_lock<std::mutex> lock(drained_mutex_);
    auto wait_ms = static_cast<DWORD>(std::max(0, lumvar::StoredConfig().stop_wait_ms));
    drained_cv_.wait_until(lock, platform::ScaledDeadline(wait_ms), [this] { return drained_; });
  }
  exit_loop_.store(true);
  if (loop_thread_.joinable()) {
    if (loop_thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    loop_thread_.join();
  }
  pool_.Stop();
  // Uploads that ended while the loop was finishing have posted their
  // results; the loop is gone, so they are settled here. A delivered event's
  // row must go now, or the next start would send it a second time.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callbacks.swap(posted_callbacks_);
  }
  {
    StoreLock store(*this);
    if (store.owns()) {
      for (auto& cb : callbacks) cb();
    }
  }
  stopped_.store(true);
}

void TransportMgr::AddIncoming(std::shared_ptr<LumvarRequest> request) {
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    if (!loop_ended_) {
      incoming_.push_back(std::move(request));
      return;
    }
  }
  StoreAfterLoop(request);
}

void TransportMgr::StoreAfterLoop(const std::shared_ptr<LumvarRequest>& request) {
  StoreLock store(*this);
  if (!store.owns() || !storage_) return;
  std::int64_t id = 0;
  storage_->RecordRequest(request, 0, &id);
}

TransportMgr::StoreLock::StoreLock(TransportMgr& manager) : manager_(manager) {
  if (manager_.store_owner_.load() == std::this_thread::get_id()) return;
  manager_.store_mutex_.lock();
  manager_.store_owner_.store(std::this_thread::get_id());
  owns_ = true;
}

TransportMgr::StoreLock::~StoreLock() {
  if (!owns_) return;
  manager_.store_owner_.store(std::thread::id());
  manager_.store_mutex_.unlock();
}

void TransportMgr::PostSuccess(std::shared_ptr<LumvarRequest> request) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  posted_callbacks_.push_back([this, request] { OnRequestSucceeded(request); });
}

void TransportMgr::PostFailure(std::shared_ptr<LumvarRequest> request) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  posted_callbacks_.push_back([this, request] { OnRequestFailed(request); });
}

void TransportMgr::Dispatch(std::shared_ptr<LumvarRequest> request) {
  pool_.Queue([request] { request->Run(); });
}

void TransportMgr::InitDB() {
  const LumvarConfig& config = lumvar::StoredConfig();
  if (config.use_storage != 0) {
    storage_ = std::make_shared<RequestStorage>();
    if (!storage_->Init(config.db_path, config)) {
      LUMVAR_LOG(3, "Storage init failed");
      storage_.reset();
    }
  }
  db_ready_.store(true);
}

void TransportMgr::RecordNewRequests(int running_mark) {
  std::vector<std::shared_ptr<LumvarRequest>> fresh;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    fresh.swap(incoming_);
  }
  for (auto& request : fresh) {
    if (storage_) {
      std::int64_t id = 0;
      request->id = storage_->RecordRequest(request, running_mark, &id) ? id : 0;
    }
    waiting_.push_back(request);
  }
}

void TransportMgr::LoadPendingRequests() {
  if (!storage_) return;
  std::uint64_t now = platform::GetTickCount64();
  if (!load_clock_set_) {
    load_clock_set_ = true;
    last_load_ms_ = now;
  }
  if ((now - last_load_ms_) / 1000 <= 4) return;
  last_load_ms_ = now;
  auto workers = static_cast<std::size_t>(LumvarWorkerPool::WorkerCount());
  if (waiting_.size() + running_requests_.size() < workers) {
    std::vector<std::shared_ptr<LumvarRequest>> loaded;
    storage_->LoadPendingRequests(loaded);
    waiting_.insert(waiting_.end(), loaded.begin(), loaded.end());
  }
}

void TransportMgr::Loop() {
  InitDB();
  const auto workers = static_cast<std::size_t>(LumvarWorkerPool::WorkerCount());
  while (!exit_loop_.load()) {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(callback_mutex_);
      callbacks.swap(posted_callbacks_);
    }
    for (auto& cb : callbacks) cb();
    bool run = running_.load();
    if (run) {
      RecordNewRequests(1);
      LoadPendingRequests();
    }
    while (!waiting_.empty() && running_requests_.size() < workers) {
      auto request = waiting_.front();
      waiting_.erase(waiting_.begin());
      running_requests_.push_back(request);
      Dispatch(request);
    }
    if (run) {
      platform::Sleep(300);
    } else {
      RecordNewRequests(1);
      if (waiting_.empty() && running_requests_.empty()) {
        {
          std::lock_guard<std::mutex> lock(drained_mutex_);
          drained_ = true;
        }
        drained_cv_.notify_all();
        break;
      }
      std::this_thread::yield();
    }
  }
  std::vector<std::shared_ptr<LumvarRequest>> rest;
  {
    std::lock_guard<std::mutex> lock(incoming_mutex_);
    rest.swap(incoming_);
    loop_ended_ = true;
  }
  StoreLock store(*this);
  for (auto& request : rest) {
    std::int64_t id = 0;
    if (storage_) storage_->RecordRequest(request, 0, &id);
  }
}

void TransportMgr::RemoveRunning(const std::shared_ptr<LumvarRequest>& request) {
  auto it = std::find_if(running_requests_.begin(), running_requests_.end(),
                         [&](const auto& r) { return r->id == request->id; });
  if (it != running_requests_.end()) running_requests_.erase(it);
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<LumvarRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->id);
  RemoveRunning(request);
  utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<LumvarRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count.load());
  request->Pack();
  if (exit_loop_.load()) {
    // Stopping: no retry now; the stored row waits for the next start.
    RemoveRunning(request);
    if (storage_) storage_->UpdateRequest(request);
  } else if (request->report_count.load() < 3) {
    if (storage_) storage_->UpdateRequest(request);
    Dispatch(request);
  } else {
    RemoveRunning(request);
    if (storage_) storage_->UpdateFailedRequest(request);
  }
  utils::LogRequest("Request_Failed", request);
}
