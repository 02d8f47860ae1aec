#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime/semaphore.h"

namespace velk::runtime {
namespace {

using namespace std::chrono_literals;

void wait_for_waiters(const FifoSemaphore& sem, size_t n) {
  while (sem.waiting() < n) std::this_thread::sleep_for(1ms);
}

TEST(FifoSemaphore, CancelledHeadLetsTheNextWaiterThrough) {
  FifoSemaphore sem(2);
  ASSERT_EQ(sem.acquire(1), FifoSemaphore::Outcome::Acquired);
  CancellationToken token;
  FifoSemaphore::Outcome head = FifoSemaphore::Outcome::Acquired;
  FifoSemaphore::Outcome next = FifoSemaphore::Outcome::Cancelled;
  std::thread a([&] { head = sem.acquire(2, &token); });
  wait_for_waiters(sem, 1);
  std::thread b([&] { next = sem.acquire(1); });
  wait_for_waiters(sem, 2);
  EXPECT_FALSE(sem.try_acquire(1));  // queued waiters come first
  token.cancel();
  a.join();
  b.join();
  EXPECT_EQ(head, FifoSemaphore::Outcome::Cancelled);
  EXPECT_EQ(next, FifoSemaphore::Outcome::Acquired);
  EXPECT_EQ(sem.available(), 0u);
  sem.release(2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(FifoSemaphore, CloseFailsWaitersWithoutTakingPermits) {
  FifoSemaphore sem(1);
  FifoSemaphore::Outcome out = FifoSemaphore::Outcome::Acquired;
  std::thread t([&] { out = sem.acquire(2); });
  wait_for_waiters(sem, 1);
  sem.close();
  t.join();
  EXPECT_EQ(out, FifoSemaphore::Outcome::Closed);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_EQ(sem.acquire(1), FifoSemaphore::Outcome::Closed);
  EXPECT_EQ(sem.acquire(0), FifoSemaphore::Outcome::Acquired);
}

}  // namespace
}  // namespace velk::runtime
