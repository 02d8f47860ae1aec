// A whole object in memory behind the range-source interface: bounds, the
// one-after-another batched read and its counters.
#include <gtest/gtest.h>

#include "storage/store/range_source.h"

namespace velk {
namespace {

TEST(BufferRangeSource, ServesRangesInOrderAndStopsAtTheFirstBadOne) {
  BufferRangeSource src(SharedBuffer::copy_of("0123456789"));
  EXPECT_EQ(src.object_size(), 10u);
  EXPECT_EQ(src.read_range(2, 5)->view(), "234");
  EXPECT_EQ(src.read_range(10, 10)->view(), "");
  const ByteRange two[] = {{8, 10}, {0, 1}};
  EXPECT_EQ(*src.read_ranges(two), (std::vector<Bytes>{"89", "0"}));
  EXPECT_EQ(src.range_reads(), 4u);
  EXPECT_EQ(src.range_read_bytes(), 6u);

  const StorageError outside = StorageError::invariant("range read past the end of the object");
  for (const ByteRange r : {ByteRange{9, 11}, ByteRange{5, 4}, ByteRange{11, 11}}) {
    EXPECT_EQ(src.read_range(r.start, r.end).error(), outside) << r.start << ".." << r.end;
  }
  BufferRangeSource fresh(SharedBuffer::copy_of("0123456789"));
  const ByteRange bad_second[] = {{0, 2}, {5, 99}, {1, 2}};
  EXPECT_EQ(fresh.read_ranges(bad_second).error(), outside);
  EXPECT_EQ(fresh.range_reads(), 2u);  // the third range is never read
  EXPECT_EQ(fresh.range_read_bytes(), 2u);
}

}  // namespace
}  // namespace velk
