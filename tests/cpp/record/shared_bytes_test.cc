#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/record/shared_bytes.h"

namespace velk {
namespace {

TEST(SharedBytes, OwnCopiesWrappedStringsAndNull) {
  const SharedBytes none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(none.view(), "");

  const SharedBytes empty{std::string_view()};
  EXPECT_TRUE(empty);  // an empty upsert is not a tombstone
  EXPECT_EQ(empty.size(), 0u);

  std::string source = "payload";
  const SharedBytes copied{source};
  source[0] = 'X';
  EXPECT_EQ(*copied, "payload");
  EXPECT_EQ(copied->size(), 7u);

  auto shared = std::make_shared<const std::string>("wrapped");
  const SharedBytes wrapped = shared;
  EXPECT_EQ(wrapped.data(), shared->data());  // no copy
  EXPECT_EQ(*wrapped, "wrapped");
  shared.reset();
  EXPECT_EQ(*wrapped, "wrapped");

  // Identity, as pointers compare: equal bytes of another block differ.
  const SharedBytes same = copied;
  EXPECT_TRUE(same == copied);
  EXPECT_FALSE(SharedBytes(std::string_view("payload")) == copied);
}

// Slices of one block keep it alive however they are released: the block
// goes with the last of them (ASan and LeakSanitizer report either fault),
// including slices cut in bulk with some of the cut's references unused.
TEST(SharedBytes, SlicesKeepTheirBlockUntilTheLastGoes) {
  std::vector<SharedBytes> kept;
  std::vector<std::string> want;
  {
    SharedBytes::Block::Ref block(SharedBytes::Block::make(4096));
    for (size_t i = 0; i < 4096; ++i) block->mutable_data()[i] = static_cast<char>('a' + i % 26);
    for (size_t i = 0; i + 40 <= 4096; i += 40) {
      kept.push_back(block->slice(std::string_view(block->data() + i, i % 37)));
      want.emplace_back(block->data() + i, i % 37);
    }
    {
      SharedBytes::Cutter cutter(block.get(), 100);
      for (size_t i = 0; i < 60; ++i) {
        kept.push_back(cutter.cut(std::string_view(block->data() + i, 7)));
        want.emplace_back(block->data() + i, 7);
      }
    }
    kept.push_back(block->slice(std::string_view(block->data(), 4096)));
    want.emplace_back(block->data(), 4096);
  }
  std::vector<SharedBytes> odd;
  for (size_t i = 1; i < kept.size(); i += 2) odd.push_back(std::move(kept[i]));
  std::thread t([moved = std::move(odd)]() mutable { moved.clear(); });
  t.join();
  for (size_t i = 0; i < kept.size(); i += 2) {
    ASSERT_TRUE(kept[i]) << i;
    EXPECT_EQ(*kept[i], want[i]) << i;
    SharedBytes copy = kept[i];
    kept[i].reset();
    EXPECT_EQ(*copy, want[i]) << i;
  }
}

}  // namespace
}  // namespace velk
