#include "storage/search/vector/vector_v6_filter_build.h"

#include <gtest/gtest.h>

#include <tuple>

#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_blocks.h"

namespace velk {
namespace {

using namespace vector_v6;
using Observation = std::tuple<uint32_t, std::string, uint64_t>;  // property, value's ordered key, row

struct Built {
  StorageResult<FilterPostingsResult> result;
  std::vector<uint8_t> file;

  std::vector<uint8_t> raw(size_t property, size_t value) const {
    const auto& b = result->entries[property].values[value].block;
    return fetch_block(std::span(file).subspan(b.offset, b.stored_len), b, "filter posting block").value();
  }
};

Built build(uint64_t rows, std::vector<std::string> properties, const std::vector<Observation>& observations,
            BuildSettings settings = {}) {
  SecondaryIndexSorter sorter(1 << 20);
  for (const auto& [p, key, row] : observations) EXPECT_TRUE(sorter.push(p, key, observation_row_id(row)));
  auto file = open_spool_tempfile().value();
  Built out{build_filter_postings(std::move(sorter), rows, properties, settings, file.fd()), {}};
  out.file.resize(*search::file_length(file.fd()));
  EXPECT_TRUE(search::pread_exact(file.fd(), 0, out.file));
  return out;
}

std::string str(std::string s) { return NativeFilterValue(std::move(s)).ordered_key(); }
std::string num(int64_t v) { return NativeFilterValue(v).ordered_key(); }

TEST(VectorV6FilterBuild, WritesSparseVarintsUntilTheyReachTheBitmap) {
  std::vector<Observation> obs;
  for (uint64_t r : {20, 3, 10}) obs.emplace_back(0, str("a"), r);
  for (uint64_t r = 0; r < 8; ++r) obs.emplace_back(0, str("b"), r * 8);
  const auto b = build(64, {"genre", "none"}, obs);
  ASSERT_TRUE(b.result) << b.result.error().to_string();
  const auto& entries = b.result->entries;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "none");
  EXPECT_EQ(entries[1].document_count, 64u);
  EXPECT_TRUE(entries[1].values.empty());
  ASSERT_EQ(entries[0].values.size(), 2u);
  EXPECT_EQ(entries[0].values[0].encoding, search::FilterPostingEncoding::Sparse);
  EXPECT_EQ(entries[0].values[0].cardinality, 3u);
  EXPECT_EQ(b.raw(0, 0), (std::vector<uint8_t>{0x03, 0x07, 0x0A}));
  EXPECT_EQ(entries[0].values[1].encoding, search::FilterPostingEncoding::Dense);
  EXPECT_EQ(b.raw(0, 1), std::vector<uint8_t>(8, 0x01));
  // Blocks follow each other from where the file stood.
  EXPECT_EQ(entries[0].values[0].block.offset, 0u);
  EXPECT_EQ(entries[0].values[1].block.offset, entries[0].values[0].block.stored_len);
  EXPECT_EQ(b.result->value_count, 2u);
  EXPECT_EQ(b.result->largest_raw_posting, 8u);

  // Over 1000 rows the bitmap takes 128 bytes: 127 one-byte varints stay sparse.
  for (uint64_t n : {127, 128}) {
    std::vector<Observation> run;
    for (uint64_t r = 0; r < n; ++r) run.emplace_back(0, NativeFilterValue(true).ordered_key(), r);
    const auto big = build(1000, {"flag"}, run);
    ASSERT_TRUE(big.result);
    const auto& v = big.result->entries[0].values[0];
    EXPECT_EQ(v.encoding, n == 127 ? search::FilterPostingEncoding::Sparse : search::FilterPostingEncoding::Dense);
    EXPECT_EQ(v.block.raw_len, n == 127 ? 127u : 128u);
  }
}

TEST(VectorV6FilterBuild, LeavesOutAPropertyPastTheDistinctValueCap) {
  BuildSettings s;
  s.max_distinct_values = 3;
  std::vector<Observation> obs;
  for (uint64_t r = 0; r < 4; ++r) {
    obs.emplace_back(0, num(int64_t(r % 3)), r);
    obs.emplace_back(1, num(int64_t(r)), r);  // 4 values
    obs.emplace_back(2, str(r % 2 ? "x" : "y"), r);
  }
  const auto b = build(4, {"a", "b", "c"}, obs, s);
  ASSERT_TRUE(b.result) << b.result.error().to_string();
  const auto& r = *b.result;
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].name, "a");
  EXPECT_EQ(r.entries[1].name, "c");
  EXPECT_EQ(r.dropped, std::vector<std::string>{"b"});
  EXPECT_EQ(r.value_count, 5u);
  // The dropped property's blocks were cut out: the kept ones are contiguous
  // and end with the file.
  uint64_t at = 0;
  for (const auto& e : r.entries) {
    for (const auto& v : e.values) {
      EXPECT_EQ(v.block.offset, at);
      at += v.block.stored_len;
    }
  }
  EXPECT_EQ(at, b.file.size());
  EXPECT_EQ(b.raw(1, 0), (std::vector<uint8_t>{0x01, 0x02}));  // "x" on rows 1 and 3
}

TEST(VectorV6FilterBuild, RefusesBadObservations) {
  const std::string inv = "invariant violation: ";
  struct Case {
    std::string name;
    uint64_t rows;
    std::vector<Observation> obs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"row past the live rows", 4, {{0, str("a"), 4}}, inv + "vector filter observation leaves live ordinals"},
      {"property ordinal out of bounds", 4, {{1, str("a"), 0}}, inv + "vector filter property ordinal is out of bounds"},
  };
  for (const auto& c : cases) {
    const auto b = build(c.rows, {"p"}, c.obs);
    EXPECT_EQ(b.result ? "ok" : b.result.error().to_string(), c.want) << c.name;
  }
  auto raw = [&](std::string key, IndexNodeKey id) {
    SecondaryIndexSorter sorter(1 << 20);
    EXPECT_TRUE(sorter.push(0, key, id));
    auto file = open_spool_tempfile().value();
    auto r = build_filter_postings(std::move(sorter), 4, std::vector<std::string>{"p"}, {}, file.fd());
    return r ? std::string("ok") : r.error().to_string();
  };
  IndexNodeKey high{};
  high[0] = 1;
  EXPECT_EQ(raw(str("a"), high), inv + "vector filter ordinal exceeds u64");
  EXPECT_EQ(raw(std::string("\x00\x02", 2), observation_row_id(0)),
            inv + "vector filter value has an invalid ordered encoding");
  EXPECT_EQ(raw(std::string("\x03\xff", 2), observation_row_id(0)),
            inv + "vector filter string is not UTF-8: invalid utf-8 sequence");

  // The bitmap must fit a quarter of the budget, with or without filters.
  const auto huge = build(134217729, {}, {});
  EXPECT_EQ(huge.result ? "ok" : huge.result.error().to_string(),
            "precondition failed: one vector native-filter bitmap requires 16777224 bytes, above its 16777216-byte "
            "workspace");
  EXPECT_TRUE(build(134217728, {}, {}).result);
}

}  // namespace
}  // namespace velk
