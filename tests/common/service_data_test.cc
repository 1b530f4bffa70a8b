/*
 * Tests how the client fetches group settings through the recall service, reads app details
 * through a memory cache and a store, reads and writes registry switches, and builds recall
 * requests, all on a temporary machine with a gateway peer that records requests and serves queued
 * replies. ServiceDataTest initialises the MultiInst singleton before it creates the peer, so
 * registry keys and data folders resolve under its product key. Each test queues a reply for a
 * path with Reply, calls the code under test, and then inspects Requests() or the process log.
 * SwitchesTest needs only the singleton, and the last two tests use no fixture.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>

#include <regex>

#include "base/hex_text.h"
#include "base/windows_path.h"
#include "common/data/app_detail.h"
#include "common/data/recall.h"
#include "common/env/client_switches.h"
#include "common/env/device_id.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/net/service_hosts.h"
#include "common/probes/env_info.h"
#include "common/stores/config_table.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

class ServiceDataTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // MultiInst is a process-wide singleton, so only the first test of the run initialises it;
    // later tests reuse the product key it set.
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
    // Holding the peer by pointer lets a test destroy it early, as RecallFailuresAreLogged does to
    // make the next transfer fail.
    gateway_ = std::make_unique<testsupport::GatewayPeer>(machine_);
  }
  void DebugMode(bool on) {
    // Writes the per-user api_debug_mode QWORD as 1 or 0; with it on, the app detail test expects
    // requests on the /vh_kfy path and the kServiceHostTest host.
    RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), L"api_debug_mode", on ? 1 : 0);
  }
  static std::string RecallReply(const json& field_s) {
    // Wraps field_s in the shape the recall reader walks, queue[0].items[0].fieldS; for example
    // {"content":"[...]"} becomes {"queue":[{"items":[{"fieldS":{"content":"[...]"}}]}]}.
    return json{{"queue", json::array({{{"items", json::array({{{"fieldS", field_s}}})}}})}}.dump();
  }
  std::unique_ptr<testsupport::GatewayPeer> gateway_;
};

TEST_F(ServiceDataTest, GroupConfigFromTheRecallService) {
  // The content field is itself JSON text: an array of one object, with the number given as a JSON
  // number.
  json content = json::array({{{"vexo_number", 12345}, {"vexo_group_link", "https://vexo.example.test/j?g=12345"}}});
  gateway_->Reply("/pczqxopen/pczqx_recall", RecallReply({{"content", content.dump()}}));
  // An empty scene argument is still sent, as scene "unknown", as the body check below expects.
  GroupConfig cfg = FetchVexoGroupCfg("");
  EXPECT_EQ(cfg.vexo_number, "12345");
  EXPECT_EQ(cfg.vexo_group_link, "https://vexo.example.test/j?g=12345");

  auto log = gateway_->Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "zqxpcclient");
  std::string body = log[0]["body"];
  // A substring check pins the exact serialised form of listS, including its key order and the
  // absence of spaces.
  EXPECT_NE(body.find("\"listS\":{\"error_code\":{\"repStr\":[\"0\"]},\"scene\":{\"repStr\":[\"unknown\"]}}"),
            std::string::npos);
  json sent = json::parse(body);
  EXPECT_EQ(sent["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(sent["reqHead"]["expSceneIds"], json::array({"92403"}));
  // Only the length is checked: 36 matches the hyphenated 8-4-4-4-12 form of a UUID.
  EXPECT_EQ(sent["reqHead"]["requestId"].get<std::string>().size(), 36u);
  EXPECT_EQ(sent["condition"]["bid"], "zqxpcclient");
}

TEST_F(ServiceDataTest, GroupConfigKeepsDefaultsForWhatCannotBeRead) {
  GroupConfig defaults = DefaultGroupConfig();
  EXPECT_EQ(defaults.vexo_number.size(), 9u);
  EXPECT_EQ(defaults.vexo_group_link.rfind("https://", 0), 0u);
  struct Case {
    json reply;
    std::string number;
    std::string link;
  } cases[] = {
      // A number given as text: both defaults.
      {json::parse(RecallReply({{"content", "[{\"vexo_number\":\"1\",\"vexo_group_link\":\"https://a/b\"}]"}})),
       defaults.vexo_number, defaults.vexo_group_link},
      // A good number with a link that is not https: the number is taken.
      {json::parse(RecallReply({{"content", "[{\"vexo_number\":7,\"vexo_group_link\":\"javascript:alert(1)\"}]"}})),
       "7", defaults.vexo_group_link},
      {json::parse(RecallReply({{"content", "[{\"vexo_number\":8,\"vexo_group_link\":\"http://a/b\"}]"}})), "8",
       defaults.vexo_group_link},
      // An empty answer: fieldS is null, "content" fails.
      {json::object(), defaults.vexo_number, defaults.vexo_group_link},
  };
  // Each pass replaces the queued reply for the same path, and the streamed text names the reply
  // that failed.
  for (const auto& c : cases) {
    gateway_->Reply("/pczqxopen/pczqx_recall", c.reply.dump());
    GroupConfig cfg = FetchVexoGroupCfg("install");
    EXPECT_EQ(cfg.vexo_number, c.number) << c.reply.dump();
    EXPECT_EQ(cfg.vexo_group_link, c.link) << c.reply.dump();
  }
  // A number whose cut-off is no unsigned 64-bit number keeps the default.
  for (const char* number : {"-1e300", "1e300", "-1.0", "18446744073709551616.0"}) {
    // Each value is spliced into the content text as a JSON number literal: -1e300, 1e300 and
    // 18446744073709551616.0 (2 to the 64) lie outside the unsigned 64-bit range, and -1.0 is
    // negative, so in every case the default number is kept.
    json value = {{"content", std::string("[{\"vexo_number\":") + number + ",\"vexo_group_link\":\"https://a/b\"}]"}};
    // GroupConfigOf reads a fieldS object directly, with no request, and falls back to the
    // defaults it is given.
    EXPECT_EQ(GroupConfigOf(value, defaults).vexo_number, defaults.vexo_number) << number;
  }
  // 12.9 is cut towards zero to 12; it is not rounded to 13.
  EXPECT_EQ(GroupConfigOf({{"content", "[{\"vexo_number\":12.9,\"vexo_group_link\":\"https://a/b\"}]"}}, defaults)
                .vexo_number,
            "12");
  // The last reply queued by the loop is still {}; a reply with no queue gives a value that is
  // present but null, not a failure.
  auto value = FetchZqxRecall("c", "b", json::object());
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  // A queue that is a string rather than an array makes the read fail, so the optional is empty.
  gateway_->Reply("/pczqxopen/pczqx_recall", "{\"queue\":\"x\"}");
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));
  // A 500 status fails the fetch even though the body is well formed.
  gateway_->Reply("/pczqxopen/pczqx_recall", "{}", {{"status", 500}});
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));
  // FetchVexoGroupCfg turns the failed fetch into the defaults.
  EXPECT_EQ(FetchVexoGroupCfg("x").vexo_number, defaults.vexo_number);
}

// The default group's join link, in the messenger's shape; its token and key
// are settings of the product (REG_SZ under its HKLM key), the built-in
// values standing in when they are unset or unusable.
TEST_F(ServiceDataTest, TheDefaultGroupLinkIsBuiltFromTheProductsSettings) {
  // The built-in number also appears as group_code at the end of the built-in link.
  const GroupConfig built_in = DefaultGroupConfig();
  EXPECT_EQ(built_in.vexo_number, "614205937");
  EXPECT_EQ(built_in.vexo_group_link,
            "https://vexo.morvane.com/join?_wv=1027&k=Hq7T-mWbe2LkRn5xAa9PcYd3Uf6GsJ0v"
            "&authKey=Rt3mPq8ZcW1nLx%2BVa6sKd0YhUe4Gj%2FBn7oQf2TiMr9XyEk5Hl3CpNw8Ag1Zs%2BDv4"
            "&noverify=0&group_code=614205937");

  // All three settings are REG_SZ values under the HKLM product key; the auth key is placed in the
  // link exactly as stored, with its escapes, including the lower-case %2f, left unchanged.
  const std::wstring key = MultiInst::Instance().product_key();
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupNumber", L"123456789"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupToken", L"Tok-en9"));
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupAuthKey", L"aB%2Bc%2f%3D"));
  const std::string link = "https://vexo.morvane.com/join?_wv=1027&k=Tok-en9&authKey=aB%2Bc%2f%3D&noverify=0"
                           "&group_code=123456789";
  // Values written just before this call are seen, so DefaultGroupConfig reads the registry each
  // time rather than reusing the first result.
  GroupConfig set = DefaultGroupConfig();
  EXPECT_EQ(set.vexo_number, "123456789");
  EXPECT_EQ(set.vexo_group_link, link);
  gateway_->Reply("/pczqxopen/pczqx_recall", "{}");  // the service names no group
  // When the reply names no group, the fetch falls back to the default built from the registry,
  // not to the built-in one.
  EXPECT_EQ(FetchVexoGroupCfg("x").vexo_group_link, link);

  // Settings that would change what the link says are not taken.
  struct Bad {
    const wchar_t* number;
    const wchar_t* token;
    const wchar_t* auth_key;
  } bad[] = {
      {L"12a", L"a&b=c", L"a+b"},
      {L"", L"", L""},
      {L"1 2", L"tok#en", L"ab%2"},
      {L"-1", L"t/../x", L"a%zzb"},
      {L"99999999999999999999999", L"tok en", L"key&group_code=1"},
  };
  // All three settings in each row are unusable, for example '12a' is not digits, '&' would add a
  // query parameter, '#' would start a fragment, and 'ab%2' and 'a%zzb' are broken escapes; both
  // fields fall back to the built-in values, not to the settings written before the loop.
  for (const auto& b : bad) {
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupNumber", b.number));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupToken", b.token));
    ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"FeedbackGroupAuthKey", b.auth_key));
    const GroupConfig fallen_back = DefaultGroupConfig();
    EXPECT_EQ(fallen_back.vexo_number, built_in.vexo_number) << WideToUtf8(b.number);
    EXPECT_EQ(fallen_back.vexo_group_link, built_in.vexo_group_link) << WideToUtf8(b.token);
  }
}

TEST_F(ServiceDataTest, RecallFailuresAreLogged) {
  // Captures the veltris_install process log, and Finish returns its text once all the fetches
  // below are done.
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  gateway_->Reply("/pczqxopen/pczqx_recall", "{}", {{"status", 500}});
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));
  // A 200 with an empty body is still logged as a request failure, with error_code 0 and http_code
  // 200.
  gateway_->Reply("/pczqxopen/pczqx_recall", "", {{"status", 200}});
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));
  gateway_->Reply("/pczqxopen/pczqx_recall", "{\"queue\":\"x\"}");
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));
  // A number given as text is logged by FetchVexoGroupCfg with its own parse error; the recall
  // reply itself is well formed, so FetchZqxRecall logs nothing for it.
  gateway_->Reply("/pczqxopen/pczqx_recall", RecallReply({{"content", "[{\"vexo_number\":\"1\"}]"}}));
  EXPECT_EQ(FetchVexoGroupCfg("x").vexo_number, DefaultGroupConfig().vexo_number);
  // A transfer error: nothing listens on the service's port any more.
  gateway_.reset();
  EXPECT_FALSE(FetchZqxRecall("c", "b", json::object()));

  const std::string text = process_log.Finish();
  auto recall = testsupport::ProcessLog::Messages(text, "FetchZqxRecall");
  // Exactly four recall failures: the 500, the empty 200, the string queue and the refused
  // transfer.
  ASSERT_EQ(recall.size(), 4u) << text;
  EXPECT_EQ(recall[0], "curl request fail, error_code: 0, http_code: 500");
  EXPECT_EQ(recall[1], "curl request fail, error_code: 0, http_code: 200");
  // Only the prefix is checked, because the error number and its detail follow it.
  EXPECT_EQ(recall[2].rfind("json parse fail, message: [json.exception.type_error.", 0), 0u) << recall[2];
  // No reply at all: the transfer's error (7, could not connect) and no status.
  EXPECT_TRUE(std::regex_match(recall[3], std::regex("curl request fail, error_code: [1-9][0-9]*, http_code: 0")))
      << recall[3];
  // The number given as text is logged once, with the reader's error.
  EXPECT_EQ(testsupport::ProcessLog::Messages(text, "FetchVexoGroupCfg"),
            std::vector<std::string>{
                "FetchVexoGroupCfg json parse error, [json.exception.type_error.302] type must be number, but is string"});
}

TEST_F(ServiceDataTest, AppDetailIsCachedInMemoryAndInTheStore) {
  // developer is absent here, so the parsed detail has no developer.
  json detail = {{"pkg_name", "com.example.game"}, {"app_name", "Game"}, {"icon", "https://i/1.png"},
                 {"downloader_icon", "https://i/2.png"}, {"game_type", 3}};
  gateway_->Reply("/pc_zqx_client/pczqx_get_app_detail",
                  json{{"code", 0}, {"data", {{"apps", {{"com.example.game", detail}}}}}}.dump());
  auto first = GetAppDetail("com.example.game");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_name, "Game");
  EXPECT_FALSE(first->developer);
  auto second = GetAppDetail("com.example.game");
  ASSERT_TRUE(second);
  // Two calls but one request: the second GetAppDetail is answered from memory.
  EXPECT_EQ(gateway_->Requests().size(), 1u);  // the memory cache answered
  json sent = json::parse(gateway_->Requests()[0]["body"].get<std::string>());
  EXPECT_EQ(sent["pkg_name"], "com.example.game");
  // The size of env_info counts its members, so this pins how many environment fields the request
  // sends.
  EXPECT_EQ(sent["env_info"].size(), 30u);

  // The stored copy, without "developer".
  config_table::ConfigTable table(AppendPath(MultiInst::Instance().UserDataDir(4, false), L"Configs.db"));
  // The key wraps the package name between a veltris. prefix and a .fetcher.cache.app_detail
  // suffix, and the stored value has its keys in sorted order, which is how nlohmann::json orders
  // object keys by default.
  auto stored = table.Get("veltris.com.example.game.fetcher.cache.app_detail");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->value,
            "{\"app_name\":\"Game\",\"downloader_icon\":\"https://i/2.png\",\"game_type\":3,\"icon\":\"https://i/1.png\","
            "\"pkg_name\":\"com.example.game\"}");

  // Another package, in debug mode: the test host's path.
  DebugMode(true);
  json other = detail;
  other["pkg_name"] = "com.example.other";
  other["developer"] = "Dev";
  // In debug mode the reply is queued on the /vh_kfy path, because that is where the request is
  // expected to go.
  gateway_->Reply("/vh_kfy/pczqx_get_app_detail",
                  json{{"code", 0}, {"data", {{"apps", {{"com.example.other", other}}}}}}.dump());
  // A different package misses the memory cache, so this call makes a request.
  auto debug = GetAppDetail("com.example.other");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->developer.value_or(""), "Dev");
  auto log = gateway_->Requests();
  EXPECT_EQ(log.back()["path"], "/vh_kfy/pczqx_get_app_detail");
  EXPECT_EQ(log.back()["headers"]["Host"], kServiceHostTest);
}

TEST_F(ServiceDataTest, StoredCopyStandsInOnlyForAnUnreadableSuccess) {
  // The copy is written before any fetch, so that only the store can supply it.
  config_table::ConfigTable table(AppendPath(MultiInst::Instance().UserDataDir(4, true), L"Configs.db"));
  ASSERT_TRUE(table.Set({"veltris.com.example.kept.fetcher.cache.app_detail",
                         "{\"app_name\":\"Kept\",\"downloader_icon\":\"\",\"game_type\":1,\"icon\":\"\","
                         "\"pkg_name\":\"com.example.kept\"}",
                         false, ""}));
  // 200 without the package: the stored copy.
  gateway_->Reply("/pc_zqx_client/pczqx_get_app_detail", "{\"code\":0,\"data\":{\"apps\":{}}}");
  // The reply has code 0 but no entry for the package, so the stored copy is returned.
  auto kept = GetAppDetail("com.example.kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->app_name, "Kept");
  // With no stored copy and no entry, there is no detail.
  EXPECT_FALSE(GetAppDetail("com.example.none"));
  // 500: none, though a copy exists.
  gateway_->Reply("/pc_zqx_client/pczqx_get_app_detail", "{}", {{"status", 500}});
  // A failed request gives no detail, even though a stored copy exists.
  EXPECT_FALSE(GetAppDetail("com.example.kept"));
}

TEST_F(ServiceDataTest, AppDetailJsonReadingRules) {
  json good = {{"pkg_name", "p"}, {"app_name", "a"}, {"icon", "i"}, {"downloader_icon", "d"}, {"game_type", 2.7}};
  // A game_type of 2.7 is cut to 2.
  EXPECT_EQ(AppDetailFromJson(good).game_type, 2);
  // Each of the five fields is required: removing any one of them throws a json exception.
  for (const char* key : {"pkg_name", "app_name", "icon", "downloader_icon", "game_type"}) {
    json missing = good;
    missing.erase(key);
    EXPECT_THROW(AppDetailFromJson(missing), json::exception) << key;
  }
  json bad_type = good;
  bad_type["game_type"] = "2";
  // A string game_type and a developer that is not a string both throw rather than being
  // converted.
  EXPECT_THROW(AppDetailFromJson(bad_type), json::exception);
  bad_type = good;
  bad_type["developer"] = 5;
  EXPECT_THROW(AppDetailFromJson(bad_type), json::exception);
  // A fraction is cut off; a value whose cut-off is no 64-bit number is
  // refused (its conversion would be undefined), one that is wraps as an
  // integer does.
  for (double huge : {1e300, -1e300, 9223372036854775808.0}) {
    // 9223372036854775808.0 is 2 to the 63, one past the largest signed 64-bit value.
    json out_of_range = good;
    out_of_range["game_type"] = huge;
    EXPECT_THROW(AppDetailFromJson(out_of_range), json::out_of_range) << huge;
  }
  json wide = good;
  // 4294967298.5 is cut to 4294967298, which is 2 to the 32 plus 2; the expected 2 is what a
  // 32-bit integer keeps of it.
  wide["game_type"] = 4294967298.5;
  EXPECT_EQ(AppDetailFromJson(wide).game_type, 2);
}

class SwitchesTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  }
};

TEST_F(SwitchesTest, AutoStartSwitchAndItsMark) {
  auto& env = MultiInst::Instance();
  SetAppStoreAutoStart(0);
  // The fallback 9 matches neither expected value, so a missing value cannot pass the check.
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, env.StoreSettingsRegKey(), L"AppStoreAutoStartSwitch", 9), 0u);
  // Setting the switch also writes a per-user mark of 1 under the Mark subkey of the product key.
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, env.product_key() + L"\\Mark", L"bugfix.switch.autostart.mark", 0), 1u);
  SetAppStoreAutoStart(1);
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, env.StoreSettingsRegKey(), L"AppStoreAutoStartSwitch", 9), 1u);
  // A value of 5 is stored as 0, not as given.
  SetAppStoreAutoStart(5);
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, env.StoreSettingsRegKey(), L"AppStoreAutoStartSwitch", 9), 0u);
}

TEST_F(SwitchesTest, OemCounterAddsItsBitOncePerProcess) {
  auto& env = MultiInst::Instance();
  // The counter starts at 6 (binary 110), and marking sets the low bit, giving 7.
  RegWriteQword(HKEY_LOCAL_MACHINE, env.ComponentRegKey(0), L"OemCounter", 6);
  OemCounter::Instance().Mark("zqx");
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, env.ComponentRegKey(0), L"OemCounter", 0), 7u);
  RegWriteQword(HKEY_LOCAL_MACHINE, env.ComponentRegKey(0), L"OemCounter", 0);
  // A second Mark in the same process writes nothing, even for another name and with the counter
  // reset to 0.
  OemCounter::Instance().Mark("kzn");  // the process has marked already
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, env.ComponentRegKey(0), L"OemCounter", 0), 0u);
}

// Each getter reads its own root and falls back to its own table's default
// when the value is absent or not a REG_QWORD; the value is cut to 32 bits.
TEST_F(SwitchesTest, SwitchGettersReadTheirRootWithTheTableDefault) {
  auto& env = MultiInst::Instance();
  const std::wstring key = env.StoreSettingsRegKey();
  // With nothing written, both getters return their default of 1.
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);

  struct Case {
    HKEY root;
    const wchar_t* name;
    // Pointing at either getter lets one loop body check both roots.
    std::int32_t (*getter)();
  };
  for (const Case& c : {Case{HKEY_LOCAL_MACHINE, L"AppStoreAutoStartSwitch", &GetAppStoreAutoStartSwitch},
                        Case{HKEY_CURRENT_USER, L"PreDownloadSwitch", &GetPreDownloadSwitch}}) {
    SCOPED_TRACE(WideToUtf8(c.name));
    ASSERT_TRUE(RegWriteQword(c.root, key, c.name, 0));
    EXPECT_EQ(c.getter(), 0);
    // 0x100000002 is 2 to the 32 plus 2, which reads as 2 once cut to 32 bits.
    ASSERT_TRUE(RegWriteQword(c.root, key, c.name, 0x100000002ull));
    EXPECT_EQ(c.getter(), 2);
    // The same name written as a REG_SZ is not a QWORD, so the default of 1 is returned.
    ASSERT_TRUE(RegWriteString(c.root, key, c.name, L"0"));
    EXPECT_EQ(c.getter(), 1);
  }
  // The machine-wide and per-user values do not stand in for each other.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, key, L"PreDownloadSwitch", 0));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, key, L"AppStoreAutoStartSwitch", 0));
  EXPECT_EQ(GetAppStoreAutoStartSwitch(), 1);
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
}

TEST_F(SwitchesTest, EnvInfoCarriesThePreDownloadSwitch) {
  // is_auto_pre_download is expected to follow the per-user PreDownloadSwitch, which defaults to 1
  // before anything is written.
  EXPECT_EQ(FillEnvInfo().is_auto_pre_download, 1);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().StoreSettingsRegKey(), L"PreDownloadSwitch", 0));
  EXPECT_EQ(EnvInfoToJson(FillEnvInfo())["is_auto_pre_download"], 0);
}

// The recall request carries the device id of the source the process named,
// and empty text before it names one.
TEST(RecallRequestTest, CarriesTheDeviceIdOfTheSource) {
  // The device id source is set for the whole process, so the test clears it both before and after
  // use to keep it from reaching other tests.
  SetDeviceIdSource(nullptr);
  json body = json::parse(BuildRecallRequest("cmd", "bid", json::array()));
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"], "");
  SetDeviceIdSource([] { return std::string("0123456789abcdef0123456789abcdef"); });
  body = json::parse(BuildRecallRequest("cmd", "bid", json::array()));
  SetDeviceIdSource(nullptr);
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(body["reqHead"]["cmd"], "cmd");
  EXPECT_EQ(body["condition"]["bid"], "bid");
}

TEST(ModuleFileVersionTest, ReadsTheProgramsVersionOrTheDefault) {
  // Only the shape is checked: four parts separated by dots, whether the version is read from the
  // program or is the default.
  std::string v = GetModuleFileVersion();
  int dots = 0;
  for (char c : v) dots += c == '.';
  EXPECT_EQ(dots, 3) << v;
}

}  // namespace
