/*
 * Implements Win32-style window calls over a window table shared by all processes of the machine
 * and reached through Table::Get().With, plus a per-process map (Locals) from handle to the
 * window's procedure, message queue and creating thread. Reads go through LoadRow; most changes
 * are written to the table and journaled only when they differ from the stored row.
 * CreateWindowExW inserts the row, registers the local entry, journals and then sends WM_CREATE;
 * DestroyWindow sends WM_DESTROY and WM_NCDESTROY before removing timers, the local entry and the
 * rows.
 */
#include "platform/window_system.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/machine.h"
#include "platform/message_queue.h"
#include "platform/text.h"
#include "platform/win_error.h"
#include "platform/window_journal.h"
#include "platform/window_table.h"

namespace platform {
namespace {

using namespace window_detail;

// Each thread has its own focus; it is not stored in the table, so other processes never see it.
thread_local HWND t_focus = nullptr;

// Journals only when visibility or the minimized flag differs from the row, and hidden takes
// precedence; e.g. a visible window given SW_MINIMIZE yields window_minimized. The fields describe
// the row as it was before the change.
void JournalShowChange(const Row& before, bool visible, bool minimized) {
  if (before.visible != visible || before.minimized != minimized) {
    const char* event = !visible ? "window_hidden" : (minimized ? "window_minimized" : "window_shown");
    AppendWindowJournal(event, WindowFields(before));
  }
}

}  // namespace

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
  // Fails with ERROR_NOT_ENOUGH_MEMORY when EnsureEndpoint yields an empty endpoint; the endpoint
  // is stored in the row.
  std::string endpoint = EnsureEndpoint();
  if (endpoint.empty()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // CW_USEDEFAULT places the window at 0 and sizes it 0; negative sizes also become 0.
  if (x == CW_USEDEFAULT) x = 0;
  if (y == CW_USEDEFAULT) y = 0;
  if (width == CW_USEDEFAULT || width < 0) width = 0;
  if (height == CW_USEDEFAULT || height < 0) height = 0;
  std::wstring cls = class_name;
  std::wstring text = title != nullptr ? title : L"";
  std::int64_t handle = 0;
  bool ok = Table::Get().With([&](SQLite::Database& db) {
    // IMMEDIATE takes the write lock at the start, so the z picked by NextZ and the insert happen
    // with no other writer in between.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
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
  // The creating thread's queue and id are kept; DestroyWindow accepts calls only from that
  // thread.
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
  // Cleared before WM_CREATE so that a procedure returning -1 without setting an error is reported
  // as ERROR_INVALID_DATA; the error is read before DestroyWindow can overwrite it.
  SetLastError(ERROR_SUCCESS);
  if (CallProc(local, hwnd, WM_CREATE, 0, 0) == -1) {
    DWORD err = GetLastError();
    DestroyWindow(hwnd);
    SetLastError(err != ERROR_SUCCESS ? err : ERROR_INVALID_DATA);
    return nullptr;
  }
  // Shown only after WM_CREATE succeeds, so window_shown follows window_created in the journal.
  if (style & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
  return hwnd;
}

BOOL DestroyWindow(HWND hwnd) {
  // Only windows of this process have a local entry; a live window of another process gives
  // ERROR_ACCESS_DENIED, an unknown handle ERROR_INVALID_WINDOW_HANDLE.
  auto local = FindLocal(hwnd);
  if (!local) {
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (local->tid != CurrentTid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Read before the rows are deleted so the destroyed event can still describe the window.
  auto row = LoadRow(hwnd);
  CallProc(local, hwnd, WM_DESTROY, 0, 0);
  CallProc(local, hwnd, WM_NCDESTROY, 0, 0);
  {
    // The window's timers are removed from its queue under the queue's lock.
    std::lock_guard<std::mutex> lock(local->queue->mu);
    auto& t = local->queue->timers;
    t.erase(std::remove_if(t.begin(), t.end(), [&](const TimerItem& i) { return i.hwnd == hwnd; }), t.end());
  }
  {
    auto& l = Locals();
    std::lock_guard<std::mutex> lock(l.mu);
    l.windows.erase(Key(hwnd));
  }
  // Only the calling thread's focus is cleared, which is the owning thread after the check above.
  if (t_focus == hwnd) t_focus = nullptr;
  Exec("DELETE FROM windows WHERE handle = ?", {static_cast<std::int64_t>(Key(hwnd))});
  // Clears the foreground record only if it names this window.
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
  // A hidden window counts as not minimized even if its minimized flag is set.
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
    // Other commands such as SW_SHOW, SW_SHOWNA and SW_SHOWNOACTIVATE make the window visible but
    // keep its minimized flag, so SW_SHOW on a minimized window leaves it minimized.
    default: visible = true; break;
  }
  Exec("UPDATE windows SET visible = ?, minimized = ? WHERE handle = ?",
       {visible ? 1 : 0, minimized ? 1 : 0, static_cast<std::int64_t>(Key(hwnd))});
  JournalShowChange(*row, visible, minimized);
  // Returns the visibility from before the call.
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
  // Returns whether the window was disabled before, so disabling an enabled window gives FALSE.
  return row->enabled ? FALSE : TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy, UINT flags) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::int64_t handle = static_cast<std::int64_t>(Key(hwnd));
  // Changes are judged against the stored rect; the table is written whenever a flag allows it,
  // but only real moves and resizes are journaled.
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
      // HWND_BOTTOM sets z to 0, and any other insert_after raises the window to the next z;
      // HWND_TOPMOST and HWND_NOTOPMOST also set the topmost flag.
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
  // Show and hide run after the move, so their journal events follow window_moved and
  // window_resized.
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
  // The repaint flag is ignored, and SWP_NOZORDER keeps the stacking order.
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
  // The client rect is the window size at the origin: a window at {10, 20, 110, 70} gives {0, 0,
  // 100, 50}.
  if (rect != nullptr) *rect = RECT{0, 0, r.right - r.left, r.bottom - r.top};
  return TRUE;
}

BOOL SetWindowTextW(HWND hwnd, const wchar_t* text) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A null text becomes an empty title; title changes are not journaled.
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
  // A parent whose window is gone is reported as none.
  return IsWindow(row->parent) ? row->parent : nullptr;
}

HWND FindWindowW(const wchar_t* class_name, const wchar_t* title) {
  HWND found = nullptr;
  Table::Get().With([&](SQLite::Database& db) {
    for (const auto& row : SelectRows(db, "", std::nullopt)) {
      // Class and title compare without case; a null argument matches any value, and the first row
      // SelectRows yields wins.
      if (class_name != nullptr && !EqualsNoCase(row.class_name, class_name)) continue;
      if (title != nullptr && !EqualsNoCase(row.title, title)) continue;
      found = row.hwnd;
      break;
    }
  });
  // Not finding a window is not an error: the last error is set to ERROR_SUCCESS.
  if (found == nullptr) SetLastError(ERROR_SUCCESS);
  return found;
}

BOOL SetForegroundWindow(HWND hwnd) {
  auto row = LoadRow(hwnd);
  if (!row) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A window that is already in front and on top stays so without a write,
  // so a caller that repeats the call does not hold other processes' writes
  // off the table.
  bool in_front = false;
  Table::Get().With([&](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "SELECT 1 FROM state WHERE key = 'foreground' AND value = ?1 AND"
                        " (SELECT z FROM windows WHERE handle = ?1) = (SELECT MAX(z) FROM windows)");
    q.bind(1, static_cast<std::int64_t>(Key(hwnd)));
    in_front = q.executeStep();
  });
  if (in_front) return TRUE;
  bool changed = false;
  Table::Get().With([&](SQLite::Database& db) {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement cur(db, "SELECT value FROM state WHERE key = 'foreground'");
    // A missing foreground record counts as 0, so any window then counts as changed.
    std::int64_t before = cur.executeStep() ? cur.getColumn(0).getInt64() : 0;
    changed = before != static_cast<std::int64_t>(Key(hwnd));
    SQLite::Statement set(db, "INSERT OR REPLACE INTO state(key, value) VALUES('foreground', ?)");
    set.bind(1, static_cast<std::int64_t>(Key(hwnd)));
    set.exec();
    SQLite::Statement z(db, "UPDATE windows SET z = ? WHERE handle = ?");
    // The window is raised even when it already was the foreground, e.g. after another window's z
    // passed it.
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
  // SetFocus(nullptr) clears the focus; the previous focus is returned.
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
  // Only validates: each id must be the calling thread or the thread of some window in the table;
  // no attachment is recorded.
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

std::vector<WindowInfo> ListWindows() {
  std::vector<WindowInfo> out;
  // Fetched once before reading the rows; each entry's foreground flag compares against it.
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
  // Builds the full list and picks the matching handle, so a missing window gives nullopt.
  for (auto& w : ListWindows()) {
    if (w.hwnd == hwnd) return w;
  }
  return std::nullopt;
}

SIZE ScreenSize() {
  SIZE s;
  s.cx = MachineSetting<int>("screen/width", 1920);
  s.cy = MachineSetting<int>("screen/height", 1080);
  // Zero or negative settings fall back to 1920 by 1080.
  if (s.cx <= 0) s.cx = 1920;
  if (s.cy <= 0) s.cy = 1080;
  return s;
}

}  // namespace platform
