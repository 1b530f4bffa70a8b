/*
 * Checks the channel adapters made from an id: each call builds a new adapter, ids match whatever
 * their case, unknown or empty ids give null, the process-wide interface is one shared Morvane
 * adapter, and the 64-bit FNV-1a hash gives the standard values.
 */
#include "common/env/channel_interface.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace sdk_channel;

TEST(ChannelInterface, RegisteredIdsMakeANewAdapterEachTime) {
  auto a = KuvoChannelInterface::createInterfaceFromId("Morvane");
  // Two calls with one id give two distinct objects, so adapters are not cached.
  auto b = KuvoChannelInterface::createInterfaceFromId("Morvane");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->name(), "Morvane");
  KuvoChannelInfo morvane = a->query();
  EXPECT_EQ(morvane.flag, 1);
  EXPECT_EQ(morvane.value, "");

  auto pyxa = KuvoChannelInterface::createInterfaceFromId("Pyxa");
  ASSERT_TRUE(pyxa);
  EXPECT_EQ(pyxa->name(), "Pyxa");
  EXPECT_EQ(pyxa->query().flag, 0);
  // Pyxa reports flag 0 but the same empty value as Morvane.
  EXPECT_EQ(pyxa->query().value, morvane.value);
}

TEST(ChannelInterface, UnknownIdsGiveNothingAndCaseDoesNotMatter) {
  EXPECT_EQ(KuvoChannelInterface::createInterfaceFromId("Other"), nullptr);
  EXPECT_EQ(KuvoChannelInterface::createInterfaceFromId(""), nullptr);
  // The id is compared without regard to case, and found in any spelling.
  for (const char* id : {"morvane", "MORVANE", "mOrVaNe"}) {
    auto adapter = KuvoChannelInterface::createInterfaceFromId(id);
    ASSERT_TRUE(adapter) << id;
    EXPECT_EQ(adapter->name(), "Morvane");
  }
  ASSERT_TRUE(KuvoChannelInterface::createInterfaceFromId("pyxa"));
}

TEST(ChannelInterface, TheProcessWideInterfaceIsOneMorvaneAdapter) {
  std::vector<KuvoChannelInterface*> seen(8);
  std::vector<std::thread> threads;
  // Eight threads fetching it at once all get the same pointer.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = GetChannelInterface(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->name(), "Morvane");
  EXPECT_EQ(seen[0]->query().flag, 1);
}

TEST(ChannelInterface, Fnv1aMatchesTheStandardValues) {
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
