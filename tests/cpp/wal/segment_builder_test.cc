#include "storage/wal/segment_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "core/uuid.h"
#include "storage/wal/wal_entry.h"

namespace velk {
namespace {

NodeId id_of(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x5eedull, n)); }

WalEntry edge(uint64_t lsn, size_t payload_bytes) {
  return WalEntry{MemKey::edge("LINKS", id_of(lsn), id_of(lsn + 1)), WalOp::upsert(std::string(payload_bytes, 'p')),
                  lsn};
}

WalEntry node_tombstone(uint64_t lsn) { return WalEntry{MemKey::node(id_of(lsn)), WalOp::tombstone(), lsn}; }

// What the segment encoder is given for the same entries.
std::vector<WalRecord> plain_records(const std::vector<WalEntry>& entries) {
  std::vector<WalRecord> out;
  for (const auto& e : entries) out.push_back(WalRecord{e.lsn, SharedSlice(e.encode())});
  return out;
}

void expect_same_segment(wal::SegmentBuilder& b, const std::vector<WalEntry>& entries) {
  const auto want = wal::encode_segment_digested(plain_records(entries));
  ASSERT_TRUE(want.has_value());
  auto got = b.seal();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->bytes.size(), want->bytes.size());
  EXPECT_TRUE(got->bytes.view() == want->bytes) << "segment bytes differ";
  EXPECT_EQ(got->xxh3, want->xxh3);
  EXPECT_EQ(got->xxh3, checksum::xxh3_64(got->bytes.view()));
  EXPECT_EQ(b.records(), plain_records(entries));
}

TEST(SegmentBuilderTest, SealedBytesEqualTheSegmentEncoder) {
  struct Case {
    const char* name;
    std::vector<WalEntry> entries;
  };
  std::vector<WalEntry> many;
  // Several chunks, with record sizes that never align to them.
  for (uint64_t i = 1; i <= 3000; ++i) many.push_back(i % 5 == 0 ? node_tombstone(i) : edge(i, i % 97));
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one tombstone", {node_tombstone(7)}},
      {"empty payload", {edge(3, 0)}},
      {"records larger than a chunk", {edge(1, 10), edge(2, 40000), edge(3, 300000), edge(4, 5)}},
      {"many", many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SharedBytes> framed;
    {
      wal::SegmentBuilder b;
      for (const auto& e : c.entries) framed.push_back(b.append(e));
      EXPECT_EQ(b.record_count(), c.entries.size());
      // Read back by index as the staged batch: key, payload, LSN.
      ASSERT_EQ(b.size(), c.entries.size());
      for (size_t i = 0; i < c.entries.size(); ++i) {
        const MemtableRecord r = b.at(i);
        const MemtableEntry e = b.entry(i);
        EXPECT_EQ(r.key, c.entries[i].key) << i;
        EXPECT_EQ(r.lsn, c.entries[i].lsn) << i;
        EXPECT_EQ(e.lsn, c.entries[i].lsn) << i;
        EXPECT_TRUE(r.payload == framed[i] && e.payload == framed[i]) << i;
      }
      if (!c.entries.empty()) {
        EXPECT_EQ(b.last_lsn(), c.entries.back().lsn);
      }
      expect_same_segment(b, c.entries);
    }
    // Each payload as the frame holds it, alive after the builder: null for
    // a tombstone, empty but present for an empty upsert.
    for (size_t i = 0; i < c.entries.size(); ++i) {
      const auto* u = c.entries[i].op.if_upsert();
      ASSERT_EQ(static_cast<bool>(framed[i]), u != nullptr) << i;
      if (u) {
        EXPECT_EQ(*framed[i], u->view()) << i;
      }
    }
  }
}

// A batch of several MiB is sealed in runs on pool threads, or on the
// caller's thread when the pool has no thread free or is shut down: the
// bytes and digest are the encoder's either way. Record sizes vary so runs
// end mid-pattern, and one record is larger than a chunk.
TEST(SegmentBuilderTest, LargeBatchSealsLikeTheEncoderOnAnyPool) {
  std::vector<WalEntry> entries;
  for (uint64_t lsn = 1; lsn <= 30000; ++lsn) {
    if (lsn == 15000) {
      entries.push_back(edge(lsn, 600000));
    } else {
      entries.push_back(lsn % 11 == 0 ? node_tombstone(lsn) : edge(lsn, (lsn * 37) % 400));
    }
  }
  wal::SegmentBuilder b;
  for (const auto& e : entries) b.append(e);
  ASSERT_GT(wal::encoded_segment_size(plain_records(entries)), 8u << 20);

  runtime::Runtime one_thread(runtime::Runtime::Options{.workers = 1, .max_blocking = 1});
  runtime::Runtime shut_down(runtime::Runtime::Options{.workers = 1, .max_blocking = 4});
  shut_down.shutdown();
  struct Case {
    const char* name;
    runtime::Runtime* rt;
  };
  for (const Case& c : {Case{"global pool", &runtime::Runtime::global()}, Case{"one blocking thread", &one_thread},
                        Case{"shut-down pool", &shut_down}}) {
    SCOPED_TRACE(c.name);
    c.rt->block_on([&] { expect_same_segment(b, entries); });
  }
}

// Seals reuse the buffer of an earlier seal only once nothing holds its
// bytes: sealed segments held (as a store keeps them) stay as they were
// while others are sealed, larger and smaller ones alike.
TEST(SegmentBuilderTest, HeldSegmentsStayAsSealedWhileOthersAreSealed) {
  std::vector<WalEntry> small, large;
  for (uint64_t lsn = 1; lsn <= 200; ++lsn) small.push_back(edge(lsn, 50));
  for (uint64_t lsn = 1; lsn <= 5000; ++lsn) large.push_back(lsn % 3 == 0 ? node_tombstone(lsn) : edge(lsn, 300));
  wal::SegmentBuilder a, b;
  for (const auto& e : large) a.append(e);
  for (const auto& e : small) b.append(e);
  const std::string want_large = wal::encode_segment(plain_records(large)).value();
  const std::string want_small = wal::encode_segment(plain_records(small)).value();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto first = a.seal();
    ASSERT_TRUE(first.has_value());
    auto second = b.seal();
    ASSERT_TRUE(second.has_value());
    auto third = a.seal();
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(first->bytes.view() == want_large);
    EXPECT_TRUE(second->bytes.view() == want_small);
    EXPECT_TRUE(third->bytes.view() == want_large);
    // Dropped, the small one's buffer may serve the next seal.
    second = b.seal();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->bytes.view() == want_small);
    EXPECT_TRUE(first->bytes.view() == want_large && third->bytes.view() == want_large);
  }
}

// A failed commit keeps the batch: appends after a seal continue it, and
// records handed out before stay exactly as they were.
TEST(SegmentBuilderTest, AppendsAfterSealContinueTheBatchAndLeaveHandedOutRecordsAlone) {
  std::vector<WalEntry> entries = {edge(1, 20), node_tombstone(2)};
  wal::SegmentBuilder b;
  for (const auto& e : entries) b.append(e);
  expect_same_segment(b, entries);
  auto again = b.seal();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->bytes.view(), wal::encode_segment(plain_records(entries)).value());

  const std::vector<WalRecord> held = b.records();
  for (uint64_t lsn = 3; lsn < 400; ++lsn) {
    entries.push_back(edge(lsn, 1000));
    b.append(entries.back());
  }
  EXPECT_EQ(held, plain_records({entries[0], entries[1]}));
  expect_same_segment(b, entries);

  b.clear();
  EXPECT_TRUE(b.empty());
  expect_same_segment(b, {});
}

TEST(SegmentBuilderTest, BatchBeyondTheLimitsIsRefusedAtSealAndKept) {
  {
    wal::SegmentBuilder b(wal::SegmentBuilder::Limits{2, wal::kMaxPayload});
    for (uint64_t lsn = 1; lsn <= 3; ++lsn) b.append(node_tombstone(lsn));
    auto r = b.seal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    EXPECT_NE(r.error().to_string().find("WAL batch of 3 records exceeds the segment limit of 2 records"),
              std::string::npos);
    EXPECT_EQ(b.record_count(), 3u);
  }
  {
    const std::vector<WalEntry> entries = {edge(1, 1), edge(2, 100), edge(3, 200)};
    const uint64_t limit = entries[0].encoded_size();
    wal::SegmentBuilder b(wal::SegmentBuilder::Limits{wal::kMaxRecords, limit});
    for (const auto& e : entries) b.append(e);
    auto r = b.seal();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
    const std::string want = fmt::format("WAL record 1 payload of {} bytes exceeds the segment limit of {} bytes",
                                         entries[1].encoded_size(), limit);
    EXPECT_NE(r.error().to_string().find(want), std::string::npos) << r.error().to_string();
    // Nothing was cut: the records read back whole.
    EXPECT_EQ(b.records(), plain_records(entries));
  }
}

// Parts framed apart (as a loader frames batches ahead) and appended, some
// under guessed LSNs renumbered first, seal and read back as the same
// records appended one by one: tombstones, a record larger than a chunk,
// empty parts, and records appended after a part.
TEST(SegmentBuilderTest, AppendedPartsSealAsRecordsAppendedOneByOne) {
  std::vector<WalEntry> entries;
  for (uint64_t lsn = 1; lsn <= 2500; ++lsn) {
    entries.push_back(lsn == 1300 ? edge(lsn, 300000) : (lsn % 7 == 0 ? node_tombstone(lsn) : edge(lsn, lsn % 131)));
  }
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // part boundaries; records before the first are appended one by one
    uint64_t guess_offset;     // what each part's guessed LSNs are off by (0: right)
    size_t direct_tail;        // records after the last part appended one by one
  };
  const Case cases[] = {
      {"one part from the start", {0, 2500}, 0, 0},
      {"parts after records", {10, 700, 1299, 1301, 2400}, 0, 100},
      {"guessed LSNs renumbered", {0, 1, 999, 999, 2500}, 1000, 0},
      {"renumbered down, tail after", {5, 2000}, ~uint64_t{0} - 5000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wal::SegmentBuilder b;
    for (size_t i = 0; i < c.cuts.front(); ++i) b.append(entries[i]);
    for (size_t k = 0; k + 1 < c.cuts.size(); ++k) {
      wal::SegmentBuilder part;
      for (size_t i = c.cuts[k]; i < c.cuts[k + 1]; ++i) {
        WalEntry e = entries[i];
        e.lsn += c.guess_offset;
        part.append(e);
      }
      if (c.cuts[k] < c.cuts[k + 1]) {
        EXPECT_EQ(part.first_lsn(), entries[c.cuts[k]].lsn + c.guess_offset);
        part.renumber(entries[c.cuts[k]].lsn);
      }
      for (size_t i = c.cuts[k]; i < c.cuts[k + 1]; ++i) {
        const auto* u = entries[i].op.if_upsert();
        EXPECT_EQ(part.payload_size(i - c.cuts[k]), u ? std::optional<size_t>(u->view().size()) : std::nullopt);
      }
      b.append_batch(std::move(part));
      EXPECT_TRUE(part.empty());
    }
    const size_t end = c.cuts.back() + c.direct_tail;
    for (size_t i = c.cuts.back(); i < end; ++i) b.append(entries[i]);
    const std::vector<WalEntry> want(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(end));
    ASSERT_EQ(b.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const MemtableRecord r = b.at(i);
      ASSERT_EQ(r.key, want[i].key) << i;
      ASSERT_EQ(r.lsn, want[i].lsn) << i;
      const auto* u = want[i].op.if_upsert();
      ASSERT_EQ(static_cast<bool>(r.payload), u != nullptr) << i;
      if (u) ASSERT_EQ(*r.payload, u->view()) << i;
    }
    EXPECT_EQ(b.last_lsn(), want.back().lsn);
    expect_same_segment(b, want);
  }
}

// A part framed under a looser payload limit than the batch it joins is
// refused at the seal for the record it brings, under its index there.
TEST(SegmentBuilderTest, AppendedPartsKeepTheBatchLimits) {
  const std::vector<WalEntry> entries = {edge(1, 1), edge(2, 1), edge(3, 200), edge(4, 1)};
  const uint64_t limit = entries[0].encoded_size();
  for (const uint64_t part_limit : {wal::kMaxPayload, limit}) {
    SCOPED_TRACE(part_limit);
    wal::SegmentBuilder b(wal::SegmentBuilder::Limits{wal::kMaxRecords, limit});
    b.append(entries[0]);
    wal::SegmentBuilder part(wal::SegmentBuilder::Limits{wal::kMaxRecords, part_limit});
    for (size_t i = 1; i < entries.size(); ++i) part.append(entries[i]);
    b.append_batch(std::move(part));
    auto r = b.seal();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(fmt::format("WAL record 2 payload of {} bytes", entries[2].encoded_size())),
              std::string::npos)
        << r.error().to_string();
  }
}

}  // namespace
}  // namespace velk
