#include "platform/window_system.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <chrono>

#include <sqlite3.h>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

DWORD CurrentTid() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
HWND ToHwnd(std::int64_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }

// Start time of a process (clock ticks since boot), 0 when it does not exist.
std::int64_t ProcessStartTime(std::int64_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::string rest = stat.substr(close + 2);
  // Fields after the name start with field 3 (state); start time is field 22.
  size_t pos = 0;
  for (int field = 3; field < 22; ++field) {
    pos = rest.find(' ', pos);
    if (pos == std::string::npos) return 0;
    ++pos;
  }
  try {
    return std::stoll(rest.substr(pos, rest.find(' ', pos) - pos));
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t OwnStartTime() {
  static const std::int64_t start = ProcessStartTime(::getpid());
  return start;
}

bool ProcessAlive(std::int64_t pid, std::int64_t start) {
  if (pid == ::getpid()) return start == OwnStartTime();
  return start != 0 && ProcessStartTime(pid) == start;
}

// ---------------------------------------------------------------------------
// The shared table.

struct Row {
  HWND hwnd = nullptr;
  std::wstring class_name;
  std::wstring title;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::string endpoint;
  HWND parent = nullptr;
  bool visible = false;
  bool minimized = false;
  bool enabled = true;
  bool topmost = false;
  RECT rect;
};

class Table {
 public:
  static Table& Get() {
    static Table* table = new Table();  // used by late threads; never destroyed
    return *table;
  }

  // Runs `fn` with the machine's table under the process lock; exceptions of
  // SQLite become false. `fn` may run more than once, so it must start over
  // each time.
  template <typename Fn>
  bool With(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu_);
    try {
      auto root = MachineRoot();
      if (!db_ || root != root_) {
        db_.reset();
        db_ = std::make_unique<SQLite::Database>(root / "windows.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 5000);
        db_->exec("PRAGMA journal_mode=WAL");
        db_->exec(
            "CREATE TABLE IF NOT EXISTS windows(handle INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL,"
            " title TEXT NOT NULL, pid INTEGER NOT NULL, pstart INTEGER NOT NULL, tid INTEGER NOT NULL,"
            " endpoint TEXT NOT NULL, parent INTEGER NOT NULL, visible INTEGER NOT NULL, minimized INTEGER NOT NULL,"
            " enabled INTEGER NOT NULL, topmost INTEGER NOT NULL, x INTEGER NOT NULL, y INTEGER NOT NULL,"
            " w INTEGER NOT NULL, h INTEGER NOT NULL, z INTEGER NOT NULL)");
        db_->exec("CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)");
        // Handles start at a random point per machine so that handles of two
        // machines seldom meet in one process.
        std::random_device rd;
        std::int64_t base = 0x10000 + static_cast<std::int64_t>(rd() % 0x8000) * 0x20;
        SQLite::Statement seed(*db_,
                               "INSERT INTO sqlite_sequence(name, seq) SELECT 'windows', ? WHERE NOT EXISTS"
                               " (SELECT 1 FROM sqlite_sequence WHERE name = 'windows')");
        seed.bind(1, base);
        seed.exec();
        root_ = root;
      }
      // A deferred transaction that read before writing gets SQLITE_BUSY at
      // once (without the busy wait) when another process wrote meanwhile;
      // the whole step is run again on a fresh snapshot.
      for (int attempt = 0;; ++attempt) {
        try {
          fn(*db_);
          return true;
        } catch (const SQLite::Exception& e) {
          if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || attempt >= 100) throw;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
      }
    } catch (const std::exception&) {
      db_.reset();
      return false;
    }
  }

 private:
  std::mutex mu_;
  std::filesystem::path root_;
  std::unique_ptr<SQLite::Database> db_;
};

constexpr const char* kRowColumns =
    "handle, class, title, pid, pstart, tid, endpoint, parent, visible, minimized, enabled, topmost, x, y, w, h";

Row ReadRow(SQLite::Statement& q) {
  Row r;
  r.hwnd = ToHwnd(q.getColumn(0).getInt64());
  r.class_name = Utf8ToWide(q.getColumn(1).getString());
  r.title = Utf8ToWide(q.getColumn(2).getString());
  r.pid = q.getColumn(3).getInt64();
  r.tid = q.getColumn(5).getInt64();
  r.endpoint = q.getColumn(6).getString();
  r.parent = ToHwnd(q.getColumn(7).getInt64());
  r.visible = q.getColumn(8).getInt() != 0;
  r.minimized = q.getColumn(9).getInt() != 0;
  r.enabled = q.getColumn(10).getInt() != 0;
  r.topmost = q.getColumn(11).getInt() != 0;
  r.rect.left = q.getColumn(12).getInt();
  r.rect.top = q.getColumn(13).getInt();
  r.rect.right = r.rect.left + q.getColumn(14).getInt();
  r.rect.bottom = r.rect.top + q.getColumn(15).getInt();
  return r;
}

// Removes the rows of processes that are gone.
void Prune(SQLite::Database& db) {
  std::vector<std::pair<std::int64_t, std::int64_t>> dead;
  SQLite::Statement q(db, "SELECT DISTINCT pid, pstart FROM windows");
  while (q.executeStep()) {
    std::int64_t pid = q.getColumn(0).getInt64();
    std::int64_t start = q.getColumn(1).getInt64();
    if (!ProcessAlive(pid, start)) dead.emplace_back(pid, start);
  }
  for (auto& [pid, start] : dead) {
    SQLite::Statement del(db, "DELETE FROM windows WHERE pid = ? AND pstart = ?");
    del.bind(1, pid);
    del.bind(2, start);
    del.exec();
  }
}

std::vector<Row> SelectRows(SQLite::Database& db, const std::string& where, std::optional<std::int64_t> handle) {
  Prune(db);
  std::vector<Row> rows;
  SQLite::Statement q(db, fmt::format("SELECT {} FROM windows {} ORDER BY topmost DESC, z DESC", kRowColumns, where));
  if (handle) q.bind(1, *handle);
  while (q.executeStep()) rows.push_back(ReadRow(q));
  return rows;
}

std::optional<Row> LoadRow(HWND hwnd) {
  if (hwnd == nullptr) return std::nullopt;
  std::optional<Row> row;
  Table::Get().With([&](SQLite::Database& db) {
    auto rows = SelectRows(db, "WHERE handle = ?", static_cast<std::int64_t>(Key(hwnd)));
    if (!rows.empty()) row = rows.front();
  });
  return row;
}

void Exec(const std::string& sql, std::initializer_list<std::int64_t> args) {
  Table::Get().With([&](SQLite::Database& db) {
    SQLite::Statement q(db, sql);
    int i = 1;
    for (std::int64_t a : args) q.bind(i++, a);
    q.exec();
  });
}

std::int64_t NextZ(SQLite::Database& db) {
  SQLite::Statement q(db, "SELECT COALESCE(MAX(z), 0) + 1 FROM windows");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

nlohmann::json WindowFields(const Row& row) {
  return {{"hwnd", HandleText(row.hwnd)}, {"class", WideToUtf8(row.class_name)}};
}

// ---------------------------------------------------------------------------
// Queues of this process's threads and the windows they own.

struct SentItem {
  HWND hwnd;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  bool done = false;
};

struct TimerItem {
  HWND hwnd;
  UINT_PTR id;
  std::chrono::nanoseconds interval;
  Clock::time_point due;
};

struct ThreadQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentItem>> sent;
  std::vector<TimerItem> timers;
  bool quit = false;
  int quit_code = 0;
};

struct LocalWindow {
  WindowProc proc;
  std::shared_ptr<ThreadQueue> queue;
  DWORD tid = 0;
  std::filesystem::path root;
};

struct Local {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::shared_ptr<LocalWindow>> windows;
};

Local& Locals() {
  static Local* local = new Local();
  return *local;
}

thread_local std::shared_ptr<ThreadQueue> t_queue;
thread_local HWND t_focus = nullptr;
thread_local std::shared_ptr<const std::string> t_current_data;

std::shared_ptr<ThreadQueue> MyQueue() {
  if (!t_queue) t_queue = std::make_shared<ThreadQueue>();
  return t_queue;
}

std::shared_ptr<LocalWindow> FindLocal(HWND hwnd) {
  auto& l = Locals();
  std::lock_guard<std::mutex> lock(l.mu);
  auto it = l.windows.find(Key(hwnd));
  if (it == l.windows.end()) return nullptr;
  if (it->second->root != MachineRoot()) return nullptr;
  return it->second;
}

void Enqueue(const std::shared_ptr<ThreadQueue>& q, MSG msg) {
  {
    std::lock_guard<std::mutex> lock(q->mu);
    msg.time = GetTickCount();
    q->posted.push_back(std::move(msg));
  }
  q->cv.notify_all();
}

// ---------------------------------------------------------------------------
// The process's endpoint for messages from other processes.

struct Endpoint {
  std::once_flag once;
  int fd = -1;
  std::string name;
};

Endpoint& GetEndpoint() {
  static Endpoint* ep = new Endpoint();
  return *ep;
}

socklen_t AbstractAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  size_t len = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), len);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + len);
}

void ReceiveLoop(int fd) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto j = nlohmann::json::parse(std::string_view(buf.data(), static_cast<size_t>(n)), nullptr, false);
    if (!j.is_object()) continue;
    try {
      MSG msg;
      msg.hwnd = ToHwnd(j.at("h").get<std::int64_t>());
      msg.message = j.at("m").get<UINT>();
      msg.wParam = static_cast<WPARAM>(j.at("w").get<std::uint64_t>());
      msg.lParam = static_cast<LPARAM>(j.at("l").get<std::int64_t>());
      if (j.contains("d")) msg.data = std::make_shared<const std::string>(j["d"].get<std::string>());
      std::shared_ptr<LocalWindow> target;
      {
        auto& l = Locals();
        std::lock_guard<std::mutex> lock(l.mu);
        auto it = l.windows.find(Key(msg.hwnd));
        if (it != l.windows.end()) target = it->second;
      }
      if (target) Enqueue(target->queue, std::move(msg));
    } catch (const std::exception&) {
    }
  }
}

// The endpoint name, made and served on first use; empty when it cannot be.
std::string EnsureEndpoint() {
  auto& ep = GetEndpoint();
  std::call_once(ep.once, [&] {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    std::random_device rd;
    std::string name = fmt::format("platform-windows-{}-{:08x}", ::getpid(), rd());
    sockaddr_un addr;
    socklen_t len = AbstractAddress(name, &addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      return;
    }
    ep.fd = fd;
    ep.name = name;
    // The receiver lives as long as the process: it only uses the leaked
    // endpoint and window registry.
    std::thread(ReceiveLoop, fd).detach();
  });
  return ep.name;
}

bool SendToEndpoint(const std::string& name, const nlohmann::json& packet) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr;
  socklen_t len = AbstractAddress(name, &addr);
  std::string bytes = packet.dump();
  ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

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

LRESULT CallProc(const std::shared_ptr<LocalWindow>& w, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return w->proc ? w->proc(hwnd, message, wparam, lparam) : DefWindowProcW(hwnd, message, wparam, lparam);
}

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
    if (q->quit) {
      *out = MSG();
      out->message = WM_QUIT;
      out->wParam = static_cast<WPARAM>(q->quit_code);
      if (remove) q->quit = false;
      return 0;
    }
    auto now = Clock::now();
    TimerItem* next = nullptr;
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
      if (remove) next->due = now + next->interval;
      return 1;
    }
    if (!wait) return -1;
    if (next != nullptr) {
      q->cv.wait_until(lock, next->due);
    } else {
      q->cv.wait(lock);
    }
  }
}

void JournalShowChange(const Row& before, bool visible, bool minimized) {
  if (before.visible != visible || before.minimized != minimized) {
    const char* event = !visible ? "window_hidden" : (minimized ? "window_minimized" : "window_shown");
    AppendWindowJournal(event, WindowFields(before));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

HWND CreateWindowExW(DWORD /*ex_style*/, const wchar_t* class_name, const wchar_t* title, DWORD style, int x, int y,
                     int width, int height, HWND parent, WindowProc proc) {
  if (class_name == nullptr || *class_name == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (parent != nullptr && !IsWindow(parent)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  std::string endpoint = EnsureEndpoint();
  if (endpoint.empty()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (x == CW_USEDEFAULT) x = 0;
  if (y == CW_USEDEFAULT) y = 0;
  if (width == CW_USEDEFAULT || width < 0) width = 0;
  if (height == CW_USEDEFAULT || height < 0) height = 0;
  std::wstring cls = class_name;
  std::wstring text = title != nullptr ? title : L"";
  std::int64_t handle = 0;
  bool ok = Table::Get().With([&](SQLite::Database& db) {
    SQLite::Transaction tx(db);
    SQLite::Statement q(db,
                        "INSERT INTO windows(class, title, pid, pstart, tid, endpoint, parent, visible, minimized,"
                        " enabled, topmost, x, y, w, h, z) VALUES(?, ?, ?, ?, ?, ?, ?, 0, 0, ?, 0, ?, ?, ?, ?, ?)");
    q.bind(1, WideToUtf8(cls));
    q.bind(2, WideToUtf8(text));
    q.bind(3, static_cast<std::int64_t>(::getpid()));
    q.bind(4, OwnStartTime());
    q.bind(5, static_cast<std::int64_t>(CurrentTid()));
    q.bind(6, endpoint);
    q.bind(7, static_cast<std::int64_t>(Key(parent)));
    q.bind(8, (style & WS_DISABLED) ? 0 : 1);
    q.bind(9, x);
    q.bind(10, y);
    q.bind(11, width);
    q.bind(12, height);
    q.bind(13, NextZ(db));
    q.exec();
    handle = db.getLastInsertRowid();
    tx.commit();
  });
  if (!ok || handle == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  HWND hwnd = ToHwnd(handle);
  auto local = std::make_shared<LocalWindow>();
  local->proc = std::move(proc);
  local->queue = MyQueue();
  local->tid = CurrentTid();
  local->root = MachineRoot();
  {
    auto& l = Locals();
    std::lock_guard<std::mutex> lock(l.mu);
    l.windows[Key(hwnd)] = local;
  }
  AppendWindowJournal("window_created", {{"hwnd", HandleText(hwnd)},
                                         {"class", WideToUtf8(cls)},
                                         {"title", WideToUtf8(text)},
                                         {"parent", HandleText(parent)},
                                         {"width", width},
                                         {"height", height}});
  SetLastError(ERROR_SUCCESS);
  if (CallProc(local, hwnd, WM_CREATE, 0, 0) == -1) {
    DWORD err = GetLastError();
    DestroyWindow(hwnd);
    SetLastError(err != ERROR_SUCCESS ? err : ERROR_INVALID_DATA);
    return nullptr;
  }
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  auto local = FindLocal(hwnd);
  if (!local) {
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (local->tid != CurrentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  auto row = LoadRow(hwnd);
  CallProc(local, hwnd, WM_DESTROY, 0, 0);
  CallProc(local, hwnd, WM_NCDESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> lock(local->queue->mu);
    auto& t = local->queue->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const TimerItem& i) { return i.hwnd == hwnd; }), t.end());
  }
  {
    auto& l = Locals();
    std::lock_guard<std::mutex> lock(l.mu);
    l.windows.erase(Key(hwnd));
  }
  if (t_focus == hwnd) t_focus = nullptr;
  Exec("DELETE FROM windows WHERE handle = ?", {static_cast<std::int64_t>(Key(hwnd))});
  Exec("DELETE FROM state WHERE key = 'foreground' AND value = ?", {static_cast<std::int64_t>(Key(hwnd))});
  if (row) AppendWindowJournal("window_destroyed", WindowFields(*row));
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return LoadRow(hwnd).has_value() ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND hwnd) {
  auto row = LoadRow(hwnd);
  return row && row->visible ? TRUE : FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  auto row = LoadRow(hwnd);
  return row && row->enabled ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
  auto row = LoadRow(hwnd);
  return row && row->visible && row->minimized ? TRUE : FALSE;
}

BOOL ShowWindow(HWND hwnd, int cmd_show) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool visible = row->visible;
  bool minimized = row->minimized;
  switch (cmd_show) {
    case SW_HIDE: visible = false; break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE: visible = true; minimized = true; break;
    case SW_SHOWNORMAL:
    case SW_SHOWMAXIMIZED:
    case SW_RESTORE: visible = true; minimized = false; break;
    default: visible = true; break;
  }
  Exec("UPDATE windows SET visible = ?, minimized = ? WHERE handle = ?",
       {visible ? 1 : 0, minimized ? 1 : 0, static_cast<std::int64_t>(Key(hwnd))});
  JournalShowChange(*row, visible, minimized);
  return row->visible ? TRUE : FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool now = enable != FALSE;
  if (row->enabled != now) {
    Exec("UPDATE windows SET enabled = ? WHERE handle = ?", {now ? 1 : 0, static_cast<std::int64_t>(Key(hwnd))});
    AppendWindowJournal(now ? "window_enabled" : "window_disabled", WindowFields(*row));
  }
  return row->enabled ? FALSE : TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::int64_t handle = static_cast<std::int64_t>(Key(hwnd));
  bool moved = !(flags & SWP_NOMOVE) && (x != row->rect.left || y != row->rect.top);
  bool sized = !(flags & SWP_NOSIZE) &&
               (cx != row->rect.right - row->rect.left || cy != row->rect.bottom - row->rect.top);
  Table::Get().With([&](SQLite::Database& db) {
    if (!(flags & SWP_NOMOVE)) {
      SQLite::Statement q(db, "UPDATE windows SET x = ?, y = ? WHERE handle = ?");
      q.bind(1, x);
      q.bind(2, y);
      q.bind(3, handle);
      q.exec();
    }
    if (!(flags & SWP_NOSIZE)) {
      SQLite::Statement q(db, "UPDATE windows SET w = ?, h = ? WHERE handle = ?");
      q.bind(1, std::max(cx, 0));
      q.bind(2, std::max(cy, 0));
      q.bind(3, handle);
      q.exec();
    }
    if (!(flags & SWP_NOZORDER)) {
      int topmost = row->topmost ? 1 : 0;
      if (insert_after == HWND_TOPMOST) topmost = 1;
      if (insert_after == HWND_NOTOPMOST) topmost = 0;
      std::int64_t z = insert_after == HWND_BOTTOM ? 0 : NextZ(db);
      SQLite::Statement q(db, "UPDATE windows SET topmost = ?, z = ? WHERE handle = ?");
      q.bind(1, topmost);
      q.bind(2, z);
      q.bind(3, handle);
      q.exec();
    }
  });
  if (moved) {
    auto fields = WindowFields(*row);
    fields["x"] = x;
    fields["y"] = y;
    AppendWindowJournal("window_moved", fields);
  }
  if (sized) {
    auto fields = WindowFields(*row);
    fields["width"] = cx;
    fields["height"] = cy;
    AppendWindowJournal("window_resized", fields);
  }
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (rect != nullptr) *rect = row->rect;
  return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return FALSE;
  if (rect != nullptr) *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
  return TRUE;
}

BOOL SetWindowTextW(HWND hwnd, const wchar_t* text) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::string utf8 = WideToUtf8(text != nullptr ? text : L"");
  Table::Get().With([&](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE windows SET title = ? WHERE handle = ?");
    q.bind(1, utf8);
    q.bind(2, static_cast<std::int64_t>(Key(hwnd)));
    q.exec();
  });
  return TRUE;
}

std::wstring GetWindowTextW(HWND hwnd) {
  auto row = LoadRow(hwnd);
  return row ? row->title : std::wstring();
}

std::wstring GetClassNameW(HWND hwnd) {
  auto row = LoadRow(hwnd);
  if (!row) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return row ? row->class_name : std::wstring();
}

HWND GetParent(HWND hwnd) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return IsWindow(row->parent) ? row->parent : nullptr;
}

HWND FindWindowW(const wchar_t* class_name, const wchar_t* title) {
  HWND found = nullptr;
  Table::Get().With([&](SQLite::Database& db) {
    for (const auto& row : SelectRows(db, "", std::nullopt)) {
      if (class_name != nullptr && !EqualsNoCase(row.class_name, class_name)) continue;
      if (title != nullptr && !EqualsNoCase(row.title, title)) continue;
      found = row.hwnd;
      break;
    }
  });
  if (found == nullptr) SetLastError(ERROR_SUCCESS);
  return found;
}

BOOL SetForegroundWindow(HWND hwnd) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool changed = false;
  Table::Get().With([&](SQLite::Database& db) {
    SQLite::Transaction tx(db);
    SQLite::Statement cur(db, "SELECT value FROM state WHERE key = 'foreground'");
    std::int64_t before = cur.executeStep() ? cur.getColumn(0).getInt64() : 0;
    changed = before != static_cast<std::int64_t>(Key(hwnd));
    SQLite::Statement set(db, "INSERT OR REPLACE INTO state(key, value) VALUES('foreground', ?)");
    set.bind(1, static_cast<std::int64_t>(Key(hwnd)));
    set.exec();
    SQLite::Statement z(db, "UPDATE windows SET z = ? WHERE handle = ?");
    z.bind(1, NextZ(db));
    z.bind(2, static_cast<std::int64_t>(Key(hwnd)));
    z.exec();
    tx.commit();
  });
  if (changed) AppendWindowJournal("window_foreground", WindowFields(*row));
  return TRUE;
}

HWND GetForegroundWindow() {
  HWND found = nullptr;
  Table::Get().With([&](SQLite::Database& db) {
    Prune(db);
    SQLite::Statement q(db,
                        "SELECT value FROM state WHERE key = 'foreground' AND value IN (SELECT handle FROM windows)");
    if (q.executeStep()) found = ToHwnd(q.getColumn(0).getInt64());
  });
  return found;
}

HWND SetFocus(HWND hwnd) {
  if (hwnd != nullptr && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND before = t_focus;
  t_focus = hwnd;
  return before;
}

HWND GetFocus() { return t_focus; }

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (process_id != nullptr) *process_id = static_cast<DWORD>(row->pid);
  return static_cast<DWORD>(row->tid);
}

BOOL AttachThreadInput(DWORD attach, DWORD attach_to, BOOL) {
  if (attach == attach_to) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD self = CurrentTid();
  bool known_a = attach == self;
  bool known_b = attach_to == self;
  Table::Get().With([&](SQLite::Database& db) {
    for (const auto& row : SelectRows(db, "", std::nullopt)) {
      if (static_cast<DWORD>(row.tid) == attach) known_a = true;
      if (static_cast<DWORD>(row.tid) == attach_to) known_b = true;
    }
  });
  if (!known_a || !known_b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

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
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (local->tid == CurrentTid()) return CallProc(local, hwnd, message, wparam, lparam);
  auto item = std::make_shared<SentItem>(SentItem{hwnd, message, wparam, lparam});
  auto q = local->queue;
  std::unique_lock<std::mutex> lock(q->mu);
  q->sent.push_back(item);
  q->cv.notify_all();
  q->cv.wait(lock, [&] { return item->done; });
  return item->result;
}

void PostQuitMessage(int exit_code) {
  auto q = MyQueue();
  {
    std::lock_guard<std::mutex> lock(q->mu);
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
  return r >= 0 ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  auto local = FindLocal(msg->hwnd);
  if (!local) return 0;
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
  if (local->tid != CurrentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  auto interval = ScaledDuration(std::max<UINT>(elapse_ms, USER_TIMER_MINIMUM));
  auto q = local->queue;
  {
    std::lock_guard<std::mutex> lock(q->mu);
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

std::vector<WindowInfo> ListWindows() {
  std::vector<WindowInfo> out;
  HWND fg = GetForegroundWindow();
  Table::Get().With([&](SQLite::Database& db) {
    out.clear();  // a step run again after a busy snapshot starts over
    for (const auto& row : SelectRows(db, "", std::nullopt)) {
      WindowInfo info;
      info.hwnd = row.hwnd;
      info.class_name = row.class_name;
      info.title = row.title;
      info.process_id = static_cast<DWORD>(row.pid);
      info.thread_id = static_cast<DWORD>(row.tid);
      info.parent = row.parent;
      info.visible = row.visible;
      info.minimized = row.minimized;
      info.enabled = row.enabled;
      info.topmost = row.topmost;
      info.foreground = row.hwnd == fg;
      info.rect = row.rect;
      out.push_back(std::move(info));
    }
  });
  return out;
}

std::optional<WindowInfo> GetWindowInfo(HWND hwnd) {
  for (auto& w : ListWindows()) {
    if (w.hwnd == hwnd) return w;
  }
  return std::nullopt;
}

SIZE ScreenSize() {
  SIZE s;
  s.cx = MachineSetting<int>("screen/width", 1920);
  s.cy = MachineSetting<int>("screen/height", 1080);
  if (s.cx <= 0) s.cx = 1920;
  if (s.cy <= 0) s.cy = 1080;
  return s;
}

}  // namespace platform
