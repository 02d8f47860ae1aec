#include "storage/memtable/memtable.h"
#include "storage/memtable/memtable_bulk.h"
#include "storage/memtable/staged_order.h"

#include <gtest/gtest.h>

#include "memtable/same_map.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace velk {
namespace {

NodeId nid(uint8_t first, uint8_t last = 0) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = last;
  return NodeId(b);
}

SharedBytes bytes(size_t n, char fill = 'x') { return SharedBytes(std::string(n, fill)); }

// A staged batch held as plain records.
struct RecordsOf final : StagedRecords {
  explicit RecordsOf(const std::vector<MemtableRecord>& r) : records(r) {}
  size_t size() const override { return records.size(); }
  MemtableRecord at(size_t i) const override { return records[i]; }
  MemtableEntry entry(size_t i) const override { return MemtableEntry{records[i].payload, records[i].lsn}; }
  const std::vector<MemtableRecord>& records;
};

std::vector<MemKey> keys_in_order(const Memtable& m) {
  std::vector<MemKey> out;
  auto it = m.entries();
  while (auto r = it.next()) out.push_back(r->key);
  return out;
}

TEST(Memtable, ChargesFollowKeyAndPayloadSizes) {
  Memtable m;
  EXPECT_FALSE(m.insert(MemKey::node(nid(1)), 1, bytes(100)).has_value());
  EXPECT_EQ(m.approx_bytes(), 140u);
  auto replaced = m.insert(MemKey::node(nid(1)), 2, nullptr);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->lsn, 1u);
  EXPECT_EQ(replaced->payload->size(), 100u);
  EXPECT_EQ(m.approx_bytes(), 40u);
  EXPECT_EQ(m.entry_count(), 1u);

  // A tombstone for a key not held yet is an entry of its own: "AB" + 32 + 24.
  m.insert(MemKey::edge("AB", nid(1), nid(2)), 3, nullptr);
  EXPECT_EQ(m.entry_count(), 2u);
  EXPECT_EQ(m.approx_bytes(), 40u + 58u);
}

TEST(Memtable, LastInsertOfAKeyWins) {
  Memtable m;
  auto k = MemKey::node(nid(7));
  m.insert(k, 10, bytes(5, 'a'));
  m.insert(k, 11, nullptr);
  m.insert(k, 12, bytes(3, 'b'));
  EXPECT_EQ(m.entry_count(), 1u);
  const MemtableEntry* e = m.live().get(k);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->lsn, 12u);
  EXPECT_EQ(*e->payload, "bbb");
  EXPECT_EQ(m.approx_bytes(), 16u + 3u + 24u);
}

TEST(Memtable, KeysAreOrderedNodesFirstThenEdgesByTypeSrcDst) {
  Memtable m;
  // Inserted in scrambled order.
  std::vector<MemKey> want = {
      MemKey::node(nid(0x01)),
      MemKey::node(nid(0x80)),  // bytes compare unsigned
      MemKey::node(nid(0xff)),
      MemKey::edge("", nid(9), nid(9)),
      MemKey::edge("A", nid(1), nid(2)),
      MemKey::edge("A", nid(1), nid(3)),
      MemKey::edge("A", nid(2), nid(0)),
      MemKey::edge("AB", nid(1), nid(2)),
      MemKey::edge("B", nid(0), nid(0)),
  };
  std::vector<size_t> order = {7, 2, 4, 0, 8, 5, 1, 3, 6};
  uint64_t lsn = 1;
  for (size_t i : order) m.insert(want[i], lsn++, bytes(1));
  EXPECT_EQ(keys_in_order(m), want);
}

TEST(Memtable, IdProbesOrderAndFindAsTheirNodeKeys) {
  // Ids differing in the first word only, the last word only, and in bytes
  // that sort differently signed.
  const std::vector<NodeId> probes = {nid(0x00), nid(0x01), nid(0x01, 0x7f), nid(0x01, 0x80), nid(0x7f),
                                      nid(0x80), nid(0x80, 0xff), nid(0xff), nid(0xff, 0xff)};
  std::vector<MemKey> keys;
  for (const NodeId& id : probes) keys.push_back(MemKey::node(id));
  keys.push_back(MemKey::edge("", nid(0), nid(0)));
  keys.push_back(MemKey::edge("A", nid(0xff, 0xff), nid(0xff, 0xff)));
  for (const MemKey& k : keys) {
    for (const NodeId& id : probes) {
      EXPECT_EQ(k <=> id, k <=> MemKey::node(id)) << k.debug() << " vs " << id;
      EXPECT_EQ(k == id, k == MemKey::node(id));
    }
  }
  // Every other id held, over enough keys for several leaves and levels.
  Memtable m;
  std::vector<NodeId> ids;
  uint64_t lsn = 1;
  for (uint32_t i = 0; i < 20000; ++i) {
    Uuid::Bytes b{};
    b[0] = static_cast<uint8_t>(i >> 8);
    b[7] = static_cast<uint8_t>(i);
    b[15] = static_cast<uint8_t>(i * 7);
    ids.push_back(NodeId(b));
    if (i % 2 == 0) m.insert(MemKey::node(ids.back()), lsn++, bytes(1));
    if (i % 3 == 0) m.insert(MemKey::edge("E", ids.back(), ids.back()), lsn++, bytes(1));
  }
  std::sort(ids.begin(), ids.end());
  const MemtableMap::Tree& tree = m.live().tree();
  std::vector<const MemtableEntry*> by_id(ids.size()), by_key(ids.size());
  tree.find_ascending(std::span<const NodeId>(ids), [&](size_t i, const MemtableEntry* e) { by_id[i] = e; });
  size_t held = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    by_key[i] = tree.find(MemKey::node(ids[i]));
    held += by_key[i] != nullptr;
  }
  EXPECT_EQ(held, 10000u);
  EXPECT_EQ(by_id, by_key);
}

TEST(Memtable, PublishedViewNeverChangesUnderItsReader) {
  Memtable m;
  m.insert(MemKey::node(nid(1)), 1, bytes(4));
  m.publish_view();
  auto before = m.view();
  m.insert(MemKey::node(nid(1)), 2, nullptr);
  m.insert(MemKey::node(nid(2)), 3, bytes(4));
  // Not republished yet: readers still get the old view.
  EXPECT_EQ(m.view(), before);
  m.publish_view();
  auto after = m.view();
  EXPECT_EQ(before->entry_count, 1u);
  EXPECT_EQ(before->map.get(MemKey::node(nid(1)))->lsn, 1u);
  EXPECT_EQ(before->map.get(MemKey::node(nid(2))), nullptr);
  EXPECT_EQ(after->entry_count, 2u);
  EXPECT_TRUE(after->map.get(MemKey::node(nid(1)))->is_tombstone());
}

TEST(Memtable, FailedFlushMergesBackUnlessLiveIsAsNewOrNewer) {
  Memtable m;
  auto equal = MemKey::node(nid(1));        // live 7, frozen 7: live kept
  auto older_live = MemKey::node(nid(2));   // live 6, frozen 7: frozen taken
  auto newer_live = MemKey::node(nid(3));   // live 8, frozen 3: live kept
  auto only_frozen = MemKey::edge("T", nid(1), nid(2));
  m.insert(equal, 7, bytes(10, 'f'));
  m.insert(older_live, 7, bytes(10, 'f'));
  m.insert(newer_live, 3, bytes(10, 'f'));
  m.insert(only_frozen, 4, bytes(10, 'f'));
  m.publish_view();
  auto view_before = m.view();
  {
    FrozenMemtable frozen = m.freeze();
    EXPECT_EQ(m.entry_count(), 0u);
    EXPECT_EQ(m.approx_bytes(), 0u);
    EXPECT_EQ(m.view(), view_before);  // freezing leaves the view alone
    ASSERT_NE(frozen.map(), nullptr);
    EXPECT_EQ(frozen.map()->entry_count(), 4u);
    m.insert(equal, 7, bytes(2, 'l'));
    m.insert(older_live, 6, bytes(2, 'l'));
    m.insert(newer_live, 8, nullptr);
  }  // dropped while holding the map: the flush failed
  EXPECT_EQ(m.entry_count(), 4u);
  EXPECT_EQ(*m.live().get(equal)->payload, "ll");
  EXPECT_EQ(*m.live().get(older_live)->payload, "ffffffffff");
  EXPECT_EQ(m.live().get(older_live)->lsn, 7u);
  EXPECT_TRUE(m.live().get(newer_live)->is_tombstone());
  EXPECT_EQ(m.live().get(only_frozen)->lsn, 4u);
  // 16+2+24, 16+10+24, 16+0+24 and 33+10+24: a replaced entry's charge is
  // taken off once.
  EXPECT_EQ(m.approx_bytes(), 42u + 50u + 40u + 67u);
  // Merge-back republished the view.
  EXPECT_NE(m.view(), view_before);
  EXPECT_EQ(m.view()->entry_count, 4u);
}

TEST(Memtable, SuccessfulFlushTakesTheMapAndLeavesTheMemtableEmpty) {
  Memtable m;
  m.insert(MemKey::node(nid(1)), 1, bytes(3));
  {
    FrozenMemtable frozen = m.freeze();
    auto taken = frozen.take();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->entry_count(), 1u);
    EXPECT_EQ(frozen.map(), nullptr);
  }
  EXPECT_EQ(m.entry_count(), 0u);
  EXPECT_EQ(m.approx_bytes(), 0u);
}

// Random inserts against a plain model: content, order, count and size.
// Entry by entry, or gathered into batches of random sizes (some merged in
// one pass, some inserted one by one); the result is the same either way.
class MemtableModel : public ::testing::TestWithParam<bool> {};

TEST_P(MemtableModel, MatchesModelUnderRandomInserts) {
  const bool batched = GetParam();
  std::mt19937 rng(5);
  Memtable m;
  std::vector<MemtableRecord> pending;
  size_t batch_size = 1;
  auto insert = [&](MemKey k, uint64_t lsn, SharedBytes p) {
    if (!batched) {
      m.insert(std::move(k), lsn, std::move(p));
      return;
    }
    pending.push_back(MemtableRecord{std::move(k), std::move(p), lsn});
    if (pending.size() >= batch_size) {
      m.insert_batch(std::exchange(pending, {}));
      batch_size = 1 + rng() % 1500;
    }
  };
  std::map<MemKey, std::pair<uint64_t, size_t>> model;  // lsn, payload size or SIZE_MAX
  std::vector<std::shared_ptr<const MemtableView>> views;
  std::vector<std::map<MemKey, std::pair<uint64_t, size_t>>> view_models;
  const std::vector<std::string> types = {"A", "AB", "B", ""};
  for (uint64_t lsn = 1; lsn <= 5000; ++lsn) {
    MemKey k = rng() % 2 ? MemKey::node(nid(static_cast<uint8_t>(rng() % 200), static_cast<uint8_t>(rng() % 3)))
                         : MemKey::edge(types[rng() % types.size()], nid(static_cast<uint8_t>(rng() % 20)),
                                        nid(static_cast<uint8_t>(rng() % 20)));
    bool tomb = rng() % 4 == 0;
    size_t n = rng() % 50;
    insert(k, lsn, tomb ? nullptr : bytes(n));
    model[k] = {lsn, tomb ? SIZE_MAX : n};
    if (lsn % 700 == 0 || lsn == 5000) {
      m.insert_batch(std::exchange(pending, {}));
      m.publish_view();
      views.push_back(m.view());
      view_models.push_back(model);
    }
  }
  uint64_t want_bytes = 0;
  for (const auto& [k, v] : model)
    want_bytes += MemtableMap::key_bytes(k) + (v.second == SIZE_MAX ? 0 : v.second) + 24;
  EXPECT_EQ(m.entry_count(), model.size());
  EXPECT_EQ(m.approx_bytes(), want_bytes);
  auto it = m.entries();
  for (const auto& [k, v] : model) {
    auto r = it.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, k);
    EXPECT_EQ(r->lsn, v.first);
    EXPECT_EQ(r->payload ? r->payload->size() : SIZE_MAX, v.second);
  }
  EXPECT_FALSE(it.next().has_value());
  // The inverse holds each edge key once, swapped, in every view too.
  auto swapped_edges = [](const auto& keys) {
    std::vector<MemKey> out;
    for (const auto& [k, v] : keys) {
      if (const auto* e = k.if_edge()) out.push_back(MemKey::edge(e->edge_type, e->dst, e->src));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto inverse_of = [](const MemtableMap& map) { return std::vector<MemKey>(map.inverse().begin(), map.inverse().end()); };
  EXPECT_EQ(inverse_of(m.live()), swapped_edges(model));
  for (size_t i = 0; i < views.size(); ++i) {
    ASSERT_EQ(views[i]->map.entry_count(), view_models[i].size());
    for (const auto& [k, v] : view_models[i]) ASSERT_EQ(views[i]->map.get(k)->lsn, v.first);
    EXPECT_EQ(inverse_of(views[i]->map), swapped_edges(view_models[i]));
  }
}

// Content, order, size and inverse of two memtables agree.
void expect_same_memtable(const Memtable& got_m, const Memtable& want_m) {
  EXPECT_EQ(got_m.entry_count(), want_m.entry_count());
  EXPECT_EQ(got_m.approx_bytes(), want_m.approx_bytes());
  auto want = want_m.entries();
  auto got = got_m.entries();
  while (auto w = want.next()) {
    auto g = got.next();
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->key, w->key);
    ASSERT_EQ(g->lsn, w->lsn);
    ASSERT_EQ(g->payload ? std::optional<std::string>(*g->payload) : std::nullopt,
              w->payload ? std::optional<std::string>(*w->payload) : std::nullopt);
  }
  EXPECT_FALSE(got.next().has_value());
  EXPECT_TRUE(got_m.live().inverse() == want_m.live().inverse());
  EXPECT_TRUE(got_m.live().inverse().check_invariants());
}

// One large batch into an empty memtable, as a record batch and as a load
// (replay at open), against the same records inserted one by one, for id
// shapes that take the sort down different paths: ids differing only in
// their last bytes, random ids, few distinct keys with many versions each,
// one key only. Edge types are first seen out of their bytewise order.
struct BulkShape {
  const char* name;
  std::function<NodeId(std::mt19937&)> id;
  friend void PrintTo(const BulkShape& s, std::ostream* os) { *os << s.name; }
};

class MemtableBulkBuild : public ::testing::TestWithParam<BulkShape> {};

TEST_P(MemtableBulkBuild, EqualsInsertingOneByOne) {
  std::mt19937 rng(11);
  const std::vector<std::string> types = {"B", "", "AB", "A"};
  std::vector<MemtableRecord> batch;
  MemtableLoad load;
  // The same records gathered in pieces (as replay gathers a segment on
  // threads), each piece numbering the types it meets itself, joined in
  // order; the last piece is added to the joined load after the joins.
  MemtableLoad joined, piece;
  Memtable one_by_one;
  for (uint64_t lsn = 1; lsn <= 6000; ++lsn) {
    if (lsn == 1500 || lsn == 1501 || lsn == 4000) joined.append(std::move(piece));
    MemKey k = rng() % 3 == 0 ? MemKey::node(GetParam().id(rng))
                              : MemKey::edge(types[(lsn < 1500 ? rng() % 2 : rng()) % types.size()],
                                             GetParam().id(rng), GetParam().id(rng));
    SharedBytes p = rng() % 5 == 0 ? nullptr : bytes(rng() % 40, static_cast<char>('a' + lsn % 26));
    one_by_one.insert(k, lsn, p);
    load.add(k, p, lsn);
    (lsn < 4000 ? piece : joined).add(k, p, lsn);
    batch.push_back(MemtableRecord{std::move(k), std::move(p), lsn});
  }
  Memtable bulk;
  bulk.insert_batch(std::move(batch));
  expect_same_memtable(bulk, one_by_one);
  Memtable loaded;
  loaded.load(std::move(load));
  expect_same_memtable(loaded, one_by_one);
  Memtable from_pieces;
  from_pieces.load(std::move(joined));
  expect_same_memtable(from_pieces, one_by_one);
}

// A load into a memtable that already holds entries merges with them: the
// newer version of a key wins, its size is charged once.
TEST(Memtable, LoadMergesWithEntriesPresent) {
  Memtable loaded;
  Memtable one_by_one;
  for (uint8_t i = 0; i < 20; ++i) {
    loaded.insert(MemKey::edge("T", nid(i), nid(1)), i + 1, bytes(5));
    one_by_one.insert(MemKey::edge("T", nid(i), nid(1)), i + 1, bytes(5));
  }
  MemtableLoad load;
  for (uint8_t i = 10; i < 40; ++i) {
    const MemKey k = i % 2 ? MemKey::edge("T", nid(i), nid(1)) : MemKey::node(nid(i));
    load.add(k, bytes(i), 100 + i);
    one_by_one.insert(k, 100 + i, bytes(i));
  }
  loaded.load(std::move(load));
  expect_same_memtable(loaded, one_by_one);
}

INSTANTIATE_TEST_SUITE_P(
    IdShapes, MemtableBulkBuild,
    ::testing::Values(BulkShape{"SharedPrefix", [](std::mt19937& r) { return nid(7, static_cast<uint8_t>(r() % 64)); }},
                      BulkShape{"Random",
                                [](std::mt19937& r) {
                                  Uuid::Bytes b;
                                  for (auto& x : b) x = static_cast<uint8_t>(r());
                                  return NodeId(b);
                                }},
                      BulkShape{"FewKeys",
                                [](std::mt19937& r) {
                                  return nid(static_cast<uint8_t>(r() % 3), static_cast<uint8_t>(r() % 2));
                                }},
                      BulkShape{"OneId", [](std::mt19937&) { return nid(1, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Entry by entry (payloads by identity), counts, charges and the inverse set.
void expect_same_map(const MemtableMap& got, const MemtableMap& want) {
  testing::expect_same_map(got, want, testing::SamePayload::Identity);
}

// Batches large enough for the bulk paths (radix-sorted keys, leaves built
// straight from the records, runs gathered and work spread over threads),
// into an empty map and into a full one, moved in or copied from: the same map as
// one insert per record. Ids share long prefixes or differ in their first
// byte, so the sort meets both.
TEST(MemtableBatch, LargeBatchesMatchOneByOne) {
  std::mt19937_64 rng(17);
  auto id = [&] {
    const uint64_t n = rng() % 30000;
    return NodeId(n % 2 ? Uuid::from_u64_pair(0x1234, n) : Uuid::from_u64_pair(n * 0x9E3779B97F4A7C15ull, 7));
  };
  const std::vector<std::string> types = {"R", "RS", "", "a_relationship_type_longer_than_sso"};
  MemtableMap want, moved, copied;
  // A load (replay at open) of the first batch into an empty map.
  MemtableMap loaded, want_first;
  for (int round = 0; round < 3; ++round) {
    std::vector<MemtableRecord> batch;
    // The first batch is large enough to be sorted and built on threads,
    // the third to be gathered on threads onto the full map.
    const uint64_t size = round == 0 ? 150000 : (round == 1 ? 50000 : 220000);
    for (uint64_t i = 0; i < size; ++i) {
      MemKey k = rng() % 3 == 0 ? MemKey::node(id()) : MemKey::edge(types[rng() % types.size()], id(), id());
      batch.push_back(MemtableRecord{std::move(k), rng() % 5 == 0 ? nullptr : bytes(rng() % 40), round * 1000000 + i + 1});
    }
    for (const MemtableRecord& r : batch) want.insert(r.key, r.lsn, r.payload);
    if (round == 0) {
      want_first = want;
      MemtableLoad load;
      for (const MemtableRecord& r : batch) load.add(r.key, r.payload, r.lsn);
      loaded.load(std::move(load));
    }
    copied = copied.with_batch(batch);
    moved.insert_batch(std::move(batch));
  }
  const std::pair<const MemtableMap*, const MemtableMap*> cases[] = {
      {&moved, &want}, {&copied, &want}, {&loaded, &want_first}};
  for (const auto& [got, expected] : cases) expect_same_map(*got, *expected);
}

// Large batches that no reader of the version before them asked for the
// inverse set leave it behind; it is built when asked and the next change
// goes on from that build. Every version along the way, read at once or
// only after later changes, on two threads at once, holds exactly its own
// edge keys swapped (the set as the map's entries define it).
TEST(MemtableBatch, InverseSetLeftBehindIsExactInEveryVersion) {
  std::mt19937_64 rng(23);
  const std::vector<std::string> types = {"K", "A", "KB"};
  uint64_t lsn = 0;
  auto batch = [&](size_t n) {
    std::vector<MemtableRecord> out;
    for (size_t i = 0; i < n; ++i) {
      const auto a = static_cast<uint8_t>(rng() % 40), b = static_cast<uint8_t>(rng() % 40);
      MemKey k = rng() % 8 == 0 ? MemKey::node(nid(a, b))
                                : MemKey::edge(types[rng() % types.size()], nid(a, static_cast<uint8_t>(rng() % 8)),
                                               nid(b, static_cast<uint8_t>(rng() % 8)));
      out.push_back(MemtableRecord{std::move(k), rng() % 6 == 0 ? nullptr : bytes(rng() % 20), ++lsn});
    }
    return out;
  };
  auto defined = [](const MemtableMap& m) {
    std::vector<MemKey> out;
    for (auto it = m.tree().begin(); it != m.tree().end(); ++it) {
      if (const auto* e = it.key().if_edge()) out.push_back(MemKey::edge(e->edge_type, e->dst, e->src));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto held_set = [](const MemtableMap& m) {
    EXPECT_TRUE(m.inverse().check_invariants());
    return std::vector<MemKey>(m.inverse().begin(), m.inverse().end());
  };
  // (batch size, read the version before the change, change by copy)
  struct Step {
    size_t size;
    bool read_first;
    bool copy;
  };
  const Step steps[] = {{34000, false, true}, {3, false, false}, {34000, true, true},  {34000, false, false},
                        {2000, true, false},  {1, false, true},  {34000, false, false}, {5, true, false}};
  MemtableMap m;
  std::vector<std::pair<MemtableMap, std::vector<MemKey>>> versions;
  for (size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE(s);
    if (steps[s].read_first) ASSERT_EQ(held_set(m), defined(m));
    versions.emplace_back(m, defined(m));
    std::vector<MemtableRecord> records = batch(steps[s].size);
    if (steps[s].copy) {
      m = m.with_batch(records);
    } else {
      m.insert_batch(std::move(records));
    }
  }
  versions.emplace_back(m, defined(m));
  // The last version read on two threads at once.
  std::vector<MemKey> other;
  std::thread reader([&] { other = held_set(versions.back().first); });
  EXPECT_EQ(held_set(versions.back().first), versions.back().second);
  reader.join();
  EXPECT_EQ(other, versions.back().second);
  for (size_t v = 0; v < versions.size(); ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(held_set(versions[v].first), versions[v].second);
  }
}

// A batch whose key order was sorted in runs while it was staged (runs far
// smaller than in use, so keys repeat across many of them; edge types first
// seen out of bytewise order; the order sealed halfway, as a failed commit
// leaves it, and added to after) builds the same map as one insert per
// record, into an empty map and onto a full one. The payloads the build
// moves out of the batch go back exactly when asked.
struct StagedCase {
  const char* name;
  size_t records;
  size_t run_records;
  bool onto_full;
};

TEST(StagedOrder, BuildsWhatInsertingOneByOneBuilds) {
  const StagedCase cases[] = {
      {"ManySmallRuns", 6000, 97, false},
      {"OntoFullMap", 6000, 97, true},
      {"ParallelMerge", 150000, 5000, false},
      // Enough distinct keys for the run to be gathered on threads.
      {"ParallelMergeOntoFullMap", 220000, 5000, true},
      {"OneRun", 3000, size_t{1} << 20, true},
  };
  const std::vector<std::string> types = {"B", "", "AB", "A", "a_relationship_type_longer_than_sso"};
  for (const StagedCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(23);
    auto id = [&] { return nid(static_cast<uint8_t>(rng() % 24), static_cast<uint8_t>(rng() % 24)); };
    auto record = [&](uint64_t lsn) {
      MemKey k = rng() % 3 == 0 ? MemKey::node(id()) : MemKey::edge(types[rng() % types.size()], id(), id());
      return MemtableRecord{std::move(k), rng() % 5 == 0 ? nullptr : bytes(rng() % 40), lsn};
    };
    MemtableMap base;
    uint64_t lsn = 1;
    if (c.onto_full) {
      for (; lsn <= 2000; ++lsn) {
        MemtableRecord r = record(lsn);
        base.insert(r.key, r.lsn, r.payload);
      }
    }
    MemtableMap want = base;
    std::vector<MemtableRecord> batch;
    StagedOrder order(c.run_records);
    for (size_t i = 0; i < c.records; ++i, ++lsn) {
      if (i == c.records / 2) order.seal();
      batch.push_back(record(lsn));
      want.insert(batch.back().key, batch.back().lsn, batch.back().payload);
      order.add(batch.back().key, batch.back().payload.size());
    }
    expect_same_map(base.with_staged_batch(RecordsOf(batch), order), want);
  }
}

// A cleared order forgets its batch, sorts under way or not: the next
// batch builds as if it were the first.
TEST(StagedOrder, ClearedOrderStartsAfresh) {
  StagedOrder order(64);
  std::vector<MemtableRecord> batch;
  for (uint8_t i = 0; i < 200; ++i) order.add(MemKey::edge("Z", nid(i), nid(1)), 3);
  order.clear();
  MemtableMap want;
  for (uint8_t i = 0; i < 150; ++i) {
    batch.push_back(MemtableRecord{MemKey::edge("A", nid(1), nid(i % 100)), bytes(i % 7), 1000u + i});
    want.insert(batch.back().key, batch.back().lsn, batch.back().payload);
    order.add(batch.back().key, batch.back().payload.size());
  }
  expect_same_map(MemtableMap().with_staged_batch(RecordsOf(batch), order), want);
}

INSTANTIATE_TEST_SUITE_P(InsertPaths, MemtableModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Batched" : "OneByOne"; });

}  // namespace
}  // namespace velk
