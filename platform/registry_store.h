// The registry's storage: one SQLite database in the machine root, shared by
// every process of the machine (WAL, synchronous FULL, a busy timeout so that
// writers of several processes wait for each other instead of failing).
//
// Keys form a tree of rows; ids are never reused, so a handle to a deleted key
// can tell that its key is gone. Names are stored as given and compared by
// their upper-case fold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/win_types.h"

namespace SQLite {
class Database;
class Statement;
}

namespace platform {

class RegistryStore {
 public:
  // Hive roots: HKLM, HKEY_USERS and the user's own key below it (HKCU).
  static constexpr std::int64_t kMachineRoot = 1;
  static constexpr std::int64_t kUserRoot = 2;
  static constexpr std::int64_t kUsersRoot = 3;

  struct KeyEntry {
    std::int64_t id = 0;
    std::wstring name;
    ULONGLONG last_write = 0;
  };
  struct ValueEntry {
    std::wstring name;
    DWORD type = 0;
    std::string data;
  };

  // Opens (and on first use creates) the database. Throws SQLite::Exception.
  // A new database is made whole in a file of its own without syncs, synced
  // once and linked into place, so that the first start on a new machine
  // does not wait for the syncs of a creation and a journal switch, and no
  // process sees it half made. When another process linked its own first,
  // that one is used; where no link can be made, it is made in place.
  RegistryStore(const std::filesystem::path& file, std::wstring_view user_sid);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  // One transaction per call of the layer: writers take the write lock at
  // the start so that a read-then-write cannot be overtaken.
  void Begin(bool write);
  void Commit();
  void Rollback() noexcept;

  std::optional<std::int64_t> FindChild(std::int64_t parent, std::wstring_view name);
  bool KeyExists(std::int64_t id);
  std::int64_t CreateChild(std::int64_t parent, std::wstring_view name);
  std::vector<KeyEntry> Children(std::int64_t id);
  bool HasChildren(std::int64_t id);
  ULONGLONG LastWrite(std::int64_t id);
  void Touch(std::int64_t id);

  std::optional<ValueEntry> GetValue(std::int64_t key, std::wstring_view name);
  // Writing the type and bytes a value already holds changes nothing (the
  // key's last write time included), so the transaction has nothing to sync.
  void SetValue(std::int64_t key, std::wstring_view name, DWORD type, std::string_view data);
  bool DeleteValue(std::int64_t key, std::wstring_view name);
  std::vector<ValueEntry> Values(std::int64_t key);

  // Deletes a key with its values (the caller checks it has no sub-keys).
  void DeleteKey(std::int64_t id);
  // Deletes everything below a key, and the key itself unless keep_self.
  void DeleteTree(std::int64_t id, bool keep_self);

 private:
  // A statement of this connection, parsed on its first use and kept; the
  // holder resets it (and clears its bindings) when it goes.
  class Query;
  Query Use(const char* sql);

  // Opens `file` as db_ in WAL mode; `synchronous` is the sync level.
  void Open(const std::string& file, const char* synchronous);
  // The tables and the keys every machine has; changes nothing when there.
  void MakeSchema(std::wstring_view user_sid);
  // Builds a new database next to `file` and links it there (see above).
  void BuildNew(const std::filesystem::path& file, std::wstring_view user_sid);
  // Finalises the statements and closes the connection.
  void Close();

  std::unique_ptr<SQLite::Database> db_;
  // Keyed by the address of the statement's literal text. A statement in use
  // (busy) is not handed out again; a nested use parses a copy of its own.
  // Declared after db_: statements are finalised before their connection.
  struct Prepared {
    std::unique_ptr<SQLite::Statement> statement;
    bool busy = false;
  };
  std::unordered_map<const char*, Prepared> prepared_;
};

}  // namespace platform
