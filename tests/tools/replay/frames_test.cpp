/*
 * Tests Handoff, a bounded queue of batches between a producer thread and a consumer thread. Put
 * moves a batch in and leaves the producer an empty batch whose storage can be reused. Take
 * returns batches in order and returns false once the queue is closed and drained. A Put waiting
 * on a full queue returns false when its stop token fires.
 */
#include "replay/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace orv::replay {
namespace {

// Batch type for the tests. vector::clear keeps capacity, which lets the test see storage coming
// back.
struct Numbers {
  std::vector<int> values;
  void clear() { values.clear(); }
};

TEST(Handoff, BatchesArriveInOrderAndTheirStorageComesBack) {
  Handoff<Numbers, 4> handoff;
  constexpr int kBatches = 2000;
  std::size_t reusedWithRoom = 0;
  std::jthread producer([&](const std::stop_token& stop) {
    Numbers b;
    for (int i = 0; i < kBatches; ++i) {
      // A capacity of at least 3 at the top of the loop means b holds storage from an earlier
      // batch.
      if (b.values.capacity() >= 3) ++reusedWithRoom;
      b.values = {i, i + 1, i + 2};
      ASSERT_TRUE(handoff.Put(b, stop));
      EXPECT_TRUE(b.values.empty());
    }
    handoff.Close();
  });
  Numbers got;
  int next = 0;
  while (handoff.Take(got)) {
    ASSERT_EQ(got.values, (std::vector<int>{next, next + 1, next + 2}));
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kBatches);
  EXPECT_TRUE(got.values.empty());
  EXPECT_GT(reusedWithRoom, kBatches / 2u);  // emptied batches went back to the producer
}

TEST(Handoff, AProducerWaitingForRoomStopsWhenAsked) {
  Handoff<Numbers, 2> handoff;
  std::atomic<int> put{0};
  std::atomic<bool> refused{false};
  std::jthread producer([&](const std::stop_token& stop) {
    for (;;) {
      Numbers b;
      b.values = {put.load()};
      if (!handoff.Put(b, stop)) {
        refused = true;
        return;
      }
      ++put;
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return put.load() == 2; }));  // full: the third Put waits
  // The blocked third Put must give up and return false rather than wait forever.
  producer.request_stop();
  producer.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(put.load(), 2);
}

}  // namespace
}  // namespace orv::replay
