// Delivery statistics and their merge into the registry.
#include <gtest/gtest.h>

#include "common/env/multi_inst.h"
#include "common/env/registry_access.h"

#include <atomic>
#include <thread>

#include "ipc/ipc_quality_monitor.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/temp_machine.h"

namespace {

using ipc::IpcPacket;
using ipc::IpcQualityMonitor;
using ipc::StatKey;

// Checks how IpcQualityMonitor counts sends and receives per (from, to, msg_id) key and merges
// those counts, on save, with JSON text stored in a per-user registry value. The fixture
// initialises the multi-instance environment once, writes and reads the registry values directly,
// and builds packets with fixed endpoints and a fixed message id. Counts are kept in memory.
// SaveSendStats and SaveRecvStats read the stored table, add the in-memory counts and write the
// result back, while LoadSendStats returns the stored table and deletes the value.
class StatsTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // Init runs only once per process and later tests reuse the instance; the stats key is taken
    // from it.
    if (!MultiInst::Instance().initialised()) MultiInst::Instance().Init(L"Veltris");
  }
  static void Store(const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyExW(HKEY_CURRENT_USER, ipc::StatsRegistryKey().c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                        &key, nullptr),
              0);
    std::string bytes = platform::RegSzBytes(text);
    platform::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(bytes.data()),
                             static_cast<DWORD>(bytes.size()));
    platform::RegCloseKey(key);
  }
  static std::optional<std::string> Read(const wchar_t* name) {
    HKEY key = nullptr;
    // A missing key or value yields nullopt, which the tests use to detect a deleted value.
    if (platform::RegOpenKeyExW(HKEY_CURRENT_USER, ipc::StatsRegistryKey().c_str(), 0, KEY_READ, &key) != 0) return std::nullopt;
    platform::RegValue v;
    LONG rc = platform::RegReadValue(key, name, &v);
    platform::RegCloseKey(key);
    if (rc != 0) return std::nullopt;
    // REG_SZ data ends in a two-byte UTF-16 null, which is dropped before the bytes are turned
    // back into UTF-8 text.
    return platform::WideToUtf8(platform::Utf16LeBytesToWide(v.data.substr(0, v.data.size() - 2)));
  }
  static IpcPacket Packet(std::optional<std::uint64_t> sent) {
    IpcPacket p;
    p.from = ipc::ClientType::kInstaller;
    p.to = ipc::ClientType::kPczqxSdk;
    p.msg_id = ipc::MsgId::kInstallerState;
    // send_time_us is optional, so a test can model a packet that carries no send time.
    p.send_time_us = sent;
    return p;
  }
};

TEST_F(StatsTest, ReceiveMeansCombineWeightedByTheirCounts) {
  IpcQualityMonitor m;
  // Each of these two receives costs 1100 - 1000 = 100 us.
  m.CountRecv(Packet(1000), 1100);
  m.CountRecv(Packet(1000), 1100);
  Store(ipc::kRecvStatsValue, L"[[{\"from\":10008,\"msg_id\":80005,\"to\":20001},{\"avg_cost\":400,\"total\":1}]]");
  // The merge weighs each mean by its count: (400·1 + 100·2) / 3 = 200, with a total of 3.
  ASSERT_TRUE(m.SaveRecvStats());
  auto table = ipc::RecvStatsFromText(*Read(ipc::kRecvStatsValue));
  ASSERT_TRUE(table);
  auto s = (*table)[StatKey{10008, 20001, 80005}];
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.avg_cost, 200);
}

TEST_F(StatsTest, FutureAndMissingSendTimesCostNothing) {
  IpcQualityMonitor m;
  m.CountRecv(Packet(5000), 1000);  // sent "in the future" by another clock
  m.CountRecv(Packet(std::nullopt), 1000);
  m.CountRecv(Packet(700), 1000);
  // Future and missing send times count toward the total but add no cost: (0 + 0 + 300) / 3 = 100.
  auto s = m.recv_stats()[StatKey{10008, 20001, 80005}];
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.avg_cost, 100);
}

TEST_F(StatsTest, SendCountsAddUpAndBrokenStoredValuesAreReplaced) {
  IpcQualityMonitor m;
  m.CountSend(Packet(1), true);
  m.CountSend(Packet(1), false);
  // The stored 3 successes of 5 plus the new 1 of 2 gives 4 of 7.
  Store(ipc::kSendStatsValue, L"[[{\"from\":10008,\"msg_id\":80005,\"to\":20001},{\"success\":3,\"total\":5}]]");
  ASSERT_TRUE(m.SaveSendStats());
  EXPECT_EQ(*Read(ipc::kSendStatsValue),
            "[[{\"from\":10008,\"msg_id\":80005,\"to\":20001},{\"success\":4,\"total\":7}]]");
  // Each of these stored texts fails to read as a table, so the save replaces it with only the
  // fresh counts.
  for (const wchar_t* broken : {L"DEFAULT_VALUE", L"not json", L"[[{\"from\":1},{}]]", L"{}"}) {
    Store(ipc::kSendStatsValue, broken);
    IpcQualityMonitor fresh;
    fresh.CountSend(Packet(1), true);
    ASSERT_TRUE(fresh.SaveSendStats());
    EXPECT_EQ(*Read(ipc::kSendStatsValue),
              "[[{\"from\":10008,\"msg_id\":80005,\"to\":20001},{\"success\":1,\"total\":1}]]");
  }
  // A first run with nothing stored writes its own counts; loading removes.
  IpcQualityMonitor empty;
  // LoadSendStats returns the single entry the loop left, after which Read finds no value.
  EXPECT_EQ(IpcQualityMonitor::LoadSendStats().size(), 1u);
  EXPECT_FALSE(Read(ipc::kSendStatsValue));
  ASSERT_TRUE(empty.SaveSendStats());
  // A monitor with no counts still writes, and its empty table is written as [].
  EXPECT_EQ(*Read(ipc::kSendStatsValue), "[]");
}

// The counts are kept with the product's other per-user values.
TEST_F(StatsTest, CountsLiveUnderTheProductKey) {
  const std::wstring product = MultiInst::Instance().ComponentRegKey(0);
  ASSERT_FALSE(product.empty());
  EXPECT_EQ(ipc::StatsRegistryKey(), product);
  IpcQualityMonitor m;
  m.CountSend(Packet(1), true);
  ASSERT_TRUE(m.SaveSendStats());
  // The default passed to RegReadString shows whether the value exists.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, product, ipc::kSendStatsValue, L"none"),
            L"[[{\"from\":10008,\"msg_id\":80005,\"to\":20001},{\"success\":1,\"total\":1}]]");
  EXPECT_EQ(IpcQualityMonitor::LoadSendStats().size(), 1u);
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, product, ipc::kSendStatsValue, L"none"), L"none");
}

TEST_F(StatsTest, TheStoredValueNeverVanishesDuringASave) {
  // The seeded entry has another key, and each later save keeps it beside its own.
  Store(ipc::kSendStatsValue, L"[[{\"from\":1,\"msg_id\":2,\"to\":3},{\"success\":1,\"total\":1}]]");
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  // The watcher polls the value for the whole run, so any moment in which a save leaves it absent
  // counts as a miss.
  std::thread watcher([&] {
    while (!stop) {
      if (!Read(ipc::kSendStatsValue)) ++missing;
    }
  });
  for (int i = 0; i < 40; ++i) {
    IpcQualityMonitor m;
    m.CountSend(Packet(1), true);
    ASSERT_TRUE(m.SaveSendStats());
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  auto table = ipc::SendStatsFromText(*Read(ipc::kSendStatsValue));
  // Each of the 40 saves adds one send to the stored table, so the totals build up across
  // monitors.
  EXPECT_EQ(((*table)[StatKey{10008, 20001, 80005}].total), 40u);
}

}  // namespace
