/*
 * Rill keeps the current run's EntryHandler behind handler_mu_ and replaces it on each start.
 * stop, pause, resume, state, wait and the others only forward to that handler. Rejected starts
 * are answered by earlyResult on an async task, so the result callback never runs inside the
 * caller of start. Starts are serialised through start_mu_, and one CachePool is reused across
 * runs until disk_cache_bytes changes.
 */
#include "downloader/rill.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "platform/text.h"

namespace rill {

// Example: "C:/dl/a.bin" becomes "C:\dl\a.bin" with the name "a.bin". Both "C:/dl/" (empty name)
// and "x?.bin" are refused before the Windows path parser is asked.
std::optional<std::string> CheckTargetPath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  auto slash = p.rfind('\\');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  if (name.find_first_of("\"*:<>?|") != std::string::npos) return std::nullopt;
  auto full = platform::ParseWindowsPath(platform::Utf8ToWide(p));
  if (!full) return std::nullopt;
  return platform::WideToUtf8(full->ToString());
}

Rill::Rill() = default;

// The handler reference is taken out under the lock but released outside it, so anything that
// releasing does never holds handler_mu_. Every early task is then awaited, so no early callback
// outlives the object.
Rill::~Rill() {
  std::shared_ptr<EntryHandler> h;
  {
    std::lock_guard<std::mutex> lock(handler_mu_);
    h = std::move(entry_handler_);
  }
  h.reset();
  std::vector<std::future<void>> early;
  {
    std::lock_guard<std::mutex> lock(early_mu_);
    early.swap(early_tasks_);
  }
  for (auto& f : early) {
    if (f.valid()) f.wait();
  }
}

std::shared_ptr<EntryHandler> Rill::handler() const {
  std::lock_guard<std::mutex> lock(handler_mu_);
  return entry_handler_;
}

// The returned future becomes ready only after the callback has returned. The promise is shared so
// that the async task can own it.
std::shared_future<Result> Rill::earlyResult(Result code, ResultCallback callback) {
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  std::lock_guard<std::mutex> lock(early_mu_);
  // Forget early tasks that have ended.
  std::erase_if(early_tasks_, [](std::future<void>& f) {
    return !f.valid() || f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // A discarded std::async future blocks in its destructor, so it is stored here to let start
  // return at once. Pruning finished tasks keeps the vector from growing with each rejected start.
  early_tasks_.push_back(std::async(std::launch::async, [promise, code, callback = std::move(callback)] {
    if (callback) callback(code);
    promise->set_value(code);
  }));
  return future;
}

std::shared_future<Result> Rill::start(const std::string& url, const std::string& target_file_path,
                                       ResultCallback result_callback, ProgressCallback progress_callback,
                                       SpeedCallback speed_callback) {
  // Another start in progress counts as a download already under way; waiting
  // for it could deadlock when it waits for the run this call comes from.
  std::unique_lock<std::mutex> start_lock(start_mu_, std::try_to_lock);
  if (!start_lock.owns_lock()) return earlyResult(Result::ALREADY_DOWNLOADING, std::move(result_callback));

  std::shared_ptr<EntryHandler> previous = handler();
  // A previous run that is still downloading or paused makes this start a rejection; an idle one
  // can be replaced.
  if (previous && previous->runState() != kRunIdle) {
    return earlyResult(Result::ALREADY_DOWNLOADING, std::move(result_callback));
  }
  if (url.empty()) return earlyResult(Result::INVALID_URL, std::move(result_callback));
  auto checked = CheckTargetPath(target_file_path);
  if (!checked) return earlyResult(Result::INVALID_TARGET_FILE_PATH, std::move(result_callback));

  std::string trimmed;
  auto first = url.find_first_not_of(' ');
  if (first != std::string::npos) trimmed = url.substr(first, url.find_last_not_of(' ') - first + 1);

  auto next = std::make_shared<EntryHandler>();
  next->prepare(&options_);
  std::shared_ptr<EntryHandler> predecessor;
  std::optional<PendingStart> pending;
  if (previous && previous->isOwnThread()) {
    // Called from a callback of the previous run: that run ends after this
    // call returns, so the new run waits for it and then takes the options.
    predecessor = previous;
    pending = PendingStart{trimmed, *checked, std::move(result_callback), std::move(progress_callback),
                           std::move(speed_callback)};
  } else {
    // The call comes from an outside thread, so it is safe to block here until the previous run
    // finishes before touching its options.
    if (previous) previous->wait();
    previous.reset();
    std::shared_ptr<EntryHandler> old;
    {
      std::lock_guard<std::mutex> lock(handler_mu_);
      old = std::move(entry_handler_);
    }
    old.reset();  // joins the previous run's task
    options_.url = trimmed;
    options_.target_file_path = *checked;
    options_.result_callback = std::move(result_callback);
    options_.progress_callback = std::move(progress_callback);
    options_.speed_callback = std::move(speed_callback);
    // This clears any stop left set from an earlier run. Without it, the new run's monitors, which
    // leave as soon as the event is set, would end at once.
    options_.stop_event->unset();
  }
  std::shared_future<Result> future;
  {
    std::lock_guard<std::mutex> lock(handler_mu_);
    entry_handler_ = next;
    previous.reset();
  }
  // The pool's budget is compared with the setting floored at 0, so a negative setting matches a
  // budget-0 pool and does not force a new pool on every start.
  if (!cache_pool_ || cache_pool_->budget() != std::max<std::int64_t>(options_.disk_cache_bytes, 0)) {
    cache_pool_ = std::make_shared<CachePool>(options_.disk_cache_bytes);
  }
  next->setCachePool(cache_pool_);
  // predecessor and pending are filled only when start is called from the previous run's own
  // callback; otherwise both are empty.
  future = next->start(&options_, std::move(predecessor), std::move(pending));
  return future;
}

void Rill::stop() {
  if (auto h = handler()) h->requestStop();
}

void Rill::pause() {
  if (auto h = handler()) h->pause();
}

void Rill::resume() {
  if (auto h = handler()) h->resume();
}

std::int32_t Rill::state() const {
  auto h = handler();
  return h ? h->runState() : kRunIdle;
}

// The MD5 is returned only when the handler is idle and its future is already ready. The
// zero-second wait checks readiness without blocking.
std::string Rill::fileMd5() const {
  auto h = handler();
  if (!h || h->runState() != kRunIdle || !h->future().valid() ||
      h->future().wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return std::string();
  }
  return h->fileMd5();
}

std::int32_t Rill::runningTransfers() const {
  auto h = handler();
  return h ? h->runningTransfers() : 0;
}

void Rill::wait() const {
  if (auto h = handler()) h->wait();
}

}  // namespace rill
