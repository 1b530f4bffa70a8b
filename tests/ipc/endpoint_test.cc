// The IPC endpoint across real processes: presence, receiving, filters,
// queries, statistics and shut-down.
#include <gtest/gtest.h>

#include "common/env/multi_inst.h"
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ipc/chunk_pool.h"
#include "ipc/ipc_context.h"
#include "ipc/ipc_quality_monitor.h"
#include "ipc/ipc_sender.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_handle.h"
#include "platform/clock.h"
#include "platform/kernel_objects.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using ipc::ClientType;
using ipc::IpcPacket;
using ipc::MsgId;
using nlohmann::json;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

// The time-out of a query that is answered: machine milliseconds at
// time_scale 0.01, far beyond any answer of a loaded machine (30 s of real
// time); an answered query returns as soon as the answer is there.
constexpr std::uint64_t kAnsweredQueryMs = 3000000;

class EndpointTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  }
  std::unique_ptr<SpawnedPeer> Vipc(const std::vector<std::string>& args) {
    auto p = std::make_unique<SpawnedPeer>(BuiltProgram("tools/vipc"), args);
    EXPECT_TRUE(p->started());
    return p;
  }
  // The next packet line of a listening peer (notes are skipped).
  static std::optional<std::string> NextPacket(SpawnedPeer& p, int timeout_ms = 10000) {
    for (;;) {
      auto line = p.ReadLine(timeout_ms);
      if (!line || line->rfind("{", 0) == 0) return line;
    }
  }
  static bool Listed(const std::string& name) {
    for (const auto& o : platform::ListKernelObjects()) {
      if (o.name == name) return true;
    }
    return false;
  }
  static void Stop(SpawnedPeer& p) {
    p.Kill(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
};

TEST_F(EndpointTest, PresenceMutexAndQueueLiveWithTheEndpoint) {
  auto store = Vipc({"listen", "--kind", "AppStore"});
  ASSERT_EQ(store->ReadLine(), "# listening AppStore");
  EXPECT_TRUE(Listed("Global\\veltris_ipc_inited_AppStore"));
  EXPECT_TRUE(Listed("Global\\__IPC_SHM____QU_CONN__64__8__AppStore"));
  EXPECT_TRUE(ipc::IsClientAlive(ClientType::kAppStore, true));
  EXPECT_FALSE(ipc::IsClientAlive(ClientType::kAppStore, false));
  EXPECT_FALSE(ipc::IsClientAlive(ClientType::kEmulator, true));
  EXPECT_TRUE(ipc::IsClientAlive(ClientType::kLauncher, false));  // not tested: counts as present
  Stop(*store);
  EXPECT_FALSE(Listed("Global\\veltris_ipc_inited_AppStore"));
  EXPECT_FALSE(Listed("Global\\__IPC_SHM____QU_CONN__64__8__AppStore"));
  EXPECT_FALSE(ipc::IsClientAlive(ClientType::kAppStore, true));
}

TEST_F(EndpointTest, PacketsArriveByteExactThroughShortAndChunkedMessages) {
  auto store = Vipc({"listen", "--kind", "10001"});
  ASSERT_EQ(store->ReadLine(), "# listening AppStore");
  auto small = std::make_shared<IpcPacket>(ClientType::kInstaller, ClientType::kAppStore, MsgId::kLaunchMarket,
                                           json{{"content", "veltris://app/?id=\xE4\xB8\xAD"}}, true);
  ASSERT_TRUE(ipc::Send(small));  // Global: the store holds its Global presence mutex
  std::string bytes = ipc::PacketBytes(*small);
  EXPECT_EQ(NextPacket(*store), bytes.substr(0, bytes.size() - 1));
  auto large = std::make_shared<IpcPacket>(ClientType::kInstaller, ClientType::kAppStore,
                                           MsgId::kSwitchToNormalMode, json{{"blob", std::string(64 * 1024, 'k')}},
                                           false);
  ASSERT_TRUE(ipc::Send(large, true));
  bytes = ipc::PacketBytes(*large);
  EXPECT_EQ(NextPacket(*store), bytes.substr(0, bytes.size() - 1));
  // Local is not where the store is: nothing is sent.
  EXPECT_FALSE(ipc::Send(small, false));
  Stop(*store);
}

TEST_F(EndpointTest, FiltersDropPacketsForOthers) {
  auto peer = Vipc({"listen", "--kind", "Installer"});
  ASSERT_EQ(peer->ReadLine(), "# listening Installer");
  auto channel = ipc::ShmChannel::Open("Installer", true);
  ASSERT_TRUE(channel->Connect(false));
  auto write = [&](const json& j) {
    std::string text = j.dump();
    ASSERT_TRUE(channel->Send(0, text.c_str(), text.size() + 1));
  };
  json base = {{"from", 10001}, {"to", 10008}, {"msg_id", 5}, {"data", 1}, {"to_process_id", 0}};
  json other_kind = base;
  other_kind["to"] = 10011;
  json other_pid = base;
  other_pid["to_process_id"] = 4000000;
  json no_pid = base;
  no_pid.erase("to_process_id");
  json own = base;
  own["from_process_id"] = peer->pid();
  json own_self = own;
  own_self["handle_self_ipc"] = true;
  own_self["data"] = "self";
  write(other_kind);
  write(other_pid);
  write(no_pid);
  write(own);
  write(json{{"not", "a packet"}});
  std::string garbage = "{\"from\":";
  channel->Send(0, garbage.c_str(), garbage.size() + 1);
  write(own_self);
  auto line = NextPacket(*peer);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["data"], "self");
  Stop(*peer);
}

TEST_F(EndpointTest, QueriesAnswerTimeOutAndFail) {
  auto answer = Vipc({"answer", "--kind", "InstallerDownloader", "--query", "50001", "--reply", "{\"stopped\":true}"});
  ASSERT_EQ(answer->ReadLine(), "# answering InstallerDownloader");
  auto reply = ipc::IpcQuerier::Query(ClientType::kInstallerDownloader, ipc::QueryId::kStopDownload,
                                      json{{"channel_id", 2000}}, kAnsweredQueryMs, true)
                   .get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, json({{"stopped", true}}));
  EXPECT_EQ(answer->ReadLine(), "{\"channel_id\":2000}");

  // An id nobody answers: code 3 after whole receive rounds.
  ULONGLONG start = platform::GetTickCount64();
  auto r = ipc::IpcQuerier::DoQuery(ClientType::kInstallerDownloader, ipc::QueryId::kStoreState, nullptr, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, ipc::kQueryTimedOut);
  EXPECT_TRUE(r->value.is_null());
  EXPECT_GE(platform::GetTickCount64() - start, 1000u);

  // A tested kind that is absent: not sent.
  r = ipc::IpcQuerier::DoQuery(ClientType::kAppStore, ipc::QueryId::kStoreState, nullptr, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, ipc::kQuerySendFailed);
  Stop(*answer);
}

TEST_F(EndpointTest, ANullAnswerIsAnAnswer) {
  auto answer = Vipc({"answer", "--kind", "kAiAssistant", "--query", "70001", "--reply", "null"});
  ASSERT_EQ(answer->ReadLine(), "# answering kAiAssistant");
  auto reply =
      ipc::IpcQuerier::Query(ClientType::kAiAssistant, ipc::QueryId::kAiAssistant, json(), kAnsweredQueryMs).get();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  Stop(*answer);
}

TEST_F(EndpointTest, AStoppingEndpointNeitherQueriesNorSends) {
  SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"stopped-query", "10008"});
  auto line = peer.ReadLine();
  ASSERT_TRUE(line);
  // Code 4, not 2 (a send refused while stopping) nor 3 (a time-out): the
  // stop was seen before anything was sent or waited for. (How long that
  // took is no test's business: a loaded machine stretches it.)
  EXPECT_EQ(line->rfind("code 4 ", 0), 0u) << *line;
  EXPECT_EQ(peer.ReadLine(), "send false");
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(EndpointTest, ReplyChannelNamesFromPeersAreChecked) {
  auto answer = Vipc({"answer", "--kind", "InstallerDownloader", "--query", "50001", "--reply", "1"});
  ASSERT_EQ(answer->ReadLine(), "# answering InstallerDownloader");
  for (std::string bad : {std::string("..\\..\\evil"), std::string("a/b"), std::string(400, 'n'),
                          std::string("tab\there")}) {
    auto p = std::make_shared<IpcPacket>(ClientType::kInstaller, ClientType::kInstallerDownloader, MsgId::kQuery,
                                         json{{"query_id", 50001}, {"data", "bad"}}, false);
    p->response_channel = bad;
    ASSERT_TRUE(ipc::Send(p, true));
  }
  auto reply = ipc::IpcQuerier::Query(ClientType::kInstallerDownloader, ipc::QueryId::kStopDownload,
                                      json("good"), kAnsweredQueryMs, true)
                   .get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, 1);
  // Only the well-named query reached the responder.
  EXPECT_EQ(answer->ReadLine(), "\"good\"");
  Stop(*answer);
}

TEST_F(EndpointTest, SendRefusesUnnamedKindsAndUnwritableText) {
  auto p = std::make_shared<IpcPacket>(ClientType::kInstaller, ClientType::kReserved10007, MsgId::kQuery, 1, false);
  EXPECT_FALSE(ipc::Send(p, true));
  p->to = ClientType::kUnknown;
  EXPECT_FALSE(ipc::Send(p, true));
  EXPECT_TRUE(platform::ListKernelObjects().empty());  // no channel was opened

  auto peer = Vipc({"listen", "--kind", "Installer"});
  ASSERT_EQ(peer->ReadLine(), "# listening Installer");
  // The send table belongs to the process and outlives a test (repeated
  // runs, other tests): count what this test adds to it.
  auto before = ipc::IpcContext::Get().monitor().send_stats();
  auto broken = std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller, static_cast<MsgId>(61),
                                            json{{"text", std::string("\xFF\xFE bad")}}, false);
  EXPECT_FALSE(ipc::Send(broken, true));  // the JSON writer refuses it; no exception escapes
  auto fine = std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller, static_cast<MsgId>(62),
                                          json{{"text", "fine"}}, false);
  EXPECT_TRUE(ipc::Send(fine, true));
  auto line = NextPacket(*peer);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["msg_id"], 62);
  auto stats = ipc::IpcContext::Get().monitor().send_stats();
  const ipc::StatKey refused{10009, 10008, 61};
  const ipc::StatKey sent{10009, 10008, 62};
  EXPECT_EQ(stats[refused].total - before[refused].total, 1u);
  EXPECT_EQ(stats[refused].success - before[refused].success, 0u);
  EXPECT_EQ(stats[sent].total - before[sent].total, 1u);
  EXPECT_EQ(stats[sent].success - before[sent].success, 1u);
  Stop(*peer);
}

TEST_F(EndpointTest, StatisticsOfARunMergeIntoTheRegistry) {
  // A stored table from an earlier run: one packet of the same key, 400 us.
  HKEY key = nullptr;
  ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, ipc::StatsRegistryKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                      &key, nullptr),
            0);
  std::string stored = platform::RegSzBytes(
      L"[[{\"from\":10009,\"msg_id\":5,\"to\":10008},{\"avg_cost\":400000000000,\"total\":1}]]");
  ASSERT_EQ(platform::RegSetValueExW(key, ipc::kRecvStatsValue, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(stored.data()), static_cast<DWORD>(stored.size())),
            0);
  platform::RegCloseKey(key);

  auto peer = Vipc({"listen", "--kind", "Installer", "--save-stats"});
  ASSERT_EQ(peer->ReadLine(), "# listening Installer");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ipc::Send(
        std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller, static_cast<MsgId>(5), i, false)));
    ASSERT_TRUE(NextPacket(*peer));
  }
  Stop(*peer);

  platform::RegValue value;
  ASSERT_EQ(platform::RegOpenKeyExW(HKEY_CURRENT_USER, ipc::StatsRegistryKey().c_str(), 0, KEY_READ, &key), 0);
  ASSERT_EQ(platform::RegReadValue(key, ipc::kRecvStatsValue, &value), 0);
  std::string text = platform::WideToUtf8(platform::Utf16LeBytesToWide(value.data.substr(0, value.data.size() - 2)));
  auto table = ipc::RecvStatsFromText(text);
  ASSERT_TRUE(table) << text;
  ipc::RecvStat s = (*table)[ipc::StatKey{10009, 10008, 5}];
  EXPECT_EQ(s.total, 3u);
  // Two fresh packets (well under a second under way) and the stored one.
  EXPECT_GT(s.avg_cost, 400000000000 / 3 - 1000000);
  EXPECT_LT(s.avg_cost, 400000000000 / 3 + 1000000);
  ASSERT_EQ(platform::RegReadValue(key, ipc::kSendStatsValue, &value), 0);  // written even when empty
  platform::RegCloseKey(key);
}

TEST_F(EndpointTest, UninitWaitsForHandlerThreadsButNotForever) {
  // A handler that ends within the bound is waited for.
  {
    SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"endpoint", "10008", "500"});
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_TRUE(ipc::Send(std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller,
                                                      static_cast<MsgId>(1), nullptr, false)));
    ASSERT_EQ(peer.ReadLine(), "handler start");
    peer.Kill(SIGTERM);
    EXPECT_EQ(peer.ReadLine(), "handler done");
    EXPECT_EQ(peer.ReadLine(), "uninit returned");
    EXPECT_EQ(peer.Wait(), 0);
  }
  // One that hangs does not hold the stop for ever.
  {
    SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"endpoint", "10008", "100000000"});
    ASSERT_EQ(peer.ReadLine(), "ready");
    ASSERT_TRUE(ipc::Send(std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller,
                                                      static_cast<MsgId>(1), nullptr, false)));
    ASSERT_EQ(peer.ReadLine(), "handler start");
    peer.Kill(SIGTERM);
    EXPECT_EQ(peer.ReadLine(), "uninit returned");
    EXPECT_EQ(peer.Wait(), 0);
  }
}

TEST_F(EndpointTest, AReceiveChannelThatCannotConnectDoesNotSpin) {
  // Another process made the queue's name too small: the endpoint has no
  // receive channel, and its receive task must wait, not poll.
  ipc::ShmHandle squatter;
  ASSERT_TRUE(squatter.Map(ipc::QueueShmName("Installer"), 64, true));
  SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"cpu", "10008", "30000"});  // 300 ms of real time
  auto line = peer.ReadLine();
  ASSERT_TRUE(line);
  ASSERT_EQ(line->rfind("cpu ", 0), 0u) << *line;
  EXPECT_LT(std::stol(line->substr(4)), 60) << "the receive task used the processor while it had nothing to do";
  EXPECT_EQ(peer.Wait(), 0);
}

TEST_F(EndpointTest, ThirtyTwoEndpointsOfOneKindReceiveOneBroadcast) {
  std::vector<std::unique_ptr<SpawnedPeer>> peers;
  for (int i = 0; i < 32; ++i) {
    peers.push_back(Vipc({"listen", "--kind", "Launcher"}));
    ASSERT_EQ(peers.back()->ReadLine(), "# listening Launcher");
  }
  auto p = std::make_shared<IpcPacket>(ClientType::kInstaller, ClientType::kLauncher, static_cast<MsgId>(9),
                                       json{{"all", true}}, false);
  ASSERT_TRUE(ipc::Send(p));
  std::string bytes = ipc::PacketBytes(*p);
  for (auto& peer : peers) EXPECT_EQ(NextPacket(*peer), bytes.substr(0, bytes.size() - 1));
  // A 33rd endpoint of the kind runs without a receive channel; the others
  // still receive.
  auto extra = Vipc({"listen", "--kind", "Launcher"});
  ASSERT_EQ(extra->ReadLine(), "# listening Launcher");
  peers[5]->Kill(SIGKILL);
  peers[5]->Wait();
  ASSERT_TRUE(ipc::Send(p));
  bytes = ipc::PacketBytes(*p);
  for (int i = 0; i < 32; ++i) {
    if (i != 5) {
      EXPECT_EQ(NextPacket(*peers[i]), bytes.substr(0, bytes.size() - 1)) << i;
    }
  }
  for (int i = 0; i < 32; ++i) {
    if (i != 5) Stop(*peers[i]);
  }
  Stop(*extra);
}

// A long packet travels in a shared chunk; a sender that ends right after
// sending must not take the packet with it. A fresh listener each round, so
// that nobody but the sender has that chunk's pool yet.
TEST_F(EndpointTest, ALongPacketOfASenderThatEndsAtOnceArrives) {
  const std::string blob(3000, 'l');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto listener = Vipc({"listen", "--kind", "Launcher"});
    ASSERT_EQ(listener->ReadLine(), "# listening Launcher");
    auto sender = Vipc({"send", "--to", "Launcher", "--msg", "7", "--data", "\"" + blob + "\"", "--uac", "true"});
    EXPECT_EQ(sender->ReadLine(), "ok");
    EXPECT_EQ(sender->Wait(), 0);
    auto line = NextPacket(*listener);
    ASSERT_TRUE(line);
    EXPECT_EQ(json::parse(*line)["data"], blob);
    Stop(*listener);
  }
}

// A pool lock left held by a process that died must not hold up senders of
// that chunk size: the packet goes in pieces instead.
TEST_F(EndpointTest, APoolLockLeftHeldDoesNotHoldUpASender) {
  auto listener = Vipc({"listen", "--kind", "Launcher"});
  ASSERT_EQ(listener->ReadLine(), "# listening Launcher");
  const std::string blob(1500, 'p');  // a packet of about 1600 bytes: chunks of 2048
  ipc::ShmHandle pool;
  ASSERT_TRUE(pool.Map(ipc::ChunkPoolName(2048), 2048 * 32 + 40, true));
  static_cast<ipc::ChunkPoolHeader*>(pool.address())->lock.store(1);
  auto sender = Vipc({"send", "--to", "Launcher", "--msg", "7", "--data", "\"" + blob + "\"", "--uac", "true"});
  EXPECT_EQ(sender->ReadLine(), "ok");
  EXPECT_EQ(sender->Wait(), 0);
  auto line = NextPacket(*listener);
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["data"], blob);
  Stop(*listener);
}

// A waiter count that another process wrote as a huge number makes a
// broadcast hand out that many wake-ups; the receive task must neither spin
// on them for ever nor keep the endpoint from stopping.
TEST_F(EndpointTest, ACorruptWaiterCountDoesNotHoldTheStop) {
  SpawnedPeer peer(BuiltProgram("tests/ipc_peer"), {"endpoint", "10008", "0"});
  ASSERT_EQ(peer.ReadLine(), "ready");
  ipc::ShmHandle count;
  ASSERT_TRUE(count.Map("_cond_shm__waiter_cond___RD_CONN__Installer", 4, true));
  static_cast<std::atomic<std::int32_t>*>(count.address())->store(0x7FFFFFFF);
  ASSERT_TRUE(ipc::Send(std::make_shared<IpcPacket>(ClientType::kLauncher, ClientType::kInstaller,
                                                    static_cast<MsgId>(2), nullptr, false)));
  peer.Kill(SIGTERM);
  EXPECT_EQ(peer.ReadLine(), "uninit returned");
  EXPECT_EQ(peer.Wait(), 0);
}

// A query that waits for an answer ends on SIGTERM and on Ctrl-C.
TEST_F(EndpointTest, AWaitingQueryEndsOnAStopSignal) {
  auto answer = Vipc({"answer", "--kind", "InstallerDownloader", "--query", "50001", "--reply", "1"});
  ASSERT_EQ(answer->ReadLine(), "# answering InstallerDownloader");
  for (int sig : {SIGTERM, SIGINT}) {
    // Query 1 has no responder there: without the signal this waits 30 s.
    auto query = Vipc({"query", "--to", "InstallerDownloader", "--query", "1", "--timeout",
                       std::to_string(kAnsweredQueryMs), "--uac", "true"});
    EXPECT_EQ(answer->ReadLine(300), std::nullopt);  // nothing comes; the query is waiting by now
    query->Kill(sig);
    EXPECT_EQ(query->Wait(), 128 + sig);
  }
  Stop(*answer);
}

}  // namespace
