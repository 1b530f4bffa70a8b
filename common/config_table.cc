/*
 * Keeps ConfigRecord rows in the SQLite table "configs", opened when a ConfigTable is built. When
 * a record's encrypt flag is set, its json_data is written enciphered with XxteaBase64Encrypt and
 * deciphered on reading, under a key taken from a process-wide callback that SetCipherKeySource
 * installs under a mutex. Each method gives false, none or nothing when the database is not open
 * or SQLite throws. With no key source set, encrypted records cannot be written, and they read
 * back with an empty json_data.
 */
#include "common/config_table.h"

#include <exception>
#include <mutex>

#include "common/xxtea.h"

namespace config_table {
namespace {

// Function-local statics are built on first use, so the mutex and the source exist whichever
// static code calls first.
std::mutex& KeyMutex() {
  static std::mutex mu;
  return mu;
}

std::function<std::string()>& KeySource() {
  static std::function<std::string()> source;
  return source;
}

std::optional<std::string> CipherKey() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(KeyMutex());
    source = KeySource();
  }
  // The source is copied under the lock and called after it is released, so a slow source blocks
  // no other caller, and a source may itself call SetCipherKeySource without deadlock.
  if (!source) return std::nullopt;
  return source();
}

}  // namespace

void SetCipherKeySource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(KeyMutex());
  KeySource() = std::move(source);
}

ConfigTable::ConfigTable(std::wstring_view path) { OpenSqliteDatabase(db, path, kCreateConfigsSql); }

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db) return false;
  try {
    // Columns are bound before enciphering, so a missing key returns false before anything is
    // executed.
    SQLite::Statement st(*db, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, record.key);
    st.bind(2, record.value);
    st.bind(3, record.encrypt ? 1 : 0);
    if (record.encrypt) {
      auto key = CipherKey();
      if (!key) return false;
      std::string enciphered = XxteaBase64Encrypt(*key, record.json_data);
      // An empty ciphertext counts as a failure unless json_data was itself empty.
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
    // ReadRow reads columns 1 to 4 of SELECT *, so it depends on the table's column order.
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
    // Errors are swallowed, and a key that matches no row changes nothing.
    st.executeStep();
  } catch (const std::exception&) {
  }
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& statement) {
  ConfigRecord r;
  r.key = statement.getColumn(1).getString();
  r.value = statement.getColumn(2).getString();
  r.encrypt = statement.getColumn(3).getInt() != 0;
  r.json_data = statement.getColumn(4).getString();
  if (r.encrypt) {
    auto key = CipherKey();
    // Without a key the record is still returned, with its json_data blanked rather than left
    // enciphered.
    r.json_data = key ? XxteaBase64Decrypt(*key, r.json_data) : std::string();
  }
  return r;
}

}  // namespace config_table
