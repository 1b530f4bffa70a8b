#include "report/transport_mgr.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/logger.h"
#include "base/user_folders.h"
#include "platform/clock.h"
#include "platform/known_folders.h"
#include "report/lumvar_config.h"
#include "report/lumvar_request.h"
#include "report/request_storage.h"
#include "report/utils/log/lumvar_log.h"
#include "report/utils/utils.h"

namespace {

constexpr DWORD kCycleMs = 300;
constexpr std::uint32_t kImmediateAttempts = 3;

// Whether this thread holds the manager's mutex for a store call. A thread
// that faults there and reports the fault must not wait for itself: its
// event is dropped instead.
thread_local bool t_in_store = false;

class InStore {
 public:
  InStore() { t_in_store = true; }
  ~InStore() { t_in_store = false; }
  InStore(const InStore&) = delete;
  InStore& operator=(const InStore&) = delete;
};

}  // namespace

TransportMgr& TransportMgr::Instance() {
  static TransportMgr manager;
  return manager;
}

TransportMgr::~TransportMgr() {
  Stop();
  // A stop begun on the loop thread left the rest to now.
  if (loop_thread_.joinable()) FinishStop();
}

TransportMgr::State TransportMgr::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void TransportMgr::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kStopped) return;
  }
  // The store is opened before the lock is taken: it takes the store's own
  // (machine-wide) locks, which a reporter may hold when it reports.
  bool placed = true;
  std::shared_ptr<RequestStorage> storage = OpenStore(&placed);
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kStopped) return;  // another start or a stop came first
  state_ = State::kRunning;
  storage_ = std::move(storage);
  store_wanted_ = lumvar::StoredConfig().use_storage != 0 && placed;
  pool_.Start();
  loop_thread_ = std::thread([this] { Loop(); });
}

std::shared_ptr<RequestStorage> TransportMgr::OpenStore(bool* placed) {
  const LumvarConfig& config = lumvar::StoredConfig();
  if (config.use_storage == 0) return nullptr;
  if (config.db_path.empty() && !UserKnownFolderPath(CSIDL_APPDATA)) {
    // The run uses no application data folder of the person's: there is no
    // place for the store, now or later in the run. (One that cannot be
    // made now is tried again at a later event.)
    LOG("the report store is skipped: no application data folder of the person's is used; events are sent, not "
        "kept");
    if (placed != nullptr) *placed = false;
    return nullptr;
  }
  auto storage = std::make_shared<RequestStorage>();
  if (!storage->Init(config.db_path, config)) {
    LUMVAR_LOG(3, "Storage init failed");
    return nullptr;
  }
  return storage;
}

bool TransportMgr::EnsureStore() {
  if (storage_) return true;
  if (!store_wanted_) return false;
  storage_ = OpenStore();
  if (!storage_) return false;
  LUMVAR_LOG(3, "Storage opened");
  for (const auto& request : std::exchange(unstored_, {})) KeepUnrecorded(request);
  return true;
}

void TransportMgr::KeepUnrecorded(const std::shared_ptr<LumvarRequest>& request) {
  if (request->id != 0 || !store_wanted_) return;
  std::int64_t id = 0;
  if (!EnsureStore() || !storage_->RecordRequest(request, 0, &id)) {
    unstored_.push_back(request);
    return;
  }
  request->id = id;
  storage_->UpdateFailedRequest(request);  // its back-off counts from now
}

void TransportMgr::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (state_ == State::kDraining || state_ == State::kEnded) return;
    const bool started = state_ == State::kRunning;
    state_ = State::kDraining;
    const auto wait_ms = static_cast<DWORD>(std::max(0, lumvar::StoredConfig().stop_wait_ms));
    drain_deadline_ = platform::ScaledDeadline(wait_ms);
    if (!started) {
      wake_.wait_until(lock, drain_deadline_, [] { return false; });
      state_ = State::kEnded;
      return;
    }
    wake_.notify_all();
    if (loop_thread_.get_id() == std::this_thread::get_id()) return;
  }
  FinishStop();
}

void TransportMgr::FinishStop() {
  if (loop_thread_.get_id() != std::this_thread::get_id()) {
    loop_thread_.join();
  } else {
    loop_thread_.detach();  // the process ends on its own loop thread
  }
  pool_.Stop();
  // Uploads that ended while the loop was finishing have posted their
  // outcomes; the loop is gone, so they are settled here. A delivered
  // event's row must go now, or the next start would send it again.
  std::lock_guard<std::mutex> lock(mu_);
  InStore in_store;
  for (const auto& outcome : std::exchange(posted_, {})) Settle(outcome, false);
  // Requests whose upload never ran are kept for the next process.
  for (const auto& request : running_requests_) KeepUnrecorded(request);
  if (!unstored_.empty()) {
    LUMVAR_LOG(3, fmt::format("Storage never opened, {} events not kept", unstored_.size()));
    LOG("the report store never opened: {} events not kept", unstored_.size());
  }
  // Closed now, its journal emptied into the database: a process may end
  // without running destructors (the installer's does).
  storage_.reset();
  store_closed_ = true;
}

void TransportMgr::AddIncoming(std::shared_ptr<LumvarRequest> request) {
  if (t_in_store) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (state_ != State::kEnded) {
    incoming_.push_back(std::move(request));
    if (state_ == State::kDraining) wake_.notify_all();
    return;
  }
  InStore in_store;
  std::int64_t id = 0;
  if (EnsureStore()) storage_->RecordRequest(request, 0, &id);
  if (store_closed_) storage_.reset();  // closed again, as the stop left it
}

void TransportMgr::PostSuccess(std::shared_ptr<LumvarRequest> request) { Post(std::move(request), true); }

void TransportMgr::PostFailure(std::shared_ptr<LumvarRequest> request) { Post(std::move(request), false); }

void TransportMgr::Post(std::shared_ptr<LumvarRequest> request, bool delivered) {
  std::lock_guard<std::mutex> lock(mu_);
  posted_.push_back(Outcome{std::move(request), delivered});
  if (state_ == State::kDraining) wake_.notify_all();
}

void TransportMgr::Dispatch(const std::shared_ptr<LumvarRequest>& request) {
  pool_.Queue([request] { request->Run(); });
}

void TransportMgr::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const bool running = state_ == State::kRunning;
    if (!running && std::chrono::steady_clock::now() >= drain_deadline_) break;  // the stop wait has passed
    std::vector<Outcome> outcomes = std::exchange(posted_, {});
    std::vector<std::shared_ptr<LumvarRequest>> fresh = std::exchange(incoming_, {});
    lock.unlock();
    for (const auto& outcome : outcomes) Settle(outcome, true);
    Record(fresh);
    if (running) LoadPendingRequests();
    DispatchWaiting();
    lock.lock();
    if (running) {
      wake_.wait_until(lock, platform::ScaledDeadline(kCycleMs), [this] { return state_ != State::kRunning; });
    } else {
      if (waiting_.empty() && running_requests_.empty()) break;  // drained
      // What waits has been dispatched as far as workers allow: the next
      // step comes with an outcome (or an event) or not before the deadline.
      wake_.wait_until(lock, drain_deadline_, [this] { return !posted_.empty() || !incoming_.empty(); });
    }
  }
  // Ended: what is still incoming is kept in the store, not running, for the
  // next process; from now on reporters store their events themselves.
  state_ = State::kEnded;
  InStore in_store;
  for (const auto& request : std::exchange(incoming_, {})) {
    std::int64_t id = 0;
    if (EnsureStore()) storage_->RecordRequest(request, 0, &id);
  }
  // What waits undispatched and came while there was no store is kept too.
  for (const auto& request : waiting_) KeepUnrecorded(request);
}

void TransportMgr::Record(std::vector<std::shared_ptr<LumvarRequest>>& fresh) {
  if (!fresh.empty()) EnsureStore();
  for (auto& request : fresh) {
    if (storage_) {
      std::int64_t id = 0;
      request->id = storage_->RecordRequest(request, 1, &id) ? id : 0;
    }
    waiting_.push_back(std::move(request));
  }
  fresh.clear();
}

void TransportMgr::LoadPendingRequests() {
  if (!storage_) return;
  const std::uint64_t now = platform::GetTickCount64();
  if (!last_load_ms_) last_load_ms_ = now;
  if ((now - *last_load_ms_) / 1000 <= 4) return;
  last_load_ms_ = now;
  const auto workers = static_cast<std::size_t>(LumvarWorkerPool::WorkerCount());
  if (waiting_.size() + running_requests_.size() < workers) {
    std::vector<std::shared_ptr<LumvarRequest>> loaded;
    storage_->LoadPendingRequests(loaded);
    waiting_.insert(waiting_.end(), loaded.begin(), loaded.end());
  }
}

void TransportMgr::DispatchWaiting() {
  const auto workers = static_cast<std::size_t>(LumvarWorkerPool::WorkerCount());
  while (!waiting_.empty() && running_requests_.size() < workers) {
    running_requests_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    Dispatch(running_requests_.back());
  }
}

void TransportMgr::Settle(const Outcome& outcome, bool may_retry) {
  if (outcome.delivered) {
    OnRequestSucceeded(outcome.request);
  } else {
    OnRequestFailed(outcome.request, may_retry);
  }
}

void TransportMgr::RemoveRunning(const std::shared_ptr<LumvarRequest>& request) {
  // The request itself: requests that came while there was no store all
  // have the id 0.
  auto it = std::find(running_requests_.begin(), running_requests_.end(), request);
  if (it != running_requests_.end()) running_requests_.erase(it);
}

void TransportMgr::OnRequestSucceeded(const std::shared_ptr<LumvarRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->id);
  RemoveRunning(request);
  utils::LogRequest("Request_Succeed", request);
}

void TransportMgr::OnRequestFailed(const std::shared_ptr<LumvarRequest>& request, bool may_retry) {
  request->params["report_count"] = std::to_string(request->report_count.load());
  request->Pack();
  if (!may_retry) {
    // Stopped: no retry now; the stored row waits for the next start.
    RemoveRunning(request);
    if (request->id == 0) {
      KeepUnrecorded(request);
    } else if (storage_) {
      storage_->UpdateRequest(request);
    }
  } else if (request->report_count.load() < kImmediateAttempts) {
    if (storage_) storage_->UpdateRequest(request);
    Dispatch(request);
  } else {
    // Parked: a request without a row gets one now (idle, loaded again
    // after its back-off), else it would be lost.
    RemoveRunning(request);
    if (request->id == 0) {
      KeepUnrecorded(request);
    } else if (storage_) {
      storage_->UpdateFailedRequest(request);
    }
  }
  utils::LogRequest("Request_Failed", request);
}
