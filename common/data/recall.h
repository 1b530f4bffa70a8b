// The recall client: a query (command, business id, condition) to the
// recall service, returning one configuration value of its answer; and the
// feedback-group configuration read through it.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The messenger group offered for feedback.
struct GroupConfig {
  std::string vexo_number;      // decimal digits
  std::string vexo_group_link;  // the join link, always https
};

// The group used where the service gives none: its number and the join link
// "https://vexo.morvane.com/join?_wv=1027&k=<token>&authKey=<key>&noverify=0
// &group_code=<number>", from the product's settings under its HKLM key
// (REG_SZ "FeedbackGroupNumber": decimal digits; "FeedbackGroupToken":
// letters, digits and hyphens; "FeedbackGroupAuthKey": the key as it stands
// in the query, letters, digits and %XX escapes), each with its built-in
// value when unset or unusable.
GroupConfig DefaultGroupConfig();

std::string BuildRecallRequest(const std::string& cmd, const std::string& bid, const nlohmann::json& list_s);
// The value at "queue"[0]."items"[0]."fieldS" of the answer (a JSON null
// when a member on that path is missing); none when the exchange failed or
// the answer is not JSON of that shape.
std::optional<nlohmann::json> FetchZqxRecall(const std::string& cmd, const std::string& bid,
                                             const nlohmann::json& list_s);
// The value FetchZqxRecall takes from a reply body; none (and the reader's
// error in `error`, when given) when the body is not JSON of that shape.
std::optional<nlohmann::json> RecallValueOf(const std::string& body, std::string* error = nullptr);
// The group a recall value describes; what cannot be read keeps its value
// in `config` (and the reader's error goes to `error`, when given).
GroupConfig GroupConfigOf(const nlohmann::json& value, GroupConfig config, std::string* error = nullptr);
// The group for a feedback scene; never fails: whatever cannot be read
// keeps its default. A join link is taken only when it is an https link.
GroupConfig FetchVexoGroupCfg(const std::string& scene);
