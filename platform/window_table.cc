/*
 * Reads and maintains the rows of the shared window table. Selecting rows first prunes the rows of
 * processes that are gone, judging a process alive by its pid together with its start time, so a
 * reused pid does not keep dead windows alive. ReadRow turns a row selected with kRowColumns into
 * a Row. LoadRow and Exec wrap the common queries in Table::With.
 */
#include "platform/window_table.h"

#include <exception>

#include <fmt/format.h>

#include "platform/proc_stat.h"
#include "platform/text.h"
#include "platform/window_journal.h"

namespace platform::window_detail {
namespace {

// Start time of a process (clock ticks since boot), 0 when it does not exist.
std::int64_t ProcessStartTime(std::int64_t pid) {
  // The start time is the field at index 19 of StatFields; too few fields, or a non-number there,
  // gives 0, which ProcessAlive takes as gone.
  auto fields = StatFields(static_cast<pid_t>(pid));
  if (fields.size() <= 19) return 0;
  try {
    return std::stoll(fields[19]);
  } catch (const std::exception&) {
    return 0;
  }
}

bool ProcessAlive(std::int64_t pid, std::int64_t start) {
  // Our own process is alive, so only the start time decides: a row with our pid and another start
  // belongs to an earlier process that had the same pid.
  if (pid == ::getpid()) return start == OwnStartTime();
  // A stored start of 0 never matches, and a process that is gone reads as 0.
  return start != 0 && ProcessStartTime(pid) == start;
}

// ReadRow reads these by position, so this order and its column indices must change together;
// pstart (index 4) is selected but not read, and z is only sorted on.
constexpr const char* kRowColumns =
    "handle, class, title, pid, pstart, tid, endpoint, parent, visible, minimized, enabled, topmost, x, y, w, h";

}  // namespace

std::int64_t OwnStartTime() {
  static const std::int64_t start = ProcessStartTime(::getpid());
  return start;
}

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
  // The table stores width and height, not corners; e.g. x 100 and w 640 give left 100 and right
  // 740.
  r.rect.right = r.rect.left + q.getColumn(14).getInt();
  r.rect.bottom = r.rect.top + q.getColumn(15).getInt();
  return r;
}

// Removes the rows of processes that are gone.
void Prune(SQLite::Database& db) {
  // The dead pairs are gathered first and deleted only after the SELECT has finished stepping.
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
  // `where` is pasted into the SQL text; its one ? parameter is bound only when `handle` is given.
  SQLite::Statement q(db, fmt::format("SELECT {} FROM windows {} ORDER BY topmost DESC, z DESC", kRowColumns, where));
  if (handle) q.bind(1, *handle);
  while (q.executeStep()) rows.push_back(ReadRow(q));
  return rows;
}

std::optional<Row> LoadRow(HWND hwnd) {
  // A null handle is answered without opening the table.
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
  // An empty table gives 1.
  SQLite::Statement q(db, "SELECT COALESCE(MAX(z), 0) + 1 FROM windows");
  q.executeStep();
  return q.getColumn(0).getInt64();
}

nlohmann::json WindowFields(const Row& row) {
  return {{"hwnd", HandleText(row.hwnd)}, {"class", WideToUtf8(row.class_name)}};
}

}  // namespace platform::window_detail
