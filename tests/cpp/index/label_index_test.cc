#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index_test_util.h"
#include "storage/index/label_index.h"
#include "storage/index/paged_index_reader.h"
#include "storage/store/store_handle.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

StorageError inv(std::string m) { return StorageError::invariant(m); }

IndexNodeKey raw_id(uint32_t i, uint8_t salt = 0) {
  IndexNodeKey id{};
  for (int b = 0; b < 4; ++b) id[b] = uint8_t(i >> (24 - 8 * b));
  id[15] = salt;
  return id;
}
NodeId node(const IndexNodeKey& k) { return NodeId::from_bytes(k); }

const Uuid kTable = Uuid::from_u64_pair(0x0123456789abcdefull, 0x1122334455667788ull);
const Uuid kOtherTable = Uuid::from_u64_pair(1, 2);

struct Built {
  LabelIndexBuild build;
  std::string bytes;
};

class LabelIndexTest : public ::testing::Test {
 protected:
  test::SpoolDir dir_;
  StoreHandle store_ = *StoreHandle::open("memory://acme");

  std::optional<Built> build(const std::vector<std::pair<uint32_t, IndexNodeKey>>& pairs, const Uuid& table = kTable) {
    SecondaryIndexSorter sorter(65536);
    for (const auto& [label, id] : pairs) EXPECT_TRUE(sorter.push(label, "", id).has_value());
    auto b = LabelIndexBuilder::build(std::move(sorter), store_, 0, table);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().to_string());
    if (!b || !*b) return std::nullopt;
    Built out{std::move(**b), {}};
    out.bytes.resize(out.build.size_bytes);
    EXPECT_TRUE(out.build.object.files.at(0)
                    .read_at(0, std::span(reinterpret_cast<uint8_t*>(out.bytes.data()), out.bytes.size()))
                    .has_value());
    return out;
  }

  // Every id of `label`, chunk by chunk.
  std::vector<NodeId> read_label(velk::testing::MemoryRangeSource& src, const LabelIndexInfo& info, uint32_t label,
                                 uint64_t chunk) {
    std::vector<NodeId> all;
    std::optional<NodeId> cursor;
    for (;;) {
      auto r = LabelIndexReader::next_ids(src, info, label, cursor, chunk);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
      if (!r) return all;
      EXPECT_LE(r->ids.size(), chunk);
      all.insert(all.end(), r->ids.begin(), r->ids.end());
      if (!r->continuation) return all;
      EXPECT_EQ(*r->continuation, r->ids.back());
      cursor = r->continuation;
    }
  }
};

TEST_F(LabelIndexTest, RandomPairsReadBackPerLabel) {
  std::mt19937 rng(11);
  std::map<uint32_t, std::set<NodeId>> model;
  std::vector<std::pair<uint32_t, IndexNodeKey>> pairs;
  std::set<std::pair<uint32_t, IndexNodeKey>> seen;
  while (pairs.size() < 5000) {
    std::pair<uint32_t, IndexNodeKey> p{rng() % 6 * 3, raw_id(rng() % 3000, uint8_t(rng()))};
    if (!seen.insert(p).second) continue;
    pairs.push_back(p);
    model[p.first].insert(node(p.second));
  }
  auto b = build(pairs);
  ASSERT_TRUE(b.has_value());
  LabelPostingCounts counts;
  for (const auto& [label, ids] : model) counts.emplace_back(label, ids.size());
  EXPECT_EQ(b->build.per_label_counts, counts);
  EXPECT_EQ(b->build.posting_count, 5000u);
  EXPECT_EQ(b->build.path, fmt::format("sst/level0/{}-nodes.labelidx.pidx", kTable.to_string()));
  EXPECT_EQ(b->build.descriptor().format, IndexFormat::PagedV1);

  velk::testing::MemoryRangeSource src(b->bytes);
  auto info = LabelIndexReader::read(src, b->bytes.size(), counts, kTable);
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  EXPECT_EQ(src.requests(), 1u);
  EXPECT_EQ(info->bytes_fetched, 136u);
  for (uint64_t chunk : {1u, 7u, 512u}) {
    for (uint32_t label = 0; label < 18; ++label) {
      std::vector<NodeId> want(model[label].begin(), model[label].end());
      EXPECT_EQ(read_label(src, *info, label, chunk), want) << label << " " << chunk;
    }
  }
  EXPECT_TRUE(dir_.empty());
}

TEST_F(LabelIndexTest, OneLabelOneNodeAndNoLabelAtAll) {
  auto b = build({{4, raw_id(1)}});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->bytes.size(), 4232u);
  EXPECT_EQ(b->build.size_bytes, 4232u);
  auto h = PagedIndexHeader::decode(b->bytes, PagedIndexKind::LabelMembership);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->values_offset, 4160u);
  EXPECT_EQ(h->leaf_page_count, 1u);
  EXPECT_EQ(paged_le::get_u32(b->bytes, 64 + 8), kPagedNoLeaf);
  // Its page checksum is the binding one, not the plain page checksum.
  EXPECT_FALSE(PagedIndexPage::verify(b->bytes.substr(64, 4096), true).has_value());

  SecondaryIndexSorter empty(65536);
  auto none = LabelIndexBuilder::build(std::move(empty), store_, 0, kTable);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(LabelIndexTest, BuildRefusesDuplicatesAndKeys) {
  SecondaryIndexSorter dup(65536);
  ASSERT_TRUE(dup.push(1, "", raw_id(5)).has_value());
  ASSERT_TRUE(dup.push(1, "", raw_id(5)).has_value());
  EXPECT_EQ(LabelIndexBuilder::build(std::move(dup), store_, 0, kTable).error(),
            inv("paged-index input keys must be strictly ascending"));
  SecondaryIndexSorter keyed(65536);
  ASSERT_TRUE(keyed.push(1, "name", raw_id(5)).has_value());
  EXPECT_EQ(LabelIndexBuilder::build(std::move(keyed), store_, 0, kTable).error(),
            inv("label-index scratch record unexpectedly carries a property key"));
  EXPECT_TRUE(dir_.empty());
}

TEST_F(LabelIndexTest, OpenChecksBindingCountsAndPages) {
  std::vector<std::pair<uint32_t, IndexNodeKey>> pairs;
  for (uint32_t i = 0; i < 400; ++i) pairs.push_back({3, raw_id(i)});
  for (uint32_t i = 0; i < 5; ++i) pairs.push_back({9, raw_id(i)});
  auto b = build(pairs);
  auto other = build(pairs, kOtherTable);
  ASSERT_TRUE(b && other);
  const LabelPostingCounts counts = {{3, 400}, {9, 5}};
  velk::testing::MemoryRangeSource src(b->bytes);
  ASSERT_TRUE(LabelIndexReader::read(src, b->bytes.size(), counts, kTable).has_value());

  struct Case {
    const char* name;
    LabelPostingCounts counts;
    Uuid binding;
    std::string message;
  };
  const std::string disagree = "label-index footer disagrees with header/manifest binding";
  const std::string unordered = "label-index per-label counts are not strictly ordered/non-zero";
  const Case cases[] = {
      {"other table", counts, kOtherTable, disagree},
      {"count off", {{3, 401}, {9, 5}}, kTable, disagree},
      {"label missing", {{3, 400}}, kTable, disagree},
      {"same sum other split", {{3, 399}, {9, 6}}, kTable, disagree},
      {"repeated label", {{3, 5}, {3, 2}}, kTable, unordered},
      {"zero count", {{3, 405}, {9, 0}}, kTable, unordered},
  };
  for (const auto& c : cases) {
    auto r = LabelIndexReader::read(src, b->bytes.size(), c.counts, c.binding);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), inv(c.message)) << c.name;
  }
  EXPECT_EQ(LabelIndexReader::read(src, 71, counts, kTable).error(), inv("label-index object is shorter than its footer"));
  EXPECT_EQ(LabelIndexReader::read(src, b->bytes.size() + 1, counts, kTable).error(),
            inv("label-index binding ranges are truncated"));
  std::string footer_flip = b->bytes;
  footer_flip[footer_flip.size() - 72 + 20] ^= 1;
  velk::testing::MemoryRangeSource fsrc(footer_flip);
  EXPECT_EQ(LabelIndexReader::read(fsrc, footer_flip.size(), counts, kTable).error(),
            inv("label-index V2 footer checksum mismatch"));
  fsrc.mutable_bytes()[footer_flip.size() - 72] = 'X';
  EXPECT_EQ(LabelIndexReader::read(fsrc, footer_flip.size(), counts, kTable).error(), inv("invalid label-index V2 footer"));

  // A page copied in from the other table's sidecar (same content, other binding).
  auto info = *LabelIndexReader::read(src, b->bytes.size(), counts, kTable);
  std::string copied = b->bytes;
  copied.replace(64 + 4096, 4096, other->bytes.substr(64 + 4096, 4096));
  velk::testing::MemoryRangeSource csrc(copied);
  EXPECT_EQ(LabelIndexReader::next_ids(csrc, info, 3, std::nullopt, 1000).error(),
            inv("label-index page/footer binding checksum mismatch"));
}

TEST_F(LabelIndexTest, ChunksCursorsAndContinuations) {
  for (uint32_t n : {512u, 513u}) {
    std::vector<std::pair<uint32_t, IndexNodeKey>> pairs;
    for (uint32_t i = 0; i < n; ++i) pairs.push_back({7, raw_id(i * 2)});
    pairs.push_back({8, raw_id(1)});
    auto b = build(pairs);
    ASSERT_TRUE(b.has_value());
    velk::testing::MemoryRangeSource src(b->bytes);
    auto info = *LabelIndexReader::read(src, b->bytes.size(), b->build.per_label_counts, kTable);
    auto first = LabelIndexReader::next_ids(src, info, 7, std::nullopt, 512);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->ids.size(), 512u);
    if (n == 512) {
      EXPECT_FALSE(first->continuation.has_value());
    } else {
      ASSERT_TRUE(first->continuation.has_value());
      EXPECT_EQ(*first->continuation, node(raw_id(511 * 2)));
      auto rest = LabelIndexReader::next_ids(src, info, 7, first->continuation, 512);
      EXPECT_EQ(rest->ids, std::vector<NodeId>{node(raw_id(512 * 2))});
      EXPECT_FALSE(rest->continuation.has_value());
    }
    // A cursor on an id skips it; between ids it starts at the next.
    EXPECT_EQ(LabelIndexReader::next_ids(src, info, 7, node(raw_id(10)), 2)->ids,
              (std::vector<NodeId>{node(raw_id(12)), node(raw_id(14))}));
    EXPECT_EQ(LabelIndexReader::next_ids(src, info, 7, node(raw_id(11)), 1)->ids, std::vector<NodeId>{node(raw_id(12))});
    auto absent = LabelIndexReader::next_ids(src, info, 2, std::nullopt, 512);
    EXPECT_TRUE(absent->ids.empty());
    EXPECT_FALSE(absent->continuation.has_value());
    EXPECT_EQ(LabelIndexReader::next_ids(src, info, 8, std::nullopt, 5)->ids, std::vector<NodeId>{node(raw_id(1))});
    auto ctx = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
    EXPECT_EQ(LabelIndexReader::next_ids(src, info, 7, std::nullopt, 5, &ctx).error().kind(), StorageError::Kind::Timeout);
  }
}

TEST_F(LabelIndexTest, LeafChainFaults) {
  std::vector<std::pair<uint32_t, IndexNodeKey>> pairs;
  for (uint32_t i = 0; i < 600; ++i) pairs.push_back({1, raw_id(i)});  // 170 per leaf: 4 leaves
  auto b = build(pairs);
  ASSERT_TRUE(b.has_value());
  velk::testing::MemoryRangeSource good(b->bytes);
  auto info = *LabelIndexReader::read(good, b->bytes.size(), b->build.per_label_counts, kTable);
  ASSERT_EQ(info.leaf_page_count, 4u);
  // Relinks leaf 1 and stamps it as the builder would have.
  auto relinked = [&](uint32_t link) {
    std::string bytes = b->bytes;
    std::string page = bytes.substr(64 + 4096, 4096);
    paged_le::set_u32(page, 8, link);
    paged_le::set_u32(page, 12, LabelIndexPage::binding_checksum(page, 1, kTable, info.region_checksum));
    bytes.replace(64 + 4096, 4096, page);
    return bytes;
  };
  struct Case {
    uint32_t link;
    std::string message;
  };
  const Case cases[] = {
      {kPagedNoLeaf, "label-index leaf chain ends before the final leaf"},
      {3, "label-index leaf chain is not contiguous"},
      {1, "label-index leaf chain is not contiguous"},
  };
  for (const auto& c : cases) {
    velk::testing::MemoryRangeSource src(relinked(c.link));
    EXPECT_EQ(LabelIndexReader::next_ids(src, info, 1, std::nullopt, 1000).error(), inv(c.message)) << c.link;
  }
  // The root pointing back at itself ends in the descent bound.
  std::string loop = b->bytes;
  std::string root = loop.substr(64 + 4096 * size_t{info.root_page}, 4096);
  for (uint32_t e = 0, at = 16; e < paged_le::get_u32(root, 4); ++e) {
    const uint16_t klen = uint8_t(root[at]) | uint16_t(uint8_t(root[at + 1])) << 8;
    paged_le::set_u32(root, at + 2 + klen, info.root_page);
    at += 6 + klen;
  }
  paged_le::set_u32(root, 12, LabelIndexPage::binding_checksum(root, info.root_page, kTable, info.region_checksum));
  loop.replace(64 + 4096 * size_t{info.root_page}, 4096, root);
  velk::testing::MemoryRangeSource lsrc(loop);
  EXPECT_EQ(LabelIndexReader::next_ids(lsrc, info, 1, std::nullopt, 10).error(), inv(std::string(kPagedDescentBound)));
}

// The ids alone read from a leaf in place are the split keys' ids, and the
// runs start where the keys' label changes; pages that do not read in
// place leave the gathered ids as they were, and order is judged across
// pages too.
TEST_F(LabelIndexTest, LeafIdsAreTheSplitKeysIds) {
  std::vector<std::pair<uint32_t, IndexNodeKey>> pairs;
  for (uint32_t label : {3u, 7u})
    for (uint32_t i = 0; i < 300; ++i) pairs.push_back({label, raw_id(i, uint8_t(i * 7))});
  auto b = build(pairs);
  ASSERT_TRUE(b.has_value());
  velk::testing::MemoryRangeSource src(b->bytes);
  auto info = *LabelIndexReader::read(src, b->bytes.size(), b->build.per_label_counts, kTable);
  ASSERT_EQ(info.leaf_page_count, 4u);
  auto leaf = [&](uint32_t p) { return b->bytes.substr(64 + 4096 * size_t{p}, 4096); };

  std::vector<MembershipKey> keys;
  std::vector<NodeId> ids;
  std::vector<LabelRun> runs;
  for (uint32_t p = 0; p < info.leaf_page_count; ++p) {
    ASSERT_TRUE(append_leaf_memberships(leaf(p), keys));
    ASSERT_EQ(append_leaf_ids(leaf(p), ids, runs), LeafIdsRead::Read) << p;
  }
  ASSERT_EQ(ids.size(), 600u);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(ids[i], keys[i].node) << i;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].label, 3u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[1].label, 7u);
  EXPECT_EQ(runs[1].first, 300u);

  // Entry `e` of leaf 1 (labels 3 then 7) changed at byte `at`.
  auto edited = [&](size_t e, size_t at, std::string bytes) {
    std::string page = leaf(1);
    page.replace(16 + 24 * e + at, bytes.size(), bytes);
    return page;
  };
  std::string swapped = leaf(1);
  std::swap_ranges(swapped.begin() + 16 + 6, swapped.begin() + 16 + 22, swapped.begin() + 16 + 24 + 6);
  struct Case {
    const char* name;
    std::string page;
    LeafIdsRead want;
  };
  const Case cases[] = {
      {"a value", edited(5, 22, std::string("\x01\x00", 2)), LeafIdsRead::NotInPlace},
      {"a short key", edited(0, 0, std::string("\x13\x00", 2)), LeafIdsRead::NotInPlace},
      {"entries past the page", [&] {
         std::string page = leaf(1);
         paged_le::set_u32(page, 4, 171);
         return page;
       }(), LeafIdsRead::NotInPlace},
      {"ids swapped", swapped, LeafIdsRead::OutOfOrder},
      {"an id twice", edited(1, 6, leaf(1).substr(16 + 6, 16)), LeafIdsRead::OutOfOrder},
      {"a label falling back", edited(160, 2, std::string("\x00\x00\x00\x02", 4)), LeafIdsRead::OutOfOrder},
  };
  for (const Case& c : cases) {
    // Leaf 0 read first: its label-3 run goes on into leaf 1.
    std::vector<NodeId> got;
    std::vector<LabelRun> got_runs;
    ASSERT_EQ(append_leaf_ids(leaf(0), got, got_runs), LeafIdsRead::Read);
    const auto before = got;
    EXPECT_EQ(append_leaf_ids(c.page, got, got_runs), c.want) << c.name;
    if (c.want == LeafIdsRead::NotInPlace) {
      EXPECT_EQ(got, before) << c.name;
      EXPECT_EQ(got_runs.size(), 1u) << c.name;
      std::vector<MembershipKey> split;
      EXPECT_FALSE(append_leaf_memberships(c.page, split)) << c.name;
    }
  }
  // Leaf 0 after leaf 1: its label-3 ids fall below those already read.
  std::vector<NodeId> back;
  std::vector<LabelRun> back_runs;
  ASSERT_EQ(append_leaf_ids(leaf(1), back, back_runs), LeafIdsRead::Read);
  EXPECT_EQ(append_leaf_ids(leaf(0), back, back_runs), LeafIdsRead::OutOfOrder);
  // Leaf 2 after leaf 0: label 7 opens a run above label 3.
  std::vector<NodeId> skip;
  std::vector<LabelRun> skip_runs;
  ASSERT_EQ(append_leaf_ids(leaf(0), skip, skip_runs), LeafIdsRead::Read);
  EXPECT_EQ(append_leaf_ids(leaf(2), skip, skip_runs), LeafIdsRead::Read);
  EXPECT_EQ(skip_runs.size(), 2u);
}

}  // namespace
}  // namespace velk
