/*
 * Keeps the registry's keys and values as rows of two SQLite tables: `keys` is a tree linked by
 * parent id, and `vals` belongs to a key id. Construction builds a missing database in a temporary
 * file and links it into place, opens it in WAL mode, and makes sure the root and Classes keys
 * exist. Each accessor runs one cached statement through a Query holder, which resets the
 * statement and frees it for reuse when the holder goes. The caller wraps calls in Begin/Commit or
 * Rollback. Writes bump the last-write time of the key they change or of its parent.
 */
#include "platform/registry_store.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/text.h"

namespace platform {
namespace {

// Busy timeout handed to SQLite: a writer blocked by another process waits up to 60 s before the
// call throws.
constexpr int kBusyTimeoutMs = 60000;

std::string Utf8(std::wstring_view name) { return WideToUtf8(name); }
// Comparison key: "software" and "SOFTWARE" both fold to "SOFTWARE", which the UNIQUE(…, fold)
// constraints and the WHERE clauses match on.
std::string Fold(std::wstring_view name) { return WideToUtf8(ToUpperWide(name)); }

// An empty blob comes back as zero bytes, possibly with a null pointer, so both cases give an
// empty string.
std::string BlobOf(const SQLite::Column& column) {
  const void* p = column.getBlob();
  int n = column.getBytes();
  return n > 0 && p != nullptr ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

}  // namespace

class RegistryStore::Query {
 public:
  // Uses `statement` and marks `busy` until it goes; a statement of its own
  // when `owned` is set.
  Query(SQLite::Statement* statement, bool* busy, std::unique_ptr<SQLite::Statement> owned)
      : owned_(std::move(owned)), statement_(owned_ ? owned_.get() : statement), busy_(busy) {}
  // The moved-from holder gets null pointers, so its destructor neither resets the statement nor
  // clears the busy flag now owned by the new holder.
  Query(Query&& other) noexcept
      : owned_(std::move(other.owned_)), statement_(other.statement_), busy_(other.busy_) {
    other.statement_ = nullptr;
    other.busy_ = nullptr;
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  Query& operator=(Query&&) = delete;
  ~Query() {
    // Owned copies are simply destroyed with owned_. Shared ones are reset so a statement stopped
    // mid-result does not keep its read open and the next Use starts from the first row.
    if (statement_ != nullptr && !owned_) {
      // The result of the last step was reported by that step already.
      statement_->tryReset();
      try {
        statement_->clearBindings();  // drops the copies of bound texts and blobs
      } catch (const std::exception&) {
        // Cannot fail: every use binds all of its parameters anew.
      }
    }
    // Cleared last, after the reset, so the cached statement is handed out again only once it is
    // clean.
    if (busy_ != nullptr) *busy_ = false;
  }
  SQLite::Statement* operator->() const { return statement_; }

 private:
  std::unique_ptr<SQLite::Statement> owned_;
  SQLite::Statement* statement_;
  bool* busy_;
};

// `sql` is a literal: its address names the statement.
RegistryStore::Query RegistryStore::Use(const char* sql) {
  // operator[] adds an empty entry the first time a literal is seen; the statement is parsed
  // lazily just below.
  Prepared& entry = prepared_[sql];
  // The cached statement is held by a live Query, so this use gets a fresh statement that dies
  // with its holder and leaves the cache untouched.
  if (entry.busy) return Query(nullptr, nullptr, std::make_unique<SQLite::Statement>(*db_, sql));
  if (!entry.statement) entry.statement = std::make_unique<SQLite::Statement>(*db_, sql);
  entry.busy = true;
  return Query(entry.statement.get(), &entry.busy, nullptr);
}

RegistryStore::RegistryStore(const std::filesystem::path& file, std::wstring_view user_sid) {
  std::error_code ec;
  // Only a file known to be missing is built aside. If existence cannot be checked, Open's
  // OPEN_CREATE makes the database in place.
  if (!std::filesystem::exists(file, ec) && !ec) BuildNew(file, user_sid);
  Open(file.string(), "FULL");
  // A no-op on a database BuildNew finished; it does the whole setup when the file was made in
  // place.
  MakeSchema(user_sid);
}

void RegistryStore::Open(const std::string& file, const char* synchronous) {
  db_ = std::make_unique<SQLite::Database>(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  // Set before the switch to WAL, which itself writes (and syncs) the file.
  db_->exec(std::string("PRAGMA synchronous=") + synchronous);
  // Switching to WAL needs a moment alone with the file; another process that
  // opens the database at the same time may hold it briefly.
  for (int attempt = 0;; ++attempt) {
    try {
      db_->exec("PRAGMA journal_mode=WAL");
      break;
    } catch (const SQLite::Exception&) {
      // About 200 tries 5 ms apart, roughly one second of sleeping, before the failure is passed
      // on.
      if (attempt >= 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  db_->exec("PRAGMA foreign_keys=OFF");
}

void RegistryStore::MakeSchema(std::wstring_view user_sid) {
  // IMMEDIATE takes the write lock first, so two processes setting up at once run one after the
  // other, and the find-then-create steps below cannot both insert.
  SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
  // AUTOINCREMENT keeps deleted ids from being handed out again.
  db_->exec(
      "CREATE TABLE IF NOT EXISTS keys ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " parent INTEGER NOT NULL,"
      " name TEXT NOT NULL,"
      " fold TEXT NOT NULL,"
      " last_write INTEGER NOT NULL DEFAULT 0,"
      " UNIQUE(parent, fold))");
  db_->exec(
      "CREATE TABLE IF NOT EXISTS vals ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " key INTEGER NOT NULL,"
      " name TEXT NOT NULL,"
      " fold TEXT NOT NULL,"
      " type INTEGER NOT NULL,"
      " data BLOB NOT NULL,"
      " UNIQUE(key, fold))");
  // Fixed ids: both hive roots hang from parent 0, and the user's key (id kUserRoot) hangs below
  // kUsersRoot under the SID's name. OR IGNORE leaves rows that already exist as they are.
  Query roots = Use(
      "INSERT OR IGNORE INTO keys (id, parent, name, fold, last_write) VALUES"
      " (?1, 0, 'HKEY_LOCAL_MACHINE', 'HKEY_LOCAL_MACHINE', ?5),"
      " (?2, 0, 'HKEY_USERS', 'HKEY_USERS', ?5),"
      " (?3, ?2, ?4, ?6, ?5)");
  roots->bind(1, static_cast<int64_t>(kMachineRoot));
  roots->bind(2, static_cast<int64_t>(kUsersRoot));
  roots->bind(3, static_cast<int64_t>(kUserRoot));
  roots->bind(4, Utf8(user_sid));
  roots->bind(5, static_cast<int64_t>(FileTimeNow()));
  roots->bind(6, Fold(user_sid));
  roots->exec();
  // Every Windows machine has its classes keys; the merged view stands on them.
  for (std::int64_t hive : {kMachineRoot, kUserRoot}) {
    auto software = FindChild(hive, L"Software");
    // The search is by fold, so an existing "Software" in either case is reused. Only a missing
    // one is created, spelt per hive.
    std::int64_t software_id = software ? *software : CreateChild(hive, hive == kMachineRoot ? L"SOFTWARE" : L"Software");
    if (!FindChild(software_id, L"Classes")) CreateChild(software_id, L"Classes");
    if (hive == kMachineRoot && !FindChild(software_id, L"WOW6432Node")) CreateChild(software_id, L"WOW6432Node");
  }
  txn.commit();
}

void RegistryStore::Close() {
  prepared_.clear();
  db_.reset();
}

void RegistryStore::BuildNew(const std::filesystem::path& file, std::wstring_view user_sid) {
  static std::atomic<unsigned> serial{0};
  std::filesystem::path temp = file;
  // For example, "registry.db" in process 4242 first gives "registry.db.new-4242-0". The serial
  // keeps two stores of one process apart.
  temp += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const std::string name = temp.string();
  auto remove_temp = [&name] {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(name + suffix, ec);
  };
  remove_temp();  // what a killed process of the same id may have left
  try {
    // No syncs while building; the single fdatasync below makes the finished file durable.
    Open(name, "OFF");
    MakeSchema(user_sid);
    // The last connection folds the log into the file and removes it.
    Close();
    const int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // EEXIST: another process's database is in place; that one is used.
    if (synced) (void)::link(name.c_str(), file.c_str());
  } catch (const SQLite::Exception&) {
    Close();  // made in place instead
  }
  // After a link, `file` is a second name for the same inode, so removing the temporary name
  // leaves the database in place.
  remove_temp();
}

RegistryStore::~RegistryStore() = default;

// A write transaction takes the lock at BEGIN; a read one takes locks only when its first
// statement runs.
void RegistryStore::Begin(bool write) { Use(write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED")->exec(); }

void RegistryStore::Commit() { Use("COMMIT")->exec(); }

void RegistryStore::Rollback() noexcept {
  try {
    Use("ROLLBACK")->exec();
  } catch (const std::exception&) {
    // Nothing was open, or the connection has failed: nothing to undo here.
  }
}

std::optional<std::int64_t> RegistryStore::FindChild(std::int64_t parent, std::wstring_view name) {
  Query q = Use("SELECT id FROM keys WHERE parent = ? AND fold = ?");
  q->bind(1, static_cast<int64_t>(parent));
  q->bind(2, Fold(name));
  if (!q->executeStep()) return std::nullopt;
  return q->getColumn(0).getInt64();
}

bool RegistryStore::KeyExists(std::int64_t id) {
  Query q = Use("SELECT 1 FROM keys WHERE id = ?");
  q->bind(1, static_cast<int64_t>(id));
  return q->executeStep();
}

// UNIQUE(parent, fold) makes inserting an existing name throw, so callers look the name up with
// FindChild first.
std::int64_t RegistryStore::CreateChild(std::int64_t parent, std::wstring_view name) {
  Query q = Use("INSERT INTO keys (parent, name, fold, last_write) VALUES (?, ?, ?, ?)");
  q->bind(1, static_cast<int64_t>(parent));
  q->bind(2, Utf8(name));
  q->bind(3, Fold(name));
  q->bind(4, static_cast<int64_t>(FileTimeNow()));
  q->exec();
  // The rowid of this connection's insert, read before Touch runs its UPDATE.
  std::int64_t id = db_->getLastInsertRowid();
  Touch(parent);
  return id;
}

std::vector<RegistryStore::KeyEntry> RegistryStore::Children(std::int64_t id) {
  // Ordered by fold, so the order ignores case: "alpha" comes before "Beta".
  Query q = Use("SELECT id, name, last_write FROM keys WHERE parent = ? ORDER BY fold");
  q->bind(1, static_cast<int64_t>(id));
  std::vector<KeyEntry> out;
  while (q->executeStep()) {
    out.push_back({q->getColumn(0).getInt64(), Utf8ToWide(q->getColumn(1).getString()),
                   static_cast<ULONGLONG>(q->getColumn(2).getInt64())});
  }
  return out;
}

bool RegistryStore::HasChildren(std::int64_t id) {
  Query q = Use("SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
  q->bind(1, static_cast<int64_t>(id));
  return q->executeStep();
}

ULONGLONG RegistryStore::LastWrite(std::int64_t id) {
  Query q = Use("SELECT last_write FROM keys WHERE id = ?");
  q->bind(1, static_cast<int64_t>(id));
  // A missing key reads as time 0.
  return q->executeStep() ? static_cast<ULONGLONG>(q->getColumn(0).getInt64()) : 0;
}

void RegistryStore::Touch(std::int64_t id) {
  Query q = Use("UPDATE keys SET last_write = ? WHERE id = ?");
  q->bind(1, static_cast<int64_t>(FileTimeNow()));
  q->bind(2, static_cast<int64_t>(id));
  q->exec();
}

std::optional<RegistryStore::ValueEntry> RegistryStore::GetValue(std::int64_t key, std::wstring_view name) {
  Query q = Use("SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
  q->bind(1, static_cast<int64_t>(key));
  q->bind(2, Fold(name));
  if (!q->executeStep()) return std::nullopt;
  return ValueEntry{Utf8ToWide(q->getColumn(0).getString()), static_cast<DWORD>(q->getColumn(1).getInt64()),
                    BlobOf(q->getColumn(2))};
}

void RegistryStore::SetValue(std::int64_t key, std::wstring_view name, DWORD type, std::string_view data) {
  // An existing value keeps its place in the enumeration order and its name's case.
  if (auto held = GetValue(key, name); held && held->type == type && held->data == data) return;
  // On a name clash only type and data change, so the row keeps its id (its place in Values) and
  // the name's first spelling.
  Query q = Use("INSERT INTO vals (key, name, fold, type, data) VALUES (?, ?, ?, ?, ?)"
                " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  q->bind(1, static_cast<int64_t>(key));
  q->bind(2, Utf8(name));
  q->bind(3, Fold(name));
  q->bind(4, static_cast<int64_t>(type));
  static const char kEmpty = 0;  // a null pointer would bind NULL, not an empty blob
  q->bind(5, data.empty() ? &kEmpty : data.data(), static_cast<int>(data.size()));
  q->exec();
  Touch(key);
}

bool RegistryStore::DeleteValue(std::int64_t key, std::wstring_view name) {
  Query q = Use("DELETE FROM vals WHERE key = ? AND fold = ?");
  q->bind(1, static_cast<int64_t>(key));
  q->bind(2, Fold(name));
  bool deleted = q->exec() > 0;
  // The key's time changes only when a row was really removed.
  if (deleted) Touch(key);
  return deleted;
}

std::vector<RegistryStore::ValueEntry> RegistryStore::Values(std::int64_t key) {
  // Row ids grow with each first insert and the upsert keeps them, so this is the order in which
  // values were first set.
  Query q = Use("SELECT name, type, data FROM vals WHERE key = ? ORDER BY id");
  q->bind(1, static_cast<int64_t>(key));
  std::vector<ValueEntry> out;
  while (q->executeStep()) {
    out.push_back({Utf8ToWide(q->getColumn(0).getString()), static_cast<DWORD>(q->getColumn(1).getInt64()),
                   BlobOf(q->getColumn(2))});
  }
  return out;
}

void RegistryStore::DeleteKey(std::int64_t id) {
  std::int64_t parent = 0;
  {
    Query p = Use("SELECT parent FROM keys WHERE id = ?");
    p->bind(1, static_cast<int64_t>(id));
    if (p->executeStep()) parent = p->getColumn(0).getInt64();
  }
  Query v = Use("DELETE FROM vals WHERE key = ?");
  v->bind(1, static_cast<int64_t>(id));
  v->exec();
  Query k = Use("DELETE FROM keys WHERE id = ?");
  k->bind(1, static_cast<int64_t>(id));
  k->exec();
  if (parent != 0) Touch(parent);
}

void RegistryStore::DeleteTree(std::int64_t id, bool keep_self) {
  // Collects the id and every key below it by walking parent links downward.
  static const char* kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id) ";
  std::int64_t parent = 0;
  {
    Query p = Use("SELECT parent FROM keys WHERE id = ?");
    p->bind(1, static_cast<int64_t>(id));
    if (p->executeStep()) parent = p->getColumn(0).getInt64();
  }
  // Built by joining two strings, so no literal address can name the text in the cache; these
  // statements are parsed on each call.
  SQLite::Statement v(*db_, std::string(kTree) + "DELETE FROM vals WHERE key IN (SELECT id FROM tree)");
  v.bind(1, static_cast<int64_t>(id));
  v.exec();
  SQLite::Statement k(*db_, std::string(kTree) + "DELETE FROM keys WHERE id IN (SELECT id FROM tree) AND id <> ?2");
  k.bind(1, static_cast<int64_t>(id));
  // Ids start at 1, so -1 excludes nothing. Binding the id itself spares the key's row, while its
  // values were still deleted above.
  k.bind(2, static_cast<int64_t>(keep_self ? id : -1));
  k.exec();
  if (keep_self) {
    Touch(id);
  } else if (parent != 0) {
    Touch(parent);
  }
}

}  // namespace platform
