#include "base/sqlite_database.h"

#include <sqlite3.h>

#include <exception>
#include <optional>

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/logger.h"
#include "base/hex_text.h"
#include "base/path_links.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win_error.h"

namespace {

// A database with the hold of its files: the connection closes before the
// hold ends (members go in reverse order).
struct HeldDatabase {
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

}  // namespace

std::shared_ptr<SQLite::Database> OpenHeldDatabase(const std::wstring& path, int busy_timeout_ms, std::string* failure) {
  const std::string& fresh = EmptyWalDatabase();
  if (fresh.empty()) {
    *failure = "no empty database can be made";
    return nullptr;
  }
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
  } catch (const std::exception& e) {
    *failure = e.what();
    return nullptr;
  }
  // The write-ahead journal and its index stay when the last connection
  // closes: SQLite would remove them by name, and a name once free could be
  // taken by another program's link before SQLite made the file anew.
  int persist = 1;
  sqlite3_file_control(held->database->getHandle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  return std::shared_ptr<SQLite::Database>(held, &*held->database);
}

bool InWalMode(SQLite::Database& db) {
  std::string mode = db.execAndGet("PRAGMA journal_mode").getString();
  for (char& c : mode) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return mode == "wal";
}

void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql,
                        int busy_timeout_ms) {
  db.reset();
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
      opened->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
      if (!InWalMode(*opened)) failure = "not in write-ahead journal mode";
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
