/*
 * Tests the three SQLite stores on a temporary machine: writing, replacing, reading and deleting
 * configuration records, the enciphered column, the OEM component list kept in that table's
 * format, the install-state rows, and how the stores behave with corrupt, locked and concurrently
 * written files. Each test works through the store classes, then checks the file with a separate
 * connection from Raw, so the assertions see what reached the file and not what an object holds.
 * Because one test sets the process-wide device id source, the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>
#include <string>
#include <chrono>
#include <thread>

#include "common/env/device_id.h"
#include "common/stores/config_table.h"
#include "common/stores/install_state_store.h"
#include "common/stores/oem_table.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

// These are paths as the program sees them on the temporary machine; Host maps them to the real
// files for the raw connections.
const wchar_t kConfigs[] = L"C:\\Users\\User\\AppData\\Roaming\\Veltris\\db\\Configs.db";
const wchar_t kOem[] = L"C:\\Users\\User\\AppData\\Roaming\\Veltris\\db\\OTable.db";
const wchar_t kStates[] = L"C:\\Users\\User\\AppData\\Roaming\\Veltris\\db\\install_states.db";

class StoresTest : public testsupport::MachineTest {
 protected:
  // A connection of the test's own, to look at what the stores wrote.
  SQLite::Database Raw(const wchar_t* path, int flags = SQLite::OPEN_READONLY) {
    // The connection is read-only by default, so looking cannot change the file; a test passes
    // read-write flags when it plants rows or holds a lock.
    return SQLite::Database(machine_.Host(path).string(), flags);
  }
  int Rows(const wchar_t* path, const std::string& table) {
    auto db = Raw(path);
    // The table name is concatenated into the SQL, so it must be one of the fixed names the tests
    // pass.
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt();
  }
  void TearDown() override { SetDeviceIdSource(nullptr); }
};

// The configuration table with a short lock wait, so that a lock held
// longer than the wait shows quickly.
class ShortWaitTable : public config_table::ConfigTable {
 public:
  explicit ShortWaitTable(const wchar_t* path) : ConfigTable(path) {
    // The base constructor runs first; db is then passed to OpenSqliteDatabase with the same
    // create statement and a wait of 200, which the locked-file test sets against a 100 ms hold.
    OpenSqliteDatabase(db, path, config_table::kCreateConfigsSql, 200);
  }
};

// Digests as the service gives them: 32 hexadecimal digits in either case.
#define MD5_UPPER "0123456789ABCDEF0123456789ABCDEF"
#define MD5_LOWER "0123456789abcdef0123456789abcdef"

data::ClientUpdateInfo SampleList() {
  data::ClientUpdateInfo info;
  info.version = "5.1.0";
  // The two components differ in size, type and digest case, so the stored text and the list read
  // back show that case and order are kept.
  info.components.push_back({1500, kComponentTypeMain, "app", "https://cdn.example.test/app.7z", MD5_UPPER, "5.1.0.1"});
  info.components.push_back({42, kComponentTypeEngine, "engine", "https://cdn.example.test/e.7z", MD5_LOWER, "2.0"});
  return info;
}

TEST_F(StoresTest, ConfigRecordsAreWrittenReplacedReadAndDeleted) {
  config_table::ConfigTable table(kConfigs);
  ASSERT_TRUE(table.IsOpen());  // the missing db folder was made
  // An empty key and an unknown key both read as no record.
  EXPECT_FALSE(table.Get("").has_value());
  EXPECT_FALSE(table.Get("veltris.a.fetcher.cache.app_detail").has_value());

  EXPECT_TRUE(table.Set({"k", "{\"v\":1}", false, ""}));
  // Setting an existing key replaces the whole record, json_data included, so the row count stays
  // at 1, and the UTF-8 bytes in the value come back unchanged.
  EXPECT_TRUE(table.Set({"k", "{\"v\":\"\xe4\xbd\xa0\"}", false, "extra"}));
  EXPECT_EQ(Rows(kConfigs, "configs"), 1);
  auto r = table.Get("k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "k");
  EXPECT_EQ(r->value, "{\"v\":\"\xe4\xbd\xa0\"}");
  EXPECT_FALSE(r->encrypt);
  EXPECT_EQ(r->json_data, "extra");

  // A second object on the same file sees the row; Delete removes it only.
  EXPECT_TRUE(table.Set({"other", "1", false, ""}));
  config_table::ConfigTable again(kConfigs);
  ASSERT_TRUE(again.Get("k"));
  again.Delete("k");
  // An empty key matches no row, so nothing is removed.
  again.Delete("");
  EXPECT_FALSE(table.Get("k"));
  EXPECT_TRUE(table.Get("other"));

  // The journal is the write-ahead log.
  auto raw = Raw(kConfigs);
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST_F(StoresTest, EncipheredColumnNeedsTheDeviceIdAndReadsBackPlain) {
  config_table::ConfigTable table(kConfigs);
  // Without the device id nothing is stored under a guessed key.
  EXPECT_FALSE(table.Set({"secret", "v", true, "{\"token\":1}"}));
  EXPECT_FALSE(table.Get("secret"));

  SetDeviceIdSource([] { return std::string("0123456789abcdef0123456789abcdef"); });
  // Once a device id is available, the write succeeds, and the raw row is marked 1 and does not
  // hold the plain text.
  ASSERT_TRUE(table.Set({"secret", "v", true, "{\"token\":1}"}));
  {
    auto raw = Raw(kConfigs);
    SQLite::Statement st(raw, "SELECT encrypt, json_data FROM configs WHERE key='secret'");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(0).getInt(), 1);
    EXPECT_NE(st.getColumn(1).getString(), "{\"token\":1}");
  }
  // Get deciphers json_data back to the plain text and reports the row as enciphered.
  auto r = table.Get("secret");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->encrypt);
  EXPECT_EQ(r->json_data, "{\"token\":1}");

  // A row marked enciphered whose column is not Base64 reads as empty.
  {
    auto raw = Raw(kConfigs, SQLite::OPEN_READWRITE);
    // A row marked enciphered but holding text that is not Base64 is still returned, with its
    // value and an empty json_data.
    raw.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('bad','v',1,'***not base64***')");
  }
  r = table.Get("bad");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, "v");
  EXPECT_EQ(r->json_data, "");
}

TEST_F(StoresTest, OemComponentListRoundTripsWithAndWithoutExperimentId) {
  oem::OemTable table(kOem);
  // A channel with no entry reads as none.
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
  auto info = SampleList();
  table.SetClientUpdateInfo(2000, info);
  // Reads the raw row for a channel and checks that it is plain: encrypt is 0, json_data is empty,
  // and the list is in value.
  auto raw_value = [&](std::uint64_t channel) {
    auto raw = Raw(kOem);
    SQLite::Statement st(raw, "SELECT value, encrypt, json_data FROM configs WHERE key=?");
    st.bind(1, oem::ClientUpdateInfoKey(channel));
    EXPECT_TRUE(st.executeStep());
    EXPECT_EQ(st.getColumn(1).getInt(), 0);
    EXPECT_EQ(st.getColumn(2).getString(), "");
    return st.getColumn(0).getString();
  };
  EXPECT_EQ(oem::ClientUpdateInfoKey(2000), "oem.channel.client_update_info.2000");
  // The stored value is compact JSON with sorted keys and components in insertion order, and each
  // digest keeps its case.
  EXPECT_EQ(raw_value(2000),
            "{\"components\":[{\"md5\":\"" MD5_UPPER "\",\"name\":\"app\",\"size\":1500,\"type\":1,\"url\":\"https://"
            "cdn.example.test/app.7z\",\"version\":\"5.1.0.1\"},{\"md5\":\"" MD5_LOWER "\",\"name\":\"engine\",\"size\":42,"
            "\"type\":2,\"url\":\"https://cdn.example.test/e.7z\",\"version\":\"2.0\"}],\"version\":\"5.1.0\"}");
  auto back = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  // With exp_id unset, the stored JSON leaves it out, and it reads back as empty.
  EXPECT_FALSE(back->exp_id);
  ASSERT_EQ(back->components.size(), 2u);
  EXPECT_EQ(back->components[0].size, 1500u);
  EXPECT_EQ(back->components[1].type, kComponentTypeEngine);
  EXPECT_EQ(back->components[1].md5, MD5_LOWER);

  info.exp_id = "exp-7";
  // The largest unsigned 64-bit channel round-trips as well, and once exp_id is set it appears in
  // the stored JSON.
  table.SetClientUpdateInfo(18446744073709551615ull, info);
  EXPECT_NE(raw_value(18446744073709551615ull).find("\"exp_id\":\"exp-7\""), std::string::npos);
  back = table.GetClientUpdateInfo(18446744073709551615ull);
  ASSERT_TRUE(back && back->exp_id);
  EXPECT_EQ(*back->exp_id, "exp-7");

  // The install stage removes the entry with Delete on the formatted key.
  table.Delete(oem::ClientUpdateInfoKey(2000));
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}

TEST_F(StoresTest, OemValuesThatAreNotAComponentListReadAsNone) {
  oem::OemTable table(kOem);
  // The bad values are text that is not JSON, an array, an exp_id given as a number, a component
  // without md5, components given as an object, and a list with no components key.
  const char* bad[] = {
      "not json",
      "[]",
      "{\"components\":[],\"exp_id\":3,\"version\":\"1\"}",
      "{\"components\":[{\"name\":\"a\",\"size\":1,\"type\":1,\"url\":\"u\",\"version\":\"v\"}],\"version\":\"1\"}",
      "{\"components\":{},\"version\":\"1\"}",
      "{\"components\":[]}",
  };
  for (const char* value : bad) {
    // Each value is written through Set directly, so the reader sees it without any checks
    // SetClientUpdateInfo might make.
    ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(7), value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(7)) << value;
  }
  // Size as a fraction is cut; an empty list is a list.
  ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(7),
                         "{\"components\":[{\"md5\":\"" MD5_LOWER "\",\"name\":\"a\",\"size\":1500.0,\"type\":3,"
                         "\"url\":\"http://cdn.example.test/a.7z\","
                         "\"version\":\"v\"}],\"version\":\"1\"}",
                         false, ""}));
  auto back = table.GetClientUpdateInfo(7);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->components[0].size, 1500u);
  EXPECT_EQ(back->components[0].type, kComponentTypeEngineCompanion);
}

// The OEM store lies in a folder the user can write: a stored list whose
// names, digests or addresses could not have come from the service reads as
// no list, so the job neither empties nor writes paths it names.
TEST_F(StoresTest, OemListWithAnUnsafeEntryReadsAsNone) {
  oem::OemTable table(kOem);
  // The first entry is always acceptable, so any refusal of the list comes from the second.
  auto stored = [](const std::string& name, const std::string& md5, const std::string& url) {
    nlohmann::json c = {{"md5", md5}, {"name", name}, {"size", 1}, {"type", 1}, {"url", url}, {"version", "1"}};
    nlohmann::json good = {{"md5", MD5_LOWER}, {"name", "app"}, {"size", 1}, {"type", 1},
                           {"url", "https://cdn.example.test/a.7z"}, {"version", "1"}};
    return nlohmann::json{{"components", {good, c}}, {"version", "1"}}.dump();
  };
  // An upper-case digest and a plain http address are accepted.
  ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(7), stored("engine", MD5_UPPER, "http://cdn/e.7z"), false, ""}));
  ASSERT_TRUE(table.GetClientUpdateInfo(7));
  // A name with parent steps, a drive name, a digest that is not 32 hex digits, and a file:
  // address each make the whole list read as none.
  const std::string bad[] = {
      stored("..\\..\\Users", MD5_LOWER, "https://cdn/e.7z"),
      stored("C:", MD5_LOWER, "https://cdn/e.7z"),
      stored("engine", "..", "https://cdn/e.7z"),
      stored("engine", MD5_LOWER, "file:///C:/Windows/system.ini"),
  };
  for (const std::string& value : bad) {
    ASSERT_TRUE(table.Set({oem::ClientUpdateInfoKey(7), value, false, ""}));
    EXPECT_FALSE(table.GetClientUpdateInfo(7)) << value;
  }
}

TEST_F(StoresTest, InstallStatesKeepOneRowPerPackage) {
  auto db = OpenInstallStateDb(kStates);
  ASSERT_TRUE(db);
  EXPECT_TRUE(SaveInstallState(db, "com.example.game", "{\"status\":\"paused\"}"));
  EXPECT_TRUE(SaveInstallState(db, "com.example.game", "{\"status\":\"Installed\"}"));
  EXPECT_TRUE(SaveInstallState(db, "com.pczqxsdk.install.x", "{\"status\":\"paused\"}"));
  // A null connection makes the save fail without throwing.
  EXPECT_FALSE(SaveInstallState(nullptr, "p", "{}"));
  // Saving the same package twice replaces its row: three saves leave two rows.
  EXPECT_EQ(Rows(kStates, "install_states"), 2);
  auto raw = Raw(kStates);
  EXPECT_EQ(raw.execAndGet("SELECT install_state FROM install_states WHERE package_name='com.example.game'")
                .getString(),
            "{\"status\":\"Installed\"}");
}

TEST_F(StoresTest, CorruptFileFailsClearlyAndIsLeftAsItWas) {
  // 4096 bytes of filler behind a text header: the file is not a valid database.
  std::string garbage(4096, '\x5a');
  garbage.replace(0, 16, "not a database!!");
  machine_.WriteFile(kConfigs, garbage);
  machine_.WriteFile(kStates, garbage);
  config_table::ConfigTable table(kConfigs);
  EXPECT_FALSE(table.IsOpen());
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Get("k"));
  // Delete on a table that failed to open is expected to return quietly.
  table.Delete("k");
  // The OEM table opened on the same corrupt file also reads as none.
  oem::OemTable oem_table(kConfigs);
  EXPECT_FALSE(oem_table.GetClientUpdateInfo(1));
  EXPECT_FALSE(OpenInstallStateDb(kStates));
  // A byte-for-byte comparison shows the failed opens neither repaired, truncated nor replaced
  // either file.
  EXPECT_EQ(machine_.ReadFile(kConfigs), garbage);
  EXPECT_EQ(machine_.ReadFile(kStates), garbage);
  // A path that cannot be a file at all gives the same clear failure.
  config_table::ConfigTable nowhere(L"\\\\server\\share\\Configs.db");
  EXPECT_FALSE(nowhere.Set({"k", "v", false, ""}));
}

TEST_F(StoresTest, LockedFileFailsTheWriteAndKeepsEveryOtherRow) {
  ShortWaitTable table(kConfigs);
  ASSERT_TRUE(table.Set({"kept", "1", false, ""}));
  {
    // A writer that finishes within the store's wait does not fail it.
    auto holder = Raw(kConfigs, SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock at once; the thread commits after 100 ms, inside the
    // table's wait, so the Set waits and then succeeds.
    holder.exec("BEGIN IMMEDIATE");
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      holder.exec("COMMIT");
    });
    EXPECT_TRUE(table.Set({"waited", "0", false, ""}));
    release.join();
  }
  {
    // Another connection holds the write lock for longer than the store waits.
    auto holder = Raw(kConfigs, SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    // The holder's own row is uncommitted, so the store can see it only after COMMIT.
    holder.exec("INSERT INTO configs (key,value,encrypt,json_data) VALUES ('theirs','2',0,'')");
    // Set gives up when its wait runs out and returns false, rather than blocking until COMMIT.
    EXPECT_FALSE(table.Set({"mine", "3", false, ""}));
    // Readers go on while the writer holds its lock.
    auto kept = table.Get("kept");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value, "1");
    holder.exec("COMMIT");
  }
  EXPECT_TRUE(table.Get("theirs"));
  // The failed Set left no row behind, and retrying after the lock is released succeeds.
  EXPECT_FALSE(table.Get("mine"));
  EXPECT_TRUE(table.Set({"mine", "3", false, ""}));
  // The four rows are kept, waited, theirs and mine.
  EXPECT_EQ(Rows(kConfigs, "configs"), 4);
}

TEST(StoresConcurrencyTest, WritersInTwoProcessesAndAThreadLoseNothing) {
  testsupport::TempMachine machine;
  auto peer_program = testsupport::BuiltProgram("tests/store_peer");
  const int kCount = 60;
  for (const char* kind : {"configs", "states"}) {
    std::string path = std::string("C:\\ProgramData\\Store\\") + kind + ".db";
    std::wstring wpath(path.begin(), path.end());
    // Two peer processes and this process write to the same file at the same time; the final count
    // of 3 * kCount rows is reached only if no write from any writer is lost and no key overlaps.
    testsupport::SpawnedPeer a(peer_program, {kind, path, "a", std::to_string(kCount)});
    testsupport::SpawnedPeer b(peer_program, {kind, path, "b", std::to_string(kCount)});
    ASSERT_TRUE(a.started() && b.started());
    int mine_failed = 0;
    for (int i = 0; i < kCount; ++i) {
      std::string key = "t" + std::to_string(i);
      // Each write opens its own connection, so opening the file also runs concurrently with the
      // peers' writes.
      bool ok = std::string(kind) == "configs" ? config_table::ConfigTable(wpath).Set({key, "1", false, ""})
                                               : SaveInstallState(OpenInstallStateDb(wpath), key, "{}");
      if (!ok) ++mine_failed;
    }
    // Each peer reports its tally on one line, and value_or turns a missing line into a mismatch
    // instead of a crash.
    EXPECT_EQ(a.ReadLine().value_or(""), "written 60 failed 0") << kind;
    EXPECT_EQ(b.ReadLine().value_or(""), "written 60 failed 0") << kind;
    EXPECT_EQ(a.Wait(), 0);
    EXPECT_EQ(b.Wait(), 0);
    EXPECT_EQ(mine_failed, 0) << kind;
    // The file is opened only after both peers have exited, so the count includes all of their
    // writes.
    SQLite::Database raw(machine.Host(wpath).string());
    std::string table = std::string(kind) == "configs" ? "configs" : "install_states";
    EXPECT_EQ(raw.execAndGet("SELECT COUNT(*) FROM " + table).getInt(), 3 * kCount) << kind;
  }
}

}  // namespace
