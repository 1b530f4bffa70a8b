/*
 * Opens the install-state store through the shared SQLite opener and writes one row per package
 * with REPLACE. Because package_name is unique, a later write for the same package replaces the
 * earlier row.
 */
#include "common/stores/install_state_store.h"

#include <exception>

#include <SQLiteCpp/Statement.h>

#include "base/sqlite_database.h"

std::shared_ptr<SQLite::Database> OpenInstallStateDb(std::wstring_view path) {
  std::shared_ptr<SQLite::Database> db;
  OpenSqliteDatabase(db, path, kCreateInstallStatesSql);
  return db;
}

bool SaveInstallState(const std::shared_ptr<SQLite::Database>& db, const std::string& package_name,
                      const std::string& state_json) {
  if (!db) return false;
  try {
    SQLite::Statement st(*db, "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    st.bind(1, package_name);
    st.bind(2, state_json);
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
