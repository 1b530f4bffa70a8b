/*
 * Implements the thread message queues behind PostMessage, SendMessage, GetMessage, PeekMessage
 * and the window timers. A post goes to one of three places: the caller's own queue when it has no
 * window, the queue of a window in this process, or another process's endpoint through the
 * window's row. TakeMessage serves the queue in a fixed order: sent calls, then posted messages,
 * then quit, then due timers. When nothing is ready it waits on the queue's condition variable,
 * which every enqueue, send and timer change signals. SendMessageW to another thread queues a
 * SentItem and blocks until that thread's TakeMessage runs it.
 */
#include "platform/message_queue.h"

#include <unistd.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/win_error.h"
#include "platform/window_table.h"

namespace platform {
namespace window_detail {

Local& Locals() {
  static Local* local = new Local();
  return *local;
}

namespace {
thread_local std::shared_ptr<ThreadQueue> t_queue;
}  // namespace

std::shared_ptr<ThreadQueue> MyQueue() {
  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  return t_queue;
}

std::shared_ptr<LocalWindow> FindLocal(HWND hwnd) {
  auto& l = Locals();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.windows.find(Key(hwnd));
  if (it == l.windows.end()) return nullptr;
  // A window registered under a different machine root reads as absent, so windows made before a
  // SetMachineRoot call are hidden from it.
  if (it->second->root != MachineRoot()) return nullptr;
  return it->second;
}

void Enqueue(const std::shared_ptr<ThreadQueue>& q, MSG msg) {
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // The time is stamped when the message is queued, so a packet from the endpoint carries its
    // arrival time, not its send time.
    msg.time = GetTickCount();
    q->posted.push_back(std::move(msg));
  }
  // notify_all, not notify_one: GetMessage waiters and blocked SendMessageW callers share this one
  // condition variable.
  q->cv.notify_all();
}

LRESULT CallProc(const std::shared_ptr<LocalWindow>& w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return w->proc ? w->proc(hwnd, message, wparam, lparam) : DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace window_detail

namespace {

using namespace window_detail;

thread_local std::shared_ptr<const std::string> t_current_data;

bool PostImpl(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, std::shared_ptr<const std::string> data) {
  if (hwnd == nullptr) {
    MSG msg;
    msg.message = message;
    msg.wParam = wparam;
    msg.lParam = lparam;
    msg.data = std::move(data);
    Enqueue(MyQueue(), std::move(msg));
    return true;
  }
  if (auto local = FindLocal(hwnd)) {
    MSG msg;
    msg.hwnd = hwnd;
    msg.message = message;
    msg.wParam = wparam;
    msg.lParam = lparam;
    msg.data = std::move(data);
    Enqueue(local->queue, std::move(msg));
    return true;
  }
  auto row = LoadRow(hwnd);
  // A row owned by this process that FindLocal could not find is never sent to this process's own
  // endpoint; it counts as an invalid handle.
  if (!row || row->pid == ::getpid()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  nlohmann::json packet = {{"h", static_cast<std::int64_t>(Key(hwnd))},
                           {"m", message},
                           {"w", static_cast<std::uint64_t>(wparam)},
                           {"l", static_cast<std::int64_t>(lparam)}};
  if (data) packet["d"] = *data;
  if (!SendToEndpoint(row->endpoint, packet)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  return true;
}

// If the window has gone by the time the call runs, the sender gets 0. done is set under the queue
// lock so the predicate in SendMessageW sees it.
void RunSent(const std::shared_ptr<ThreadQueue>& q, const std::shared_ptr<SentItem>& item) {
  LRESULT result = 0;
  if (auto w = FindLocal(item->hwnd)) result = CallProc(w, item->hwnd, item->message, item->wparam, item->lparam);
  {
    std::lock_guard<std::mutex> lock(q->mu);
    item->result = result;
    item->done = true;
  }
  q->cv.notify_all();
}

bool MatchesFilter(const MSG& msg, HWND hwnd, UINT fmin, UINT fmax) {
  if (hwnd != nullptr && msg.hwnd != hwnd) return false;
  if (fmin == 0 && fmax == 0) return true;
  return msg.message >= fmin && msg.message <= fmax;
}

// One pass of GetMessage/PeekMessage. Returns 1 with a message, 0 for
// WM_QUIT, -1 when nothing is there (and `wait` is false).
int TakeMessage(MSG* out, HWND hwnd, UINT fmin, UINT fmax, bool wait, bool remove) {
  auto q = MyQueue();
  std::unique_lock<std::mutex> lock(q->mu);
  for (;;) {
    if (!q->sent.empty()) {
      auto item = q->sent.front();
      q->sent.pop_front();
      // The lock is released while the procedure runs, because the procedure may post or send to
      // this same queue.
      lock.unlock();
      RunSent(q, item);
      lock.lock();
      continue;
    }
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!MatchesFilter(*it, hwnd, fmin, fmax)) continue;
      *out = *it;
      if (remove) q->posted.erase(it);
      return out->message == WM_QUIT ? 0 : 1;
    }
    // Quit is a flag, not a queued message, so every posted message that matches the filter comes
    // out before WM_QUIT.
    if (q->quit) {
      *out = MSG();
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(q->quit_code);
      if (remove) q->quit = false;
      return 0;
    }
    auto now = Clock::now();
    TimerItem* next = nullptr;
    // Timers follow only the window filter; fmin and fmax are not applied to them.
    for (auto& t : q->timers) {
      if (hwnd != nullptr && t.hwnd != hwnd) continue;
      if (next == nullptr || t.due < next->due) next = &t;
    }
    if (next != nullptr && next->due <= now) {
      *out = MSG();
      out->hwnd = next->hwnd;
      out->message = WM_TIMER;
      out->wParam = next->id;
      out->time = GetTickCount();
      // The next due time counts from now, not from the old due time, so missed periods do not
      // pile up. For example, with a 100 ms interval due at 1000 and taken at 1250, the timer is
      // next due at 1350. A peek that does not remove leaves due as it is, so the same WM_TIMER
      // comes back.
      if (remove) next->due = now + next->interval;
      return 1;
    }
    if (!wait) return -1;
    if (next != nullptr) {
      // The wait ends at the nearest timer, or earlier when a post, send or timer change signals
      // the condition variable.
      q->cv.wait_until(lock, next->due);
    } else {
      q->cv.wait(lock);
    }
  }
}

}  // namespace

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return PostImpl(hwnd, message, wparam, lparam, nullptr) ? TRUE : FALSE;
}

BOOL PostMessageWithData(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, std::string data) {
  return PostImpl(hwnd, message, wparam, lparam, std::make_shared<const std::string>(std::move(data))) ? TRUE
                                                                                                     : FALSE;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto local = FindLocal(hwnd);
  if (!local) {
    // A window that IsWindow still sees but that is not in this process cannot be sent to, so it
    // reports access denied rather than an invalid handle.
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (local->tid == CurrentTid()) return CallProc(local, hwnd, message, wparam, lparam);
  auto item = std::make_shared<SentItem>(SentItem{hwnd, message, wparam, lparam});
  auto q = local->queue;
  std::unique_lock<std::mutex> lock(q->mu);
  q->sent.push_back(item);
  q->cv.notify_all();
  // There is no timeout: the caller stays blocked until the owning thread next calls GetMessageW
  // or PeekMessageW.
  q->cv.wait(lock, [&] { return item->done; });
  return item->result;
}

void PostQuitMessage(int exit_code) {
  auto q = MyQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // Calling this again keeps a single pending quit and keeps the last exit code.
    q->quit = true;
    q->quit_code = exit_code;
  }
  q->cv.notify_all();
}

BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max) {
  return TakeMessage(msg, hwnd, filter_min, filter_max, true, true) == 1 ? TRUE : FALSE;
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove) {
  int r = TakeMessage(msg, hwnd, filter_min, filter_max, false, (remove & PM_REMOVE) != 0);
  // Both WM_QUIT (0) and an ordinary message (1) count as success; only -1, an empty queue, gives
  // FALSE.
  return r >= 0 ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  auto local = FindLocal(msg->hwnd);
  if (!local) return 0;
  // The outer value is saved and restored so that a procedure which dispatches a nested message
  // still sees its own data through CurrentMessageData afterwards.
  auto saved = t_current_data;
  t_current_data = msg->data;
  LRESULT r = CallProc(local, msg->hwnd, msg->message, msg->wParam, msg->lParam);
  t_current_data = saved;
  return r;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_SYSCOMMAND:
      switch (wparam & 0xFFF0) {
        case SC_MINIMIZE: ShowWindow(hwnd, SW_MINIMIZE); break;
        case SC_RESTORE: ShowWindow(hwnd, SW_RESTORE); break;
        case SC_CLOSE: SendMessageW(hwnd, WM_CLOSE, 0, 0); break;
        default: break;
      }
      return 0;
    default: return 0;
  }
}

std::shared_ptr<const std::string> CurrentMessageData() { return t_current_data; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, void*) {
  auto local = FindLocal(hwnd);
  if (!local) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Only the thread that owns the window may set a timer on it. KillTimer makes no such check.
  if (local->tid != CurrentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto interval = ScaledDuration(std::max<UINT>(elapse_ms, USER_TIMER_MINIMUM));
  auto q = local->queue;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    // A timer with the same window and id replaces the existing one and restarts its countdown.
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const TimerItem& t) { return t.hwnd == hwnd && t.id == id; });
    TimerItem item{hwnd, id, interval, Clock::now() + interval};
    if (it != q->timers.end()) {
      *it = item;
    } else {
      q->timers.push_back(item);
    }
  }
  q->cv.notify_all();
  // Id 0 is reported back as 1, so the caller never gets the zero that means failure.
  return id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  auto local = FindLocal(hwnd);
  if (!local) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto q = local->queue;
  std::lock_guard<std::mutex> lock(q->mu);
  auto it = std::find_if(q->timers.begin(), q->timers.end(),
                         [&](const TimerItem& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == q->timers.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  q->timers.erase(it);
  // A WM_TIMER already generated for it is not taken back, as on Windows.
  return TRUE;
}

}  // namespace platform
