// The key-value table "configs" of the configuration cache ("Configs.db")
// and of the OEM store ("OTable.db").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

#include "base/sqlite_database.h"

// One row of "configs".
struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // stored XXTEA-enciphered and Base64-encoded when encrypt is set
};

namespace config_table {

inline constexpr const char* kCreateConfigsSql =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

// The key of the enciphered column is the device id (common/device_id.h);
// until the process names its source, rows asking for encryption are refused
// and enciphered columns read as empty.

class ConfigTable : public SqliteDatabase {
 public:
  explicit ConfigTable(std::wstring_view path);

  // Inserts or replaces the row of the record's key; false on any failure.
  bool Set(const ConfigRecord& record);
  // The row of a key; none when absent, for an empty key, or on failure.
  std::optional<ConfigRecord> Get(const std::string& key);
  // Removes the row of a key; failures are swallowed.
  void Delete(const std::string& key);

 protected:
  // Turns the current row of "SELECT *" into a record.
  virtual ConfigRecord ReadRow(SQLite::Statement& statement);
};

}  // namespace config_table
