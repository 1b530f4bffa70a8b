/*
 * Implements the "configs" key-value table on a shared SQLite handle. Set writes a row and
 * replaces any row with the same key, Get reads one back through the overridable ReadRow, and
 * Delete removes a row. For rows marked encrypt, json_data is XXTEA-enciphered and Base64-encoded
 * with the device id as the key, so writing or reading such rows depends on that id being
 * available.
 */
#include "common/stores/config_table.h"

#include "common/env/device_id.h"

#include <exception>
#include <mutex>

#include "base/xxtea.h"

namespace config_table {
namespace {

// The enciphered column is keyed by the device id; none yet means no key.
std::optional<std::string> CipherKey() {
  std::string id = DeviceId();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

ConfigTable::ConfigTable(std::wstring_view path) { OpenSqliteDatabase(db, path, kCreateConfigsSql); }

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db) return false;
  try {
    SQLite::Statement st(*db, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, record.key);
    st.bind(2, record.value);
    st.bind(3, record.encrypt ? 1 : 0);
    if (record.encrypt) {
      auto key = CipherKey();
      // Without a device id the row is refused rather than stored unenciphered.
      if (!key) return false;
      std::string enciphered = XxteaBase64Encrypt(*key, record.json_data);
      // An empty cipher text counts as a failure only when the input was non-empty.
      if (enciphered.empty() && !record.json_data.empty()) return false;
      st.bind(4, enciphered);
    } else {
      st.bind(4, record.json_data);
    }
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRecord> ConfigTable::Get(const std::string& key) {
  if (!db || key.empty()) return std::nullopt;
  try {
    SQLite::Statement st(*db, "SELECT * FROM configs where key=?");
    st.bind(1, key.c_str());
    if (!st.executeStep()) return std::nullopt;
    return ReadRow(st);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(const std::string& key) {
  if (!db || key.empty()) return;
  try {
    SQLite::Statement st(*db, "DELETE FROM configs where key=?");
    st.bind(1, key);
    st.executeStep();
  } catch (const std::exception&) {
  }
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRecord r;
  // Column 0 is the autoincrement id. Columns 1 to 4 follow the schema order: key, value, encrypt,
  // json_data.
  r.key = statement.getColumn(1).getString();
  r.value = statement.getColumn(2).getString();
  r.encrypt = statement.getColumn(3).getInt() != 0;
  r.json_data = statement.getColumn(4).getString();
  if (r.encrypt) {
    auto key = CipherKey();
    r.json_data = key ? XxteaBase64Decrypt(*key, r.json_data) : std::string();
  }
  return r;
}

}  // namespace config_table
