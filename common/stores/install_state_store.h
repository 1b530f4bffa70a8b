// The install-state store "install_states.db": one row per Android package
// with the last app install-state record the installer announced, as compact
// JSON.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

inline constexpr const char* kCreateInstallStatesSql =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";

// Opens the store at a Windows path; empty when it cannot be opened.
std::shared_ptr<SQLite::Database> OpenInstallStateDb(std::wstring_view path);

// Writes (replaces) the row of a package: `state_json` is the record's
// compact JSON. False with an empty handle or on any failure.
bool SaveInstallState(const std::shared_ptr<SQLite::Database>& db, const std::string& package_name,
                      const std::string& state_json);
