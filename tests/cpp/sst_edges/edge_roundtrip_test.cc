// Random edge sets written and read back through both readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "sst_edges/edge_test_util.h"
#include "storage/sst/edges/decoded_edge_table.h"

namespace velk {
namespace {

using namespace edgetest;

struct ModelEdge {
  uint64_t lsn = 0;
  bool tombstone = false;
  std::optional<std::string> overflow;
  std::optional<std::string> weight;  // declared "w"
};
using Model = std::map<EdgeKey, std::map<EdgeKey, ModelEdge>>;

struct Built {
  Model model;
  std::vector<EdgeSstRecord> records;
  std::vector<std::pair<EdgeKey, EdgeKey>> order;  // edge ordinal -> (key, partner)
};

// `keys` keys, most of small degree, a few up to 2000; partners sometimes
// share their first eight bytes (split) or spread them (dense).
// LSNs fall in [1, lsn_spread].
Built random_edges(std::mt19937_64& rng, uint64_t keys, uint64_t hubs, uint64_t lsn_spread = 1000000) {
  Built b;
  for (uint64_t i = 0; i < keys; ++i) {
    const EdgeKey k = key_of(3 * i + 1, rng());
    uint64_t degree = 1 + rng() % 3;
    if (i % (keys / std::max<uint64_t>(hubs, 1) + 1) == 7) degree = 1025 + rng() % 976;
    const bool spread = rng() % 2;
    std::set<EdgeKey> partners;
    while (partners.size() < degree) partners.insert(key_of(spread ? rng() : (rng() % 4), rng()));
    for (const EdgeKey& p : partners) {
      ModelEdge e;
      e.lsn = 1 + rng() % lsn_spread;
      e.tombstone = rng() % 11 == 0;
      if (rng() % 3 == 0) e.overflow = fmt::format("{{\"n\":{}}}", rng() % 100);
      if (rng() % 4 == 0) e.weight = fmt::format("{}", rng() % 1000);
      b.model[k][p] = e;
    }
  }
  for (const auto& [k, ps] : b.model)
    for (const auto& [p, e] : ps) {
      b.records.push_back(edge(k, p, e.lsn, e.tombstone, e.overflow, {e.weight}));
      b.order.emplace_back(k, p);
    }
  return b;
}

EdgeSstWriterOptions opts(uint8_t min_bits, EdgeSstDirection dir) {
  auto o = options("LINKS", {"w"});
  o.min_offsets_bits = min_bits;
  o.direction = dir;
  o.expected_keys = 1000;
  return o;
}

// Both readers agree with the model on every key and on absent keys/pairs.
void check_all(const Built& b, const std::string& bytes, std::mt19937_64& rng) {
  auto whole = EdgeSstReader::open(Bytes(bytes));
  ASSERT_TRUE(whole) << whole.error().to_string();
  StoredTable table(bytes, "ns/sst/level0/t-edges-fwd.sst", true);
  auto paged = table.open();
  ASSERT_TRUE(paged) << paged.error().to_string();
  ASSERT_TRUE((*paged)->paged());

  auto all = (*whole)->partners();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), b.order.size());
  for (size_t i = 0; i < all->size(); ++i) {
    const auto& m = b.model.at((*all)[i].key).at((*all)[i].partner);
    ASSERT_EQ((*all)[i].lsn, m.lsn);
    ASSERT_EQ((*all)[i].tombstone, m.tombstone);
  }

  for (const auto& [k, ps] : b.model) {
    auto a = (*whole)->edge_metadata(k);
    auto p = (*paged)->edge_metadata(k);
    ASSERT_TRUE(a && p) << (a ? p.error().to_string() : a.error().to_string());
    ASSERT_TRUE(a->has_value() && p->has_value());
    ASSERT_EQ(**a, **p);
    ASSERT_EQ((*a)->partner_ids.size(), ps.size());
    size_t i = 0;
    for (const auto& [partner, e] : ps) {
      ASSERT_EQ((*a)->partner_ids[i], partner);
      ASSERT_EQ((*a)->lsns[i], e.lsn);
      ASSERT_EQ((*a)->tombstone_flags[i], e.tombstone);
      ++i;
    }
  }
  // Points: every edge of a sample of keys, and absent partners and keys.
  size_t checked = 0;
  for (const auto& [k, ps] : b.model) {
    if (rng() % 16 != 0 && ps.size() < 1000) continue;
    uint64_t i = 0;
    auto md = *(*paged)->edge_metadata(k);
    for (const auto& [partner, e] : ps) {
      auto hit = (*paged)->lookup_edge_point(k, partner);
      ASSERT_TRUE(hit) << hit.error().to_string();
      ASSERT_TRUE(hit->has_value());
      EXPECT_EQ(**hit, (EdgePointHit{e.lsn, md->first_ordinal + i, e.tombstone}));
      ++i;
      if (i > 64) break;
    }
    EdgeKey missing = ps.begin()->first;
    missing[15] ^= 0x5a;
    if (!ps.contains(missing)) {
      auto miss = (*paged)->lookup_edge_point(k, missing);
      ASSERT_TRUE(miss);
      EXPECT_FALSE(miss->has_value());
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  for (uint64_t probe : {uint64_t{0}, uint64_t{2}, uint64_t{3 * b.model.size() + 10}}) {
    auto none = (*paged)->edge_metadata(key_of(probe, 5));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }

  // The table decoded whole answers every key and edge as the model holds
  // them: partners, LSNs, tombstones by table ordinal.
  auto decoded = DecodedEdgeTable::build(**whole, bytes.size());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  uint64_t ordinal = 0;
  for (const auto& [k, ps] : b.model) {
    const auto rows = (*decoded)->find(k);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->first_ordinal, ordinal);
    ASSERT_EQ(rows->partners.size(), ps.size());
    size_t i = 0;
    for (const auto& [partner, e] : ps) {
      ASSERT_EQ(rows->partners[i], partner);
      ASSERT_EQ(rows->lsn(i), e.lsn);
      ASSERT_EQ(rows->tombstone(i), e.tombstone) << "ordinal " << ordinal + i;
      ++i;
    }
    const auto& [last, e] = *ps.rbegin();
    const auto hit = (*decoded)->lookup_edge_point(k, last);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, (EdgePointHit{e.lsn, ordinal + ps.size() - 1, e.tombstone}));
    ordinal += ps.size();
  }
  for (uint64_t probe : {uint64_t{0}, uint64_t{2}, uint64_t{3 * b.model.size() + 10}}) {
    EXPECT_FALSE((*decoded)->find(key_of(probe, 5)));
  }

  // A walk over bytes of its own that hands back what it has passed sees
  // every edge as the plain walk does, and so does a table decoded by it.
  auto walked = EdgeSstReader::open(Bytes(std::string(bytes)));
  ASSERT_TRUE(walked) << walked.error().to_string();
  std::vector<EdgeEntry> seen;
  auto released = (*walked)->consume_partners([&](const EdgeEntry& e) -> StorageResult<void> {
    seen.push_back(e);
    return {};
  });
  ASSERT_TRUE(released) << released.error().to_string();
  ASSERT_EQ(seen, *all);
  // Past a few steps of passed bytes some go back.
  if (all->size() > 100000) EXPECT_GT(*released, 0u);
  auto own = EdgeSstReader::open(Bytes(std::string(bytes)));
  ASSERT_TRUE(own);
  auto consumed = DecodedEdgeTable::build(**own, bytes.size(), true);
  ASSERT_TRUE(consumed) << consumed.error().to_string();
  for (const auto& [k, ps] : b.model) {
    const auto plain = (*decoded)->find(k), read = (*consumed)->find(k);
    ASSERT_TRUE(plain && read);
    ASSERT_EQ(read->first_ordinal, plain->first_ordinal);
    ASSERT_TRUE(std::ranges::equal(read->partners, plain->partners));
    for (size_t i = 0; i < plain->partners.size(); ++i) {
      ASSERT_EQ(read->lsn(i), plain->lsn(i));
      ASSERT_EQ(read->tombstone(i), plain->tombstone(i));
    }
  }

  // Property rows of random ranges agree with the whole columns and the model.
  auto overflow = *(*whole)->property_column(kOverflowColumn);
  auto weights = *(*whole)->property_column("w");
  ASSERT_TRUE(overflow && weights);
  for (size_t i = 0; i < b.order.size(); ++i) {
    const auto& m = b.model.at(b.order[i].first).at(b.order[i].second);
    ASSERT_EQ((*overflow)[i], m.overflow);
    ASSERT_EQ((*weights)[i], m.weight);
  }
  const uint64_t n = b.order.size();
  for (int t = 0; t < 20; ++t) {
    uint64_t s = rng() % n, e = std::min<uint64_t>(n, s + rng() % 3000);
    auto rows = (*paged)->read_property_rows("w", s, e);
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_TRUE(rows->has_value());
    ASSERT_EQ((*rows)->size(), e - s);
    for (uint64_t i = s; i < e; ++i) ASSERT_EQ((**rows)[i - s], (*weights)[i]);
  }
}

TEST(EdgeRoundTrip, RandomTablesInEveryOffsetWidthAndDirection) {
  std::mt19937_64 rng(42);
  for (uint8_t bits : {24, 32, 40, 48}) {
    SCOPED_TRACE(::testing::Message() << "offsets_bits " << int(bits));
    const auto dir = bits % 16 == 0 ? EdgeSstDirection::Inverse : EdgeSstDirection::Forward;
    // One table whose LSNs span more than 32 bits: decoded whole, it keeps
    // them wide.
    Built b = random_edges(rng, 2000, 3, bits == 48 ? uint64_t{1} << 40 : 1000000);
    Written w = write_table(opts(bits, dir), b.records);
    EXPECT_EQ(Layout::of(w.bytes).footer.offsets_bits, bits);
    EXPECT_EQ(w.out.edge_point_sidecar.has_value(), dir == EdgeSstDirection::Forward);
    check_all(b, w.bytes, rng);
  }
}

TEST(EdgeRoundTrip, FencedTableOverSixtyFiveThousandKeys) {
  std::mt19937_64 rng(7);
  Built b = random_edges(rng, 70000, 2);
  Written w = write_table(opts(24, EdgeSstDirection::Forward), b.records);
  StoredTable table(w.bytes);
  auto r = table.open();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE((*r)->fence().has_value());
  EXPECT_FALSE((*r)->resident_keys().has_value());
  check_all(b, w.bytes, rng);
}

TEST(EdgeRoundTrip, MinorOneTableIsReadWhole) {
  std::mt19937_64 rng(9);
  Built b = random_edges(rng, 300, 1);
  Written w = write_table(opts(24, EdgeSstDirection::Forward), b.records);
  Layout l = Layout::of(w.bytes);
  l.header.format_minor = 1;
  l.drop(EdgeSectionKind::kEdgeOrdinals);
  l.drop(EdgeSectionKind::kPageChecksumDirectory);
  const std::string minor1 = l.build();

  StoredTable table(minor1);
  auto r = table.open();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE((*r)->paged());
  EXPECT_FALSE((*r)->fence() || (*r)->resident_keys());
  auto whole = *EdgeSstReader::open(Bytes(minor1));
  StoredTable original(w.bytes);
  auto v12 = *original.open();
  const EdgeKey some = std::next(b.model.begin(), 17)->first;
  EXPECT_EQ(**(*r)->resolve_key(some), **v12->resolve_key(some));
  for (const auto& [k, ps] : b.model) {
    auto md = (*r)->edge_metadata(k);
    ASSERT_TRUE(md && md->has_value());
    EXPECT_EQ(**md, **whole->edge_metadata(k));
    const auto& [partner, e] = *ps.rbegin();
    auto hit = (*r)->lookup_edge_point(k, partner);
    ASSERT_TRUE(hit && hit->has_value());
    EXPECT_EQ((*hit)->lsn, e.lsn);
    EXPECT_EQ((*hit)->tombstone, e.tombstone);
  }
  auto rows = (*r)->read_property_rows("w", 3, 9);
  ASSERT_TRUE(rows && rows->has_value());
  const auto column = **whole->property_column("w");
  EXPECT_EQ(**rows, std::vector<PropertyRow>(column.begin() + 3, column.begin() + 9));
  // One whole-object fetch serves every lookup.
  size_t whole_gets = 0;
  for (auto [a, e] : table.store->ranges()) whole_gets += a == 0 && e == minor1.size();
  EXPECT_EQ(whole_gets, 1u);

  // The same bytes claiming minor 2 are refused.
  l.header.format_minor = 2;
  auto refused = EdgeSstReader::open(Bytes(l.build()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message_of(refused.error()), "edge SST v1.2 is missing its edge ordinal section");
}

}  // namespace
}  // namespace velk
