#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "storage/record/shared_bytes_pool.h"

namespace velk {
namespace {

// Payloads of every size, spanning many chunks and one larger than a chunk,
// keep their bytes after the pool is gone and while others are released
// around them (ASan reports any block freed with a live neighbour).
TEST(SharedBytesPool, PayloadsOutliveThePoolAndFreeOnAnyThread) {
  std::vector<SharedBytes> kept;
  std::vector<std::string> want;
  {
    SharedBytesPool pool;
    for (size_t i = 0; i < 5000; ++i) {
      std::string bytes(i % 97, static_cast<char>('a' + i % 26));
      if (i == 2500) bytes.assign(200 * 1024, 'z');
      kept.push_back(pool.make(bytes));
      want.push_back(std::move(bytes));
    }
    EXPECT_EQ(*pool.make(""), "");
  }
  // Release every other payload on another thread, the rest here.
  std::vector<SharedBytes> odd;
  for (size_t i = 1; i < kept.size(); i += 2) odd.push_back(std::move(kept[i]));
  std::thread t([moved = std::move(odd)]() mutable { moved.clear(); });
  t.join();
  for (size_t i = 0; i < kept.size(); i += 2) {
    ASSERT_TRUE(kept[i]) << i;
    EXPECT_EQ(*kept[i], want[i]) << i;
    auto copy = kept[i];
    kept[i].reset();
    EXPECT_EQ(*copy, want[i]) << i;
  }
}

}  // namespace
}  // namespace velk
