// The ring of a channel and the chunk pools, on real shared memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ipc/chunk_pool.h"
#include "ipc/shm_handle.h"
#include "ipc/shm_queue.h"
#include "tests/support/temp_machine.h"

namespace {

using ipc::ChunkPool;
using ipc::ShmMessage;
using ipc::ShmQueue;

// Drives the channel ring and the chunk pools through their static calls, on a real shared-memory
// mapping. The fixture maps one ShmQueue and initialises its header. PushByte sends one-byte
// pieces. Tests set receiver_mask, push, and Pop with a receiver bit and a per-receiver cursor
// that Pop advances. The ring holds 256 slots, so a receiver that never pops stops plain pushes
// after 256, and ForcePush then drops lagging receivers from the mask. The chunk tests acquire
// numbered chunks per size with a reader mask and check when Recycle returns them to the free
// list.
class ShmQueueTest : public testsupport::MachineTest {
 protected:
  void SetUp() override {
    // Each test gets a freshly mapped and initialised queue, so the write cursor starts at 0 and
    // no receiver bit is set.
    ASSERT_TRUE(shm_.Map("queue_under_test", sizeof(ShmQueue), true));
    q_ = static_cast<ShmQueue*>(shm_.address());
    ShmQueue::InitHeader(q_);
  }
  bool PushByte(std::uint8_t b) {
    // The Piece is filled by position, and its payload is the local copy b with length 1.
    ShmQueue::Piece p{1, b, -63, &b, 1};
    return ShmQueue::Push(q_, p, ipc::ClearSlot);
  }
  ipc::ShmHandle shm_;
  ShmQueue* q_ = nullptr;
};

TEST_F(ShmQueueTest, FirstPushWritesSlotZero) {
  EXPECT_FALSE(PushByte(1));  // no receiver
  // Setting bit 1 registers receiver 1, after which the same kind of push succeeds.
  q_->receiver_mask = 1;
  ASSERT_TRUE(PushByte(7));
  EXPECT_EQ(q_->write_cursor.load(), 1u);
  // While a slot holds an unread message its commit word is all ones, and the low half of
  // read_state is 1 for the single receiver.
  EXPECT_EQ(q_->slots[0].commit.load(), ~std::uint64_t{0});
  EXPECT_EQ(q_->slots[0].read_state.load() & 0xFFFFFFFF, 1u);
  std::uint32_t cursor = 0;
  ShmMessage m;
  // Pop reads the slot at the receiver's cursor and moves the cursor on by one. Once every
  // receiver in the mask has read the slot, its commit becomes the next position allowed to write
  // it: 0 + 256.
  ASSERT_TRUE(ShmQueue::Pop(q_, 1, &cursor, &m));
  EXPECT_EQ(m.payload[0], 7);
  EXPECT_EQ(m.remain, -63);
  EXPECT_EQ(cursor, 1u);
  EXPECT_EQ(q_->slots[0].commit.load(), 256u);  // free for position 256
  // Cursor 1 points at a slot nothing was written to, so Pop returns false.
  EXPECT_FALSE(ShmQueue::Pop(q_, 1, &cursor, &m));
}

TEST_F(ShmQueueTest, ALaggingReceiverFillsTheRingAndAForcedPushDropsIt) {
  q_->receiver_mask = 0b11;  // receiver 1 reads, receiver 2 never does
  std::uint32_t cursor = 0;
  ShmMessage m;
  // Receiver 1 drains each slot at once, but every slot stays unread by receiver 2, so after 256
  // pushes all the slots are held.
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(PushByte(static_cast<std::uint8_t>(i))) << i;
    ASSERT_TRUE(ShmQueue::Pop(q_, 1, &cursor, &m));
  }
  EXPECT_FALSE(PushByte(0));  // full for receiver 2
  testing::internal::CaptureStdout();
  std::uint8_t b = 9;
  // ForcePush removes the receivers still holding the needed slot from receiver_mask and then
  // writes. The printed line is checked word for word.
  EXPECT_TRUE(ShmQueue::ForcePush(q_, {1, 9, -63, &b, 1}, ipc::ClearSlot));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("force_push: k = 0, cc = 3, rem_cc = 2"), std::string::npos) << out;
  EXPECT_EQ(q_->receiver_mask.load(), 1u);
  ASSERT_TRUE(ShmQueue::Pop(q_, 1, &cursor, &m));
  EXPECT_EQ(m.payload[0], 9);
}

TEST_F(ShmQueueTest, AForcedPushWithOnlyTheLaggingReceiverFails) {
  q_->receiver_mask = 1;
  // Here receiver 1 never pops, so every slot waits on it. ForcePush drops it and leaves the mask
  // at 0, and, like a plain push with no receiver, it returns false.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(PushByte(1));
  EXPECT_FALSE(PushByte(1));
  testing::internal::CaptureStdout();
  std::uint8_t b = 2;
  EXPECT_FALSE(ShmQueue::ForcePush(q_, {1, 1, -63, &b, 1}, ipc::ClearSlot));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(q_->receiver_mask.load(), 0u);
}

TEST_F(ShmQueueTest, ConcurrentSendersNeverSeeAFalseFullRing) {
  // Eight threads push 30 pieces each into an empty ring (240 < 256): every
  // push must succeed, whatever the interleaving of their claims.
  for (int round = 0; round < 20; ++round) {
    q_->receiver_mask = 1;
    // The ring keeps its position across rounds, so the reader's cursor starts at the current
    // write cursor. Twenty rounds of 240 pieces wrap the 256-slot ring many times.
    std::uint32_t cursor = q_->write_cursor.load();
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 30; ++i) {
          std::uint8_t b = static_cast<std::uint8_t>(t);
          // Each piece carries its thread number and index and one payload byte.
          if (!ShmQueue::Push(q_, {static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i), -63, &b, 1},
                              ipc::ClearSlot)) {
            ++failures;
          }
        }
      });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    ShmMessage m;
    int read = 0;
    while (ShmQueue::Pop(q_, 1, &cursor, &m)) ++read;
    // Receiver 1 must read back all 240 pieces before the next round reuses the slots.
    ASSERT_EQ(read, 240);
  }
}

class ChunkPoolTest : public testsupport::MachineTest {};

// The boundaries sit 8 below each chunk size: 1016 fits 1024, while 1017 needs 2048.
TEST_F(ChunkPoolTest, SizesAndFreeListOrder) {
  EXPECT_EQ(ipc::ChunkSize(65), 1024u);
  EXPECT_EQ(ipc::ChunkSize(1016), 1024u);
  EXPECT_EQ(ipc::ChunkSize(1017), 2048u);
  EXPECT_EQ(ipc::ChunkSize(2040), 2048u);
  std::vector<std::int32_t> ids;
  // Each size has 32 chunks, handed out with ids 0 to 31 in order, so the 33rd Acquire fails.
  for (int i = 0; i < 32; ++i) {
    auto c = ChunkPool::Acquire(100, 1);
    ASSERT_TRUE(c);
    ids.push_back(c->id);
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_FALSE(ChunkPool::Acquire(100, 1));
  ChunkPool::Release(5, 100);
  auto again = ChunkPool::Acquire(100, 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, 5);  // the free list is a stack
}

TEST_F(ChunkPoolTest, AChunkReturnsWhenItsLastReaderIsDone) {
  auto c = ChunkPool::Acquire(500, 0b11);
  ASSERT_TRUE(c);
  EXPECT_EQ(ChunkPool::FreeCount(500), 31);
  // Recycle clears the reader bit given last. The chunk returns to the free list only when no bit
  // of the receiver mask given third is left, which is how d is freed below with a mask of 0b01.
  ChunkPool::Recycle(c->id, 500, 0b11, 0b01);
  EXPECT_EQ(ChunkPool::FreeCount(500), 31);
  ChunkPool::Recycle(c->id, 500, 0b11, 0b10);
  EXPECT_EQ(ChunkPool::FreeCount(500), 32);
  // A second release of a chunk whose mask is already 0 does not put it on
  // the free list twice.
  ChunkPool::Recycle(c->id, 500, 0b11, 0b10);
  EXPECT_EQ(ChunkPool::FreeCount(500), 32);
  // One reader left before the other received: the other's release frees it.
  auto d = ChunkPool::Acquire(500, 0b11);
  ChunkPool::Recycle(d->id, 500, 0b01, 0b01);
  EXPECT_EQ(ChunkPool::FreeCount(500), 32);
}

TEST_F(ChunkPoolTest, InvalidChunkNumbersAreRejected) {
  testing::internal::CaptureStderr();
  // Ids outside 0..31 are refused, and each refusal prints a line to stderr naming the operation,
  // the id and the size.
  EXPECT_EQ(ChunkPool::Find(32, 100), nullptr);
  EXPECT_EQ(ChunkPool::Find(-1, 100), nullptr);
  ChunkPool::Recycle(40, 100, 1, 1);
  ChunkPool::Release(-3, 100);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[find_storage] id is invalid: id = 32, size = 100"), std::string::npos) << err;
  EXPECT_NE(err.find("[find_storage] id is invalid: id = -1, size = 100"), std::string::npos);
  EXPECT_NE(err.find("[recycle_storage] id is invalid: id = 40, size = 100"), std::string::npos);
  EXPECT_NE(err.find("[release_storage] id is invalid: id = -3, size = 100"), std::string::npos);
}

TEST_F(ChunkPoolTest, OverwritingASlotKeepsAChunkThatAReaderStillReads) {
  ipc::ShmHandle shm;
  ASSERT_TRUE(shm.Map("q", sizeof(ShmQueue), true));
  auto* q = static_cast<ShmQueue*>(shm.address());
  ShmQueue::InitHeader(q);
  q->receiver_mask = 0b111;  // receivers 1 and 2 read, 4 lags
  auto chunk = ChunkPool::Acquire(300, 0b111);
  ASSERT_TRUE(chunk);
  std::memset(chunk->data, 'x', 300);
  // The piece points at chunk->id with length 0. This is the slot the forced push overwrites
  // later.
  ASSERT_TRUE(ShmQueue::Push(q, {1, 1, 300 - 64, &chunk->id, 0}, ipc::ClearSlot));
  std::uint32_t c1 = 0, c2 = 0;
  ShmMessage m;
  ASSERT_TRUE(ShmQueue::Pop(q, 1, &c1, &m));
  ASSERT_TRUE(ShmQueue::Pop(q, 2, &c2, &m));
  ChunkPool::Recycle(chunk->id, 300, 0b111, 0b01);  // reader 1 is done; reader 2 still reads in place
  std::uint8_t b = 0;
  // Readers 1 and 2 consume 255 more pieces while receiver 4 never pops, so together with the
  // first slot all 256 slots stay held.
  for (int i = 1; i < 256; ++i) {
    ASSERT_TRUE(ShmQueue::Push(q, {1, 2, -63, &b, 1}, ipc::ClearSlot));
    ASSERT_TRUE(ShmQueue::Pop(q, 1, &c1, &m));
    ASSERT_TRUE(ShmQueue::Pop(q, 2, &c2, &m));
  }
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ShmQueue::ForcePush(q, {1, 3, -63, &b, 1}, ipc::ClearSlot));  // overwrites the storage slot
  testing::internal::GetCapturedStdout();
  // Receiver 4 is dropped; the chunk stays taken for reader 2.
  EXPECT_EQ(ChunkPool::FreeCount(300), 31);
  auto other = ChunkPool::Acquire(300, 1);
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, chunk->id);
  // The chunk's bytes survive the overwrite, and the next Acquire does not hand this chunk out.
  EXPECT_EQ(static_cast<char*>(chunk->data)[299], 'x');
  ChunkPool::Release(other->id, 300);
  // After the forced push the mask is 0b011, so reader 2's release is the last one needed.
  ChunkPool::Recycle(chunk->id, 300, q->receiver_mask.load(), 0b10);
  EXPECT_EQ(ChunkPool::FreeCount(300), 32);
}

}  // namespace
