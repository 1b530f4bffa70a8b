/*
 * Checks the JSON readers for install messages and which install constants count as finished. Each
 * reader reads the keys it knows and leaves absent optional keys empty. Unknown keys are ignored.
 * A missing required key, a wrong type or a non-object input throws a nlohmann::json exception.
 * The tests call the readers directly with literal JSON and inspect only the returned structs.
 */
#include <gtest/gtest.h>

#include "src/config/install_codes.h"

namespace {

using json = nlohmann::json;

TEST(InstallCodesTest, FinishedStates) {
  EXPECT_FALSE(IsFinishedState(kStateInstalled));
  EXPECT_TRUE(IsFinishedState(kStateComplete));
  EXPECT_TRUE(IsFinishedState(kStateError));
  EXPECT_TRUE(IsFinishedState(kStateCancelled));
  // Of the five constants checked, only complete, error and cancelled count as finished;
  // kEventHandedOver gets false just as kStateInstalled does.
  EXPECT_FALSE(IsFinishedState(kEventHandedOver));
}

TEST(InstallCodesTest, InstallCtrlReader) {
  auto pause = InstallCtrlFromJson(json{{"code", 1}});
  EXPECT_EQ(pause.code, 1);
  EXPECT_FALSE(pause.app_id.has_value());
  EXPECT_FALSE(pause.source.has_value());
  auto full = InstallCtrlFromJson(json{{"code", 2}, {"app_id", "a"}, {"source", "s"}, {"other", 1}});
  EXPECT_EQ(*full.app_id, "a");
  // A fractional code is truncated toward zero, so 1.9 reads as 1, while a boolean code further
  // down is refused.
  EXPECT_EQ(InstallCtrlFromJson(json{{"code", 1.9}}).code, 1);
  EXPECT_THROW(InstallCtrlFromJson(json{{"app_id", "x"}}), json::exception);
  // An optional key is still type-checked when present: a numeric app_id throws type_error even
  // though the required code is there.
  EXPECT_THROW(InstallCtrlFromJson(json{{"code", 0}, {"app_id", 5}}), json::type_error);
  EXPECT_THROW(InstallCtrlFromJson(json{{"code", true}}), json::type_error);
  // Arrays and plain strings are refused outright rather than yielding a default struct.
  EXPECT_THROW(InstallCtrlFromJson(json::array()), json::exception);
  EXPECT_THROW(InstallCtrlFromJson(json("text")), json::exception);
}

TEST(InstallCodesTest, AppInstallStateReader) {
  json data = {{"app_id", "com.x"},       {"state", "app_downloading"}, {"progress", "50"},
               {"completed_size", "10"},  {"total_size", "20"},         {"download_speed", "3"},
               {"is_installing_engine", false}};
  auto s = InstallerAppInstallStateFromJson(data);
  EXPECT_EQ(s.state, "app_downloading");
  EXPECT_FALSE(s.is_installing_engine);
  // app_type and engine_name are optional, defaulting to 0 and the empty string when absent, and
  // app_error_code stays empty.
  EXPECT_EQ(s.app_type, 0);
  EXPECT_EQ(s.engine_name, "");
  EXPECT_FALSE(s.app_error_code.has_value());
  data["app_type"] = 2;
  data["engine_name"] = "e";
  s = InstallerAppInstallStateFromJson(data);
  EXPECT_EQ(s.app_type, 2);
  EXPECT_EQ(s.engine_name, "e");
  // The progress and size fields must be JSON strings: the number 50 is refused with type_error
  // although the text "50" is accepted.
  data["progress"] = 50;
  EXPECT_THROW(InstallerAppInstallStateFromJson(data), json::type_error);
  data["progress"] = "50";
  // is_installing_engine is required; its absence surfaces as out_of_range rather than type_error.
  data.erase("is_installing_engine");
  EXPECT_THROW(InstallerAppInstallStateFromJson(data), json::out_of_range);
}

TEST(InstallCodesTest, ParamsEnvironmentAndQueryReaders) {
  auto p = InstallerParamsFromJson(json{{"app_id", "a"}, {"pseudo_protocol", "veltris://app/x"}});
  EXPECT_FALSE(p.show.has_value());
  // show is optional: absent leaves it empty, true is read, and a string value throws.
  EXPECT_TRUE(*InstallerParamsFromJson(json{{"app_id", "a"}, {"pseudo_protocol", ""}, {"show", true}}).show);
  EXPECT_THROW(InstallerParamsFromJson(json{{"app_id", "a"}, {"pseudo_protocol", ""}, {"show", "yes"}}),
               json::type_error);

  auto failed = CheckEnvironmentResultMessageFromJson(json{{"result", 4}});
  EXPECT_EQ(failed.result, 4);
  EXPECT_FALSE(failed.msg.has_value());
  EXPECT_EQ(*CheckEnvironmentResultMessageFromJson(json{{"result", 4}, {"msg", "no vt"}}).msg, "no vt");

  EXPECT_FALSE(QueryStopDownloadFromJson(json::object()).channel_id.has_value());
  // In these cases the stop query reader does not throw: an empty object, a string channel_id or a
  // non-object all leave channel_id empty, and only a number such as 2001 fills it.
  EXPECT_FALSE(QueryStopDownloadFromJson(json{{"channel_id", "7"}}).channel_id.has_value());
  EXPECT_FALSE(QueryStopDownloadFromJson(json(3)).channel_id.has_value());
  EXPECT_EQ(*QueryStopDownloadFromJson(json{{"channel_id", 2001}}).channel_id, 2001u);
}

}  // namespace
