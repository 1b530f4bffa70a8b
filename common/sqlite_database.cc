/*
 * Opens or creates a SQLite store at a Windows path. It creates the parent folder first, runs the
 * caller's schema SQL, then switches to WAL journaling with full sync. Any failure leaves the
 * out-parameter empty, so callers must test it before use.
 */
#include "common/sqlite_database.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/paths.h"

void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql) {
  // The reset comes first, so a failed open leaves an empty handle rather than the previous
  // database.
  db.reset();
  std::wstring windows_path(path);
  auto sep = windows_path.find_last_of(L"\\/");
  // The check sep > 0 skips a path whose only separator is its first character, such as "\x.db",
  // so there is no parent folder to create.
  if (sep != std::wstring::npos && sep > 0) {
    std::wstring parent = windows_path.substr(0, sep);
    // Errors are ignored here: opening the file reports them.
    platform::SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
  }
  auto host = platform::HostPath(std::wstring_view(windows_path));
  if (!host) return;
  try {
    auto busy_ms = std::chrono::duration_cast<std::chrono::milliseconds>(platform::ScaledDuration(kStoreBusyTimeoutMs));
    auto opened = std::make_shared<SQLite::Database>(host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     static_cast<int>(std::max<long long>(1, busy_ms.count())));
    opened->exec(create_sql);
    opened->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db = std::move(opened);
  } catch (const std::exception&) {
    db.reset();
  }
}
