// The machine's window table: one SQLite database at the machine root,
// shared by every process of the machine, with a row per window (class,
// title, owner, state, place, z order) and the foreground window. Rows of
// processes that are gone are pruned whenever rows are selected.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/window_system.h"

namespace platform::window_detail {

inline DWORD CurrentTid() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

inline std::uintptr_t Key(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }
inline HWND ToHwnd(std::int64_t v) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(v)); }

// This process's start time (clock ticks since boot), kept in each row so
// that a row of a process that is gone is not taken for a reused id's.
std::int64_t OwnStartTime();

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
      // Steps that read before they write take the write lock first
      // (immediate transactions), where the busy wait applies. A statement
      // that still meets another process's write on a stale snapshot gets
      // SQLITE_BUSY at once, without the busy wait: the whole step runs again
      // on a fresh snapshot, for as long as the busy wait would have waited.
      // Opening the table (switching it to WAL, creating it) can meet another
      // process doing the same and is retried alike.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int attempt = 0;; ++attempt) {
        try {
          Open();
          fn(*db_);
          return true;
        } catch (const SQLite::Exception& e) {
          if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= give_up) throw;
          if (root_.empty()) db_.reset();  // busy while opening: open afresh
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + attempt % 10));
      }
    } catch (const std::exception&) {
      db_.reset();
      return false;
    }
  }

 private:
  // Opens the machine's table (again when the machine changed): WAL, the
  // tables, the handle seed. root_ is set only once all of it is done.
  void Open() {
    auto root = MachineRoot();
    if (db_ && root == root_) return;
    root_.clear();
    db_.reset();
    db_ = std::make_unique<SQLite::Database>(root / "windows.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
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

  std::mutex mu_;
  std::filesystem::path root_;
  std::unique_ptr<SQLite::Database> db_;
};

// One row as the columns of a SELECT of the table's row columns give it.
Row ReadRow(SQLite::Statement& q);
// Removes the rows of processes that are gone.
void Prune(SQLite::Database& db);
// The rows matching `where` (with `handle` bound to its one parameter), the
// topmost and highest in z order first.
std::vector<Row> SelectRows(SQLite::Database& db, const std::string& where, std::optional<std::int64_t> handle);
// The row of a window, nothing when there is no such window.
std::optional<Row> LoadRow(HWND hwnd);
// Runs one statement with integer arguments.
void Exec(const std::string& sql, std::initializer_list<std::int64_t> args);
// The z order above every window.
std::int64_t NextZ(SQLite::Database& db);
// The fields every journal entry of a window carries.
nlohmann::json WindowFields(const Row& row);

}  // namespace platform::window_detail
