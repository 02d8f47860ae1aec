#include "storage/memtable/memtable_adjacency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace velk {
namespace {

NodeId nid(uint64_t i) {
  Uuid::Bytes b{};
  for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(i >> (56 - 8 * k));
  return NodeId(b);
}

SharedBytes payload(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

// (type, node, outgoing) -> partner id -> (live, lsn), read off the map.
using Model = std::map<std::tuple<std::string, NodeId, bool>, std::map<NodeId, std::pair<bool, uint64_t>>>;

Model model_of(const MemtableMap& map) {
  Model m;
  for (auto [key, entry] : map.tree()) {
    const auto* e = key.if_edge();
    if (!e) continue;
    m[{e->edge_type, e->src, true}][e->dst] = {!entry.is_tombstone(), entry.lsn};
    m[{e->edge_type, e->dst, false}][e->src] = {!entry.is_tombstone(), entry.lsn};
  }
  return m;
}

void expect_matches(const MemtableMap& map, const MemtableAdjacency& adj) {
  const Model model = model_of(map);
  std::set<NodeId> named;
  for (auto [key, entry] : map.tree()) {
    if (const auto* n = key.if_node()) {
      named.insert(n->id);
      const uint32_t i = adj.find(n->id);
      ASSERT_NE(i, MemtableAdjacency::kNone);
      EXPECT_EQ(adj.node_entry(i), map.get(key));
      EXPECT_EQ(adj.node_upserted(i), !map.get(key)->is_tombstone());
    } else {
      named.insert(key.as_edge().src);
      named.insert(key.as_edge().dst);
    }
  }
  ASSERT_EQ(adj.node_count(), named.size());
  // Many ids at once, over several blocks and a partial one, find what each
  // finds alone: ids named and not, repeated, in no order.
  std::vector<NodeId> asked(named.begin(), named.end());
  for (uint64_t k = 0; k < 90; ++k) asked.push_back(nid(k * 7 % 90));
  std::shuffle(asked.begin(), asked.end(), std::mt19937(asked.size()));
  std::vector<uint32_t> many(asked.size());
  adj.find_many(asked, many);
  for (size_t k = 0; k < asked.size(); ++k) ASSERT_EQ(many[k], adj.find(asked[k])) << asked[k];
  uint32_t i = 0;
  for (const NodeId& id : named) {
    ASSERT_EQ(adj.id(i), id) << "indexes follow id order";
    ASSERT_EQ(adj.find(id), i);
    if (!map.get(MemKey::node(id))) {
      EXPECT_EQ(adj.node_entry(i), nullptr);
      EXPECT_FALSE(adj.node_upserted(i));
    }
    ++i;
  }
  for (const auto& type : adj.types()) {
    const uint32_t t = *adj.find_type(type);
    for (uint32_t n = 0; n < adj.node_count(); ++n) {
      for (const bool out : {true, false}) {
        auto it = model.find({type, adj.id(n), out});
        std::vector<std::tuple<NodeId, bool, uint64_t>> want, got;
        if (it != model.end()) {
          for (const auto& [p, v] : it->second) want.emplace_back(p, v.first, v.second);
        }
        for (const auto& p : adj.partners(t, n, out)) got.emplace_back(adj.id(p.node), p.live, p.lsn);
        ASSERT_EQ(got, want) << type << " " << adj.id(n) << (out ? " out" : " in");
      }
    }
  }
}

TEST(MemtableAdjacency, MatchesTheMapOnRandomGraphs) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    MemtableMap map;
    uint64_t lsn = 1;
    const uint64_t nodes = 1 + rng() % 40;
    for (uint64_t i = 0; i < nodes; ++i) {
      // Some ids appear only as edge endpoints (their node lives in a table).
      if (rng() % 4 == 0) continue;
      map.insert(MemKey::node(nid(rng() % (2 * nodes))), lsn++, rng() % 5 ? payload("n") : nullptr);
    }
    const uint64_t edges = rng() % 120;
    for (uint64_t i = 0; i < edges; ++i) {
      const char* type = rng() % 3 ? "T" : (rng() % 2 ? "U" : "TT");
      map.insert(MemKey::edge(type, nid(rng() % (2 * nodes)), nid(rng() % (2 * nodes))), lsn++,
                 rng() % 6 ? payload("e") : nullptr);
    }
    SCOPED_TRACE(round);
    expect_matches(map, *MemtableAdjacency::build(map.tree()));
  }
}

TEST(MemtableAdjacency, UnknownIdsAndTypesAndEmptyMap) {
  MemtableMap empty;
  auto a = MemtableAdjacency::build(empty.tree());
  EXPECT_EQ(a->node_count(), 0u);
  EXPECT_EQ(a->find(nid(1)), MemtableAdjacency::kNone);
  std::vector<uint32_t> many(2, 0);
  a->find_many(std::vector{nid(1), nid(2)}, many);
  EXPECT_EQ(many, std::vector<uint32_t>(2, MemtableAdjacency::kNone));
  EXPECT_FALSE(a->find_type("T"));

  MemtableMap map;
  map.insert(MemKey::node(nid(1)), 1, payload("n"));
  map.insert(MemKey::edge("T", nid(1), nid(1)), 2, payload("e"));
  auto b = MemtableAdjacency::build(map.tree());
  EXPECT_EQ(b->find(nid(2)), MemtableAdjacency::kNone);
  EXPECT_FALSE(b->find_type("U"));
  EXPECT_FALSE(b->find_type("TT"));
  // A self-loop is one entry in each direction.
  const uint32_t t = *b->find_type("T");
  EXPECT_EQ(b->partners(t, 0, true).size(), 1u);
  EXPECT_EQ(b->partners(t, 0, false).size(), 1u);
}

TEST(MemtableAdjacency, CopiesShareOneBuildUntilTheMapChanges) {
  MemtableMap map;
  map.insert(MemKey::node(nid(1)), 1, payload("n"));
  map.insert(MemKey::edge("T", nid(1), nid(2)), 2, payload("e"));
  const MemtableMap published = map;
  EXPECT_EQ(published.built_adjacency(), nullptr);
  auto first = published.adjacency();
  EXPECT_EQ(map.built_adjacency(), first) << "an unchanged copy shares the build";
  EXPECT_EQ(published.adjacency(), first);

  map.insert(MemKey::edge("T", nid(1), nid(3)), 3, payload("e"));
  EXPECT_EQ(map.built_adjacency(), nullptr) << "a changed map never sees the old build";
  auto second = map.adjacency();
  const uint32_t t = *second->find_type("T");
  EXPECT_EQ(second->partners(t, second->find(nid(1)), true).size(), 2u);
  // The published copy still reads its own version.
  auto again = published.adjacency();
  EXPECT_EQ(again->partners(*again->find_type("T"), again->find(nid(1)), true).size(), 1u);
}

// A merge asked to stop at any of its checks gives nothing, never a part of
// the graph; one that is never stopped gives the whole graph.
TEST(MemtableAdjacency, MergeStopsAtEachOfItsChecks) {
  auto versions = [] {
    MemtableAdjacency::Versions v;
    for (uint64_t i = 1; i <= 4; ++i) v.nodes.push_back({nid(i), 1, 1, true, 0, 0});
    v.types = {"T", "U"};
    v.edges = {{{nid(1), nid(2), 1, 1, true}, {nid(2), nid(9), 1, 1, true}}, {{nid(3), nid(4), 1, 1, true}}};
    return v;
  };
  const MemtableMap::Tree empty;
  size_t checks = 0;
  ASSERT_NE(MemtableAdjacency::merge(versions(), empty, [&] { return ++checks, false; }), nullptr);
  ASSERT_GT(checks, 2u);
  for (size_t at = 1; at <= checks; ++at) {
    size_t asked = 0;
    EXPECT_EQ(MemtableAdjacency::merge(versions(), empty, [&] { return ++asked == at; }), nullptr) << at;
  }
  const auto whole = MemtableAdjacency::merge(versions(), empty);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->node_count(), 5u);
  EXPECT_EQ(whole->edge_entries(), 3u);
}

}  // namespace
}  // namespace velk
