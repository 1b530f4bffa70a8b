// The feedback actions without a diagnosis, the clipboard text, the page's
// address and the upload of an archive, against the local gateway.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/env/registry_access.h"
#include "common/net/service_hosts.h"
#include "platform/clipboard.h"
#include "report/lumvar_client.h"
#include "src/config/global_config.h"
#include "src/diagnosis/feedback.h"
#include "tests/diagnosis/diagnosis_support.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/shell_journal.h"

namespace {

using json = nlohmann::json;

// Returns "<not open>" when the clipboard cannot be opened and "<empty>" when it holds no CF_TEXT.
// The length comes from GlobalSize, the size of the memory block, so the terminating zero stays in
// the string; that is why the expected texts end in '\0'.
std::string ClipboardText() {
  if (!platform::OpenClipboard(nullptr)) return "<not open>";
  std::string text = "<empty>";
  if (HANDLE data = platform::GetClipboardData(CF_TEXT)) {
    const char* p = static_cast<const char*>(platform::GlobalLock(data));
    text.assign(p, platform::GlobalSize(data));
    platform::GlobalUnlock(data);
  }
  platform::CloseClipboard();
  return text;
}

using testsupport::ShellJournal;

// g_config is global, so each test resets every error and detail code. Each test also gets a fresh
// machine with one processor, a memory total and two display adapters, and a staged product.
class FeedbackTest : public ::testing::Test {
 protected:
  static testsupport::MachineSetup StagedMachine() {
    testsupport::MachineSetup desc;
    desc.extra["processor"] = {{"brand", "Intel(R) Core(TM) i5-12400"}};
    // 31 GiB plus 12345 bytes; the page address reports this as 31, so the odd bytes are dropped.
    desc.extra["memory"] = {{"total_bytes", (31ull << 30) + 12345}};
    desc.extra["display_adapters"] = {
        {{"description", "NVIDIA GeForce RTX 4060"}, {"outputs", 2}},
        {{"description", "AMD Radeon(TM) Graphics"}}};
    return desc;
  }
  void SetUp() override {
    diagtest::StageProduct(machine_);
    g_config->set_error_code(0);
    for (int i = 0; i < 4; ++i) g_config->set_detail_code(i, 0);
  }
  testsupport::TempMachine machine_{StagedMachine()};
};

// The text is "code-" with the error code, then each of the four detail codes after d0 to d3; the
// detail -7 produces a double hyphen.
TEST_F(FeedbackTest, ErrorCodesAndTheClipboardText) {
  EXPECT_EQ(ErrorCodesText(), "code-0-d0-0-d1-0-d2-0-d3-0");
  g_config->set_error_code(2);
  g_config->set_detail_code(0, -7);
  g_config->set_detail_code(3, 404);
  EXPECT_EQ(ErrorCodesText(), "code-2-d0--7-d1-0-d2-0-d3-404");

  // A channel id of 0xFFFFFFFF in HKLM appears in decimal, 4294967295, on the second line of the
  // copied text.
  RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Morvane\\Veltris", L"ChannelId", 0xFFFFFFFFull);
  CopyDiagnosisInfo("veltris/diagnosis/x.7z", ErrorCodesText());
  EXPECT_EQ(ClipboardText(), std::string("Diagnosis Path: veltris/diagnosis/x.7z\nChannel Id: 4294967295\n"
                                         "code-2-d0--7-d1-0-d2-0-d3-404") +
                                 '\0');
}

// Another program holds the clipboard open: the copy gives up quietly and the
// page still opens.
TEST_F(FeedbackTest, AClipboardHeldElsewhereIsLeftAlone) {
  CopyDiagnosisInfo("first", "text");
  auto holder = diagtest::StartPeer("clipboard");
  // The peer's first printed line is the sign that it now holds the clipboard open.
  ASSERT_TRUE(holder->WaitFor([](const auto& lines) { return !lines.empty(); }));
  // This copy cannot open the clipboard; it must not block the page opening that follows.
  CopyDiagnosisInfo("second", "text");
  OpenJoinGroupLink("https://vexo.morvane.com/join?group=1", false);
  holder.reset();  // killed
  // The text from the first copy is still there, so the second copy never replaced it.
  EXPECT_NE(ClipboardText().find("Diagnosis Path: first"), std::string::npos);
  // The shell journal records each shell open on the machine; exactly one entry means the page
  // opened once.
  EXPECT_EQ(ShellJournal(machine_).size(), 1u);
}

TEST_F(FeedbackTest, TheFeedbackPageWithoutDiagnosisCarriesTheErrorCodes) {
  g_config->install_config.version = "3.4.5.6";
  // Seeds the clipboard so the test can show that opening the page without a diagnosis leaves it
  // unchanged.
  CopyDiagnosisInfo("before", "untouched");
  OpenFeedbackPage(false);
  auto journal = ShellJournal(machine_);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["verb"], "open");
  const std::string url = journal[0]["file"];
  const std::string id = LumvarClient::LumvarDeviceId();
  // With no diagnosis the path argument is empty, and the version is the one set in the install
  // config above.
  EXPECT_EQ(url, FeedbackPageUrl(id, "veltris-install", "code-0-d0-0-d1-0-d2-0-d3-0", "", "3.4.5.6"));
  EXPECT_NE(ClipboardText().find("before"), std::string::npos) << "the clipboard is left alone";
}

TEST_F(FeedbackTest, ThePageAddressHasItsQueryInOrder) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  // The query order is nickname, avatar, openid, clientInfo (processor|adapters|memory in GiB),
  // clientVersion, osVersion, customInfo. The nickname ends with the last four characters of the
  // id, here "cdef".
  EXPECT_EQ(FeedbackPageUrl(id, "veltris-install", "code-0-d0-0-d1-0-d2-0-d3-0", "", "2.0.1.0"),
            std::string("https://") + kFeedbackHost +
                "/product/440012?nickname=隐士cdef&avatar=\"https://" + kFeedbackStaticHost +
                "/static/desktop/img/products/def-product-logo.png\"&openid=" + id +
                "&clientInfo=Intel(R) Core(TM) i5-12400|AMD Radeon(TM) Graphics;NVIDIA GeForce RTX 4060|31"
                "&clientVersion=2.0.1.0&osVersion=windows|10.0.19045"
                "&customInfo=veltris-install|code-0-d0-0-d1-0-d2-0-d3-0|null|null|null|0");
  // A short id is the whole nickname suffix; an empty version takes the
  // installed versions; empty texts are "null".
  const std::string url = FeedbackPageUrl("abc", "", "", "", "");
  EXPECT_NE(url.find("nickname=隐士abc&"), std::string::npos);
  // An empty version falls back to the staged main and application versions plus a third field,
  // joined by '|'.
  EXPECT_NE(url.find("&clientVersion=5.2.0.0|5.2.0.17|Morvane&"), std::string::npos) << url;
  EXPECT_NE(url.find("&customInfo=null|null|null|null|null|0"), std::string::npos);
}

TEST_F(FeedbackTest, OnlyAnHttpsJoinLinkIsOpened) {
  // A local program, a file URL and plain http are all refused. Only the upper-case HTTPS link
  // opens, so the scheme check ignores case.
  OpenJoinGroupLink("C:\\Windows\\System32\\calc.exe", false);
  OpenJoinGroupLink("file:///C:/Users/User/secret.txt", false);
  OpenJoinGroupLink("http://vexo.morvane.com/join", false);
  OpenJoinGroupLink("HTTPS://vexo.morvane.com/join?group=1&k=x", false);
  auto journal = ShellJournal(machine_);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0]["file"], "HTTPS://vexo.morvane.com/join?group=1&k=x");
}

TEST_F(FeedbackTest, UploadPostsTheArchiveOnceOrSaysWhyNot) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/upload/callback_log", "{}");
  // These bytes are compared later with the file the gateway stored.
  machine_.WriteFile(L"C:\\Temp\\a.7z", std::string("7z\xbc\xaf\x27\x1c", 6));
  EXPECT_TRUE(Upload("veltris/diagnosis/2026/01/02/id/1.7z", L"C:\\Temp\\a.7z"));
  auto requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The remote path travels in the query of the callback_log target, and the default host is the
  // production one.
  EXPECT_EQ(requests[0]["target"], "/upload/callback_log?remote_path=veltris/diagnosis/2026/01/02/id/1.7z");
  EXPECT_EQ(requests[0]["headers"]["Host"], kLogUploadHostProduction);
  EXPECT_EQ(requests[0]["parts"][2]["saved"], "veltris/diagnosis/2026/01/02/id/1.7z");
  EXPECT_EQ(testsupport::Slurp(gateway.root() / "state" / "uploads" / "veltris/diagnosis/2026/01/02/id/1.7z"),
            std::string("7z\xbc\xaf\x27\x1c", 6));

  // Nothing to read: no request.
  EXPECT_FALSE(Upload("r", L"C:\\Temp\\missing.7z"));
  // A folder named like an archive cannot be read as a file, so no request is sent for it either.
  machine_.WriteFile(L"C:\\Temp\\folder.7z\\x", "");
  EXPECT_FALSE(Upload("r", L"C:\\Temp\\folder.7z"));
  EXPECT_EQ(gateway.Requests().size(), 1u);

  // A refusal, the test host, and a host nothing answers.
  gateway.Reply("/upload/callback_log", "{}", {{"status", 404}});
  EXPECT_FALSE(Upload("r2", L"C:\\Temp\\a.7z"));
  // api_debug_mode 1 sends the upload to the test host. The gateway still answers there with 404,
  // so the upload fails but the request is counted as the third.
  RegWriteQword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris", L"api_debug_mode", 1);
  EXPECT_FALSE(Upload("r3", L"C:\\Temp\\a.7z"));
  requests = gateway.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["headers"]["Host"], kLogUploadHostTest);
  // Once the test host is removed from the machine, nothing answers it and no request arrives.
  machine_.Update([](json& j) { j["hosts"].erase(kLogUploadHostTest); });
  EXPECT_FALSE(Upload("r4", L"C:\\Temp\\a.7z"));
  EXPECT_EQ(gateway.Requests().size(), 3u);

  // The upload checks the service's certificate: a gateway the machine does
  // not trust gets nothing.
  RegWriteQword(HKEY_CURRENT_USER, L"SOFTWARE\\Morvane\\Veltris", L"api_debug_mode", 0);
  gateway.Reply("/upload/callback_log", "{}");
  // Without the machine's CA bundle the gateway's certificate is not trusted, so no request gets
  // through.
  machine_.Update([](json& j) { j.erase("ca_bundle"); });
  EXPECT_FALSE(Upload("r5", L"C:\\Temp\\a.7z"));
  EXPECT_EQ(gateway.Requests().size(), 3u);
}

}  // namespace
