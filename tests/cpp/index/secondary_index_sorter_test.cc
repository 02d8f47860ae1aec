#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "index_test_util.h"
#include "storage/index/secondary_index_sorter.h"

namespace velk {
namespace {

IndexNodeKey id_of(uint8_t first, uint8_t last = 0) {
  IndexNodeKey id{};
  id[0] = first;
  id[15] = last;
  return id;
}

std::vector<ScratchRecord> drain(SortedScratchStream& s) {
  std::vector<ScratchRecord> out;
  for (;;) {
    auto r = s.next();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || !*r) break;
    out.push_back(std::move(**r));
  }
  return out;
}

std::vector<ScratchRecord> finish_all(SecondaryIndexSorter sorter) {
  auto s = std::move(sorter).finish();
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? drain(*s) : std::vector<ScratchRecord>{};
}

TEST(SecondaryIndexSorterTest, OrdersByOrdinalKeyThenIdAndKeepsDuplicates) {
  test::SpoolDir dir;
  SecondaryIndexSorter sorter(65536);
  const IndexNodeKey id0 = id_of(1), id1 = id_of(2), id2 = id_of(3), id3 = id_of(4);
  ASSERT_TRUE(sorter.push(2, "b", id1).has_value());
  ASSERT_TRUE(sorter.push(1, "zz", id2).has_value());
  ASSERT_TRUE(sorter.push(1, "z", id3).has_value());
  ASSERT_TRUE(sorter.push(1, "z", id0).has_value());
  ASSERT_TRUE(sorter.spill_run().has_value());
  // Into a second run: a duplicate, an empty key, the largest ordinal and an
  // id whose first byte decides over its last.
  ASSERT_TRUE(sorter.push(1, "z", id0).has_value());
  ASSERT_TRUE(sorter.push(UINT32_MAX, "", id_of(0x01)).has_value());
  ASSERT_TRUE(sorter.push(1, "", id_of(0x80, 0)).has_value());
  ASSERT_TRUE(sorter.push(1, "", id_of(0x01, 0xff)).has_value());
  std::vector<ScratchRecord> want = {
      {1, "", id_of(0x01, 0xff)}, {1, "", id_of(0x80, 0)}, {1, "z", id0},         {1, "z", id0},
      {1, "z", id3},              {1, "zz", id2},         {2, "b", id1},         {UINT32_MAX, "", id_of(0x01)},
  };
  EXPECT_EQ(finish_all(std::move(sorter)), want);
  EXPECT_TRUE(dir.empty());
}

TEST(SecondaryIndexSorterTest, SpillsOnlyWhenTheNextRecordWouldPassTheBudget) {
  test::SpoolDir dir;
  SecondaryIndexSorter sorter(65536);
  // A lone record larger than the budget is taken; the next push spills it.
  ASSERT_TRUE(sorter.push(0, std::string(65535, 'k'), id_of(1)).has_value());
  EXPECT_TRUE(sorter.level_sizes().empty());
  ASSERT_TRUE(sorter.push(0, "", id_of(2)).has_value());
  EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{1});
  EXPECT_EQ(sorter.buffered_records(), 1u);
  ASSERT_TRUE(sorter.spill_run().has_value());

  // Empty keys cost 64: 1024 fill the budget exactly, the 1025th spills.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 1024; ++i) ASSERT_TRUE(sorter.push(0, "", id_of(3)).has_value());
    EXPECT_EQ(sorter.buffered_bytes(), 65536u);
    EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{size_t(2 + 2 * round)});
    ASSERT_TRUE(sorter.push(0, "", id_of(3)).has_value());
    EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{size_t(3 + 2 * round)});
    EXPECT_EQ(sorter.buffered_records(), 1u);
    ASSERT_TRUE(sorter.spill_run().has_value());
  }

  // A key over the wire limit is refused and nothing changes.
  auto big = sorter.push(0, std::string(65536, 'k'), id_of(1));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), StorageError::invariant("secondary-index key exceeds paged wire limit"));
  EXPECT_EQ(sorter.buffered_records(), 0u);
  EXPECT_EQ(finish_all(std::move(sorter)).size(), 2u + 2 * 1025);
}

TEST(SecondaryIndexSorterTest, LevelsMergeAtThirtyTwoRunsAndFinishMergesDownToThirtyTwo) {
  test::SpoolDir dir;
  SecondaryIndexSorter sorter(65536);
  std::vector<ScratchRecord> all;
  auto spill_one = [&](uint32_t i) {
    ScratchRecord r{i % 7, fmt::format("k{}", 1000 - i), id_of(uint8_t(i))};
    all.push_back(r);
    ASSERT_TRUE(sorter.push(r.ordinal, r.key, r.id).has_value());
    ASSERT_TRUE(sorter.spill_run().has_value());
  };
  for (uint32_t i = 0; i < 31; ++i) spill_one(i);
  EXPECT_EQ(sorter.level_sizes(), std::vector<size_t>{31});
  spill_one(31);
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{0, 1}));
  spill_one(32);
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{1, 1}));
  ASSERT_TRUE(sorter.spill_run().has_value());  // an empty buffer writes no run
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{1, 1}));
  for (uint32_t i = 33; i < 95; ++i) spill_one(i);
  EXPECT_EQ(sorter.level_sizes(), (std::vector<size_t>{31, 2}));  // 33 runs

  auto stream = std::move(sorter).finish();
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->run_count(), 2u);  // 32 + 1
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return compare_scratch_records(a, b) < 0; });
  EXPECT_EQ(drain(*stream), all);
  auto again = stream->next();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  stream->release();
  EXPECT_TRUE(dir.empty());
}

TEST(SecondaryIndexSorterTest, RandomRecordsComeOutSorted) {
  test::SpoolDir dir;
  std::mt19937 rng(7);
  SecondaryIndexSorter sorter(65536);
  std::vector<ScratchRecord> all;
  for (int i = 0; i < 20000; ++i) {
    ScratchRecord r{uint32_t(rng() % 4), std::string(rng() % 12, 'a'), id_of(uint8_t(rng()), uint8_t(rng()))};
    for (auto& c : r.key) c = char('a' + rng() % 3);
    all.push_back(r);
    ASSERT_TRUE(sorter.push(r.ordinal, r.key, r.id).has_value());
  }
  std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return compare_scratch_records(a, b) < 0; });
  EXPECT_EQ(finish_all(std::move(sorter)), all);
  EXPECT_TRUE(dir.empty());
}

// Buffers that arrive in order skip the sort; each case must come out as
// the sort of every buffer gives it, and sorted.
TEST(SecondaryIndexSorterTest, BuffersInOrderComeOutAsSortedOnes) {
  struct Case {
    const char* name;
    std::vector<ScratchRecord> records;
  };
  std::vector<ScratchRecord> ascending, last_out_of_place, keys_out_of_order, ids_out_of_order;
  for (uint32_t i = 0; i < 3000; ++i) {
    ascending.push_back({i / 1000, fmt::format("k{:05}", i), id_of(uint8_t(i), uint8_t(i >> 8))});
  }
  last_out_of_place = ascending;
  last_out_of_place.push_back({0, "a", id_of(0)});
  // Ordinals in order, keys not: a check of the ordinal alone would pass it.
  keys_out_of_order = ascending;
  std::swap(keys_out_of_order[10].key, keys_out_of_order[11].key);
  // Ordinal and key equal, ids not.
  ids_out_of_order = {{3, "x", id_of(9)}, {3, "x", id_of(9)}, {3, "x", id_of(2)}, {3, "y", id_of(1)}};
  std::vector<ScratchRecord> duplicates(50, ScratchRecord{1, "same", id_of(4, 4)});
  const std::vector<Case> cases = {
      {"ascending", ascending},
      {"last out of place", last_out_of_place},
      {"keys out of order", keys_out_of_order},
      {"ids out of order", ids_out_of_order},
      {"duplicates", duplicates},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SpoolDir dir;
    auto run = [&](std::optional<std::string> always) {
      test::ScopedEnv env("VELKDB_SCRATCH_SORT_ALWAYS", always);
      // Small enough that the larger cases spill several runs.
      SecondaryIndexSorter sorter(65536);
      for (const ScratchRecord& r : c.records) EXPECT_TRUE(sorter.push(r.ordinal, r.key, r.id).has_value());
      return finish_all(std::move(sorter));
    };
    const std::vector<ScratchRecord> got = run(std::nullopt);
    std::vector<ScratchRecord> want = c.records;
    std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return compare_scratch_records(a, b) < 0; });
    EXPECT_EQ(got, want);
    EXPECT_EQ(got, run("1"));
  }
}

TEST(SecondaryIndexSorterTest, EmptySorterGivesAnEmptyStream) {
  test::SpoolDir dir;
  auto s = SecondaryIndexSorter(65536).finish();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->run_count(), 0u);
  EXPECT_TRUE(drain(*s).empty());
}

TEST(SecondaryIndexSorterTest, DeadlineStopsTheStream) {
  test::SpoolDir dir;
  SecondaryIndexSorter sorter(65536);
  ASSERT_TRUE(sorter.push(0, "a", id_of(1)).has_value());
  auto s = std::move(sorter).finish();
  ASSERT_TRUE(s.has_value());
  runtime::QueryContext ctx = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
  auto r = s->next(&ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Timeout);
}

// A run holding `count` records of `bytes`.
StorageResult<SortedScratchStream> stream_over(const std::string& bytes, uint64_t count) {
  SortRun run;
  EXPECT_TRUE(run.file.write_all(bytes).has_value());
  EXPECT_TRUE(run.file.rewind().has_value());
  run.remaining = count;
  std::vector<SortRun> runs;
  runs.push_back(std::move(run));
  auto s = SortedScratchStream::over_runs(std::move(runs));
  if (!s) return s;
  for (;;) {
    auto r = s->next();
    if (!r) return std::unexpected(r.error());
    if (!*r) return s;
  }
}

TEST(SecondaryIndexSorterTest, DamagedRunFilesFail) {
  test::SpoolDir dir;
  SpoolFile f;
  std::string buf;
  ASSERT_TRUE(SecondaryIndexSorter::write_record(f, buf, {5, "key", id_of(9)}).has_value());
  ASSERT_TRUE(SecondaryIndexSorter::write_record(f, buf, {6, "longer key", id_of(9)}).has_value());
  const std::string good = buf;
  ASSERT_EQ(good.size(), 28u + 3 + 28 + 10);
  ASSERT_TRUE(stream_over(good, 2).has_value());

  std::string crc = good;
  crc[24] ^= 1;
  std::string key_bit = good;
  key_bit[29] ^= 0x10;
  std::string wide = good;
  wide[4] = 0, wide[5] = 0, wide[6] = 1, wide[7] = 0;  // key length 65536
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"crc field", crc, "secondary-index scratch checksum mismatch"},
      {"key bit", key_bit, "secondary-index scratch checksum mismatch"},
      {"trailing byte", good + "x", "secondary-index scratch run has trailing bytes"},
      {"key length", wide, "secondary-index scratch key exceeds paged wire limit"},
  };
  for (const auto& c : cases) {
    auto s = stream_over(c.bytes, 2);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error(), StorageError::invariant(c.message)) << c.name;
  }
  auto cut = stream_over(good.substr(0, good.size() - 1), 2);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), StorageError::Kind::Io);
  EXPECT_TRUE(dir.empty());
}

TEST(SecondaryIndexSorterTest, BudgetSetting) {
  struct Case {
    const char* value;
    std::optional<uint64_t> budget;
    std::string message;
  };
  const Case cases[] = {
      {nullptr, 8388608, ""},
      {"+65536", 65536, ""},
      {"1048576", 1048576, ""},
      {"65535", std::nullopt, "external pair sort memory must be at least 65536 bytes"},
      {"", std::nullopt, "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES=: cannot parse integer from empty string"},
      {"1 MiB", std::nullopt, "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES=1 MiB: invalid digit found in string"},
      {"-1", std::nullopt, "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES=-1: invalid digit found in string"},
      {"99999999999999999999", std::nullopt,
       "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES=99999999999999999999: number too large to fit in target type"},
      {"\xff", std::nullopt, "VELKDB_SIDECAR_SORT_MEMORY_BYTES is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto s = SecondaryIndexSorter::from_setting(c.value);
    if (c.budget) {
      ASSERT_TRUE(s.has_value()) << (c.value ? c.value : "unset");
      EXPECT_EQ(s->budget(), *c.budget);
    } else {
      ASSERT_FALSE(s.has_value()) << c.value;
      EXPECT_EQ(s.error(), StorageError::precondition(c.message));
    }
  }
  test::ScopedEnv env("VELKDB_SIDECAR_SORT_MEMORY_BYTES", "+131072");
  EXPECT_EQ(SecondaryIndexSorter::from_env()->budget(), 131072u);
}

}  // namespace
}  // namespace velk
