// Channels between objects of one process and of several processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/chunk_pool.h"
#include "ipc/shm_channel.h"
#include "ipc/shm_handle.h"
#include "ipc/shm_support.h"
#include "platform/kernel_objects.h"
#include "tests/support/spawned_peer.h"
#include "tests/support/temp_machine.h"

namespace {

using ipc::ShmChannel;
using testsupport::BuiltProgram;
using testsupport::SpawnedPeer;

class ShmChannelTest : public testsupport::MachineTest {
 protected:
  std::unique_ptr<ShmChannel> Receiver(const std::string& name = "ch") {
    auto r = ShmChannel::Open(name, true);
    EXPECT_TRUE(r->Connect(true));
    return r;
  }
  std::unique_ptr<ShmChannel> Sender(const std::string& name = "ch") {
    auto s = ShmChannel::Open(name, true);
    EXPECT_TRUE(s->Connect(false));
    return s;
  }
  static std::string Text(const ipc::RecvBuffer& b) {
    return std::string(static_cast<const char*>(b.data()), b.size());
  }
  // The remains of the pieces the ring holds from `from` on.
  std::vector<int> Remains(ShmChannel* ch, std::uint32_t from) {
    std::vector<int> out;
    for (std::uint32_t w = from; w < ch->queue()->write_cursor.load(); ++w) {
      out.push_back(ch->queue()->slots[w & 255].msg.remain);
    }
    return out;
  }
};

TEST_F(ShmChannelTest, ObjectNamesAreTheSharedFormat) {
  auto r = Receiver("Installer");
  std::vector<std::string> names;
  for (const auto& o : platform::ListKernelObjects()) names.push_back(o.name);
  for (const char* expected : {"Global\\__IPC_SHM____QU_CONN__64__8__Installer",
                               "Global\\__IPC_SHM____AC_CONN__Installer", "Global\\__IPC_SHM____CA_CONN__",
                               "Global\\_cond_sem__waiter_cond___RD_CONN__Installer",
                               "Global\\_cond_lock__waiter_cond___RD_CONN__Installer",
                               "Global\\__IPC_SHM___cond_shm__waiter_cond___RD_CONN__Installer",
                               "Global\\_cond_sem__waiter_cond___WT_CONN__Installer",
                               "Global\\_cond_sem__waiter_cond___CC_CONN__Installer"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  bool waiter_lock = false;
  for (const auto& n : names) waiter_lock = waiter_lock || n.find("_waiter_lock___RD_CONN__Installer") != std::string::npos;
  EXPECT_TRUE(waiter_lock);
}

TEST_F(ShmChannelTest, PieceLayoutOfShortAndLongMessages) {
  auto r = Receiver();
  auto s = Sender();
  std::string m64(64, 'a'), m200(200, 'b');
  std::uint32_t start = r->queue()->write_cursor.load();
  ASSERT_TRUE(s->Send(0, m64.data(), m64.size()));
  EXPECT_EQ(Remains(r.get(), start), std::vector<int>({0}));
  EXPECT_EQ(Text(r->Recv(0)), m64);
  // Long messages go through a chunk while one is free: one storage piece.
  start = r->queue()->write_cursor.load();
  ASSERT_TRUE(s->Send(0, m200.data(), m200.size()));
  EXPECT_EQ(Remains(r.get(), start), std::vector<int>({136}));
  EXPECT_EQ(r->queue()->slots[start & 255].msg.storage, 1);
  EXPECT_EQ(Text(r->Recv(0)), m200);
  // With every chunk of that size taken, they travel in 64-byte pieces.
  std::vector<std::int32_t> taken;
  while (auto c = ipc::ChunkPool::Acquire(200, 0)) taken.push_back(c->id);
  EXPECT_EQ(taken.size(), 32u);
  start = r->queue()->write_cursor.load();
  ASSERT_TRUE(s->Send(0, m200.data(), m200.size()));
  EXPECT_EQ(Remains(r.get(), start), std::vector<int>({136, 72, 8, -56}));
  EXPECT_EQ(Text(r->Recv(0)), m200);
  std::string m65(65, 'c');
  start = r->queue()->write_cursor.load();
  ASSERT_TRUE(s->Send(0, m65.data(), m65.size()));
  EXPECT_EQ(Remains(r.get(), start), std::vector<int>({1, -63}));
  EXPECT_EQ(Text(r->Recv(0)), m65);
}

TEST_F(ShmChannelTest, BroadcastToThirtyTwoReceiversAndNoThirtyThird) {
  std::vector<std::unique_ptr<ShmChannel>> receivers;
  for (int i = 0; i < 32; ++i) receivers.push_back(Receiver());
  auto extra = ShmChannel::Open("ch", true);
  EXPECT_FALSE(extra->Connect(true));
  auto s = Sender();
  std::string big(5000, 'z');
  big[4999] = 'e';
  ASSERT_TRUE(s->Send(0, "hi", 3));
  ASSERT_TRUE(s->Send(0, big.data(), big.size()));
  for (auto& r : receivers) {
    EXPECT_EQ(Text(r->Recv(0)), std::string("hi", 3));
    EXPECT_EQ(Text(r->Recv(0)), big);
  }
  EXPECT_EQ(ipc::ChunkPool::FreeCount(5000), 32);  // every reader gave its share back
}

TEST_F(ShmChannelTest, LateReceiverAndNoReceiver) {
  auto s = Sender();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(s->Send(0, "x", 2));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "fail: send, there is no receiver on this connection.\n");
  auto early = Receiver();
  ASSERT_TRUE(s->Send(0, "one", 4));
  auto late = Receiver();
  ASSERT_TRUE(s->Send(0, "two", 4));
  EXPECT_STREQ(static_cast<const char*>(early->Recv(0).data()), "one");
  EXPECT_STREQ(static_cast<const char*>(late->Recv(0).data()), "two");
  EXPECT_TRUE(late->Recv(0).empty());
}

TEST_F(ShmChannelTest, AnObjectSkipsItsOwnMessages) {
  auto both = ShmChannel::Open("ch", true);
  ASSERT_TRUE(both->Connect(true));
  auto other = Receiver();
  ASSERT_TRUE(both->Send(0, "mine", 5));
  EXPECT_TRUE(both->Recv(0).empty());
  EXPECT_STREQ(static_cast<const char*>(other->Recv(0).data()), "mine");
}

TEST_F(ShmChannelTest, QuitDuringATimedReceiveReturnsAtOnce) {
  auto r = Receiver();
  std::atomic<bool> done{false};
  std::thread t([&] {
    ipc::RecvBuffer b = r->Recv(100000000);  // about 11 real days
    EXPECT_TRUE(b.empty());
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(done);
  r->Disconnect();
  t.join();
  EXPECT_TRUE(done);
}

TEST_F(ShmChannelTest, AChunkWhosePushFailedGoesBack) {
  // The only receiver lags a full ring behind: the storage piece cannot be
  // pushed, and the forced push drops that receiver.
  auto r = Receiver();
  auto s = Sender();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s->Send(0, "x", 2));
  std::string big(3000, 'q');
  testing::internal::CaptureStdout();
  EXPECT_FALSE(s->Send(0, big.data(), big.size()));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ipc::ChunkPool::FreeCount(3000), 32);
}

TEST_F(ShmChannelTest, ALengthFromSharedMemoryIsCappedBeforeAllocation) {
  auto r = Receiver();
  auto s = Sender();
  // A forged first piece announcing 2 GiB, then a real message.
  ipc::ShmQueue::Piece forged{999, 77, 0x7FFFFFF0, "abc", 3};
  ASSERT_TRUE(ipc::ShmQueue::Push(r->queue(), forged));
  std::int32_t chunk = 3;
  ipc::ShmQueue::Piece forged_storage{999, 78, 0x7FFFFFF0, &chunk, 0};
  ASSERT_TRUE(ipc::ShmQueue::Push(r->queue(), forged_storage));
  ASSERT_TRUE(s->Send(0, "ok", 3));
  testing::internal::CaptureStderr();
  ipc::RecvBuffer b = r->Recv(0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(static_cast<const char*>(b.data()), "ok");
  EXPECT_NE(err.find("fail: recv, message too large"), std::string::npos) << err;
  // A sender refuses such a message as well.
  testing::internal::CaptureStderr();
  std::vector<char> huge(ipc::kMaxMessageSize + 1, 'h');
  EXPECT_FALSE(s->Send(0, huge.data(), huge.size()));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("message too large"), std::string::npos);
}

TEST_F(ShmChannelTest, AQueueMappingTooSmallGivesNoQueue) {
  ipc::ShmHandle squatter;
  ASSERT_TRUE(squatter.Map(ipc::QueueShmName("ch"), 100, true));
  testing::internal::CaptureStderr();
  auto ch = ShmChannel::Open("ch", true);
  EXPECT_FALSE(ch->has_queue());
  EXPECT_FALSE(ch->Connect(true));
  EXPECT_FALSE(ch->Send(0, "x", 2));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("mapping too small"), std::string::npos) << err;
  EXPECT_NE(err.find("fail: send, queue_of(h)->elems() == nullptr"), std::string::npos) << err;
}

TEST_F(ShmChannelTest, ReceiversInOtherProcessesGetLargeMessagesAndAKilledOneDoesNotStopTheOthers) {
  std::vector<std::unique_ptr<SpawnedPeer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<SpawnedPeer>(BuiltProgram("tests/ipc_peer"), std::vector<std::string>{"recv", "far"}));
    ASSERT_EQ(peers.back()->ReadLine(), "ready");
  }
  auto s = Sender("far");
  std::string big(64 * 1024, 0);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  unsigned long sum = 0;
  for (unsigned char c : big) sum = sum * 31 + c;
  std::string expected = "got " + std::to_string(big.size()) + " " + std::to_string(sum);
  ASSERT_TRUE(s->Send(0, big.data(), big.size()));
  for (auto& p : peers) EXPECT_EQ(p->ReadLine(), expected);
  peers[1]->Kill(SIGKILL);
  peers[1]->Wait();
  // The dead receiver keeps its bit; the others go on receiving, well past a
  // full ring, once the dead one is dropped by a forced push.
  testing::internal::CaptureStdout();
  for (int batch = 0; batch < 12; ++batch) {
    for (int i = 0; i < 25; ++i) {
      std::string m = "m" + std::to_string(batch * 25 + i);
      ASSERT_TRUE(s->Send(0, m.data(), m.size() + 1));
    }
    for (int idx : {0, 2}) {
      for (int got = 0; got < 25;) {
        auto line = peers[idx]->ReadLine(10000);
        ASSERT_TRUE(line) << "batch " << batch;
        if (line->rfind("got ", 0) == 0) ++got;
      }
    }
  }
  std::string notes = testing::internal::GetCapturedStdout();
  EXPECT_NE(notes.find("force_push"), std::string::npos);
}

// A long message travels in a shared chunk. When its sender ends before the
// receiver has taken the chunk, and a new message of another channel takes
// the same chunk, the receiver must not hand out those bytes as the first
// message: it gets the first message or nothing.
TEST_F(ShmChannelTest, AChunkTakenOverByAnotherMessageIsNeverReadAsTheFirst) {
  auto r = Receiver("first");
  {
    SpawnedPeer sender(BuiltProgram("tests/ipc_peer"), {"send-exit", "first", "1500", "A"});
    ASSERT_EQ(sender.ReadLine(), "sent");
    EXPECT_EQ(sender.Wait(), 0);
  }
  auto other_r = Receiver("second");
  auto other_s = Sender("second");
  std::string other(1500, 'B');
  ASSERT_TRUE(other_s->Send(0, other.data(), other.size()));
  testing::internal::CaptureStdout();
  ipc::RecvBuffer b = r->Recv(0);
  std::string notes = testing::internal::GetCapturedStdout();
  if (!b.empty()) {
    EXPECT_EQ(Text(b), std::string(1500, 'A'));
  } else {
    EXPECT_NE(notes.find("fail: shm::handle for large message"), std::string::npos) << notes;
  }
  EXPECT_EQ(Text(other_r->Recv(0)), other);
}

// A receiver that falls a ring behind is dropped by a forced push; a newer
// receiver may take its bit. The old one, when it reads again, takes a bit
// of its own and hears new messages; when it leaves, it leaves the newer
// one's bit alone.
TEST_F(ShmChannelTest, AnEvictedReceiverRejoinsAndLeavesANewerOneAlone) {
  auto keeper = Receiver();  // reads as it goes
  auto old_r = Receiver();
  const std::uint32_t old_bit = old_r->receiver_bit();
  auto s = Sender();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(s->Send(0, "x", 2));
    ASSERT_FALSE(keeper->Recv(0).empty());
  }
  std::string notes = testing::internal::GetCapturedStdout();
  EXPECT_NE(notes.find("force_push"), std::string::npos);
  EXPECT_EQ(s->queue()->receiver_mask.load() & old_bit, 0u);
  auto new_r = Receiver();
  EXPECT_EQ(new_r->receiver_bit(), old_bit);  // the lowest free bit

  // The old receiver catches up with the ring and hears what comes next.
  while (!old_r->Recv(0).empty()) {
  }
  ASSERT_TRUE(s->Send(0, "after", 6));
  EXPECT_STREQ(static_cast<const char*>(old_r->Recv(0).data()), "after");
  while (!new_r->Recv(0).empty()) {
  }
  EXPECT_NE(old_r->receiver_bit(), 0u);
  EXPECT_NE(old_r->receiver_bit(), new_r->receiver_bit());

  old_r->Disconnect();
  EXPECT_NE(s->queue()->receiver_mask.load() & new_r->receiver_bit(), 0u);
  ASSERT_TRUE(s->Send(0, "later", 6));
  EXPECT_STREQ(static_cast<const char*>(new_r->Recv(0).data()), "later");
}

// Two receivers in other processes wait for every message with a receive
// that outlasts the test; each round the next message goes out only when
// both have reported the last one. A wake-up that one receiver takes from
// the other would leave that one asleep.
TEST_F(ShmChannelTest, EveryWaitingReceiverWakesForEveryMessage) {
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<SpawnedPeer>> peers;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<SpawnedPeer>(BuiltProgram("tests/ipc_peer"),
                                                  std::vector<std::string>{"recv-rounds", "wake", std::to_string(kRounds)}));
    ASSERT_EQ(peers.back()->ReadLine(), "ready");
  }
  auto s = Sender("wake");
  for (int k = 1; k <= kRounds; ++k) {
    std::string m = std::to_string(k);
    ASSERT_TRUE(s->Send(0, m.c_str(), m.size() + 1));
    for (auto& p : peers) ASSERT_EQ(p->ReadLine(10000), "got " + m) << "round " << k;
  }
  for (auto& p : peers) EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
