// The rows of the report SDK's request store of an app key (in the SDK's
// default folder or `db_path`) on the current machine, for the suites and
// peers that link the SDK.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/paths.h"
#include "report/request_storage.h"

namespace reporttest {

struct Row {
  std::int64_t id;
  std::string event_code;
  int report_count;
  int running;
  std::string content;
};

inline std::vector<Row> StoredRows(const std::string& app_key, const std::string& db_path = "") {
  std::vector<Row> rows;
  auto path = platform::HostPath(RequestStorage::DatabasePath(db_path, app_key));
  if (!path || !std::filesystem::exists(*path)) return rows;
  SQLite::Database db(path->string(), SQLite::OPEN_READWRITE);
  SQLite::Statement q(db, "SELECT id, event_code, report_count, running, event_content FROM lumvar_events ORDER BY id");
  while (q.executeStep()) {
    rows.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(), q.getColumn(2).getInt(),
                    q.getColumn(3).getInt(), q.getColumn(4).getString()});
  }
  return rows;
}

}  // namespace reporttest
