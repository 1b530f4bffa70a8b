/*
 * Keeps report requests in a SQLite table until they are delivered. Init opens the database file
 * for the app key, makes the table and clears stale running marks. RecordRequest inserts a request
 * with its parameters as JSON, LoadPendingRequests hands out up to ten idle rows and marks them
 * running, and the Update methods or DeleteRequest then settle each one. Every method after Init
 * returns false or does nothing while no database is open. Loads take only rows whose running
 * column is 0, so the mark of 1 is what stops one request from being handed out twice.
 */
#include "report/request_storage.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/logger.h"
#include "base/sqlite_database.h"
#include "base/user_folder_path.h"
#include "platform/files.h"
#include "platform/kernel_objects.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/known_folders.h"
#include "platform/win_error.h"
#include "report/lumvar_request.h"
#include "report/utils/log/lumvar_log.h"

namespace {

// Seconds since the Unix epoch, cut to 32 bits; this stamps last_upload_failed_time and is the
// "now" in the backoff clause.
std::uint32_t NowSeconds() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// SQL POWER(x, y) for the backoff clause, registered by CreateTableIfNotExist; any other argument
// count yields NULL.
void PowerFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// Makes one folder; true when a folder of its own (no link on its way) is
// there afterwards (made now or before).
bool MakeFolder(const std::wstring& folder) { return ::CreateFolderTree(folder) == ERROR_SUCCESS; }

// The parameter map as compact JSON with sorted keys; throws on invalid UTF-8.
std::string ContentOf(const LumvarRequest& request) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : request.params) j[k] = v;
  return j.dump();
}

}  // namespace

std::wstring RequestStorage::DatabasePath(const std::string& db_path, const std::string& app_key) {
  std::wstring folder = platform::Utf8ToWide(db_path);
  // With no configured folder, the store goes under the user's application data folder, each level
  // made in turn; any failure leaves folder empty.
  if (folder.empty()) {
    wchar_t buffer[MAX_PATH] = {};
    std::wstring appdata;
    if (UserFolderPathW(CSIDL_APPDATA | CSIDL_FLAG_CREATE, buffer) == S_OK) {
      appdata = buffer;
    }
    if (!appdata.empty() && MakeFolder(appdata + L"\\Morvane") && MakeFolder(appdata + L"\\Morvane\\lumvar")) {
      folder = appdata + L"\\Morvane\\lumvar";
    }
  }
  if (folder.empty()) return std::wstring();  // no folder for the store: none is opened
  if (folder.back() != L'\\') folder.push_back(L'\\');
  // Example: db_path "C:\data" and app key "abc" give "C:\data\kq_abc_0e.db"; the separator is
  // added only when it is missing.
  return folder + L"kq_" + platform::Utf8ToWide(app_key) + L"_0e.db";
}

// The steps depend on each other: the table needs the open handle and the running-mark reset needs
// the table. A failed table step drops the handle, so every later call sees no database; a failed
// reset returns false with the store still open.
bool RequestStorage::Init(const std::string& db_path, const LumvarConfig& config) {
  std::wstring path = DatabasePath(db_path, config.app_key);
  if (path.empty()) {
    // TransportMgr says when the run has no application data folder at all.
    LOG_ONCE("the report store is not opened now: its folder cannot be made in the application data folder");
    return false;
  }
  // The database, the files SQLite keeps beside it and the folders on its
  // way that users can write are held for as long as it is open, and were
  // checked for links and second names under that hold.
  std::string failure;
  db_ = OpenHeldDatabase(path, 0, &failure);
  if (!db_) {
    LUMVAR_LOG(3, fmt::format("db init error:{}, path: {}", failure, platform::WideToUtf8(path)));
    LOG("the report store {} cannot be opened: {}", platform::WideToUtf8(path), failure);
    return false;
  }
  if (!CreateTableIfNotExist()) {
    db_.reset();
    return false;
  }
  return UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  try {
    // POWER is registered on this connection before the probe below; the probe makes a missing
    // POWER throw here, so Init fails instead of every later load.
    sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, PowerFunction, nullptr, nullptr);
    db_->exec(
        "CREATE TABLE IF NOT EXISTS lumvar_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
        "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
        "INTEGER)");
    SQLite::Statement probe(*db_, "SELECT POWER(2, 2)");
    probe.executeStep();
    // The store is in write-ahead journal mode (OpenHeldDatabase).
    db_->exec("PRAGMA synchronous=FULL");
    return true;
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("db query error:{}", e.what()));
    return false;
  }
}

bool RequestStorage::UpdateRequestState() {
  std::string name = "ELumvarClient_" + lumvar::StoredConfig().app_key;
  // The handle stays open for the life of the process: the mutex marks that
  // a process of this app key has the store open.
  HANDLE mutex = platform::CreateMutexA(nullptr, TRUE, name.c_str());
  // If the named mutex already existed, another process with this app key holds the store and its
  // running rows are left alone. Otherwise every running mark comes from a process that ended and
  // is cleared, because loads take only rows at running 0.
  if (mutex != nullptr && platform::GetLastError() == ERROR_ALREADY_EXISTS) return true;
  try {
    db_->exec("UPDATE lumvar_events SET running = 0");
    LUMVAR_LOG(3, "update db state........");
    return true;
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("db query error:{}", e.what()));
    return false;
  }
}

// The row starts with no failure time and the given running mark, and *id is written only on
// success; parameters that are not valid UTF-8 mean nothing is stored.
bool RequestStorage::RecordRequest(const std::shared_ptr<LumvarRequest>& request, int running, std::int64_t* id) {
  if (!db_ || !request) return false;
  std::string content;
  try {
    content = ContentOf(*request);
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("json error:{}", e.what()));
    return false;
  }
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO lumvar_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request->event_code);
    insert.bind(2, request->priority);
    insert.bind(3, static_cast<std::uint32_t>(request->report_count.load()));
    insert.bind(4, static_cast<std::int64_t>(request->event_time));
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running);
    insert.exec();
    // last_insert_rowid gives the id of the insert just made on this connection.
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    if (!last.executeStep()) return false;
    *id = last.getColumn(0).getInt64();
    return true;
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("db query error:{}", e.what()));
    return false;
  }
}

bool RequestStorage::DeleteRequest(std::int64_t id) {
  if (!db_) return false;
  try {
    // True only when exactly one row was removed; an unknown id gives false.
    return db_->exec("DELETE FROM lumvar_events WHERE id=" + std::to_string(id)) == 1;
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("db query error:{}", e.what()));
    return false;
  }
}

// Both kinds of update rewrite the content and the count and stamp the failure time with now. A
// failed update also sets running back to 0 so a later load can take the row, while a plain update
// leaves the mark as it is. The row is found by request->id.
bool RequestStorage::Update(const std::shared_ptr<LumvarRequest>& request, bool failed) {
  if (!db_ || !request) return false;
  std::string content;
  try {
    content = ContentOf(*request);
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("json error:{}", e.what()));
    return false;
  }
  try {
    std::string sql = failed ? "UPDATE lumvar_events SET event_content = ?, report_count = ?, "
                               "last_upload_failed_time = ?, running = ? WHERE id="
                             : "UPDATE lumvar_events SET event_content = ?, report_count = ?, "
                               "last_upload_failed_time = ? WHERE id=";
    SQLite::Statement update(*db_, sql + std::to_string(request->id));
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<std::uint32_t>(request->report_count.load()));
    update.bind(3, NowSeconds());
    if (failed) update.bind(4, 0);
    update.exec();
    return true;
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("db query error:{}", e.what()));
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<LumvarRequest>& request) { return Update(request, false); }

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<LumvarRequest>& request) {
  return Update(request, true);
}

// Rows tried ten or more times are loaded only once the seconds since the last failure exceed
// (report_count - 2) squared. Example: report_count 12 gives (12 - 3 + 1)^2 = 100, so the row
// waits over 100 seconds; count 20 waits over 324.
std::string RequestStorage::BackoffClause() {
  return " ( " + std::to_string(NowSeconds()) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  ) ";
}

std::vector<std::shared_ptr<LumvarRequest>>& RequestStorage::LoadPendingRequests(
    std::vector<std::shared_ptr<LumvarRequest>>& out) {
  if (!db_) return out;
  // New requests are appended after what out already holds, and start lets a failure drop only
  // those.
  const std::size_t start = out.size();
  try {
    SQLite::Transaction transaction(*db_);
    // Only idle rows are taken: those under ten attempts at once, the rest after backoff. Highest
    // priority comes first, then the oldest id, at most ten per call, with the select and the
    // running marks in one transaction.
    SQLite::Statement select(*db_, "SELECT * FROM lumvar_events WHERE running = 0 AND  ( report_count < 10 OR " +
                                       BackoffClause() +
                                       " )  ORDER BY priority DESC  , id ASC  , report_count DESC  LIMIT 10");
    std::vector<std::int64_t> bad_rows;
    while (select.executeStep()) {
      std::int64_t id = select.getColumn(0).getInt64();
      std::string code = select.getColumn(1).getString();
      std::string content = select.getColumn(5).getString();
      ParamMap params;
      bool parsed = false;
      // The content must be a JSON object whose values are all strings; anything else marks the
      // row unreadable.
      try {
        auto j = nlohmann::json::parse(content);
        if (j.is_object()) {
          parsed = true;
          for (auto it = j.begin(); it != j.end(); ++it) {
            if (!it.value().is_string()) {
              parsed = false;
              break;
            }
            params[it.key()] = it.value().get<std::string>();
          }
        }
      } catch (const std::exception&) {
        parsed = false;
      }
      if (!parsed) {
        // A row that cannot be read again would block the rows behind it on
        // every load: it is logged and removed, and the load goes on.
        LUMVAR_LOG(3, fmt::format("LoadPendingRequests json parse error, row {} removed", id));
        bad_rows.push_back(id);
        continue;
      }
      auto request = MakeLumvarRequest(code, params);
      request->id = id;
      request->priority = select.getColumn(2).getInt();
      request->report_count.store(static_cast<std::uint32_t>(select.getColumn(3).getInt64()));
      request->event_time = select.getColumn(4).getInt64();
      out.push_back(request);
      // Once marked, the row is skipped by later loads until a failed update or a new process
      // clears the mark.
      SQLite::Statement mark(*db_, "UPDATE lumvar_events SET running=1 WHERE id=?");
      mark.bind(1, static_cast<std::int64_t>(id));
      mark.exec();
    }
    // The select is finished before the unreadable rows are deleted in the same transaction.
    select.reset();
    for (auto id : bad_rows) db_->exec("DELETE FROM lumvar_events WHERE id=" + std::to_string(id));
    transaction.commit();
  } catch (const std::exception& e) {
    LUMVAR_LOG(3, fmt::format("LoadPendingRequests db error:{}", e.what()));
    // The transaction rolled back: the rows stay idle, so the requests taken
    // from them are not handed out twice.
    out.resize(start);
  }
  return out;
}
