#include "storage/manifest_store/sst_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/manifest.h"

namespace velk {
namespace {

using manifest::candidate_ssts_for_key;
using Pos = std::vector<std::size_t>;

SstKey key(std::uint8_t first, std::uint8_t rest = 0) {
  SstKey k{};
  k.fill(rest);
  k[0] = first;
  return k;
}

SstDescriptor table(std::uint32_t level, std::uint8_t lo, std::uint8_t hi, SstKind kind = SstKind::Nodes,
                    std::string scope = "Person") {
  SstDescriptor d;
  d.kind = kind;
  d.scope = std::move(scope);
  d.level = level;
  d.min_key = key(lo);
  d.max_key = key(hi);
  return d;
}

Pos lookup(const std::vector<SstDescriptor>& ssts, std::uint8_t first, SstKind kind = SstKind::Nodes,
           std::string_view scope = "Person") {
  return candidate_ssts_for_key(SstIndex::build(ssts), kind, scope, key(first));
}

TEST(SstIndexTest, LevelCasesFromTheReadPath) {
  struct Case {
    const char* name;
    std::vector<SstDescriptor> ssts;
    std::uint8_t key;
    Pos want;
  };
  const std::vector<Case> cases = {
      {"disjoint level-1 gap", {table(1, 0x00, 0x10), table(1, 0x20, 0x30)}, 0x15, {}},
      {"disjoint level-1 hit", {table(1, 0x00, 0x10), table(1, 0x20, 0x30)}, 0x25, {1}},
      {"touching level-1", {table(1, 0x00, 0x10), table(1, 0x10, 0x20)}, 0x10, {0, 1}},
      {"level-0 overlap low", {table(0, 0x00, 0x50), table(0, 0x40, 0x90), table(0, 0x60, 0x70)}, 0x45, {0, 1}},
      {"level-0 overlap high", {table(0, 0x00, 0x50), table(0, 0x40, 0x90), table(0, 0x60, 0x70)}, 0x65, {1, 2}},
      {"inverted level-0 range", {table(0, 0x50, 0x10)}, 0x30, {}},
      {"inverted range at its ends", {table(0, 0x50, 0x10)}, 0x50, {}},
      {"level 0 before higher levels", {table(2, 0x00, 0xff), table(0, 0x00, 0xff), table(1, 0x00, 0xff)}, 0x80,
       {1, 2, 0}},
  };
  for (const Case& c : cases) {
    Pos got = lookup(c.ssts, c.key);
    // Within level 0 the tree's order is not the manifest's; compare level-0
    // hits as a set and the rest in order.
    if (std::string(c.name).starts_with("level-0 overlap")) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(SstIndexTest, RunShapeFollowsOverlap) {
  auto disjoint = SstIndex::build(std::vector{table(1, 0x00, 0x10), table(1, 0x20, 0x30)});
  auto touching = SstIndex::build(std::vector{table(1, 0x00, 0x10), table(1, 0x10, 0x20)});
  const SstIndexEntry* d = disjoint.lookup(SstKind::Nodes, "Person");
  const SstIndexEntry* t = touching.lookup(SstKind::Nodes, "Person");
  ASSERT_TRUE(d && t);
  ASSERT_EQ(d->runs.size(), 1u);
  EXPECT_FALSE(d->runs[0].is_tree);
  ASSERT_EQ(t->runs.size(), 1u);
  EXPECT_TRUE(t->runs[0].is_tree);
  EXPECT_FALSE(d->level0.has_value());
}

TEST(SstIndexTest, KindsAndScopesAreSeparate) {
  std::vector<SstDescriptor> ssts = {table(0, 0x00, 0xff, SstKind::Nodes, "A"),
                                     table(0, 0x00, 0xff, SstKind::EdgesFwd, "A"),
                                     table(0, 0x00, 0xff, SstKind::Nodes, "B")};
  EXPECT_EQ(lookup(ssts, 0x10, SstKind::Nodes, "A"), Pos{0});
  EXPECT_EQ(lookup(ssts, 0x10, SstKind::EdgesFwd, "A"), Pos{1});
  EXPECT_EQ(lookup(ssts, 0x10, SstKind::Nodes, "B"), Pos{2});
  EXPECT_EQ(lookup(ssts, 0x10, SstKind::EdgesInv, "A"), Pos{});
  EXPECT_EQ(lookup(ssts, 0x10, SstKind::Nodes, "C"), Pos{});
  EXPECT_EQ(sst_index_lookup(SstIndex::build(ssts), SstKind::TextIndex, "A"), nullptr);
}

TEST(SstIndexTest, EqualRangesKeepPositionOrder) {
  std::vector<SstDescriptor> ssts = {table(1, 0x20, 0x30), table(1, 0x00, 0x10), table(1, 0x00, 0x10),
                                     table(1, 0x00, 0x10)};
  auto index = SstIndex::build(ssts);
  const SstIndexEntry* e = index.lookup(SstKind::Nodes, "Person");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->positions, (Pos{1, 2, 3, 0}));
  // At the tree's center the node's tables come in (min, max, position) order.
  EXPECT_EQ(candidate_ssts_for_key(index, SstKind::Nodes, "Person", key(0x00)), (Pos{1, 2, 3}));
  Pos inside = candidate_ssts_for_key(index, SstKind::Nodes, "Person", key(0x05));
  std::sort(inside.begin(), inside.end());
  EXPECT_EQ(inside, (Pos{1, 2, 3}));
}

TEST(SstIndexTest, FullKeyBytesDecideContainment) {
  // Ranges that differ only in their last byte.
  SstDescriptor a = table(0, 0x10, 0x10);
  a.min_key[15] = 0x05;
  a.max_key[15] = 0x09;
  std::vector<SstDescriptor> ssts = {a};
  auto index = SstIndex::build(ssts);
  SstKey k = key(0x10);
  for (std::uint8_t last : {0x04, 0x05, 0x09, 0x0a}) {
    k[15] = last;
    bool in = last >= 0x05 && last <= 0x09;
    EXPECT_EQ(candidate_ssts_for_key(index, SstKind::Nodes, "Person", k).size(), in ? 1u : 0u) << int(last);
  }
  // A node id is looked up by its bytes.
  std::array<std::uint8_t, 16> id_bytes = a.min_key;
  auto id = NodeId(Uuid(id_bytes));
  EXPECT_EQ(candidate_ssts_for_key(index, SstKind::Nodes, "Person", id), Pos{0});
}

// Every lookup agrees with a scan of all tables: the same set, level 0
// first, then levels ascending.
TEST(SstIndexTest, MatchesBruteForceOnRandomManifests) {
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::vector<SstDescriptor> ssts;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      const std::uint32_t level = static_cast<std::uint32_t>(rng() % 4);
      std::uint8_t lo = static_cast<std::uint8_t>(rng() % 256);
      std::uint8_t hi = static_cast<std::uint8_t>(rng() % 256);
      if (rng() % 10 != 0 && lo > hi) std::swap(lo, hi);  // a few stay inverted
      // Levels 2 and 3 are mostly disjoint, as compaction leaves them.
      if (level >= 2 && round % 2 == 0) {
        lo = static_cast<std::uint8_t>(i * 6);
        hi = static_cast<std::uint8_t>(i * 6 + static_cast<int>(rng() % 5));
      }
      ssts.push_back(table(level, lo, hi, rng() % 5 == 0 ? SstKind::EdgesFwd : SstKind::Nodes));
    }
    auto index = SstIndex::build(ssts);
    for (int k = 0; k < 256; ++k) {
      for (SstKind kind : {SstKind::Nodes, SstKind::EdgesFwd}) {
        SstKey probe = key(static_cast<std::uint8_t>(k));
        Pos got = candidate_ssts_for_key(index, kind, "Person", probe);
        Pos want;
        for (std::size_t p = 0; p < ssts.size(); ++p)
          if (ssts[p].kind == kind && ssts[p].min_key <= probe && probe <= ssts[p].max_key) want.push_back(p);
        for (std::size_t i = 1; i < got.size(); ++i)
          ASSERT_LE(ssts[got[i - 1]].level, ssts[got[i]].level) << "round " << round << " key " << k;
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << "round " << round << " key " << k;
      }
    }
  }
}

}  // namespace
}  // namespace velk
