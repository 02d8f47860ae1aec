#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime/channel.h"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, DeliversInOrderAndBlocksTheSenderWhileFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(tx.send(i));
      sent.store(i + 1);
    }
    // tx is dropped without close(): the stream still ends.
  });
  // Two items fit; the third send waits for the receiver.
  while (sent.load() < 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2);
  std::vector<int> got;
  while (auto v = rx.receive()) got.push_back(*v);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(rx.receive().has_value());
}

TEST(BoundedChannel, ClosingTheSenderLetsQueuedItemsDrainFirst) {
  auto [tx, rx] = bounded_channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
  tx.close();
  EXPECT_FALSE(tx.send(std::make_unique<int>(8)));
  auto first = rx.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 7);
  EXPECT_FALSE(rx.receive().has_value());
}

TEST(BoundedChannel, ClosingTheReceiverFailsABlockedSend) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.is_closed());
  std::atomic<int> outcome{-1};
  std::thread producer([&] { outcome.store(tx.send(2) ? 1 : 0); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(outcome.load(), -1);  // still blocked on the full queue
  { Receiver<int> gone = std::move(rx); }
  producer.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(3));
}

TEST(JoinHandle, ReturnsTheValueOrTheExceptionText) {
  Runtime rt(Runtime::Options{.workers = 1});
  auto [tx, rx] = bounded_channel<int>(2);
  auto sum = spawn_joinable(rt, [rx = std::move(rx)]() mutable {
    int total = 0;
    while (auto v = rx.receive()) total += *v;
    return total;
  });
  for (int i = 1; i <= 10; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();
  auto joined = sum.join();
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, 55);

  auto [tx2, rx2] = bounded_channel<int>(2);
  auto failing = spawn_joinable(rt, [rx = std::move(rx2)]() mutable -> int {
    (void)rx.receive();
    throw std::runtime_error("spool disk vanished");
  });
  ASSERT_TRUE(tx2.send(1));
  // The task died holding the receiving end: later sends fail, not block.
  auto died = failing.join();
  ASSERT_FALSE(died.has_value());
  EXPECT_EQ(died.error(), "spool disk vanished");
  EXPECT_FALSE(tx2.send(2));
  EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace velk::runtime
