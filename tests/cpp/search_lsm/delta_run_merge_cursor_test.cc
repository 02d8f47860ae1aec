#include "storage/search_lsm/delta_run_merge_cursor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/search/spool_io.h"
#include "storage/search/version_writer.h"
#include "storage/store/range_source.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

using search_delta::kCanonicalSuppressionFingerprint;

std::string err(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

NodeId id(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return NodeId(b);
}

SearchVersionRecord live(uint64_t n, uint64_t lsn, uint64_t fp, uint64_t ordinal = 0) {
  return SearchVersionRecord{id(n), lsn, fp, ordinal};
}
SearchVersionRecord gone(uint64_t n, uint64_t lsn) {
  return SearchVersionRecord{id(n), lsn, kCanonicalSuppressionFingerprint, std::nullopt};
}

// The whole spool file.
std::string file_bytes(int fd) {
  std::string out(search::file_length(fd).value_or(0), '\0');
  EXPECT_TRUE(search::pread_exact(fd, 0, {reinterpret_cast<uint8_t*>(out.data()), out.size()}));
  return out;
}

// A stored version table of `records` (ascending), read back through a
// source that counts its reads.
struct Table {
  std::shared_ptr<velk::testing::MemoryRangeSource> source;
  search_delta::SearchVersionTable table;
};

Table table_of(const std::vector<SearchVersionRecord>& records) {
  auto file = SpoolFile::create(std::filesystem::temp_directory_path());
  EXPECT_TRUE(file.has_value());
  auto w = search_delta::SearchVersionWriter::open(std::move(*file));
  EXPECT_TRUE(w.has_value());
  for (const auto& r : records) EXPECT_TRUE(w->push_record(r).has_value());
  auto done = search_delta::encode(std::move(*w));
  EXPECT_TRUE(done.has_value()) << err(done);
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(file_bytes(done->first.fd()));
  auto t = search_delta::read_version_header(source, done->second);
  EXPECT_TRUE(t.has_value()) << err(t);
  source->reset_counts();
  return {source, std::move(*t)};
}

StorageResult<std::vector<SearchVersionRecord>> merge_all(std::vector<std::vector<SearchVersionRecord>> sources,
                                                          uint64_t batch_limit = 64) {
  std::vector<search_delta::SearchVersionTable> tables;
  for (const auto& s : sources) tables.push_back(table_of(s).table);
  auto cursor = VELK_TRY(DeltaRunMergeCursor::open(std::move(tables)));
  std::vector<SearchVersionRecord> out;
  for (;;) {
    auto batch = VELK_TRY(cursor.next_batch(batch_limit));
    if (batch.empty()) break;
    out.insert(out.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(cursor.touched_row_count(), out.size());
  return out;
}

TEST(DeltaRunMergeCursor, WinnersByLsnAcrossSources) {
  const std::string conflict =
      "corrupted artefact at <search-delta-version-tables>: invariant violation: conflicting search versions for "
      "NodeId [00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 00, 07] at LSN 4";
  struct Case {
    const char* name;
    std::vector<std::vector<SearchVersionRecord>> sources;
    std::vector<SearchVersionRecord> want;
    std::string error;
  } cases[] = {
      {"one source", {{live(1, 5, 10)}}, {}, "invariant violation: DeltaRun physical merge requires at least two source runs"},
      {"LSNs 5, 9, 7",
       {{live(1, 5, 10), live(2, 3, 20)}, {live(1, 9, 11, 4)}, {live(1, 7, 12)}},
       {live(1, 9, 11, 4), live(2, 3, 20)},
       ""},
      {"LSNs 9, 7, 5", {{live(1, 9, 11, 4)}, {live(1, 7, 12)}, {live(1, 5, 10)}}, {live(1, 9, 11, 4)}, ""},
      {"equal versions keep the first source's ordinal",
       {{live(3, 4, 30, 8)}, {live(3, 4, 30, 1)}},
       {live(3, 4, 30, 8)},
       ""},
      {"a newer suppression wins", {{live(3, 4, 30)}, {gone(3, 6)}}, {gone(3, 6)}, ""},
      {"an older suppression loses", {{gone(3, 6)}, {live(3, 8, 30)}}, {live(3, 8, 30)}, ""},
      {"ids of one source pass unchanged",
       {{live(1, 2, 10), live(5, 2, 50)}, {live(3, 3, 30)}},
       {live(1, 2, 10), live(3, 3, 30), live(5, 2, 50)},
       ""},
      {"fingerprints differ at one LSN", {{live(7, 4, 70)}, {live(7, 4, 71)}}, {}, conflict},
      {"live against suppress at one LSN", {{live(7, 4, kCanonicalSuppressionFingerprint)}, {gone(7, 4)}}, {}, conflict},
  };
  for (const Case& c : cases) {
    auto got = merge_all(c.sources);
    if (!c.error.empty()) {
      EXPECT_EQ(err(got), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << err(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(DeltaRunMergeCursor, ReconcileRefusesMalformedGroups) {
  SearchVersionRecord sentinel = live(1, 3, 10);
  sentinel.live_ordinal = search_delta::kSuppressSentinel;
  struct Case {
    const char* name;
    std::vector<SearchVersionRecord> group;
    std::string error;
  } cases[] = {
      {"LSN zero", {live(1, 0, 10)}, "search version record uses reserved LSN zero"},
      {"sentinel ordinal", {sentinel}, "search version live ordinal uses the suppress sentinel"},
      {"mixed ids", {live(1, 3, 10), live(2, 4, 10)}, "cannot reconcile search versions for different NodeIds"},
  };
  for (const Case& c : cases) {
    auto got = reconcile_version_group(c.group);
    EXPECT_EQ(err(got), "corrupted artefact at <search-delta-version-tables>: invariant violation: " + c.error)
        << c.name;
  }
  EXPECT_EQ(err(reconcile_version_group({})),
            "invariant violation: non-empty DeltaRun version group produced no winner");
}

TEST(DeltaRunMergeCursor, BatchesContinueAndPagesLoadLazily) {
  // 600 records span two pages of the first source; the second holds one.
  std::vector<SearchVersionRecord> big;
  for (uint64_t i = 0; i < 600; ++i) big.push_back(live(2 * i + 2, 5, i, i));
  Table a = table_of(big);
  Table b = table_of({live(1, 9, 99)});
  ASSERT_EQ(a.table.directory.size(), 2u);
  auto cursor = DeltaRunMergeCursor::open({a.table, b.table});
  ASSERT_TRUE(cursor) << err(cursor);
  EXPECT_EQ(cursor->source_record_count(), 601u);
  EXPECT_EQ(a.source->range_calls() + a.source->ranges_calls(), 1u);

  EXPECT_EQ(err(cursor->next_batch(0)), "precondition failed: DeltaRun merge batch limit must be positive");
  auto first = cursor->next_batch(1);
  ASSERT_TRUE(first) << err(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front(), live(1, 9, 99));  // the failed call moved nothing
  // Source b is used up: it is not read again.
  const uint64_t b_reads = b.source->range_calls() + b.source->ranges_calls();

  std::vector<SearchVersionRecord> rest;
  for (;;) {
    auto batch = cursor->next_batch(512);
    ASSERT_TRUE(batch) << err(batch);
    if (batch->empty()) break;
    EXPECT_LE(batch->size(), 512u);
    rest.insert(rest.end(), batch->begin(), batch->end());
  }
  EXPECT_EQ(rest, big);
  EXPECT_EQ(cursor->touched_row_count(), 601u);
  EXPECT_EQ(a.source->range_calls() + a.source->ranges_calls(), 2u);
  EXPECT_EQ(b.source->range_calls() + b.source->ranges_calls(), b_reads);
  auto after = cursor->next_batch(1);
  ASSERT_TRUE(after) << err(after);
  EXPECT_TRUE(after->empty());
}

}  // namespace
}  // namespace velk
