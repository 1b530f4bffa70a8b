#include "base/sqlite_database.h"

#include <sqlite3.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/database_hold.h"
#include "base/file_io.h"
#include "base/hex_text.h"
#include "base/logger.h"
#include "base/path_walk.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace {

// Copies the write-ahead journal into the database and empties it, without
// waiting for another connection: one that reads or writes meanwhile keeps
// the journal as it is, and the checkpoint is left to the last connection's
// close (SQLite's own, which empties the journal too, as the size limit asks).
void CheckpointNow(sqlite3* connection, int busy_timeout_ms) {
  sqlite3_busy_timeout(connection, 0);
  sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(connection, busy_timeout_ms);
}

// A database with the hold of its files: the connection closes before the
// hold ends (members go in reverse order), its journal emptied first.
struct HeldDatabase {
  HeldDatabase() = default;
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;
  ~HeldDatabase() {
    if (database) CheckpointNow(database->getHandle(), 0);
  }

  DatabaseHold hold;
  std::optional<SQLite::Database> database;
};

// The bytes of an empty database in write-ahead journal mode: one page with
// the header, as SQLite writes it, the journal mode set to WAL (header bytes
// 18 and 19). Empty when SQLite cannot give them.
const std::string& EmptyWalDatabase() {
  static const std::string image = [] {
    std::string bytes;
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        sqlite3_exec(memory, "PRAGMA user_version=0", nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_int64 size = 0;
      unsigned char* data = sqlite3_serialize(memory, "main", &size, 0);
      if (data != nullptr && size >= 100) {
        bytes.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        bytes[18] = bytes[19] = 2;
      }
      sqlite3_free(data);
    }
    sqlite3_close(memory);
    return bytes;
  }();
  return image;
}

// Switches a connection to the write-ahead journal. A store of the older
// layout (a rollback journal) is switched by a write of the header's version
// bytes, and SQLite removes the rollback journal by name at the end of that
// write whatever mode it had: made without a journal ("off") the write opens
// none and leaves the name alone. It writes the first page only, with no byte
// changed but the header's version and counters, so a write cut off leaves
// each sector as valid as before. The connection never writes without a
// journal otherwise: a switch that fails goes back to the rollback journal.
bool EnterWalMode(SQLite::Database& db) {
  if (InWalMode(db)) return true;
  db.exec("PRAGMA journal_mode=OFF");
  bool wal = false;
  try {
    db.exec("PRAGMA journal_mode=WAL");
    wal = InWalMode(db);
  } catch (const SQLite::Exception&) {
  }
  if (!wal) db.exec("PRAGMA journal_mode=DELETE");
  return wal;
}

// One try of OpenHeldDatabase.
std::shared_ptr<HeldDatabase> OpenOnce(const std::wstring& path, const std::string& fresh, int busy_timeout_ms,
                                       std::string* failure) {
  auto held = std::make_shared<HeldDatabase>();
  held->hold = HoldDatabaseFiles(path, fresh);
  if (!held->hold.ok()) {
    *failure = fmt::format("its files cannot be held, error {}", held->hold.error());
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  auto host = platform::HostPath(std::wstring_view(path), &error);
  if (!host) {
    *failure = fmt::format("no file behind the path, error {}", error);
    return nullptr;
  }
  try {
    held->database.emplace(host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms);
    sqlite3* connection = held->database->getHandle();
    // The write-ahead journal and its index stay when the last connection
    // closes: SQLite would remove them by name, and a name once free could be
    // taken by another program's link before SQLite made the file anew.
    int persist = 1;
    sqlite3_file_control(connection, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // Kept, the journal would keep its largest size for good, and what a run
    // wrote would stay in it: the next run adds to it, since SQLite starts it
    // anew only after a checkpoint. With a limit, the last connection's close
    // empties it (a checkpoint, then the journal cut to nothing), and a
    // journal started anew is cut back to the limit.
    held->database->exec(fmt::format("PRAGMA journal_size_limit={}", kStoreJournalLimitBytes));
    if (!EnterWalMode(*held->database)) {
      *failure = "not in write-ahead journal mode";
      return nullptr;
    }
    // What a process that ended without closing the store left in its
    // journal goes into the database now.
    CheckpointNow(connection, busy_timeout_ms);
  } catch (const std::exception& e) {
    *failure = e.what();
    return nullptr;
  }
  return held;
}

}  // namespace

std::shared_ptr<SQLite::Database> OpenHeldDatabase(const std::wstring& path, int busy_timeout_ms, std::string* failure) {
  const std::string& fresh = EmptyWalDatabase();
  if (fresh.empty()) {
    *failure = "no empty database can be made";
    return nullptr;
  }
  // A name SQLite removed while it opened the store (DatabaseHold::intact)
  // is made again, as a file of the installer's own, by a second hold.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<HeldDatabase> held = OpenOnce(path, fresh, busy_timeout_ms, failure);
    if (!held) return nullptr;
    if (held->hold.intact()) return std::shared_ptr<SQLite::Database>(held, &*held->database);
    LOG("the store {}: a file beside it was removed while it opened (a journal played back), held again",
        WideToUtf8(path));
  }
  *failure = "a file beside it was removed while it opened";
  return nullptr;
}

bool InWalMode(SQLite::Database& db) {
  std::string mode = db.execAndGet("PRAGMA journal_mode").getString();
  for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return mode == "wal";
}

void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql,
                        int busy_timeout_ms) {
  db.reset();
  if (path.empty()) return;
  std::wstring windows_path(path);
  auto sep = windows_path.find_last_of(L"\\/");
  if (sep != std::wstring::npos && sep > 0) {
    // Errors are ignored here: holding the files reports them.
    CreateFolderTree(windows_path.substr(0, sep));
  }
  std::string failure;
  auto opened = OpenHeldDatabase(windows_path, busy_timeout_ms, &failure);
  try {
    if (opened) {
      opened->exec(create_sql);
      opened->exec("PRAGMA synchronous=FULL");
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    LOG("the store {} cannot be opened: {}", WideToUtf8(windows_path), failure);
    return;
  }
  db = std::move(opened);
}
