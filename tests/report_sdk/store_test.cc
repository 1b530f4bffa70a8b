// The request store on a real SQLite file: back-off selection, order and
// limit of loads, marks, and rows that cannot be read.
#include <gtest/gtest.h>

#include <chrono>

#include "report/lumvar_request.h"
#include "report/request_storage.h"
#include "report_harness.h"

namespace {

class StoreTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // Each test starts from the default config with only the app key set, and TearDown puts the
    // defaults back, so one test's config changes never reach the next.
    lumvar::MutableStoredConfig() = LumvarConfig();
    lumvar::MutableStoredConfig().app_key = "STOREKEY";
    ASSERT_TRUE(store_.Init("", lumvar::StoredConfig()));
    auto path = platform::HostPath(RequestStorage::DatabasePath("", "STOREKEY"));
    ASSERT_TRUE(path);
    // A second handle on the file the store just made, opened without the create flag, lets each
    // test change rows behind the store's back and read what the store wrote.
    db_ = std::make_unique<SQLite::Database>(path->string(), SQLite::OPEN_READWRITE);
  }
  void TearDown() override { lumvar::MutableStoredConfig() = LumvarConfig(); }

  // Returns the new row's id, or 0 if recording fails; EXPECT is used because ASSERT cannot return
  // a value. A nonzero running value stores the row as already handed out.
  std::int64_t Record(const std::string& code, int priority = 0, int running = 0) {
    auto r = MakeLumvarRequest(code, {{"k", code}});
    r->priority = priority;
    std::int64_t id = 0;
    EXPECT_TRUE(store_.RecordRequest(r, running, &id));
    return id;
  }
  // Seconds since the epoch, the unit the tests write into and compare with
  // last_upload_failed_time.
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Each call marks the rows it loads as running, so a second call returns only rows not yet
  // handed out.
  std::vector<std::string> LoadCodes() {
    std::vector<std::shared_ptr<LumvarRequest>> out;
    store_.LoadPendingRequests(out);
    std::vector<std::string> codes;
    for (auto& r : out) codes.push_back(r->event_code);
    return codes;
  }

  RequestStorage store_;
  std::unique_ptr<SQLite::Database> db_;
};

TEST_F(StoreTest, ANewStoreUsesTheWriteAheadJournal) {
  SQLite::Statement q(*db_, "PRAGMA journal_mode");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getString(), "wal");
}

TEST_F(StoreTest, BackoffDecidesWhichIdleRowsLoad) {
  struct Case {
    const char* code;
    int count;
    long long failed_ago;
    bool loads;
  } cases[] = {{"count9", 9, 0, true}, {"count10_60s", 10, 60, false}, {"count10_65s", 10, 65, true},
               {"count11_80s", 11, 80, false}, {"count20_400s", 20, 400, true}};
  for (const auto& c : cases) {
    auto id = Record(c.code);
    db_->exec("UPDATE lumvar_events SET report_count=" + std::to_string(c.count) +
              ", last_upload_failed_time=" + std::to_string(Now() - c.failed_ago) + " WHERE id=" + std::to_string(id));
  }
  // A row stored with the running mark must never load, whatever its back-off.
  Record("running", 0, 1);
  auto codes = LoadCodes();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    if (c.loads) expected.push_back(c.code);
  }
  EXPECT_EQ(codes, expected);
  EXPECT_TRUE(LoadCodes().empty());  // loaded rows are marked running
}

TEST_F(StoreTest, LoadsByPriorityThenAgeAtMostTen) {
  // Twelve rows of priority 0, then one of priority 5. With a limit of ten, "high" comes first,
  // then low0 to low8 by age, and low9 to low11 stay behind.
  for (int i = 0; i < 12; ++i) Record("low" + std::to_string(i));
  Record("high", 5);
  auto codes = LoadCodes();
  ASSERT_EQ(codes.size(), 10u);
  EXPECT_EQ(codes[0], "high");
  EXPECT_EQ(codes[1], "low0");
  EXPECT_EQ(codes[9], "low8");
}

// A row that cannot be read is removed; the rows behind it load, and the
// marks of the loaded rows are kept, so nothing is handed out twice.
TEST_F(StoreTest, UnreadableRowsAreRemovedAndTheLoadGoesOn) {
  Record("first");
  auto bad_json = Record("bad_json");
  auto not_strings = Record("not_strings");
  auto not_object = Record("not_object");
  Record("last");
  // Three kinds of unreadable content: text that is not JSON, an object whose value is a number,
  // and an array instead of an object.
  db_->exec("UPDATE lumvar_events SET event_content='{broken' WHERE id=" + std::to_string(bad_json));
  db_->exec("UPDATE lumvar_events SET event_content='{\"a\":1}' WHERE id=" + std::to_string(not_strings));
  db_->exec("UPDATE lumvar_events SET event_content='[\"a\"]' WHERE id=" + std::to_string(not_object));
  EXPECT_EQ(LoadCodes(), (std::vector<std::string>{"first", "last"}));
  SQLite::Statement q(*db_, "SELECT event_code, running FROM lumvar_events ORDER BY id");
  std::vector<std::pair<std::string, int>> rows;
  while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, int>>{{"first", 1}, {"last", 1}}));
  EXPECT_TRUE(LoadCodes().empty());
}

TEST_F(StoreTest, UpdatesDeletesAndInvalidText) {
  auto r = MakeLumvarRequest("ev", {{"k", "v"}});
  std::int64_t id = 0;
  ASSERT_TRUE(store_.RecordRequest(r, 1, &id));
  r->id = id;
  r->report_count = 3;
  r->params["report_count"] = "3";
  // A failed update clears the running mark, stores the new count, sets the failure time to now,
  // and rewrites the content from the params.
  ASSERT_TRUE(store_.UpdateFailedRequest(r));
  SQLite::Statement q(*db_, "SELECT report_count, running, last_upload_failed_time, event_content FROM lumvar_events");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 3);
  EXPECT_EQ(q.getColumn(1).getInt(), 0);
  EXPECT_NEAR(q.getColumn(2).getInt64(), Now(), 5);
  EXPECT_EQ(q.getColumn(3).getString(), "{\"k\":\"v\",\"report_count\":\"3\"}");
  // Finishes this statement's read before the store deletes the row.
  q.reset();
  EXPECT_TRUE(store_.DeleteRequest(id));
  // Deleting a missing id returns false, so the result tells whether a row went.
  EXPECT_FALSE(store_.DeleteRequest(id));
  // A lone 0xC3 lead byte is not valid UTF-8, so recording must fail.
  auto invalid = MakeLumvarRequest("ev", {{"k", "\xC3"}});
  EXPECT_FALSE(store_.RecordRequest(invalid, 1, &id));
}

// While a process of the app key has the store open, another one leaves
// the running marks alone; once none does, the next one clears them.
TEST_F(StoreTest, OnlyTheFirstProcessClearsTheMarks) {
  Record("held", 0, 1);
  RequestStorage second;
  // The fixture's store is still open in this process, so this second Init must leave the held
  // row's mark at 1.
  ASSERT_TRUE(second.Init("", lumvar::StoredConfig()));  // the mutex of this process exists
  SQLite::Statement q(*db_, "SELECT running FROM lumvar_events");
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
}

TEST_F(StoreTest, AMissingFolderFailsInit) {
  RequestStorage other;
  // Init does not create a missing folder; it fails instead.
  EXPECT_FALSE(other.Init("C:\\no\\such\\folder", lumvar::StoredConfig()));
}

}  // namespace
