// The SDK end to end: real SDK processes report to the collector over
// loopback TCP, with real SQLite stores, in a machine of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "platform/text.h"
#include "report_harness.h"
#include "tests/support/wait_until.h"

namespace {

using reporttest::Collector;
using reporttest::RunPeer;
using reporttest::StartPeer;
using reporttest::StoredRows;

class SdkEndToEnd : public testsupport::MachineTest {
 protected:
  // The events each delivered once: an event may reach the collector again
  // only after an attempt the sender saw fail (a reply slower than its
  // receive time-out on a loaded host), and then it carries a higher
  // "report_count". The same event with the same count twice is a double
  // send. Returns the distinct log ids.
  static std::set<std::string> DeliveredOnce(const std::vector<nlohmann::json>& events) {
    std::set<std::pair<std::string, std::string>> attempts;
    std::set<std::string> ids;
    for (const auto& e : events) {
      auto key = std::make_pair(e["params"]["log_id"].get<std::string>(), e["params"]["report_count"].get<std::string>());
      EXPECT_TRUE(attempts.insert(key).second) << "sent twice: " << e.dump();
      ids.insert(key.first);
    }
    return ids;
  }
  // A peer that reports `count` events and stops; with `until` it first
  // runs until its store is in that state ("delivered", "parked"), however
  // long a loaded machine takes, instead of stopping at once (a stop gives
  // uploads half a second and ends after its own wait).
  std::map<std::string, std::string> Peer(const std::string& key, int count, const std::string& until = "") {
    std::map<std::string, std::string> env = {
        {"REPORT_PEER", "report"}, {"REPORT_APP_KEY", key}, {"REPORT_COUNT", std::to_string(count)}};
    if (!until.empty()) env["REPORT_UNTIL"] = until;
    return env;
  }
};

TEST_F(SdkEndToEnd, EventsArriveWithTheirParameters) {
  Collector collector;
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  ASSERT_EQ(RunPeer(Peer("E2EKEY", 3, "delivered")), 0);
  ASSERT_TRUE(collector.WaitForEvents(3));
  auto events = collector.Events();
  ASSERT_EQ(DeliveredOnce(events).size(), 3u) << testing::PrintToString(collector.Lines());
  std::set<std::string> seqs, log_ids, a100;
  for (const auto& e : events) {
    EXPECT_EQ(e["event"], "peer_event");
    EXPECT_EQ(e["app_key"], "E2EKEY");
    EXPECT_EQ(e["reply"], "ok");
    const auto& p = e["params"];
    seqs.insert(p["seq"].get<std::string>());
    log_ids.insert(p["log_id"].get<std::string>());
    a100.insert(p["A100"].get<std::string>());
    EXPECT_EQ(p["platform"], "win");  // the fixed key wins over the event's
    EXPECT_EQ(p["common_key"], "common");
    EXPECT_EQ(p["text"], "a%26b%3Dc");
    EXPECT_EQ(p["event_time"], p["A34"]);
    EXPECT_EQ(p["A3"], p["A50"]);
    EXPECT_EQ(p["A99"], "Y");
    EXPECT_EQ(p["A88"], "0");
    EXPECT_EQ(p["log_id"].get<std::string>().size(), 36u);
    std::string id = e["device_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::to_string(e["event_time"].get<long long>()), p["event_time"]);
  }
  EXPECT_EQ(seqs, (std::set<std::string>{"0", "1", "2"}));
  std::set<std::string> first_attempts;  // "report_count" is "0" on every new event
  for (const auto& e : events) {
    if (e["params"]["report_count"] == "0") first_attempts.insert(e["params"]["log_id"].get<std::string>());
  }
  EXPECT_EQ(first_attempts, log_ids);
  EXPECT_EQ(a100, (std::set<std::string>{"1", "2", "3"}));

  EXPECT_TRUE(StoredRows("E2EKEY").empty());
}

TEST_F(SdkEndToEnd, ARefusedEventIsRetriedAndSentOnceMore) {
  Collector collector({"--refuse-first", "1"});
  reporttest::RouteReportHost(machine_, collector.port());
  ASSERT_EQ(RunPeer(Peer("REFUSEKEY", 1, "delivered")), 0);
  ASSERT_TRUE(collector.WaitForEvents(2));
  auto events = collector.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(DeliveredOnce(events).size(), 1u);
  EXPECT_EQ(events[0]["reply"], "refuse");
  EXPECT_EQ(events[0]["params"]["report_count"], "0");
  EXPECT_EQ(events.back()["reply"], "ok");
  EXPECT_EQ(events[1]["params"]["report_count"], "1");
  EXPECT_EQ(events[0]["params"]["log_id"], events[1]["params"]["log_id"]);
  EXPECT_TRUE(StoredRows("REFUSEKEY").empty());
}

// A refusal whose data map declares more entries than it holds (here 1000
// or 65536, holding the one "detail") is a refusal all the same: the event
// stays and is sent again.
TEST_F(SdkEndToEnd, ARefusalWhoseMapClaimsMoreEntriesIsRetried) {
  for (const char* declared : {"1000", "65536"}) {
    SCOPED_TRACE(declared);
    Collector collector({"--refuse-first", "1", "--refusal-entries", declared});
    reporttest::RouteReportHost(machine_, collector.port());
    const std::string key = std::string("OVERLONG") + declared;
    ASSERT_EQ(RunPeer(Peer(key, 1, "delivered")), 0);
    ASSERT_TRUE(collector.WaitForEvents(2));
    auto events = collector.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(DeliveredOnce(events).size(), 1u);
    EXPECT_EQ(events[0]["reply"], "refuse");
    EXPECT_EQ(events[1]["params"]["log_id"], events[0]["params"]["log_id"]);
    EXPECT_EQ(events[1]["params"]["report_count"], "1");
    EXPECT_EQ(events.back()["reply"], "ok");
    EXPECT_TRUE(StoredRows(key).empty());
  }
}

// A refusal whose header map carries filler, ahead of its body: whether the
// reply fits a frame (65,300 bytes of filler) or is longer than one (70,000
// and 300,000: the SDK reads no further than a frame holds, which is not
// the refusal whole), it is no delivery. The event stays and is sent again.
TEST_F(SdkEndToEnd, ARefusalLongerThanAFrameIsRetried) {
  for (const char* filler : {"65300", "70000", "300000"}) {
    SCOPED_TRACE(filler);
    Collector collector({"--refuse-first", "1", "--refusal-header-bytes", filler});
    reporttest::RouteReportHost(machine_, collector.port());
    const std::string key = std::string("FILLER") + filler;
    ASSERT_EQ(RunPeer(Peer(key, 1, "delivered")), 0);
    ASSERT_TRUE(collector.WaitForEvents(2));
    auto events = collector.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(DeliveredOnce(events).size(), 1u);
    EXPECT_EQ(events[0]["reply"], "refuse");
    EXPECT_EQ(events[1]["params"]["log_id"], events[0]["params"]["log_id"]);
    EXPECT_EQ(events[1]["params"]["report_count"], "1");
    EXPECT_EQ(events.back()["reply"], "ok");
    EXPECT_TRUE(StoredRows(key).empty());
  }
}

// Replies that are no refusal. One that is there but cannot be read counts
// as delivered and is not sent again. No reply at all (the connection closed
// with no byte back, after reading the event or before) is no delivery: the
// event stays, and where the service read it, it comes again with the same
// log id.
TEST_F(SdkEndToEnd, RepliesThatAreNoRefusal) {
  struct Case {
    std::string mode;
    bool delivered;
  };
  for (const Case& c : {Case{"garbage", true}, Case{"empty", false}, Case{"close", false}}) {
    SCOPED_TRACE(c.mode);
    Collector collector({"--mode", c.mode});
    reporttest::RouteReportHost(machine_, collector.port());
    const std::string key = "MODE" + c.mode;
    ASSERT_EQ(RunPeer(Peer(key, 2, c.delivered ? "delivered" : "parked")), 0);
    auto rows = StoredRows(key);
    if (c.delivered) {
      ASSERT_TRUE(collector.WaitForEvents(2));
      EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 2u);
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 2u) << "taken for delivered";
    for (const auto& r : rows) EXPECT_GE(r.report_count, 3);
    if (c.mode != "empty") continue;  // a connection closed unread shows no event
    ASSERT_TRUE(collector.WaitForEvents(6));
    const auto events = collector.Events();
    std::map<std::string, std::set<std::string>> counts;  // log id: the attempts seen
    for (const auto& e : events) {
      counts[e["params"]["log_id"].get<std::string>()].insert(e["params"]["report_count"].get<std::string>());
    }
    ASSERT_EQ(counts.size(), 2u);
    for (const auto& [log_id, seen] : counts) EXPECT_GE(seen.size(), 3u) << log_id << " not sent again";
  }
}

// A reply longer than a frame is judged on what a frame holds (here an
// acceptance, then filler): the event is delivered once, not sent again and
// again.
TEST_F(SdkEndToEnd, AReplyLongerThanAFrameIsJudgedOnWhatAFrameHolds) {
  Collector collector({"--mode", "long"});
  reporttest::RouteReportHost(machine_, collector.port());
  ASSERT_EQ(RunPeer(Peer("LONGKEY", 1, "delivered")), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 1u);
  EXPECT_TRUE(StoredRows("LONGKEY").empty()) << "taken for delivered";
}

// A reply that comes a byte at a time is bounded by the receive wait as a
// whole: the process still ends, and the event, not known to be delivered,
// stays in the store.
TEST_F(SdkEndToEnd, AReplyThatTricklesInEndsAtTheReceiveWait) {
  Collector collector({"--mode", "trickle"});
  reporttest::RouteReportHost(machine_, collector.port());
  // The peer stops at once: its attempts (each bounded by the stop's
  // half-second receive wait) go on for the stop's wait and then end.
  ASSERT_EQ(RunPeer(Peer("TRICKLEKEY", 1)), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  EXPECT_EQ(StoredRows("TRICKLEKEY").size(), 1u);
}

// A refusal the SDK cannot read to its end (its body inflates past the cap,
// or it nests deeper than the codec reads) is no delivery: the event is
// kept and tried again.
TEST_F(SdkEndToEnd, RefusalsTooLargeOrTooDeepToReadAreKept) {
  for (std::string mode : {"inflating-refusal", "nested-refusal"}) {
    Collector collector({"--mode", mode});
    reporttest::RouteReportHost(machine_, collector.port());
    const std::string key = mode == "nested-refusal" ? "NESTEDKEY" : "INFLATEKEY";
    auto env = Peer(key, 1, "parked");
    ASSERT_EQ(RunPeer(env), 0) << mode;
    auto rows = StoredRows(key);
    ASSERT_EQ(rows.size(), 1u) << mode;
    EXPECT_GE(rows[0].report_count, 3) << mode;
    ASSERT_TRUE(collector.WaitForEvents(3)) << mode;
  }
}

// An event whose packet would pass the 16-bit frame is not dropped: its
// longest values are cut, marked, until it fits, and the SDK log says so.
TEST_F(SdkEndToEnd, AnEventTooLargeForAFrameArrivesWithItsLongestValueCut) {
  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  const std::wstring folder = L"C:\\Users\\User\\Downloads";  // the peer's own folder: its SDK log
  machine_.WriteFile(folder + L"\\placeholder", "");
  auto env = Peer("ignored", 1, "delivered");
  env["REPORT_BIG"] = "300000";
  env["REPORT_DEBUG"] = "1";
  ASSERT_EQ(RunPeer(env), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  const auto params = collector.Events()[0]["params"];
  const std::string big = params["big"];
  EXPECT_LT(big.size(), 300000u);
  EXPECT_GT(big.size(), 1000u);
  const std::string mark = "...[cut from 300000 bytes]";
  ASSERT_GT(big.size(), mark.size());
  EXPECT_EQ(big.substr(big.size() - mark.size()), mark);
  EXPECT_EQ(params["text"], "a%26b%3Dc");  // short values stay whole
  EXPECT_EQ(params["index"], "0");
  std::string log = machine_.ReadFile(folder + L"\\lumvar_report.log");
  EXPECT_NE(log.find("event too large for one frame, values cut to "), std::string::npos);
  EXPECT_NE(log.find("keys: big"), std::string::npos);
}

TEST_F(SdkEndToEnd, BacksOffWhileTheCollectorIsAwayAndDeliversLater) {
  reporttest::RouteReportHost(machine_, reporttest::ClosedPort());
  auto env = Peer("AWAYKEY", 2, "parked");  // not a fixed time: three attempts take what they take
  ASSERT_EQ(RunPeer(env), 0);
  auto rows = StoredRows("AWAYKEY");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    // Three attempts in a row, then parked (and, once a load took it again,
    // parked after each further attempt), its count stored with it.
    EXPECT_GE(r.report_count, 3);
    EXPECT_EQ(r.running, 0);
    EXPECT_NE(r.content.find("\"report_count\":\"" + std::to_string(r.report_count) + "\""), std::string::npos);
  }
  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  auto again = Peer("AWAYKEY", 0, "delivered");  // past the first load (5 s of the machine's clock)
  ASSERT_EQ(RunPeer(again), 0);
  ASSERT_TRUE(collector.WaitForEvents(2));
  auto events = collector.Events();
  EXPECT_EQ(DeliveredOnce(events).size(), 2u);
  for (const auto& e : events) EXPECT_GE(std::stoi(e["params"]["report_count"].get<std::string>()), 3);
  EXPECT_TRUE(StoredRows("AWAYKEY").empty());
}

// A store that cannot be opened at the start (its folder unavailable: a
// file of another program stands at its name) is opened again at a later
// event, not given up for the process: the events that came before are
// kept with those after, and a later run delivers every one.
TEST_F(SdkEndToEnd, AStoreThatFailsToOpenOpensAtALaterEventAndLosesNothing) {
  reporttest::RouteReportHost(machine_, reporttest::ClosedPort());
  const std::wstring folder = L"C:\\Users\\User\\AppData\\Roaming\\Morvane\\lumvar";
  machine_.WriteFile(folder, "another program's file");
  auto env = Peer("LATESTOREKEY", 3);
  env["REPORT_GATE"] = platform::WideToUtf8(folder);
  env["REPORT_THEN"] = "2";
  auto peer = StartPeer(env);
  ASSERT_TRUE(peer->WaitFor([](const auto& l) { return !l.empty() && l.back() == "first"; }));
  // The start's open has failed by now; the folder comes back.
  std::filesystem::remove(machine_.Host(folder));
  ASSERT_EQ(peer->Wait(), 0) << testing::PrintToString(peer->Lines());
  // Nothing was delivered: every event is kept for the next run.
  ASSERT_EQ(StoredRows("LATESTOREKEY").size(), 5u);

  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  ASSERT_EQ(RunPeer(Peer("LATESTOREKEY", 0, "delivered")), 0);  // past the first load of stored rows
  ASSERT_TRUE(collector.WaitForEvents(5));
  std::set<std::string> codes;
  for (const auto& e : collector.Events()) {
    codes.insert(e["event"].get<std::string>() + e["params"]["index"].get<std::string>());
  }
  EXPECT_EQ(codes, (std::set<std::string>{"peer_event0", "peer_event1", "peer_event2", "then_event0", "then_event1"}));
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 5u);
  EXPECT_TRUE(StoredRows("LATESTOREKEY").empty());
}

TEST_F(SdkEndToEnd, StoredEventsSurviveSigkillAndArriveExactlyOnce) {
  reporttest::RouteReportHost(machine_, reporttest::ClosedPort());
  auto env = Peer("KILLKEY", 5);
  env["REPORT_HANG"] = "1";
  auto victim = StartPeer(env);
  ASSERT_TRUE(victim->WaitFor([](const auto& l) { return !l.empty() && l.back() == "recorded"; }));
  victim->Kill(SIGKILL);
  victim->Wait();
  ASSERT_EQ(StoredRows("KILLKEY").size(), 5u);

  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  auto again = Peer("KILLKEY", 0, "delivered");  // past the first load of stored rows
  ASSERT_EQ(RunPeer(again), 0);
  ASSERT_TRUE(collector.WaitForEvents(5));
  auto events = collector.Events();
  EXPECT_EQ(DeliveredOnce(events).size(), 5u);
  EXPECT_TRUE(StoredRows("KILLKEY").empty());
}

// An upload still waiting for its reply when the SDK stops: its result is
// settled before the process ends, so the next start does not send the
// event a second time.
TEST_F(SdkEndToEnd, AnUploadEndingDuringTheStopIsNotSentAgain) {
  Collector collector({"--reply-delay-ms", "200"});
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  auto env = Peer("STOPKEY", 1);
  env["REPORT_STOP_WAIT"] = "1000";  // 10 ms: the loop ends while the reply is held back
  ASSERT_EQ(RunPeer(env), 0);
  auto again = Peer("STOPKEY", 0, "delivered");  // past the first load of stored rows
  ASSERT_EQ(RunPeer(again), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 1u);
  EXPECT_TRUE(StoredRows("STOPKEY").empty());
}

// Events reported once the transport has stopped (a crash report during the
// program's last steps) are kept in the store, not running, and the next
// start sends them.
TEST_F(SdkEndToEnd, EventsReportedAfterTheStopAreSentByTheNextStart) {
  Collector collector;
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  auto env = Peer("LATEKEY", 1, "delivered");
  env["REPORT_AFTER_STOP"] = "2";
  ASSERT_EQ(RunPeer(env), 0);
  const auto rows = StoredRows("LATEKEY");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.event_code, "late_event");
    EXPECT_EQ(row.running, 0);
    EXPECT_EQ(row.report_count, 0);
  }
  ASSERT_EQ(RunPeer(Peer("LATEKEY", 0, "delivered")), 0);  // past the first load of stored rows
  ASSERT_TRUE(collector.WaitForEvents(3));
  std::set<std::string> late;
  for (const auto& e : collector.Events()) {
    if (e["event"] == "late_event") late.insert(e["params"]["index"].get<std::string>());
  }
  EXPECT_EQ(late, (std::set<std::string>{"0", "1"})) << testing::PrintToString(collector.Lines());
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 3u);
  EXPECT_TRUE(StoredRows("LATEKEY").empty());
}

// Runs of a program that reports and then ends as the installer does,
// through ExitProcess, without destructors: the stop has closed the store,
// its journal emptied into the database, so twenty runs leave the store's
// files as small as one (a journal that kept every run's writes grew by
// each run up to 4 MB). No event is lost on the way.
TEST_F(SdkEndToEnd, RunsEndingWithoutDestructorsKeepTheStoreSmall) {
  namespace fs = std::filesystem;
  Collector collector;
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  const auto db = platform::HostPath(RequestStorage::DatabasePath("", "RUNSKEY"));
  ASSERT_TRUE(db);
  constexpr int kRuns = 20;
  constexpr int kEvents = 10;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto env = Peer("RUNSKEY", kEvents);
    env["REPORT_EXIT"] = "process";
    env["REPORT_BIG"] = "1000";
    ASSERT_EQ(RunPeer(env), 0);
    std::uintmax_t total = 0;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const fs::path file = db->string() + suffix;
      ASSERT_TRUE(fs::is_regular_file(file)) << file;
      total += fs::file_size(file);
    }
    EXPECT_EQ(fs::file_size(db->string() + "-wal"), 0u);
    EXPECT_LT(total, 1u << 20);
  }
  ASSERT_EQ(RunPeer(Peer("RUNSKEY", 0, "delivered")), 0);  // what a run kept, delivered now
  ASSERT_TRUE(collector.WaitForEvents(kRuns * kEvents));
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), static_cast<std::size_t>(kRuns * kEvents));
}

// The stop wakes the loop at once, also in the middle of its 300-ms wait:
// on a machine whose clock runs a thousand times slower that wait is five
// minutes, and the stop still drains and returns at once, every event sent
// (the collector gets each one's first attempt). Whether the stop also sees
// each reply is not asked: it gives each attempt half a second of real time
// for its reply, which a collector on a loaded host may miss; an event whose
// three attempts all missed it stays in the store, parked, and the next
// start delivers it, none twice.
TEST_F(SdkEndToEnd, AStopWakesTheLoopAtOnceAndSendsEveryEvent) {
  Collector collector;
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  double usual_scale = 0;
  machine_.Update([&](nlohmann::json& j) {
    usual_scale = j["time_scale"].get<double>();
    j["time_scale"] = 1000;
  });
  auto peer = StartPeer(Peer("WAKEKEY", 3));
  ASSERT_TRUE(peer->WaitFor([](const auto& l) { return !l.empty() && l.back() == "stopped"; }, 60))
      << "the stop waited for the loop's cycle";
  ASSERT_EQ(peer->Wait(), 0);
  // The drain sent every event: the collector gets the first attempt of each.
  auto first_attempts = [&] {
    std::set<std::string> ids;
    for (const auto& e : collector.Events()) {
      if (e["params"]["report_count"] == "0") ids.insert(e["params"]["log_id"].get<std::string>());
    }
    return ids.size();
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return first_attempts() == 3; }))
      << testing::PrintToString(collector.Lines());
  // What the drain did not deliver, it tried three times, each attempt
  // ending at the receive wait, and parked.
  const auto kept = StoredRows("WAKEKEY");
  std::size_t receive_timeouts = 0;
  for (const auto& line : peer->Lines()) receive_timeouts += line == "recv failed with error: 10060";
  EXPECT_GE(receive_timeouts, 3 * kept.size()) << testing::PrintToString(peer->Lines());
  for (const auto& row : kept) {
    EXPECT_EQ(row.report_count, 3);
    EXPECT_EQ(row.running, 0);
  }
  // Every event arrives, none twice: the next start (on the usual clock,
  // past its first load of stored rows) sends what the stop kept.
  machine_.Update([&](nlohmann::json& j) { j["time_scale"] = usual_scale; });
  ASSERT_EQ(RunPeer(Peer("WAKEKEY", 0, "delivered")), 0);
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 3u);
  EXPECT_TRUE(StoredRows("WAKEKEY").empty());
}

// Events reported while the stop drains are sent by the drain or, when it
// ends first, kept in the store for the next start: none is lost, none is
// sent twice.
TEST_F(SdkEndToEnd, EventsReportedWhileDrainingAreSentOrKept) {
  Collector collector({"--reply-delay-ms", "100"});
  ASSERT_GT(collector.port(), 0);
  reporttest::RouteReportHost(machine_, collector.port());
  auto env = Peer("DRAINKEY", 2);
  env["REPORT_DURING_DRAIN"] = "3";
  ASSERT_EQ(RunPeer(env), 0);
  ASSERT_EQ(RunPeer(Peer("DRAINKEY", 0, "delivered")), 0);  // sends what the first run kept
  ASSERT_TRUE(collector.WaitForEvents(5));
  std::set<std::string> drained;
  for (const auto& e : collector.Events()) {
    if (e["event"] == "drain_event") drained.insert(e["params"]["index"].get<std::string>());
  }
  EXPECT_EQ(drained, (std::set<std::string>{"0", "1", "2"})) << testing::PrintToString(collector.Lines());
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 5u);
  EXPECT_TRUE(StoredRows("DRAINKEY").empty());
}

TEST_F(SdkEndToEnd, WithoutTheHttpTransportNothingIsSent) {
  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  auto env = Peer("HTTPKEY", 1);
  env["REPORT_TRANSPORT"] = "2";
  env["REPORT_STOP_WAIT"] = "1000";
  ASSERT_EQ(RunPeer(env), 0);
  EXPECT_EQ(StoredRows("HTTPKEY").size(), 1u);
  EXPECT_TRUE(collector.Events().empty());
}

// No session key can be made: the event is not dropped and not sent under
// any fixed key; it stays stored and goes out once a key can be made.
TEST_F(SdkEndToEnd, WithoutRandomBytesEventsWaitInTheStore) {
  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  machine_.Update([](nlohmann::json& j) { j["random_fails"] = true; });
  auto env = Peer("NOKEYKEY", 1);
  env["REPORT_STOP_WAIT"] = "1000";
  env["REPORT_RUN_MS"] = "500";
  ASSERT_EQ(RunPeer(env), 0);
  EXPECT_TRUE(collector.Events().empty());
  ASSERT_EQ(StoredRows("NOKEYKEY").size(), 1u);
  machine_.Update([](nlohmann::json& j) { j["random_fails"] = false; });
  auto again = Peer("NOKEYKEY", 0, "delivered");  // past the first load of stored rows
  ASSERT_EQ(RunPeer(again), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  EXPECT_EQ(DeliveredOnce(collector.Events()).size(), 1u) << testing::PrintToString(collector.Lines());
  EXPECT_TRUE(StoredRows("NOKEYKEY").empty());
}

TEST_F(SdkEndToEnd, ProcessesOfOneProgramShareTheDeviceId) {
  auto a = StartPeer({{"REPORT_PEER", "deviceid"}});
  auto b = StartPeer({{"REPORT_PEER", "deviceid"}});
  ASSERT_EQ(a->Wait(), 0);
  ASSERT_EQ(b->Wait(), 0);
  auto la = a->Lines(), lb = b->Lines();
  ASSERT_EQ(la.size(), 1u);
  ASSERT_EQ(lb.size(), 1u);
  EXPECT_EQ(la[0], lb[0]);
  EXPECT_EQ(la[0].size(), 32u);
  auto later = StartPeer({{"REPORT_PEER", "deviceid"}});
  ASSERT_EQ(later->Wait(), 0);
  EXPECT_EQ(later->Lines(), la);  // reused from GlobalMgr.db
}

TEST_F(SdkEndToEnd, DebugModeWritesTheSdkLog) {
  Collector collector;
  reporttest::RouteReportHost(machine_, collector.port());
  std::wstring folder = L"C:\\Users\\User\\Downloads";
  machine_.WriteFile(folder + L"\\placeholder", "");
  auto env = Peer("ignored", 1, "delivered");
  env["REPORT_DEBUG"] = "1";
  ASSERT_EQ(RunPeer(env), 0);
  ASSERT_TRUE(collector.WaitForEvents(1));
  EXPECT_EQ(collector.Events()[0]["app_key"], "TRCVERBOSEID7342");
  std::string log = machine_.ReadFile(folder + L"\\lumvar_report.log");
  EXPECT_NE(log.find("[Info][lumvar_log.cc:Lumvar::Logger::Start@:"), std::string::npos);
  EXPECT_NE(log.find("Start..."), std::string::npos);
  EXPECT_NE(log.find("[Warn]"), std::string::npos);
  EXPECT_NE(log.find("warn line \xC3\xA4\xC3\xB6\xC3\xBC"), std::string::npos);
  EXPECT_NE(log.find("[Error]"), std::string::npos);
  EXPECT_NE(log.find("Request_Succeed, event_code=peer_event"), std::string::npos);
  EXPECT_NE(log.find(" End..."), std::string::npos);  // the writer ended in order

  auto quiet = Peer("QUIETKEY", 1);
  std::filesystem::remove(machine_.Host(folder + L"\\lumvar_report.log"));
  ASSERT_EQ(RunPeer(quiet), 0);
  EXPECT_FALSE(std::filesystem::exists(machine_.Host(folder + L"\\lumvar_report.log")));
}

TEST_F(SdkEndToEnd, TheLogMovesAsideAtEightMegabytes) {
  std::wstring folder = L"C:\\Users\\User\\Downloads";
  machine_.WriteFile(folder + L"\\lumvar_report.log.bak", "an older file");
  ASSERT_EQ(RunPeer({{"REPORT_PEER", "logflood"}}), 0);
  auto bak = machine_.Host(folder + L"\\lumvar_report.log.bak");
  ASSERT_TRUE(std::filesystem::exists(bak));
  EXPECT_GT(std::filesystem::file_size(bak), 8388608u);
  const std::string moved = machine_.ReadFile(folder + L"\\lumvar_report.log.bak");
  // The writer moves the file aside after a batch that takes it past 8 MiB,
  // and once more after its end line: when the last batch crossed the
  // limit, the whole file, end line included, is the one moved aside and no
  // new file follows it.
  const auto log = machine_.Host(folder + L"\\lumvar_report.log");
  const bool rest_exists = std::filesystem::exists(log);
  const std::string rest = rest_exists ? machine_.ReadFile(folder + L"\\lumvar_report.log") : std::string();
  EXPECT_LT(rest.size(), 8388608u);
  const std::string& last = rest_exists ? rest : moved;
  EXPECT_NE(last.find(" End..."), std::string::npos) << (rest_exists ? "in the new file" : "in the moved file");
  std::string both = moved + rest;
  EXPECT_NE(both.find("after the flood"), std::string::npos);
  EXPECT_EQ(both.find("an older file"), std::string::npos);
}

}  // namespace
