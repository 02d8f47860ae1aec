#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <numeric>
#include <random>

#include "core/profile.h"
#include "snapshot/edge_table_fixture.h"
#include "storage/snapshot/decoded_edge_tables.h"
#include "storage/snapshot/edge_reader_cache.h"
#include "storage/snapshot/adjacency_cache.h"
#include "storage/snapshot/table_seam.h"

namespace velk::snapshot_test {
namespace {

using Pair = std::pair<NodeId, NodeId>;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The newest version of every (src, dst) over every source, and whether a
// table holds it (the adjacency returns those without properties).
struct Newest {
  uint64_t lsn = 0;
  std::optional<PropertyMap> props;
  bool from_table = false;
};
using Model = std::map<Pair, Newest>;

void note(Model& m, const StoredEdge& e, bool from_table) {
  auto [it, fresh] = m.try_emplace({e.src, e.dst}, Newest{e.lsn, e.props, from_table});
  if (!fresh && it->second.lsn < e.lsn) it->second = Newest{e.lsn, e.props, from_table};
}

struct World {
  Fixture f;
  Model read_model;   // committed memtable and tables
  Model write_model;  // staged too
  std::vector<NodeId> nodes;
};

// Three tables (forward and inverse each), committed and staged entries of
// "R" with unique LSNs, "w" declared and "note" in the overflow object, a
// little of "S" beside them.
World random_world(uint32_t seed) {
  World w;
  std::mt19937 rng(seed);
  for (uint8_t b : {0x01, 0x02, 0x10, 0x33, 0x7f, 0x80, 0xa0, 0xfe, 0xff}) w.nodes.push_back(id(b, b));
  w.f.manifest->manifest.schema.edge_types["R"] =
      EdgeTypeDef{"R", "", "", {PropertyDef{"w", DataTypeKind::Int64, true, false, false}}};
  std::vector<uint64_t> lsns(400);
  std::iota(lsns.begin(), lsns.end(), 1);
  std::shuffle(lsns.begin(), lsns.end(), rng);
  size_t next = 0;

  constexpr size_t kSources = 5;  // tables 0..2, committed, staged
  std::vector<std::map<Pair, StoredEdge>> by_source(kSources);
  for (int i = 0; i < 150; ++i) {
    StoredEdge e;
    e.src = w.nodes[rng() % w.nodes.size()];
    e.dst = w.nodes[rng() % w.nodes.size()];
    e.lsn = lsns[next++];
    if (rng() % 4 != 0) {
      PropertyMap p{{"w", Value::i64(static_cast<int64_t>(e.lsn))}};
      if (rng() % 2) p = PropertyMap{{"note", Value::str("n" + std::to_string(e.lsn))}, {"w", Value::i64(static_cast<int64_t>(e.lsn))}};
      e.props = p;
    }
    by_source[rng() % kSources].try_emplace({e.src, e.dst}, e);
  }
  std::vector<SstDescriptor> ssts;
  for (size_t t = 0; t < 3; ++t) {
    std::vector<StoredEdge> edges;
    for (const auto& [k, e] : by_source[t]) {
      edges.push_back(e);
      note(w.read_model, e, true);
      note(w.write_model, e, true);
    }
    if (edges.empty()) continue;
    const std::string base = "sst/level1/r" + std::to_string(t);
    // Different offset widths per table.
    const uint8_t bits = static_cast<uint8_t>(24 + 8 * t);
    ssts.push_back(write_edge_table(w.f, base + ".fwd", "R", EdgeDirection::Outgoing, edges, {"w"}, bits));
    ssts.push_back(write_edge_table(w.f, base + ".inv", "R", EdgeDirection::Incoming, edges, {"w"}, bits));
  }
  ssts.push_back(write_edge_table(w.f, "sst/level1/s.fwd", "S", EdgeDirection::Outgoing,
                                  {{w.nodes[0], w.nodes[1], 999, PropertyMap{}}}));
  list_tables(w.f, ssts);
  auto put = [&](MemtableMap& map, const StoredEdge& e) {
    if (e.props) {
      w.f.edge(map, "R", e.src, e.dst, e.lsn, *e.props);
    } else {
      w.f.edge_tomb(map, "R", e.src, e.dst, e.lsn);
    }
  };
  for (const auto& [k, e] : by_source[3]) {
    put(w.f.committed, e);
    note(w.read_model, e, false);
    note(w.write_model, e, false);
  }
  for (const auto& [k, e] : by_source[4]) {
    put(w.f.staged, e);
    note(w.write_model, e, false);
  }
  return w;
}

std::vector<EdgeRecord> expected_edges(const Model& m, const NodeId& node, EdgeDirection dir, bool adjacency) {
  std::vector<EdgeRecord> out;
  for (const auto& [pair, v] : m) {
    if (!v.props) continue;
    if ((dir == EdgeDirection::Outgoing ? pair.first : pair.second) != node) continue;
    const PropertyMap props = adjacency && v.from_table ? PropertyMap{} : *v.props;
    out.push_back(EdgeRecord{"R", pair.first, pair.second, props, v.lsn});
  }
  const bool out_dir = dir == EdgeDirection::Outgoing;
  std::stable_sort(out.begin(), out.end(), [&](const EdgeRecord& a, const EdgeRecord& b) {
    return out_dir ? a.dst < b.dst : a.src < b.src;
  });
  return out;
}

std::vector<NodeId> partners_of(const std::vector<EdgeRecord>& edges, EdgeDirection dir) {
  std::vector<NodeId> out;
  for (const auto& e : edges) out.push_back(dir == EdgeDirection::Outgoing ? e.dst : e.src);
  return out;
}

void check_reads(const World& w, const Snapshot& s, const Model& m, bool adjacency) {
  for (const NodeId& n : w.nodes) {
    for (EdgeDirection dir : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      const auto want = expected_edges(m, n, dir, adjacency);
      EXPECT_EQ(ok(s.edges("R", n, dir)), want) << n << " dir " << int(dir);
      EXPECT_EQ(ok(s.sorted_partners(n, "R", dir, false)), partners_of(want, dir));
      EXPECT_EQ(ok(s.sorted_partners(n, "R", dir, true)), partners_of(want, dir));
    }
  }
  std::vector<EdgeRecord> all;
  std::vector<EdgePointKey> keys;
  std::vector<std::optional<EdgeRecord>> answers;
  for (const NodeId& a : w.nodes) {
    for (const NodeId& b : w.nodes) {
      keys.push_back({a, b});
      auto it = m.find({a, b});
      if (it != m.end() && it->second.props) {
        all.push_back(EdgeRecord{"R", a, b, *it->second.props, it->second.lsn});
        answers.push_back(all.back());
      } else {
        answers.emplace_back();
      }
    }
  }
  EXPECT_EQ(ok(s.scan_edge_type("R")), all);
  EXPECT_EQ(ok(s.count_edges_of_type("R")), all.size());
  // Reversed, so the batch answers in input order rather than key order.
  std::reverse(keys.begin(), keys.end());
  std::reverse(answers.begin(), answers.end());
  EXPECT_EQ(ok(s.batch_edge_point_lookup_via_sst("R", keys, true)), answers);
  for (size_t i = 0; i < keys.size(); i += 7) {
    EXPECT_EQ(ok(s.lookup_edge("R", keys[i].src, keys[i].dst)), answers[i]);
    EXPECT_EQ(ok(s.edge_point_lookup("R", keys[i].src, keys[i].dst)), answers[i].has_value());
  }
}

TEST(EdgeTableReads, AgreeWithAMapModelThroughTablesAndAdjacency) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    World w = random_world(seed);
    check_reads(w, w.f.read(), w.read_model, false);
    check_reads(w, w.f.write(), w.write_model, false);
    {
      // The plain road (partner maps) agrees too.
      ScopedEnv simple(kSimpleExpandVar, "1");
      check_reads(w, w.f.read(), w.read_model, false);
      check_reads(w, w.f.write(), w.write_model, false);
    }
    ScopedEnv on("VELKDB_ADJACENCY", "1");
    w.f.caches.adjacency = std::make_shared<AdjacencyCache>(64 << 20);
    check_reads(w, w.f.read(), w.read_model, true);
    check_reads(w, w.f.write(), w.write_model, true);
    // One adjacency per direction of "R" at this manifest version.
    EXPECT_EQ(w.f.caches.adjacency->counters().builds.load(), 2u);
    EXPECT_EQ(ok(w.f.read().out_edges("S", w.nodes[0])).size(), 1u);
  }
}

// Versions met in source order, resolved without a map, keep what the map's
// rule keeps: per partner the first of the newest LSNs, live or not; many
// ties, repeats and unsorted runs.
TEST(EdgeTableReads, FlatPartnerVersionsResolveAsThePartnerMap) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    std::vector<PartnerVersion> versions(rng() % 24);
    PartnerMap map;
    for (auto& v : versions) {
      v = PartnerVersion{id(static_cast<uint8_t>(rng() % 6)), rng() % 4, rng() % 3 != 0};
      record_if_newer(map, v.partner, v.lsn, v.live);
    }
    // Some rounds arrive sorted, as one table's rows do.
    if (round % 3 == 0) {
      std::stable_sort(versions.begin(), versions.end(),
                       [](const PartnerVersion& a, const PartnerVersion& b) { return a.partner < b.partner; });
      map.clear();
      for (const auto& v : versions) record_if_newer(map, v.partner, v.lsn, v.live);
    }
    std::vector<NodeId> want;
    for (const auto& [partner, v] : map) {
      if (v.second) want.push_back(partner);
    }
    EXPECT_EQ(live_partners(versions), want) << round;
  }
}

TEST(EdgeTableReads, BloomNoOpensNoTable) {
  Fixture f;
  SstDescriptor d = write_edge_table(f, "sst/level1/t.fwd", "R", EdgeDirection::Outgoing,
                                     {{id(0x01), id(0x05), 3, PropertyMap{}}, {id(0x09), id(0x05), 4, PropertyMap{}}});
  attach_bloom(f, d, {id(0x01), id(0x09)});
  list_tables(f, {d});
  // The table object is gone: only a read that opens it can fail.
  ASSERT_TRUE(f.store.store->delete_object(ObjectPath::from_text("ns/sst/level1/t.fwd")));
  Snapshot s = f.read();
  // id(0x05) lies inside the key range but not in the filter.
  EXPECT_TRUE(ok(s.out_edges("R", id(0x05))).empty());
  EXPECT_TRUE(ok(s.sorted_partners(id(0x05), "R", EdgeDirection::Outgoing, true)).empty());
  EXPECT_FALSE(ok(s.lookup_edge("R", id(0x05), id(0x01))));
  auto opened = s.out_edges("R", id(0x01));
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_not_found()) << opened.error().to_string();
}

TEST(EdgeTableReads, ReaderCacheHitsBudgetZeroAndLeastRecentlyUsedOut) {
  Fixture f;
  write_edge_table(f, "sst/level1/t0", "R", EdgeDirection::Outgoing,
                                     {{id(0x01), id(0x02), 1, PropertyMap{}}});
  Bytes bytes = f.store.store->get(ObjectPath::from_text("ns/sst/level1/t0"))->payload;
  std::vector<std::string> paths;
  for (int i = 0; i < 33; ++i) {
    paths.push_back("ns/sst/level1/t" + std::to_string(i));
    ASSERT_TRUE(f.store.store->put(ObjectPath::from_text(paths.back()), bytes));
  }
  {
    ScopedEnv budget(kSnapshotEdgeReaderCacheBudgetVar, "100000000");
    Snapshot s = f.read();
    auto first = ok(s.fetch_paged_edge_reader(paths[0]));
    EXPECT_EQ(ok(s.fetch_paged_edge_reader(paths[0])), first);
    for (int i = 1; i < 32; ++i) ok(s.fetch_paged_edge_reader(paths[i]));
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 32u);
    ok(s.fetch_paged_edge_reader(paths[0]));  // most recent again
    ok(s.fetch_paged_edge_reader(paths[32]));
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 32u);
    EXPECT_TRUE(s.edge_reader_cache().lookup(paths[0]));
    EXPECT_FALSE(s.edge_reader_cache().lookup(paths[1]));
    // A new snapshot starts empty.
    EXPECT_EQ(f.read().edge_reader_cache().entry_count(), 0u);
  }
  {
    ScopedEnv budget(kSnapshotEdgeReaderCacheBudgetVar, "0");
    Snapshot s = f.read();
    EXPECT_NE(ok(s.fetch_paged_edge_reader(paths[0])), ok(s.fetch_paged_edge_reader(paths[0])));
    EXPECT_EQ(s.edge_reader_cache().entry_count(), 0u);
  }
  auto missing = f.read().fetch_paged_edge_reader("ns/sst/level1/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
}

TEST(EdgeTableReads, CountOfOneTableCorrectsStatisticsByTheMemtable) {
  Fixture f;
  SstDescriptor d = write_edge_table(f, "sst/level1/t.fwd", "R", EdgeDirection::Outgoing,
                                     {{id(0x01), id(0x02), 1, PropertyMap{}},
                                      {id(0x01), id(0x03), 2, std::nullopt},
                                      {id(0x02), id(0x03), 3, PropertyMap{}}});
  list_tables(f, {d});
  EXPECT_EQ(ok(f.read().count_edges_of_type("R")), 2u);
  f.edge_tomb(f.committed, "R", id(0x01), id(0x02), 10);  // hides a live table edge
  f.edge(f.committed, "R", id(0x01), id(0x03), 11);       // revives a table tombstone
  f.edge(f.committed, "R", id(0x02), id(0x03), 12);       // re-upserts: no change
  f.edge(f.committed, "R", id(0x05), id(0x06), 13);       // new
  EXPECT_EQ(ok(f.read().count_edges_of_type("R")), 3u);
  EXPECT_EQ(ok(f.read().scan_edge_type("R")).size(), 3u);
}

TEST(EdgeTableReads, AdjacencyOverlayAndNewVersionBuildsAgain) {
  Fixture f;
  SstDescriptor d = write_edge_table(f, "sst/level1/t.fwd", "R", EdgeDirection::Outgoing,
                                     {{id(0x01), id(0x02), 8, PropertyMap{{"w", Value::i64(1)}}},
                                      {id(0x01), id(0x03), 8, std::nullopt},
                                      {id(0x01), id(0x04), 8, PropertyMap{}}});
  list_tables(f, {d});
  f.edge(f.committed, "R", id(0x01), id(0x02), 12, {{"w", Value::i64(2)}});
  f.edge(f.committed, "R", id(0x01), id(0x03), 5);     // older than the table's tombstone
  f.edge_tomb(f.committed, "R", id(0x01), id(0x04), 9);
  f.edge(f.committed, "R", id(0x07), id(0x01), 6);     // a node the adjacency does not list
  ScopedEnv on("VELKDB_ADJACENCY", "yes");
  f.caches.adjacency = std::make_shared<AdjacencyCache>(1 << 20);
  auto out = ok(f.read().out_edges("R", id(0x01)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].properties, (PropertyMap{{"w", Value::i64(2)}}));
  EXPECT_EQ(ok(f.read().out_edges("R", id(0x07))).size(), 1u);
  EXPECT_EQ(f.caches.adjacency->counters().builds.load(), 1u);
  f.manifest->manifest.version += 1;
  ok(f.read().out_edges("R", id(0x01)));
  EXPECT_EQ(f.caches.adjacency->counters().builds.load(), 2u);
  EXPECT_EQ(f.caches.adjacency->entry_count(), 2u);
}

TEST(EdgeTableReads, StoresWithOneNamespaceNameKeepSeparateAdjacencies) {
  Fixture a;
  Fixture b;
  list_tables(a, {write_edge_table(a, "sst/t", "R", EdgeDirection::Outgoing, {{id(1), id(2), 1, PropertyMap{}}})});
  list_tables(b, {write_edge_table(b, "sst/t", "R", EdgeDirection::Outgoing, {{id(1), id(3), 1, PropertyMap{}}})});
  ScopedEnv on("VELKDB_ADJACENCY", "1");
  auto shared = std::make_shared<AdjacencyCache>(1 << 20);
  a.caches.adjacency = shared;
  b.caches.adjacency = shared;
  EXPECT_EQ(ok(a.read().out_edges("R", id(1)))[0].dst, id(2));
  EXPECT_EQ(ok(b.read().out_edges("R", id(1)))[0].dst, id(3));
  EXPECT_EQ(shared->entry_count(), 2u);
}

TEST(EdgeTableReads, FailuresEndTheReadAndCacheNothing) {
  Fixture f;
  SstDescriptor d = write_edge_table(f, "sst/level1/t.fwd", "R", EdgeDirection::Outgoing,
                                     {{id(0x01), id(0x02), 1, PropertyMap{}}});
  list_tables(f, {d});
  runtime::QueryContext late;
  late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto timed_out = f.read().scan_edge_type("R", &late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), StorageError::Kind::Timeout);

  // A damaged table fails under its own path, in every read that opens it.
  auto stored = f.store.store->get(ObjectPath::from_text("ns/sst/level1/t.fwd"))->payload.to_string();
  stored[stored.size() - 20] ^= 0x5a;
  ASSERT_TRUE(f.store.store->put(ObjectPath::from_text("ns/sst/level1/t.fwd"), Bytes(stored)));
  for (bool adjacency : {false, true}) {
    ScopedEnv on("VELKDB_ADJACENCY", adjacency ? "1" : "0");
    f.caches.adjacency = std::make_shared<AdjacencyCache>(1 << 20);
    auto r = f.read().out_edges("R", id(0x01));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("ns/sst/level1/t.fwd"), std::string::npos) << r.error().to_string();
    EXPECT_EQ(f.caches.adjacency->entry_count(), 0u);
  }
  auto scan = f.read().scan_edge_type("R");
  ASSERT_FALSE(scan);
  EXPECT_NE(scan.error().to_string().find("ns/sst/level1/t.fwd"), std::string::npos) << scan.error().to_string();
}


CacheSet decoding_cache_set() {
  CacheSetBudgets b;
  b.object_bytes = 64 << 20;
  b.path_registry = 1 << 20;
  b.sst_metadata = 1 << 20;
  b.edge_stream = 64 << 20;
  b.bloom_filter = 1 << 20;
  return CacheSet(b);
}

uint64_t table_decodes() {
  for (const auto& [name, stat] : profile::snapshot()) {
    if (name == "storage::edge_table_decodes") return stat.count;
  }
  return 0;
}

// Tables kept decoded answer every read as the paged reads do (tombstones,
// several versions of an edge across tables and the memtable, both
// directions, self loops among the random pairs), and later snapshots
// decode nothing again.
TEST(EdgeTableReads, DecodedTablesAgreeWithTheModelAndDecodeOnce) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    World w = random_world(seed);
    w.f.caches.cache_set = decoding_cache_set();
    ScopedEnv now(kEdgeTableDecodeAfterVar, "0");
    const uint64_t before = table_decodes();
    check_reads(w, w.f.read(), w.read_model, false);
    const uint64_t decoded = table_decodes() - before;
    EXPECT_GT(decoded, 0u);
    EXPECT_EQ(w.f.caches.cache_set->entry_count(CacheSet::Slot::EdgeStream), decoded);
    check_reads(w, w.f.write(), w.write_model, false);
    check_reads(w, w.f.read(), w.read_model, false);
    EXPECT_EQ(table_decodes() - before, decoded);
  }
}

TEST(EdgeTableReads, TablesAreDecodedOnlyOnceReadOftenAndNeverWhenSwitchedOff) {
  Fixture f;
  f.caches.cache_set = decoding_cache_set();
  list_tables(f, {write_edge_table(f, "sst/level1/often.fwd", "R", EdgeDirection::Outgoing,
                                   {{id(0x01), id(0x02), 1, PropertyMap{}}, {id(0x01), id(0x01), 2, PropertyMap{}}})});
  const std::vector<NodeId> want{id(0x01), id(0x02)};
  const uint64_t before = table_decodes();
  {
    ScopedEnv off(kEdgeTableDecodeAfterVar, "off");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(ok(f.read().sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), want);
    EXPECT_EQ(table_decodes(), before);
  }
  // A single lookup in a large table reads its pages, not the whole object.
  EXPECT_EQ(ok(f.read().sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), want);
  EXPECT_EQ(table_decodes(), before);
  for (uint64_t i = 1; i < kDefaultEdgeTableDecodeAfter; ++i) {
    EXPECT_EQ(ok(f.read().sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), want);
  }
  EXPECT_EQ(table_decodes(), before + 1);
  EXPECT_EQ(f.caches.cache_set->entry_count(CacheSet::Slot::EdgeStream), 1u);
}

// A table written again under the same path is told apart by its manifest
// entry: its decoded predecessor is not served.
TEST(EdgeTableReads, TableWrittenAgainUnderItsPathIsNotServedStale) {
  Fixture f;
  f.caches.cache_set = decoding_cache_set();
  ScopedEnv now(kEdgeTableDecodeAfterVar, "0");
  const std::string path = "sst/level1/rewritten.fwd";
  list_tables(f, {write_edge_table(f, path, "R", EdgeDirection::Outgoing, {{id(0x01), id(0x02), 1, PropertyMap{}}})});
  EXPECT_EQ(ok(f.read().sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), std::vector<NodeId>{id(0x02)});
  EXPECT_TRUE(ok(f.read().edge_point_lookup("R", id(0x01), id(0x02))));
  list_tables(f, {write_edge_table(f, path, "R", EdgeDirection::Outgoing,
                                   {{id(0x01), id(0x02), 5, std::nullopt}, {id(0x01), id(0x03), 5, PropertyMap{}}})});
  Snapshot s = f.read();
  EXPECT_EQ(ok(s.sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), std::vector<NodeId>{id(0x03)});
  EXPECT_FALSE(ok(s.edge_point_lookup("R", id(0x01), id(0x02))));
  EXPECT_EQ(ok(s.out_edges("R", id(0x01))).size(), 1u);
}

// A table that cannot be decoded whole (damage in another key's pages)
// still answers the keys whose pages are sound, through the paged reads.
TEST(EdgeTableReads, DamageElsewhereInATableKeepsSoundKeysReadable) {
  Fixture f;
  f.caches.cache_set = decoding_cache_set();
  ScopedEnv now(kEdgeTableDecodeAfterVar, "0");
  std::vector<StoredEdge> edges{{id(0x01), id(0x02), 1, PropertyMap{}}};
  // Enough partners of one key that its block runs past the first page.
  for (uint32_t i = 0; i < 6000; ++i) {
    NodeId dst = id(0x10);
    auto bytes = dst.bytes();
    bytes[12] = static_cast<uint8_t>(i >> 8);
    bytes[13] = static_cast<uint8_t>(i);
    edges.push_back({id(0x20), NodeId(bytes), 2, PropertyMap{}});
  }
  const std::string path = "sst/level1/damaged.fwd";
  list_tables(f, {write_edge_table(f, path, "R", EdgeDirection::Outgoing, edges)});
  const ObjectPath object = ObjectPath::from_text("ns/" + path);
  std::string bytes(f.store.store->get(object)->payload.view());
  auto reader = EdgeSstReader::open(Bytes(bytes));
  ASSERT_TRUE(reader);
  const EdgeSection* partners = EdgeSstSections::first((*reader)->footer().sections, EdgeSectionKind::kPartners);
  ASSERT_TRUE(partners);
  ASSERT_GT(partners->length, 65536u);
  bytes[partners->offset + partners->length - 1] ^= 0x5a;
  ASSERT_TRUE(f.store.store->put(object, Bytes(bytes)));

  const uint64_t before = table_decodes();
  for (int i = 0; i < 3; ++i) {
    Snapshot s = f.read();
    EXPECT_EQ(ok(s.sorted_partners(id(0x01), "R", EdgeDirection::Outgoing, true)), std::vector<NodeId>{id(0x02)});
    auto damaged = s.sorted_partners(id(0x20), "R", EdgeDirection::Outgoing, true);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), StorageError::Kind::Corrupted) << damaged.error().to_string();
  }
  EXPECT_EQ(table_decodes(), before);
  EXPECT_EQ(f.caches.cache_set->entry_count(CacheSet::Slot::EdgeStream), 0u);
}

// A table too large to decode on the reading thread: reads past the count
// go on by page while its one decode waits on the blocking pool, and once
// it is kept the table answers from memory as the paged reads and the
// inline decode do (a tombstone among each source's edges).
TEST(EdgeTableReads, LargeTablesDecodeOnceInTheBackgroundAndAnswerAlike) {
  std::vector<StoredEdge> edges;
  std::vector<NodeId> sources;
  for (uint32_t i = 0; edges.size() < table_reads::kEdgeRowsDecodedInline; ++i) {
    const NodeId src = id(static_cast<uint8_t>(0x40 + i / 256), static_cast<uint8_t>(i));
    sources.push_back(src);
    for (uint8_t j = 0; j < 30; ++j) edges.push_back({src, id(0x01, j), 1, PropertyMap{}});
    edges.push_back({src, id(0x03, static_cast<uint8_t>(i)), 2, std::nullopt});
    edges.push_back({src, id(0x02, static_cast<uint8_t>(i)), 3, PropertyMap{}});
  }
  auto table = [&](Fixture& f) {
    f.caches.cache_set = decoding_cache_set();
    list_tables(f, {write_edge_table(f, "sst/level1/large.fwd", "R", EdgeDirection::Outgoing, edges)});
  };
  auto answers = [&](Fixture& f) {
    std::vector<std::vector<NodeId>> out;
    Snapshot s = f.read();
    for (const NodeId& src : sources) out.push_back(ok(s.sorted_partners(src, "R", EdgeDirection::Outgoing, true)));
    out.push_back({});
    for (const NodeId& src : {sources.front(), sources.back()}) {
      for (const auto& e : ok(s.out_edges("R", src))) out.back().push_back(e.dst);
    }
    return out;
  };
  Fixture f;
  table(f);
  std::vector<std::vector<NodeId>> paged;
  {
    ScopedEnv off(kEdgeTableDecodeAfterVar, "off");
    paged = answers(f);
  }
  ASSERT_EQ(paged.front().size(), 31u);  // not the tombstone
  ASSERT_FALSE(paged.back().empty());

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  table_reads::hold_edge_table_decodes_for_testing([&] {
    ++held;
    released.wait();
  });
  struct Unhold {
    std::promise<void>& release;
    ~Unhold() {
      release.set_value();
      table_reads::wait_for_edge_table_decodes();
      table_reads::hold_edge_table_decodes_for_testing(nullptr);
    }
  } unhold{release};
  const uint64_t before = table_decodes();
  // Each statement crosses the count many times over.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(answers(f), paged);
  EXPECT_EQ(table_decodes(), before);
  EXPECT_EQ(f.caches.cache_set->entry_count(CacheSet::Slot::EdgeStream), 0u);
  release.set_value();
  release = std::promise<void>();
  table_reads::wait_for_edge_table_decodes();
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(table_decodes(), before + 1);
  EXPECT_EQ(f.caches.cache_set->entry_count(CacheSet::Slot::EdgeStream), 1u);
  EXPECT_EQ(answers(f), paged);
  EXPECT_EQ(table_decodes(), before + 1);

  // The old road decodes on the reading thread, within the statement.
  Fixture g;
  table(g);
  ScopedEnv inline_decode(kEdgeTableDecodeInlineVar, "1");
  EXPECT_EQ(answers(g), paged);
  EXPECT_EQ(table_decodes(), before + 2);
  EXPECT_EQ(held.load(), 1);
}

}  // namespace
}  // namespace velk::snapshot_test
