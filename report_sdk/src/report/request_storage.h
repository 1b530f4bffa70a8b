// The request store: every reported event in the SQLite table
// "lumvar_events" until the report service has accepted it, with its
// attempt count, last failure time and a running mark.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "report/lumvar_config.h"

namespace SQLite {
class Database;
}
class LumvarRequest;

class RequestStorage {
 public:
  bool Init(const std::string& db_path, const LumvarConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();
  bool RecordRequest(const std::shared_ptr<LumvarRequest>& request, int running, std::int64_t* id);
  bool DeleteRequest(std::int64_t id);
  bool UpdateRequest(const std::shared_ptr<LumvarRequest>& request);
  bool UpdateFailedRequest(const std::shared_ptr<LumvarRequest>& request);
  std::vector<std::shared_ptr<LumvarRequest>>& LoadPendingRequests(std::vector<std::shared_ptr<LumvarRequest>>& out);
  static std::string BackoffClause();

  // The Windows path of the database file for a configuration.
  static std::wstring DatabasePath(const std::string& db_path, const std::string& app_key);

 private:
  bool Update(const std::shared_ptr<LumvarRequest>& request, bool failed);
  std::shared_ptr<SQLite::Database> db_;
};
