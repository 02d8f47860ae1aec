#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "node_property_pages_fixture.h"
#include "node_property_pages_test_util.h"
#include "storage/sst/nodes/node_property_cell_sort.h"

namespace velk {
namespace {

using namespace npp_test;

NodePropertyCell cell(std::string name, uint32_t id, uint8_t state = 0) {
  NodePropertyCell c;
  c.name = std::move(name);
  c.node_id = nid(id);
  c.ordinal = id;
  c.state = state;
  if (state == 1) c.value_length = 3;
  return c;
}

std::vector<NodePropertyCell> drain(NodePropertyCellMerge& m) {
  std::vector<NodePropertyCell> out;
  for (;;) {
    auto c = m.next();
    EXPECT_TRUE(c) << error_of(c);
    if (!c || !*c) return out;
    out.push_back(std::move(**c));
  }
}

TEST(NodePropertyCellSort, TieredRunsMergeInKeyOrder) {
  NodePropertyCellSort sort(65536);  // budget 49152
  EXPECT_EQ(sort.fan_in(), 32u);
  // Ids pushed in descending order across runs still come out ascending.
  for (uint32_t r = 0; r < 33; ++r) {
    ASSERT_TRUE(sort.push(cell("ab", 100 - r)));
    ASSERT_TRUE(sort.push(cell("abcd", 100 - r, 1)));
    ASSERT_TRUE(sort.spill());
  }
  EXPECT_EQ(sort.fan_in(), 32u);  // 49152 / 100, clamped
  EXPECT_EQ(sort.run_count(), 2u);  // 32 merged into one, plus the last
  auto merge = sort.finish();
  ASSERT_TRUE(merge) << error_of(merge);
  EXPECT_EQ(merge->run_count(), 2u);
  auto cells = drain(*merge);
  ASSERT_EQ(cells.size(), 66u);
  for (size_t i = 1; i < cells.size(); ++i) EXPECT_TRUE(node_property_cell_less(cells[i - 1], cells[i])) << i;
  EXPECT_EQ(cells[0].name, "ab");
  EXPECT_EQ(cells[0].node_id, nid(68));
  EXPECT_EQ(cells[33].name, "abcd");
  EXPECT_EQ(cells[33].value_length, 3u);

  NodePropertyCellSort wide(65536);
  ASSERT_TRUE(wide.push(cell(std::string(24480, 'n'), 1)));  // retained 24576
  EXPECT_EQ(wide.fan_in(), 2u);
  for (uint32_t r = 2; r <= 4; ++r) ASSERT_TRUE(wide.push(cell(std::string(24480, 'n'), r)));
  // Each push beyond the second spills; levels of two merge at once.
  auto all = wide.finish();
  ASSERT_TRUE(all);
  EXPECT_LE(all->run_count(), 2u);
  EXPECT_EQ(drain(*all).size(), 4u);

  NodePropertyCellSort none(65536);
  auto empty = none.finish();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(drain(*empty).empty());
}

TEST(NodePropertyCellSort, CellsInRowOrderSortAsCellsInAnyOrder) {
  // Rows in node order, each with its properties, over runs of about 64
  // cells; then the same with one property's ids running backwards.
  const std::vector<std::string> names{"name", "age", "\xc3\xa9t\xc3\xa9", "a_long_property_name_1",
                                       "a_long_property_name_0", "ab", "b"};
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards ? "backwards" : "row order");
    NodePropertyCellSort sort(16384 + 64 * 110);
    std::vector<NodePropertyCell> all;
    for (uint32_t row = 0; row < 300; ++row) {
      for (size_t k = 0; k < names.size(); ++k) {
        if ((row + k) % 3 == 0) continue;
        all.push_back(cell(names[k], backwards && k == 1 ? 1000 - row : row + 1, row % 2));
        ASSERT_TRUE(sort.push(all.back()));
      }
    }
    auto merge = sort.finish();
    ASSERT_TRUE(merge) << error_of(merge);
    std::sort(all.begin(), all.end(), node_property_cell_less);
    EXPECT_TRUE(drain(*merge) == all);
  }
}

TEST(NodePropertyCellSort, DamagedRunRecords) {
  std::vector<uint8_t> good;
  encode_scratch_record(cell("a", 1), good);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"flipped bit", 60, 0, "corrupted: node property scratch record CRC mismatch"},
      {"state 2", 28, 2, "corrupted: node property scratch record flags invalid"},
      {"state 0 with a length", 40, 5, "corrupted: node property scratch record flags invalid"},
      {"reserved", 30, 1, "corrupted: node property scratch record flags invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    if (c.at == 60) bytes[52] ^= 0x04;
    else bytes[c.at] = c.value;
    NodePropertyRun run{SpoolStream(), 1};
    ASSERT_TRUE(run.file.write_all(bytes));
    std::vector<NodePropertyRun> runs;
    runs.push_back(std::move(run));
    auto m = NodePropertyCellMerge::open(std::move(runs));
    EXPECT_EQ(error_of(m), c.want);
  }
  // A run that ends before its count is an I/O error.
  NodePropertyRun short_run{SpoolStream(), 2};
  ASSERT_TRUE(short_run.file.write_all(good));
  std::vector<NodePropertyRun> runs;
  runs.push_back(std::move(short_run));
  auto m = NodePropertyCellMerge::open(std::move(runs));
  ASSERT_TRUE(m);
  auto first = m->next();
  EXPECT_EQ(first.has_value() ? 0 : static_cast<int>(first.error().kind()), static_cast<int>(StorageError::Kind::Io));
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(NodePropertyCellSort, KeyOrder) {
  auto c = [](std::string name, NodeIdBytes id, uint64_t ordinal) {
    NodePropertyCell x;
    x.name = std::move(name);
    x.node_id = id;
    x.ordinal = ordinal;
    return x;
  };
  NodeIdBytes lo{}, hi{};
  hi[0] = 0x80;  // high bytes order as unsigned
  lo[15] = 0xff;
  const std::string long_a = "abcdefghijklmnop", long_b = "abcdefghijklmnoq";
  struct Case {
    NodePropertyCell a, b;
  };
  const std::vector<Case> less = {
      {c("a", hi, 0), c("ab", lo, 0)},          // a name before its extensions
      {c("a", hi, 9), c("b", lo, 0)},
      {c(long_a, hi, 0), c(long_b, lo, 0)},     // differs past the first eight bytes
      {c("\x7f", hi, 0), c("\x80", lo, 0)},     // bytes compare unsigned
      {c("n", lo, 5), c("n", hi, 0)},
      {c("n", lo, 1), c("n", lo, 2)},
  };
  for (size_t i = 0; i < less.size(); ++i) {
    EXPECT_TRUE(node_property_cell_less(less[i].a, less[i].b)) << i;
    EXPECT_FALSE(node_property_cell_less(less[i].b, less[i].a)) << i;
  }
  EXPECT_FALSE(node_property_cell_less(c("n", lo, 1), c("n", lo, 1)));
}

}  // namespace
}  // namespace velk
