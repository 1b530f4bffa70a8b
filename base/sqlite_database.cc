#include "base/sqlite_database.h"

#include <exception>

#include "base/file_io.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win_error.h"

void OpenSqliteDatabase(std::shared_ptr<SQLite::Database>& db, std::wstring_view path, const std::string& create_sql,
                        int busy_timeout_ms) {
  db.reset();
  std::wstring windows_path(path);
  auto sep = windows_path.find_last_of(L"\\/");
  if (sep != std::wstring::npos && sep > 0) {
    // Errors are ignored here: opening the file reports them.
    CreateFolderTree(windows_path.substr(0, sep));
  }
  // A store is never opened through a link planted on its way, nor are the
  // files SQLite keeps beside it.
  if (ClearLinksForDatabase(windows_path) != ERROR_SUCCESS) return;
  auto host = platform::HostPath(std::wstring_view(windows_path));
  if (!host) return;
  try {
    auto opened = std::make_shared<SQLite::Database>(host->string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                     busy_timeout_ms);
    opened->exec(create_sql);
    opened->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db = std::move(opened);
  } catch (const std::exception&) {
    db.reset();
  }
}
