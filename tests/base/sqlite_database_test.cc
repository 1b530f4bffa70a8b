// The installer's SQLite stores between runs: a store of the older layout
// (a rollback journal) is switched to the write-ahead journal with all four
// of its names still there and held, and the write-ahead journal never keeps
// what earlier runs wrote.
#include "base/sqlite_database.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "base/file_io.h"
#include "platform/files.h"
#include "platform/win_error.h"
#include "tests/support/temp_machine.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kFolder[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris\\db";
constexpr wchar_t kStore[] = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\Veltris\\db\\Configs.db";
constexpr char kCreate[] = "CREATE TABLE IF NOT EXISTS t(k TEXT, v BLOB)";
constexpr const wchar_t* kSuffixes[] = {L"", L"-wal", L"-shm", L"-journal"};

class SqliteStoreTest : public testsupport::MachineTest {
 protected:
  void SetUp() override { ASSERT_EQ(CreateFolderTree(kFolder), ERROR_SUCCESS); }

  fs::path Host(const wchar_t* suffix = L"") const { return machine_.Host(std::wstring(kStore) + suffix); }

  // The four files together, each of them there.
  std::uintmax_t StoreBytes() const {
    std::uintmax_t total = 0;
    for (const wchar_t* suffix : kSuffixes) {
      EXPECT_TRUE(fs::is_regular_file(Host(suffix))) << Host(suffix);
      if (fs::is_regular_file(Host(suffix))) total += fs::file_size(Host(suffix));
    }
    return total;
  }

  // Each of the four names is a file of one name that no process of the
  // machine can rename while the store is open.
  void ExpectNamesHeld() const {
    for (const wchar_t* suffix : kSuffixes) {
      const std::wstring name = std::wstring(kStore) + suffix;
      SCOPED_TRACE(Host(suffix).string());
      ASSERT_EQ(fs::symlink_status(Host(suffix)).type(), fs::file_type::regular);
      EXPECT_EQ(fs::hard_link_count(Host(suffix)), 1u);
      EXPECT_FALSE(platform::MoveFileExW(name.c_str(), (name + L"-away").c_str(), 0));
      EXPECT_EQ(platform::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
};

// Runs `sql` on the store's host file through a connection of its own, in
// the rollback journal mode SQLite starts in (the older layout).
void WriteOlderLayout(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// Header bytes 18 and 19: 1 for a rollback journal, 2 for the write-ahead one.
int LayoutVersion(const fs::path& file) {
  const std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    std::string head(100, '\0');
    in.read(head.data(), 100);
    return head;
  }();
  return bytes[18] == bytes[19] ? bytes[18] : -1;
}

TEST_F(SqliteStoreTest, AStoreOfTheOlderLayoutIsSwitchedWithItsFourNamesHeld) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } layouts[] = {
      {"a rollback journal, none left", [](const fs::path&) {}},
      {"a rollback journal, an empty one left",
       [](const fs::path& journal) { std::ofstream(journal, std::ios::binary).flush(); }},
      {"a persistent rollback journal",
       [](const fs::path& journal) {
         WriteOlderLayout(journal.parent_path() / "Configs.db",
                          "PRAGMA journal_mode=PERSIST;INSERT INTO t VALUES('persist',NULL);DELETE FROM t WHERE "
                          "k='persist'");
         ASSERT_TRUE(fs::exists(journal));
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.what);
    WriteOlderLayout(Host(), "CREATE TABLE t(k TEXT, v BLOB);INSERT INTO t VALUES('old',NULL)");
    layout.make(Host(L"-journal"));
    ASSERT_EQ(LayoutVersion(Host()), 1);
    {
      std::shared_ptr<SQLite::Database> db;
      OpenSqliteDatabase(db, kStore, kCreate, 1000);
      ASSERT_TRUE(db);
      EXPECT_TRUE(InWalMode(*db));
      EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM t WHERE k='old'").getInt(), 1);
      db->exec("INSERT INTO t VALUES('new',NULL)");
      ExpectNamesHeld();
    }
    EXPECT_EQ(LayoutVersion(Host()), 2);
    {
      std::shared_ptr<SQLite::Database> again;
      OpenSqliteDatabase(again, kStore, kCreate, 1000);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->execAndGet("SELECT COUNT(*) FROM t").getInt(), 2);
      ExpectNamesHeld();
    }
    fs::remove_all(Host().parent_path());
    ASSERT_EQ(CreateFolderTree(kFolder), ERROR_SUCCESS);
  }
}

// A store of the older layout whose last write was cut off: SQLite plays its
// rollback journal back at the open and removes it by name. The name is made
// again, held like the others, and the write is undone.
TEST_F(SqliteStoreTest, AJournalLeftByACutOffWriteIsPlayedBackAndItsNameHeldAgain) {
  const fs::path elsewhere = machine_.root() / "cut_off";
  fs::create_directories(elsewhere);
  WriteOlderLayout(elsewhere / "Configs.db", "CREATE TABLE t(k TEXT, v BLOB);INSERT INTO t VALUES('old',NULL)");
  {
    // A write that spills its pages into the database before its commit,
    // caught there: the database with the journal that undoes it.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((elsewhere / "Configs.db").string().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "PRAGMA cache_size=2;BEGIN;WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n "
                           "WHERE i<200) INSERT INTO t SELECT 'cut', randomblob(3000) FROM n",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    fs::copy_file(elsewhere / "Configs.db", Host());
    fs::copy_file(elsewhere / "Configs.db-journal", Host(L"-journal"));
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
  }
  ASSERT_GT(fs::file_size(Host(L"-journal")), 0u);
  std::shared_ptr<SQLite::Database> db;
  OpenSqliteDatabase(db, kStore, kCreate, 1000);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM t").getInt(), 1);
  EXPECT_EQ(db->execAndGet("PRAGMA integrity_check").getString(), "ok");
  ExpectNamesHeld();
}

// Runs of a program that each open the store, write what a run writes (rows
// added, changed and removed) and close it: the journal is empty after each,
// and the four files stay under 1 MB together however many runs there are.
// A journal that kept every run's writes grew by each run up to 4 MB.
TEST_F(SqliteStoreTest, TwentyRunsLeaveTheStoreSmall) {
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    {
      std::shared_ptr<SQLite::Database> db;
      OpenSqliteDatabase(db, kStore, kCreate, 1000);
      ASSERT_TRUE(db);
      for (int i = 0; i < 20; ++i) {
        SQLite::Statement insert(*db, "INSERT INTO t VALUES(?, randomblob(3000))");
        insert.bind(1, "row" + std::to_string(i));
        insert.exec();
        db->exec("UPDATE t SET v=randomblob(3000) WHERE k='row" + std::to_string(i) + "'");
      }
      db->exec("DELETE FROM t");
    }
    EXPECT_EQ(fs::file_size(Host(L"-wal")), 0u);
    EXPECT_LT(StoreBytes(), 1u << 20);
  }
}

// A connection that stays open (a process that ends without closing the
// store leaves its journal the same way): the next open takes what it wrote
// into the database and empties the journal; and while a second connection
// reads, the close neither waits nor loses a row.
TEST_F(SqliteStoreTest, AJournalLeftFullIsEmptiedByTheNextOpen) {
  std::shared_ptr<SQLite::Database> left;
  OpenSqliteDatabase(left, kStore, kCreate, 1000);
  ASSERT_TRUE(left);
  for (int i = 0; i < 50; ++i) left->exec("INSERT INTO t VALUES('left', randomblob(3000))");
  ASSERT_GT(fs::file_size(Host(L"-wal")), 100u * 1024);
  std::optional<SQLite::Statement> reading;
  {
    std::shared_ptr<SQLite::Database> next;
    OpenSqliteDatabase(next, kStore, kCreate, 1000);
    ASSERT_TRUE(next);
    EXPECT_EQ(fs::file_size(Host(L"-wal")), 0u);
    EXPECT_EQ(next->execAndGet("SELECT COUNT(*) FROM t").getInt(), 50);
    next->exec("INSERT INTO t VALUES('next', NULL)");
    reading.emplace(*left, "SELECT k FROM t");
    ASSERT_TRUE(reading->executeStep());  // the other connection reads while this one closes
  }
  reading.reset();
  EXPECT_EQ(left->execAndGet("SELECT COUNT(*) FROM t").getInt(), 51);
  left.reset();
  EXPECT_EQ(fs::file_size(Host(L"-wal")), 0u);
}

}  // namespace
