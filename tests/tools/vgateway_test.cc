#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/net/service_hosts.h"
#include "platform/net.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/host_files.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

class VgatewayTest : public testsupport::MachineTest {
 protected:
  // Verification is on and the only trusted CA is the one the gateway writes under its state
  // folder, so a certificate that does not chain to it fails the request.
  std::unique_ptr<httplib::SSLClient> Client(const testsupport::GatewayPeer& gateway) {
    auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", gateway.port());
    client->set_ca_cert_path((gateway.root() / "state" / "gateway_ca.pem").c_str());
    client->enable_server_certificate_verification(true);
    return client;
  }
};

TEST_F(VgatewayTest, AnswersFromTheFolderAndLogsEveryRequest) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/v3/pczqx_client_update", "{\"code\":0}");
  // The extra options stage a 500 status and a header alongside the body.
  gateway.Reply("/pczqxopen/pczqx_recall", "{\"err\":1}", {{"status", 500}, {"headers", {{"X-Why", "staged"}}}});
  auto client = Client(gateway);
  httplib::Headers headers = {{"Ual-Access-Businessid", "vh_kfy"}};
  auto r = client->Post("/v3/pczqx_client_update", headers, "{\"guid\":\"g\"}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"code\":0}");
  r = client->Post("/pczqxopen/pczqx_recall", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->get_header_value("X-Why"), "staged");
  EXPECT_EQ(client->Post("/unknown", "{}", "application/json")->status, 404);
  // A /files path that climbs out with .. gets 404.
  EXPECT_EQ(client->Get("/files/../api/v3/pczqx_client_update.json")->status, 404);

  auto log = gateway.Requests();
  // All four requests are logged, the 404s included, in the order they were made, so log[2] is the
  // /unknown one.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/v3/pczqx_client_update");
  EXPECT_EQ(log[0]["body"], "{\"guid\":\"g\"}");
  EXPECT_EQ(log[0]["headers"]["Ual-Access-Businessid"], "vh_kfy");
  EXPECT_EQ(log[2]["path"], "/unknown");
}

// Uploaded files are kept where a person can see them: at the remote path
// the request names, else under the request's path and file name.
TEST_F(VgatewayTest, KeepsEveryUploadedFile) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/upload/callback_log", "{}");
  auto client = Client(gateway);
  const std::string big(100000, 'z');
  auto upload = [&](const std::string& target, const std::string& content) {
    // The first part has no file name and the second is a file named "data"; only the second is
    // saved.
    httplib::MultipartFormDataItems items = {{"cache-control:", "no-cache", "", ""},
                                             {"file", content, "data", "application/octet-stream"}};
    auto r = client->Post(target, items);
    return r ? r->status : 0;
  };
  EXPECT_EQ(upload("/upload/callback_log?remote_path=veltris/diagnosis/2026/12/13/id/1.7z", "first"), 200);
  // A second upload to the same remote path does not overwrite the first; its copy gets a ".1"
  // suffix.
  EXPECT_EQ(upload("/upload/callback_log?remote_path=veltris/diagnosis/2026/12/13/id/1.7z", big), 200);
  EXPECT_EQ(upload("/upload/callback_log?remote_path=../../escape.7z", "third"), 200);
  EXPECT_EQ(upload("/other/upload", "fourth"), 404);

  const auto uploads = gateway.root() / "state" / "uploads";
  EXPECT_EQ(testsupport::Slurp(uploads / "veltris/diagnosis/2026/12/13/id/1.7z"), "first");
  EXPECT_EQ(testsupport::Slurp(uploads / "veltris/diagnosis/2026/12/13/id/1.7z.1"), big);
  EXPECT_EQ(testsupport::Slurp(uploads / "upload/callback_log/data"), "third")
      << "a remote path leaving the folder is not used";
  EXPECT_EQ(testsupport::Slurp(uploads / "other/upload/data"), "fourth");
  EXPECT_FALSE(std::filesystem::exists(gateway.root() / "state" / "escape.7z"));

  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 4u);
  // The log records where the part was saved, relative to the uploads folder, and keeps a small
  // part's bytes inline.
  EXPECT_EQ(log[0]["parts"][1]["saved"], "veltris/diagnosis/2026/12/13/id/1.7z");
  EXPECT_EQ(log[0]["parts"][1]["content"], "first");
  EXPECT_EQ(log[1]["parts"][1]["size"], big.size());
  EXPECT_FALSE(log[1]["parts"][1].contains("content")) << "a large part's bytes stay out of the log";
  EXPECT_EQ(log[1].dump().find(big), std::string::npos);
  EXPECT_FALSE(log[1]["parts"][0].contains("saved")) << "a part without a file name is no file";
}

// Stopped as soon as it has told its port (as a test that never calls it
// does), the gateway ends: a stop that came before its server ran was lost
// and left it running for ever.
TEST_F(VgatewayTest, EndsWhenStoppedRightAfterStarting) {
  const auto root = machine_.root() / "quick";
  std::filesystem::create_directories(root);
  // Repeated twenty times because the moment the stop arrives relative to the server's start
  // varies from round to round.
  for (int round = 0; round < 20; ++round) {
    testsupport::SpawnedPeer gateway(testsupport::BuiltProgram("tools/vgateway"),
                                     {"--root", root.string(), "--state", (root / "state").string()});
    // The first line is the port the gateway tells; the stop is sent right after it.
    ASSERT_TRUE(gateway.ReadLine());
    gateway.Kill(SIGTERM);
    // Ended (a zombie until reaped) within a generous bound, else hung.
    bool ended = false;
    // Up to 3000 checks 10 ms apart, about 30 s; the third field of /proc/PID/stat is the state,
    // and a stat file that can no longer be read means the process is gone.
    for (int i = 0; i < 3000 && !ended; ++i) {
      std::ifstream stat("/proc/" + std::to_string(gateway.pid()) + "/stat");
      std::string pid, name, state;
      stat >> pid >> name >> state;
      ended = !stat || state == "Z";
      if (!ended) ::usleep(10000);
    }
    // A hung gateway is killed so the round does not leave it running once the assertion fails.
    if (!ended) gateway.Kill(SIGKILL);
    ASSERT_TRUE(ended) << "round " << round;
    // A gateway stopped by SIGTERM is expected to exit with 0.
    EXPECT_EQ(gateway.Wait(), 0);
  }
}

TEST_F(VgatewayTest, ServesFilesWithRangesAndContentMd5) {
  testsupport::GatewayPeer gateway(machine_, {"--content-md5"});
  // A 16-byte file, so bytes=4-7 is "4567" and a range starting at 40 lies past its end.
  gateway.File("app.7z", "0123456789abcdef");
  auto client = Client(gateway);
  auto head = client->Head("/files/app.7z");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "16");
  EXPECT_EQ(head->get_header_value("Accept-Ranges"), "bytes");
  // MD5 of the content, Base64 of its 16 bytes.
  EXPECT_EQ(head->get_header_value("Content-MD5"), "QDKvjWEDUSOQbljgZxQMxQ==");
  auto part = client->Get("/files/app.7z", {{"Range", "bytes=4-7"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "4567");
  EXPECT_EQ(client->Get("/files/app.7z", {{"Range", "bytes=40-50"}})->status, 416);
  EXPECT_EQ(client->Get("/files/app.7z")->body, "0123456789abcdef");
  EXPECT_EQ(client->Get("/files/missing.7z")->status, 404);
}

// Plain and paced files alike: a range is served from where it starts, and
// a range outside the file is refused with 416 rather than left waiting for
// bytes that are not there.
TEST_F(VgatewayTest, ServesRangesOfPlainAndPacedFiles) {
  testsupport::GatewayPeer gateway(machine_);
  std::string content;
  // 100000 letters, varied enough that a body served from the wrong offset does not match.
  for (int i = 0; i < 100000; ++i) content.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  gateway.File("plain.7z", content);
  gateway.File("paced.7z", content);
  // 8 << 20 bytes, 8 MiB per second, so the whole paced file takes about 12 ms.
  gateway.FileMeta("paced.7z", {{"rate_bytes_per_s", 8 << 20}});
  auto client = Client(gateway);
  // A 10 s read timeout, so a range the gateway left waiting fails instead of hanging the test.
  client->set_read_timeout(10, 0);
  struct Case {
    const char* range;
    int status;
    std::string body;
  };
  // bytes=-100 is a suffix range, the last 100 bytes; bytes=100000-100010 starts at the file's
  // size, one past its last byte, so it cannot be satisfied.
  const Case cases[] = {
      {"", 200, content},
      {"bytes=5-9", 206, content.substr(5, 5)},
      {"bytes=90000-", 206, content.substr(90000)},
      {"bytes=-100", 206, content.substr(content.size() - 100)},
      {"bytes=100000-100010", 416, ""},
  };
  for (const char* name : {"plain.7z", "paced.7z"}) {
    for (const Case& c : cases) {
      httplib::Headers headers;
      if (*c.range != '\0') headers.emplace("Range", c.range);
      auto r = client->Get(std::string("/files/") + name, headers);
      ASSERT_TRUE(r) << name << " " << c.range;
      EXPECT_EQ(r->status, c.status) << name << " " << c.range;
      if (c.status != 416) {
        EXPECT_EQ(r->body, c.body) << name << " " << c.range;
      }
    }
  }
}

TEST_F(VgatewayTest, RepliesInTurnRefusedAgentsAndRedirects) {
  testsupport::GatewayPeer gateway(machine_);
  // Three replies in turn: 503 with an empty body, then 200 with the default body, then a body of
  // {"code":1}; a reply that names no body uses the default.
  gateway.Reply("/seq", "{\"code\":0}",
                {{"replies", {{{"status", 503}, {"body", ""}}, {{"status", 200}}, {{"body", {{"code", 1}}}}}}});
  gateway.Reply("/agent", "ok", {{"require_user_agent", "veltris_install"}});
  gateway.Reply("/moved", "", {{"redirect", "/seq"}, {"status", 302}});
  auto client = Client(gateway);
  EXPECT_EQ(client->Post("/seq", "", "")->status, 503);
  EXPECT_EQ(client->Post("/seq", "", "")->body, "{\"code\":0}");
  EXPECT_EQ(client->Post("/seq", "", "")->body, "{\"code\":1}");
  EXPECT_EQ(client->Post("/seq", "", "")->body, "{\"code\":1}");  // the last one repeats
  EXPECT_EQ(client->Post("/agent", "", "")->status, 403);
  EXPECT_EQ(client->Post("/agent", {{"User-Agent", "veltris_install"}}, "", "")->status, 200);
  auto moved = client->Post("/moved", "", "");
  EXPECT_EQ(moved->status, 302);
  // The client does not follow redirects by default, so the 302 and its Location are seen as sent.
  EXPECT_EQ(moved->get_header_value("Location"), "/seq");
}

TEST_F(VgatewayTest, FragmentSendsTheMakersHostsToItOverVerifiedTls) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/ping", "pong");
  // Each host name is requested with the settings platform::PrepareCurl puts on the handle, and
  // must reach this gateway with its certificate verified and get "pong".
  for (const char* host : {kServiceHostProduction, kServiceHostTest, kLogUploadHostProduction, kLogUploadHostTest,
                           kFeedbackHost, kFeedbackStaticHost}) {
    CURL* easy = curl_easy_init();
    ASSERT_EQ(platform::PrepareCurl(easy), CURLE_OK);
    std::string url = std::string("https://") + host + "/ping";
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The unary + turns the captureless lambda into a plain function pointer, which curl's C
    // callback option needs.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << host;
    curl_easy_cleanup(easy);
    EXPECT_EQ(body, "pong");
  }
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 6u);
  // Requests are logged in order, and the Host header keeps the name the client asked for.
  EXPECT_EQ(log[0]["headers"]["Host"], kServiceHostProduction);
  EXPECT_EQ(log[1]["headers"]["Host"], kServiceHostTest);
  EXPECT_EQ(log[2]["headers"]["Host"], kLogUploadHostProduction);
  EXPECT_EQ(log[5]["headers"]["Host"], kFeedbackStaticHost);
}

// A client that the machine holds back between its TLS handshake and its
// request (a loaded machine, a sanitizer build) still gets its reply: the
// gateway waited one second for a connection's first request, then closed
// it under the client (curl: send failure) without logging anything.
TEST_F(VgatewayTest, WaitsForTheFirstRequestOfALateClient) {
  testsupport::GatewayPeer gateway(machine_);
  gateway.Reply("/upload/callback_log", "{\"code\":0}");
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  const std::string url = "https://127.0.0.1:" + std::to_string(gateway.port()) + "/";
  const std::string ca = (gateway.root() / "state" / "gateway_ca.pem").string();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  // CONNECT_ONLY stops after the connection and TLS handshake, leaving the socket to
  // curl_easy_send and curl_easy_recv.
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);  // connected, handshake done
  // Idles 1.5 s between the handshake and the first byte of the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  // A 200000-byte body, so the request goes out over many partial sends.
  const std::string body(200000, 'd');
  const std::string request = "POST /upload/callback_log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::size_t sent = 0;
  CURLcode rc = CURLE_OK;
  // CURLE_AGAIN means the socket would block; the loop retries after 1 ms and stops on any other
  // error.
  while (sent < request.size() && (rc == CURLE_OK || rc == CURLE_AGAIN)) {
    std::size_t n = 0;
    rc = curl_easy_send(easy, request.data() + sent, request.size() - sent, &n);
    sent += n;
    if (rc == CURLE_AGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sent, request.size()) << "curl code " << rc;
  std::string reply;
  char buffer[4096];
  // Up to 30000 reads, pausing 1 ms on CURLE_AGAIN, until the staged reply appears; CURLE_OK with
  // zero bytes means the gateway closed the connection.
  for (int i = 0; i < 30000 && reply.find("{\"code\":0}") == std::string::npos; ++i) {
    std::size_t n = 0;
    rc = curl_easy_recv(easy, buffer, sizeof(buffer), &n);
    if (rc == CURLE_OK && n == 0) break;  // closed
    if (rc == CURLE_AGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (rc != CURLE_OK) {
      break;
    }
    reply.append(buffer, n);
  }
  curl_easy_cleanup(easy);
  // rfind at position 0 checks that the reply starts with the status line.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  auto log = gateway.Requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["body"].get<std::string>().size(), body.size());
}

// What a client received of a GET: the bytes, and whether the body ended
// as the response said (false: the connection failed before).
struct Received {
  std::string body;
  bool complete = false;
  int status = 0;
};

Received Fetch(httplib::SSLClient& client, const std::string& path, const httplib::Headers& headers = {}) {
  Received r;
  // The receiver returns true to keep reading, so bytes that arrive before a failure stay in body.
  auto result = client.Get(path, headers, [&](const char* data, std::size_t n) {
    r.body.append(data, n);
    return true;
  });
  // A failed result, a connection closed or timed out mid-body, leaves status at 0.
  r.complete = static_cast<bool>(result);
  if (result) r.status = result->status;
  return r;
}

TEST_F(VgatewayTest, StagesSlowStalledAndDyingDownloads) {
  testsupport::GatewayPeer gateway(machine_);
  std::string content;
  // 65536 bytes repeating every 23 letters.
  for (int i = 0; i < 64 * 1024; ++i) content.push_back(static_cast<char>('a' + i % 23));
  for (const char* name : {"drop.7z", "stall.7z", "pause.7z", "slow.7z"}) gateway.File(name, content);
  // Two requests are cut after 10000 bytes each: the plain fetch stops at 10000, the resumed one
  // from 10000 stops at 20000, and the third arrives whole.
  gateway.FileMeta("drop.7z", {{"drop_after_bytes", 10000}, {"first_requests", 2}});
  gateway.FileMeta("stall.7z", {{"stall_after_bytes", 8000}});
  // Pauses 50 ms after 8000 bytes, then goes on at 4 MiB per second.
  gateway.FileMeta("pause.7z", {{"stall_after_bytes", 8000}, {"stall_ms", 50}, {"rate_bytes_per_s", 4 << 20}});
  gateway.FileMeta("slow.7z", {{"rate_bytes_per_s", 1 << 20}});
  auto client = Client(gateway);

  // A dying download: the connection closes after the staged bytes, counted
  // from the start of each response; after the staged requests the file
  // comes whole.
  Received dropped = Fetch(*client, "/files/drop.7z");
  EXPECT_FALSE(dropped.complete);
  EXPECT_EQ(dropped.body, content.substr(0, 10000));
  Received resumed = Fetch(*client, "/files/drop.7z", {{"Range", "bytes=10000-"}});
  EXPECT_FALSE(resumed.complete);
  EXPECT_EQ(resumed.body, content.substr(10000, 10000));
  Received whole = Fetch(*client, "/files/drop.7z", {{"Range", "bytes=20000-"}});
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.body, content.substr(20000));
  auto head = client->Head("/files/drop.7z");  // HEAD is never staged
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(content.size()));

  // A stalled download holds the connection with nothing more until the
  // client gives up.
  client->set_read_timeout(1, 0);
  // With no end given to the stall, the 1 s read timeout is what ends this fetch.
  Received stalled = Fetch(*client, "/files/stall.7z");
  EXPECT_FALSE(stalled.complete);
  EXPECT_EQ(stalled.body, content.substr(0, 8000));

  // A stall with an end, and a paced body, arrive whole.
  client->set_read_timeout(30, 0);
  Received paused = Fetch(*client, "/files/pause.7z");
  EXPECT_TRUE(paused.complete);
  EXPECT_EQ(paused.body, content);
  // At 1 MiB per second the 1000-byte range ends well inside the 30 s timeout.
  Received slow = Fetch(*client, "/files/slow.7z", {{"Range", "bytes=1000-1999"}});
  EXPECT_TRUE(slow.complete);
  EXPECT_EQ(slow.status, 206);
  EXPECT_EQ(slow.body, content.substr(1000, 1000));
}

}  // namespace
