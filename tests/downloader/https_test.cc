// Downloads over HTTPS go through the machine's hosts map and trust store,
// with certificate and host-name checks on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "downloader/rill.h"
#include "platform/net.h"
#include "tests/support/loopback_server.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_machine.h"
#include "tests/support/test_ca.h"

namespace {

using rill::Result;

class RillHttps : public testsupport::MachineTest {
 protected:
  Result Fetch(const std::string& target, const std::string& scheme = "https") {
    rill::Rill r;
    r.options().thread_count = 2;
    r.options().slice_policy = 2;
    r.options().slice_parameter = 3;
    r.options().fetch_info_retries = 0;
    return r.start(scheme + "://dl.example.test/blob", target, nullptr, nullptr, nullptr).get();
  }
  void Serve(testsupport::LoopbackServer& server) {
    server.Get("/blob", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    machine_.MapHost("dl.example.test", server.Start());
  }
  std::string body_ = rilltest::PatternBytes(0, 300000);
  testsupport::TestCa ca_;
};

TEST_F(RillHttps, TrustedCertificateDownloadsInSlices) {
  testsupport::LoopbackServer server(ca_.IssueServer({"dl.example.test"}));
  Serve(server);
  machine_.TrustCertificate(ca_.cert_pem());
  ASSERT_EQ(Fetch("C:\\tls.bin"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\tls.bin"), body_);
  size_t ranged = 0;
  for (const auto& req : server.Requests()) {
    EXPECT_TRUE(req.tls);
    EXPECT_EQ(req.Header("Host"), "dl.example.test");
    if (req.method == "GET" && !req.range.empty()) ++ranged;
  }
  EXPECT_EQ(ranged, 3u);
}

// Downloads on several threads at once share the machine's parsed trust
// store and TLS sessions (the sanitizer runs watch the sharing).
TEST_F(RillHttps, ConcurrentDownloadsShareTheTrustStoreAndSessions) {
  testsupport::LoopbackServer server(ca_.IssueServer({"dl.example.test"}));
  Serve(server);
  machine_.TrustCertificate(ca_.cert_pem());
  std::vector<std::thread> threads;
  std::vector<Result> results(4, Result::UNKNOWN_ERROR);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i, &results] { results[i] = Fetch("C:\\tls" + std::to_string(i) + ".bin"); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(results[i], Result::SUCCESSED) << i;
    EXPECT_TRUE(machine_.ReadFile(L"C:\\tls" + std::to_wstring(i) + L".bin") == body_) << i;
  }
}

// A download over plain HTTP makes no trust store; the first download over
// TLS makes it, once for all its transfers and for later downloads.
TEST_F(RillHttps, OnlyTlsMakesTheTrustStoreAndOnce) {
  testsupport::LoopbackServer plain;
  Serve(plain);
  const int before = platform::TrustStoresMade();
  ASSERT_EQ(Fetch("C:\\plain.bin", "http"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\plain.bin"), body_);
  EXPECT_EQ(platform::TrustStoresMade(), before);

  testsupport::LoopbackServer server(ca_.IssueServer({"dl.example.test"}));
  Serve(server);
  machine_.TrustCertificate(ca_.cert_pem());
  ASSERT_EQ(Fetch("C:\\tls1.bin"), Result::SUCCESSED);
  ASSERT_EQ(Fetch("C:\\tls2.bin"), Result::SUCCESSED);
  EXPECT_EQ(machine_.ReadFile(L"C:\\tls2.bin"), body_);
  EXPECT_EQ(platform::TrustStoresMade(), before + 1);
}

TEST_F(RillHttps, UntrustedOrMisnamedCertificateIsRefused) {
  {
    testsupport::LoopbackServer server(ca_.IssueServer({"dl.example.test"}));
    Serve(server);  // the machine does not trust the CA
    EXPECT_EQ(Fetch("C:\\a.bin"), Result::FETCH_FILE_INFO_FAILED);
  }
  {
    testsupport::LoopbackServer server(ca_.IssueServer({"other.example.test"}));
    Serve(server);
    machine_.TrustCertificate(ca_.cert_pem());
    EXPECT_EQ(Fetch("C:\\b.bin"), Result::FETCH_FILE_INFO_FAILED);
  }
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\a.bin")));
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(L"C:\\b.bin")));
}

}  // namespace
