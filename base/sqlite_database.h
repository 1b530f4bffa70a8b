// The installer's small SQLite stores: a shared database handle that stays
// empty when the file cannot be opened or prepared, and the one opening
// routine every store uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

// How long a statement waits for another connection's write lock before it
// fails. Connections of several threads and processes write the same files,
// so a short wait keeps their writes from failing each other; a lock held
// longer still fails the statement. The wait is real time: it guards other
// processes' disk writes, whose pace the machine's time scale does not change.
constexpr int kStoreBusyTimeoutMs = 5000;

// The size the write-ahead journal of a store is cut back to when SQLite
// starts it anew after a checkpoint (`PRAGMA journal_size_limit`).
constexpr std::int64_t kStoreJournalLimitBytes = 256 * 1024;

// Opens the database at a Windows path whose folder exists, with its files
// held for as long as the handle (or a copy of it) lives (HoldDatabaseFiles,
// base/database_hold.h), in write-ahead journal mode: a new database is made in
// that mode, one of the older layout (a rollback journal) is switched to it
// without SQLite removing its rollback journal's name. The journal and its
// index ("-wal", "-shm") stay when the last connection closes, so that
// SQLite opens and removes no file by name but those held; all four names
// are there and held when it returns. The journal stays small between runs:
// what an earlier process left in it goes into the database at the open, and
// the close of the handle's last copy does the same (without waiting for
// other connections; the last connection's close empties it in any case).
// During a run it holds what was written since the last checkpoint, and is
// cut back to kStoreJournalLimitBytes when SQLite starts it anew.
// Empty on any failure (a database that cannot be switched included), with
// what failed in `failure`; nothing is thrown.
std::shared_ptr<SQLite::Database> OpenHeldDatabase(const std::wstring& path, int busy_timeout_ms, std::string* failure);

// Whether the connection's journal mode is the write-ahead journal ("wal").
// Throws SQLite::Exception as a query does.
bool InWalMode(SQLite::Database& db);

// Opens or creates the database at a Windows path (creating its folders) as
// OpenHeldDatabase does, runs `create_sql` and sets synchronous FULL. Leaves
// `db` empty on any failure, logged; nothing is thrown. An empty path (the
// run has no folder for the store) opens nothing and logs nothing: the
// caller, which knows the store and why it has no folder, says so.
void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql,
                        int busy_timeout_ms = kStoreBusyTimeoutMs);

class SqliteDatabase {
 public:
  virtual ~SqliteDatabase() = default;
  bool IsOpen() const { return db != nullptr; }

 protected:
  std::shared_ptr<SQLite::Database> db;
};
