// The installer's small SQLite stores: a shared database handle that stays
// empty when the file cannot be opened or prepared, and the one opening
// routine every store uses.
#pragma once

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

// Opens the database at a Windows path whose folder exists, with its files
// held for as long as the handle (or a copy of it) lives (HoldDatabaseFiles,
// base/path_links.h): a new database is made in write-ahead journal mode, and
// the journal and its index ("-wal", "-shm") stay when the last connection
// closes, so that SQLite opens and removes no file by name but those held.
// Empty on any failure, with what failed in `failure`; nothing is thrown.
std::shared_ptr<SQLite::Database> OpenHeldDatabase(const std::wstring& path, int busy_timeout_ms, std::string* failure);

// Whether the connection's journal mode is the write-ahead journal ("wal").
// Throws SQLite::Exception as a query does.
bool InWalMode(SQLite::Database& db);

// Opens or creates the database at a Windows path (creating its folders) as
// OpenHeldDatabase does and runs `create_sql`, then switches it to the
// write-ahead journal with synchronous FULL. Leaves `db` empty on any failure
// (a database that is not in that journal mode included), logged; nothing is
// thrown.
void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql,
                        int busy_timeout_ms = kStoreBusyTimeoutMs);

class SqliteDatabase {
 public:
  virtual ~SqliteDatabase() = default;
  bool IsOpen() const { return db != nullptr; }

 protected:
  std::shared_ptr<SQLite::Database> db;
};
