// The report queue end to end: a second process reports through the queue to
// the report SDK, which uploads to the collector over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "tests/support/report_collector.h"
#include "tests/support/report_store.h"
#include "tests/support/loopback_server.h"

namespace {

using testsupport::Collector;

class ReporterTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    ASSERT_GT(collector_.port(), 0);
    testsupport::RouteReportHost(machine_, collector_.port());
  }
  // Runs a scenario and returns its output lines.
  std::vector<std::string> Run(const std::string& scenario, std::map<std::string, std::string> env = {}) {
    env["REPORTER_PEER"] = scenario;
    auto peer = testsupport::StartPeer("reporter_peer", env);
    EXPECT_EQ(peer->Wait(), 0);
    return peer->Lines();
  }
  // The events by sequence number (the SDK numbers them as they are handed
  // over).
  std::map<int, nlohmann::json> BySeq(std::size_t n) {
    EXPECT_TRUE(collector_.WaitForEvents(n)) << testing::PrintToString(collector_.Lines());
    std::map<int, nlohmann::json> out;
    for (const auto& e : collector_.Events()) out[std::stoi(e["params"]["seq"].get<std::string>())] = e;
    return out;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  Collector collector_;
};

TEST_F(ReporterTest, QueuesUntilTheFirstHandOverThenReportsInline) {
  auto lines = Run("queue", {{"REPORTER_HOLD", "1"}});
  EXPECT_TRUE(Has(lines, "queued while held")) << testing::PrintToString(lines);
  EXPECT_TRUE(Has(lines, "done"));
  auto events = BySeq(5);
  ASSERT_EQ(events.size(), 5u) << testing::PrintToString(collector_.Lines());
  // name, thread that handed it over
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"before_init", "main"}, {"queued_1", "worker"}, {"queued_2", "worker"},
      {"after_switch", "main"}, {"after_stop", "main"}};
  int seq = 0;
  for (const auto& [name, hand] : expected) {
    const auto& e = events.at(seq++);
    EXPECT_EQ(e["event"], name);
    EXPECT_EQ(e["params"]["hand"], hand) << name;
  }
  // The queued parameters are the ones given at the call.
  EXPECT_EQ(events.at(1)["params"]["k"], "v1");
  EXPECT_FALSE(events.at(1)["params"].contains("extra"));
  EXPECT_EQ(events.at(2)["params"]["k"], "v2");
  // The static parameters given to Init go with every later event.
  for (int s = 1; s < 5; ++s) EXPECT_EQ(events.at(s)["params"]["static_key"], "static");
  EXPECT_EQ(events.at(1)["app_key"], "QUEUEKEY");
}

TEST_F(ReporterTest, StopHandsOverEveryQueuedReportBeforeItReturns) {
  auto lines = Run("stop_drains", {{"REPORTER_HOLD", "1"}});
  EXPECT_TRUE(Has(lines, "handed at stop 3")) << testing::PrintToString(lines);
  auto events = BySeq(3);
  ASSERT_EQ(events.size(), 3u);
  for (int s = 0; s < 3; ++s) {
    EXPECT_EQ(events.at(s)["event"], "drain_" + std::to_string(s));
    EXPECT_EQ(events.at(s)["params"]["hand"], "worker");
  }
}

// A report during the stop must neither wait for the queue nor go into the
// queue being destroyed: it is handed over inline on its own thread.
TEST_F(ReporterTest, AReportDuringTheStopGoesInline) {
  auto lines = Run("during_stop", {{"REPORTER_HOLD", "1"}});
  EXPECT_TRUE(Has(lines, "during returned while worker held")) << testing::PrintToString(lines);
  auto events = BySeq(2);
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, std::string> hands;
  for (const auto& [seq, e] : events) hands[e["event"]] = e["params"]["hand"];
  EXPECT_EQ(hands["queued"], "worker");
  EXPECT_EQ(hands["during_stop"], "during");
}

TEST_F(ReporterTest, ReportsRacingTheStopAreEachHandedOverOnce) {
  constexpr int kThreads = 4, kEach = 15;
  Run("storm", {{"REPORTER_THREADS", std::to_string(kThreads)}, {"REPORTER_EACH", std::to_string(kEach)}});
  ASSERT_TRUE(collector_.WaitForEvents(kThreads * kEach)) << testing::PrintToString(collector_.Lines());
  std::multiset<std::string> numbers;
  for (const auto& e : collector_.Events()) {
    if (e["params"]["report_count"] == "0") numbers.insert(e["params"]["n"].get<std::string>());
  }
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int n = 0; n < kThreads * kEach; ++n) EXPECT_EQ(numbers.count(std::to_string(n)), 1u) << n;
  EXPECT_TRUE(reporttest::StoredRows("QUEUEKEY").empty()) << "nothing left parked in the store";
}

TEST_F(ReporterTest, HttpExchangesReportCgiMonitor) {
  testsupport::LoopbackServer server;
  server.Post("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
  const int port = server.Start();
  Run("cgi", {{"REPORTER_URL_OK", fmt::format("http://127.0.0.1:{}/ok", port)},
              {"REPORTER_URL_FAIL", fmt::format("http://127.0.0.1:{}/x", testsupport::ClosedPort())}});
  auto events = BySeq(2);
  ASSERT_EQ(events.size(), 2u);
  const auto& ok = events.at(0)["params"];
  const auto& failed = events.at(1)["params"];
  EXPECT_EQ(events.at(0)["event"], "cgi_monitor");
  EXPECT_EQ(events.at(1)["event"], "cgi_monitor");
  EXPECT_EQ(ok["cgi_request_result"], "0");
  EXPECT_EQ(ok["cgi_request_method"], "Post");
  EXPECT_EQ(ok["count"], "1");
  EXPECT_FALSE(ok.contains("cgi_request_body"));
  EXPECT_EQ(failed["cgi_request_result"], "-1");
  EXPECT_EQ(failed["count"], "2");
  EXPECT_EQ(failed["cgi_request_body"], "{\"b\":2}");
  EXPECT_NE(failed["cgi_request_error_code"], "0");
}

}  // namespace
