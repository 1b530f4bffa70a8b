/*
 * Tests the installer's self-update against a local gateway peer on a temporary machine.
 * GetInstallerUpdateInfo asks the policy path and returns a result only for a reply whose msg is
 * exactly "SUCCESS" and whose data has all five fields with the right types. GetLatestInstaller
 * downloads the named file into a folder named by the policy's digest under the installer's
 * temporary folder, then checks it with VerifyInstallerMd5. libcurl is tried first and WinHTTP
 * after, so one refused request shows in the gateway's log as two. Each test starts with
 * installer-run answers forgotten and MultiInst set up for the product, and ends with the copied
 * install configuration cleared.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/md5.h"
#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"
#include "common/net/service_hosts.h"
#include "src/config/global_config.h"
#include "src/install/self_update.h"
#include "tests/support/fresh_installer_run.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/process_log.h"
#include "tests/support/temp_machine.h"

namespace {

using nlohmann::json;

// Gateway path the policy replies are registered on, in both the production and the debug-mode
// tests.
constexpr char kPolicyPath[] = "/vh_kfy/pczqx_get_downloader_policy";
// The installer's own temporary folder: an elevated run's lies in the
// system's temporary folder of elevated runs, where only administrators can
// change what it starts.
constexpr wchar_t kTemp[] = L"C:\\Windows\\SystemTemp\\Morvane\\Veltris\\";

// Lowers ASCII letters byte by byte; the unsigned char cast keeps std::tolower defined for bytes
// above 127. It turns Md5Hex's upper-case output into the lower-case form that VerifyInstallerMd5
// accepts and logs.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class SelfUpdateTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // Cleared before each test so that no answer recorded by an earlier test carries over.
    testsupport::ForgetInstallerRunAnswers();
    MultiInst::Instance().Init(L"Veltris");
  }
  // Without this, a configuration set by one test would go into the next test's policy request
  // body.
  void TearDown() override { g_config->install_json_copy.clear(); }
  // Expected download path: the digest text, unchanged, becomes a folder under install_update, so
  // "AB…" and "ab…" name two different folders.
  static std::wstring Target(const std::string& md5) {
    return std::wstring(kTemp) + L"install_update\\" + std::wstring(md5.begin(), md5.end()) +
           L"\\VeltrisInstaller.exe";
  }
  std::string FileUrl(const std::string& name) const {
    return std::string("https://") + kServiceHostProduction + "/files/" + name;
  }
  // Adds one for each logged request whose path starts with "/files/", so policy requests are not
  // counted, only downloads.
  int FileRequests(const testsupport::GatewayPeer& gateway) const {
    int n = 0;
    for (const auto& r : gateway.Requests()) n += r["path"].get<std::string>().rfind("/files/", 0) == 0;
    return n;
  }
};

TEST_F(SelfUpdateTest, PolicyRepliesAreReadOnlyWhenTheMessageIsSuccess) {
  testsupport::GatewayPeer gateway(machine_);
  const json data = {{"need_update", true}, {"policy_id", 1}, {"supply_id", 2.0},
                     {"download_url", "u"}, {"md5", "m"}};
  struct Case {
    json reply;
    bool read;
  } cases[] = {
      {{{"msg", "SUCCESS"}, {"data", data}}, true},
      {{{"msg", "success"}, {"data", data}}, false},
      {{{"msg", "SUCCESS "}, {"data", data}}, false},
      {{{"msg", 0}, {"data", data}}, false},
      {{{"data", data}}, false},
      {{{"msg", "SUCCESS"}}, false},
      {json::array(), false},
  };
  // Drops each of the five fields in turn; a reply that lacks any one of them gives nothing.
  for (const char* key : {"need_update", "policy_id", "supply_id", "download_url", "md5"}) {
    json partial = data;
    partial.erase(key);
    gateway.Reply(kPolicyPath, json{{"msg", "SUCCESS"}, {"data", partial}}.dump());
    EXPECT_FALSE(GetInstallerUpdateInfo()) << key;
  }
  // Only the exact upper-case "SUCCESS" together with a data object is read: lower case, a
  // trailing space, a numeric msg, a missing msg or data, and an array reply are all refused.
  for (const auto& c : cases) {
    gateway.Reply(kPolicyPath, c.reply.dump());
    auto info = GetInstallerUpdateInfo();
    EXPECT_EQ(info.has_value(), c.read) << c.reply;
    if (!info) continue;
    EXPECT_EQ(info->need_update, 1);
    EXPECT_EQ(info->policy_id, 1);
    // supply_id was sent as 2.0 and is read as the integer 2.
    EXPECT_EQ(info->supply_id, 2);
    EXPECT_EQ(info->download_url, "u");
    EXPECT_EQ(info->md5, "m");
  }
  gateway.Reply(kPolicyPath, json{{"msg", "SUCCESS"}, {"data", {{"need_update", "1"}, {"policy_id", 1}, {"supply_id", 2},
                                                          {"download_url", "u"}, {"md5", "m"}}}}.dump());
  EXPECT_FALSE(GetInstallerUpdateInfo()) << "a number given as text";
  // A number whose cut-off is no 64-bit number is refused, not converted.
  json huge = data;
  huge["policy_id"] = 1e300;
  EXPECT_THROW(InstallerUpdateInfoFromJson(huge), json::out_of_range);
  // A fraction is cut toward zero: -7.9 gives -7, not -8.
  huge["policy_id"] = -7.9;
  EXPECT_EQ(InstallerUpdateInfoFromJson(huge).policy_id, -7);
}

TEST_F(SelfUpdateTest, PolicyRequestCarriesTheConfigurationAsOneString) {
  testsupport::GatewayPeer gateway(machine_);
  g_config->install_json_copy = R"({"channel_id":7,"app_id":"com.game"})";
  gateway.Reply(kPolicyPath, R"({"msg":"SUCCESS","data":{"need_update":0,"policy_id":0,"supply_id":0,"download_url":"","md5":""}})");
  auto info = GetInstallerUpdateInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->need_update, 0);
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  const std::string body = log[0]["body"];
  json sent = json::parse(body);
  // Re-dumping the parsed body reproduces it exactly, so the request was sent in the form the json
  // library writes.
  EXPECT_EQ(sent.dump(), body);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent["enableNewPolicy"], true);
  EXPECT_EQ(sent["report_data"], g_config->install_json_copy) << "a string, not an object";
  EXPECT_EQ(sent["version"], g_config->install_config.version.value());
  // env_info has 30 members, the same count the app-info request sends.
  EXPECT_EQ(sent["env_info"].size(), 30u);
}

TEST_F(SelfUpdateTest, PolicyFallsBackToWinHttpAndLogsEachStep) {
  // The peer refuses requests whose User-Agent is not "veltris_install"; libcurl's is refused, so
  // every call goes on to WinHTTP.
  testsupport::GatewayPeer gateway(machine_, {"--require-user-agent", "veltris_install"});
  // api_debug_mode set to 1 sends the requests to the test host instead of production.
  RegWriteQword(HKEY_CURRENT_USER, MultiInst::Instance().product_key(), L"api_debug_mode", 1);
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  const std::string reply = R"({"msg":"success"})";
  gateway.Reply(kPolicyPath, reply);
  EXPECT_FALSE(GetInstallerUpdateInfo());
  gateway.Reply(kPolicyPath, R"({"msg":1})");
  EXPECT_FALSE(GetInstallerUpdateInfo());
  gateway.Reply(kPolicyPath, "{}", {{"status", 500}});
  EXPECT_FALSE(GetInstallerUpdateInfo());
  const std::string text = process_log.Finish();

  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 6u);  // libcurl refused each time, WinHTTP answered
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[1]["headers"]["User-Agent"], "veltris_install");
  auto lines = testsupport::ProcessLog::Messages(text, "GetInstallerUpdateInfo");
  // Three calls give seven messages. The lower-case reply logs its request and body with no
  // parse-fail line. The numeric msg adds a type error after its body. The last message reports
  // the 500 reply with error_code 0.
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "self update req: " + log[0]["body"].get<std::string>());
  EXPECT_EQ(lines[1], "self update body: " + reply);
  EXPECT_EQ(lines[2].rfind("self update req: ", 0), 0u) << "no parse-fail line for another message";
  EXPECT_EQ(lines[3], "self update body: {\"msg\":1}");
  EXPECT_EQ(lines[4].rfind("json parse fail, message: [json.exception.type_error.302]", 0), 0u) << lines[4];
  EXPECT_EQ(lines[6], "http request fail, error_code: 0, http_code: 500");
}

TEST_F(SelfUpdateTest, TheNewerInstallerIsDownloadedIntoItsDigestFolderAndChecked) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string content = "#!/bin/sh\necho newer installer\n";
  const std::string md5 = Md5Hex(content);  // upper case
  gateway.File("VeltrisInstaller.exe", content);

  auto path = GetLatestInstaller(FileUrl("VeltrisInstaller.exe"), md5);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, Target(md5));
  EXPECT_EQ(machine_.ReadFile(*path), content);
  EXPECT_EQ(FileRequests(gateway), 1);
  // The check also accepts the digest in lower case.
  EXPECT_TRUE(VerifyInstallerMd5(*path, Lower(md5)));

  // Found again with the digest in the other letter case: no download (the
  // folder is the text the policy gave, so a lower-case digest names its own).
  machine_.WriteFile(Target(Lower(md5)), content);
  path = GetLatestInstaller(FileUrl("VeltrisInstaller.exe"), Lower(md5));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, Target(Lower(md5)));
  EXPECT_EQ(FileRequests(gateway), 1);

  // A file of other content there is downloaded again into the same path.
  machine_.WriteFile(Target(md5), "stale");
  path = GetLatestInstaller(FileUrl("VeltrisInstaller.exe"), md5);
  ASSERT_TRUE(path);
  EXPECT_EQ(machine_.ReadFile(*path), content);
  EXPECT_EQ(FileRequests(gateway), 2);
}

// The policy's digest must describe what was downloaded: a mismatch leaves
// no installer behind to be started, and the caller installs on.
TEST_F(SelfUpdateTest, ADownloadThatDoesNotMatchThePolicyIsRemoved) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.File("VeltrisInstaller.exe", "not the installer the policy names");
  const std::string md5 = Md5Hex(std::string("the real installer"));
  testsupport::ProcessLog process_log(machine_, "veltris_install");
  EXPECT_FALSE(GetLatestInstaller(FileUrl("VeltrisInstaller.exe"), md5));
  const std::string text = process_log.Finish();
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(Target(md5))));
  EXPECT_EQ(FileRequests(gateway), 1);
  auto lines = testsupport::ProcessLog::Messages(text, "VerifyInstallerMd5");
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_EQ(lines[0].rfind("installer md5 check failed " + Lower(Md5Hex(std::string("not the installer the policy names"))) +
                               " " + Lower(md5),
                           0),
            0u)
      << lines[0];
}

TEST_F(SelfUpdateTest, DigestsAndAddressesThatCannotBeTrustedFetchNothing) {
  testsupport::GatewayPeer gateway(machine_);
  const std::string content = "installer";
  gateway.File("VeltrisInstaller.exe", content);
  const std::string md5 = Md5Hex(content);
  // Each of these is refused before any request: one character short or long, path parts, and a
  // non-hex letter.
  const std::string bad_md5[] = {"m", "..", "..\\..\\..\\Windows", md5.substr(1), md5 + "0",
                                 "0123456789abcdef0123456789abcdeg"};
  for (const std::string& m : bad_md5) EXPECT_FALSE(GetLatestInstaller(FileUrl("VeltrisInstaller.exe"), m)) << m;
  // A file or ftp address, an empty address and text with no scheme are all refused.
  for (const char* url : {"file:///C:/Windows/notepad.exe", "ftp://cdn/VeltrisInstaller.exe", "", "u"}) {
    EXPECT_FALSE(GetLatestInstaller(url, md5)) << url;
  }
  EXPECT_EQ(FileRequests(gateway), 0);
  // Refusals happen before the install_update folder would be created.
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(std::wstring(kTemp) + L"install_update")));
}

TEST_F(SelfUpdateTest, TwoPoliciesUseTwoFoldersAndFailedDownloadsGiveNothing) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.File("a.exe", "a");
  gateway.File("b.exe", "b");
  // Different digests give different folders, so the two downloads do not overwrite each other.
  auto a = GetLatestInstaller(FileUrl("a.exe"), Md5Hex(std::string("a")));
  auto b = GetLatestInstaller(FileUrl("b.exe"), Md5Hex(std::string("b")));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(machine_.ReadFile(*a), "a");
  EXPECT_EQ(machine_.ReadFile(*b), "b");

  testsupport::ProcessLog process_log(machine_, "veltris_install");
  EXPECT_FALSE(GetLatestInstaller(FileUrl("missing.exe"), Md5Hex(std::string("c"))));
  const std::string text = process_log.Finish();
  auto lines = testsupport::ProcessLog::Messages(text, "GetLatestInstaller");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "http download fail, error_code: 0, http_code: 404");
  // a and b took one request each; the 404 on missing.exe came from libcurl and then from WinHTTP,
  // and the logged failure is WinHTTP's.
  EXPECT_EQ(FileRequests(gateway), 4);  // libcurl, then WinHTTP
}

TEST_F(SelfUpdateTest, HandOverResourcesLieInTheirOwnFolder) {
  EXPECT_EQ(GetInstallerResDir("com.game", "app.ico"), std::wstring(kTemp) + L"installer_res\\com.game\\app.ico");
  // Building the resource path creates no folder.
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(std::wstring(kTemp) + L"installer_res")));
}

}  // namespace
