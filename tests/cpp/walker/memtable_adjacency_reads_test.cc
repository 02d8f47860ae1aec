// Expansions read the memtable, or the tables merged with it, through a
// dense adjacency once enough nodes are expanded: every answer must be the
// one the per-node seeks give, over graphs with tombstoned nodes and edges,
// endpoints never written, self-loops, several types, and edges or nodes
// also in tables.

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "storage/memtable/memtable_adjacency.h"
#include "walker_fixture.h"

namespace velk::walker_test {
namespace {

using Lines = std::vector<std::string>;

const char* const kQueries[] = {
    "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n",
    "MATCH (a)-[:T]->(b)-[:U]->(c) RETURN count(*) AS n",
    "MATCH (a)<-[:T]-(b)-[:T]-(c) RETURN count(*) AS n",
    "MATCH (a:A)-[:T|U]->(b)-[:T]->(c:B) RETURN count(*) AS n",
    "MATCH (a)-[:T*1..3]->(b) RETURN count(*) AS n",
    "MATCH (a)-[:T*0..2]-(b:A) RETURN count(*) AS n",
    "MATCH (a)-[:U]->(b)-[:T*2..3]->(c) RETURN count(*) AS n",
    "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN a.k AS a, count(*) AS n ORDER BY a",
    "MATCH (a)-[r:T]->(b:B) RETURN a.k AS a, b.k AS b, r.w AS w ORDER BY a, b",
    "MATCH (a)-[:T]->(b) WITH b, count(*) AS n MATCH (b)-[r:U]->(c) RETURN b.k AS b, n, r.w AS w ORDER BY b, w",
    "MATCH (a)-[:MISSING]->(b) RETURN count(*) AS n",
    "MATCH (a)-[:T]-(b)-[:T]-(c) RETURN count(*) AS n",
    "MATCH (a)-[:T|T]->(b)<-[:T]-(c:A) RETURN count(*) AS n",
    "MATCH (a)-[:T]->(b)-[:U]->(c)<-[:U]-(d) RETURN count(*) AS n",
};

// Per-node seeks, the memtable's dense adjacency, or the tables merged with
// the memtable as one dense adjacency.
enum class Road { Seeks, Memtable, Tables };

// The answers of kQueries on a snapshot pinned to one road.
Lines answers(const Graph& g, Road road) {
  Snapshot snap = g.snap();
  snap.use_memtable_adjacency_for_test(road == Road::Memtable);
  snap.use_table_adjacency_for_test(road == Road::Tables);
  if (road == Road::Tables) {
    EXPECT_NE(snap.table_adjacency(0).value(), nullptr);
  } else {
    EXPECT_EQ(snap.memtable_adjacency(0) != nullptr, road == Road::Memtable);
    EXPECT_EQ(snap.table_adjacency(0).value(), nullptr);
  }
  Lines out;
  for (const char* q : kQueries) {
    // Counts are walked without rows; sum(1) takes the rows' road.
    std::string summed = q;
    if (auto at = summed.find("count(*)"); at != std::string::npos) {
      summed.replace(at, 8, "sum(1)");
      EXPECT_EQ(lines(run_on(snap, q)), lines(run_on(snap, summed))) << q;
    }
    for (const auto& line : lines(run_on(snap, q))) {
      EXPECT_FALSE(line.starts_with("error")) << q << " -> " << line;
      out.push_back(std::string(q) + " -> " + line);
    }
  }
  return out;
}

// A random graph: labels A, B or none; edges of T and U with a property;
// some nodes and edges deleted again, some endpoints never written.
void fill(Graph& g, std::mt19937& rng, int nodes, int edges, std::vector<NodeId>& ids) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* labels[] = {"A", "B", ""};
  for (int i = 0; i < nodes; ++i) {
    ids.push_back(g.node(labels[pick(0, 2)], PropertyMap{{"k", Value::i64(static_cast<int64_t>(ids.size()))}}));
  }
  ids.push_back(make_id(100000 + static_cast<uint32_t>(ids.size())));  // never written
  for (int i = 0; i < edges; ++i) {
    const NodeId& a = ids[pick(0, static_cast<int>(ids.size()) - 1)];
    const NodeId& b = pick(0, 9) == 0 ? a : ids[pick(0, static_cast<int>(ids.size()) - 1)];
    g.edge(pick(0, 2) ? "T" : "U", a, b, PropertyMap{{"w", Value::i64(pick(0, 3))}});
  }
}

// `n` nodes labelled A with k = 0..n-1, each with a T edge to the next,
// committed.
std::vector<NodeId> chain(Graph& g, int n) {
  std::vector<NodeId> ids;
  for (int i = 0; i < n; ++i) ids.push_back(g.node("A", PropertyMap{{"k", Value::i64(i)}}));
  for (int i = 0; i + 1 < n; ++i) g.edge("T", ids[i], ids[i + 1]);
  g.commit();
  return ids;
}

TEST(MemtableAdjacencyReads, AnswersMatchThePerNodeSeeks) {
  for (uint32_t seed : {3u, 17u, 99u}) {
    std::mt19937 rng(seed);
    MemtableGraph g;
    std::vector<NodeId> ids;
    fill(g, rng, 30, 90, ids);
    g.commit();
    // Deletions after the first commit: tombstones in the memtable.
    EXPECT_TRUE(g.session->tombstone_node(ids[1]).has_value());
    EXPECT_TRUE(g.session->tombstone_edge("T", ids[2], ids[3]).has_value());
    for (int i = 0; i < 10; ++i) {
      const NodeId& a = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
      const NodeId& b = ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
      EXPECT_TRUE(g.session->tombstone_edge("T", a, b).has_value());
    }
    g.commit();
    SCOPED_TRACE(seed);
    EXPECT_EQ(answers(g, Road::Memtable), answers(g, Road::Seeks));
  }
}

TEST(MemtableAdjacencyReads, AnswersMatchWithTablesBelowTheMemtable) {
  std::mt19937 rng(5);
  MemtableGraph g;
  std::vector<NodeId> ids;
  fill(g, rng, 25, 60, ids);
  g.flush();
  // Newer versions over the tables: edges re-written, deleted, added.
  fill(g, rng, 10, 60, ids);
  EXPECT_TRUE(g.session->tombstone_node(ids[4]).has_value());
  for (int i = 0; i < 15; ++i) {
    EXPECT_TRUE(g.session->tombstone_edge("T", ids[i], ids[i + 1]).has_value());
  }
  g.commit();
  EXPECT_EQ(answers(g, Road::Memtable), answers(g, Road::Seeks));
}

TEST(MemtableAdjacencyReads, StagedWritesAreSeenThroughTheSeeks) {
  MemtableGraph g;
  const NodeId a = g.node("A"), b = g.node("B");
  g.edge("T", a, b);
  g.commit();
  g.snap().use_memtable_adjacency_for_test(true);
  g.edge("T", b, a);
  Snapshot staged = g.write_snap();
  // The adjacency of the committed memtable cannot hold the staged edge.
  EXPECT_EQ(staged.memtable_adjacency(uint64_t{1} << 40), nullptr);
  EXPECT_EQ(lines(run_on(staged, "MATCH (x)-[:T]->(y)-[:T]->(z) RETURN count(*) AS n")), (Lines{"n=Integer(2)"}));
}

TEST(MemtableAdjacencyReads, UnlabelledCountsDecodeNoNodeRecord) {
  std::mt19937 rng(8);
  MemtableGraph g;
  std::vector<NodeId> ids;
  fill(g, rng, 40, 120, ids);
  g.commit();
  Snapshot snap = g.snap();
  snap.use_memtable_adjacency_for_test(true);
  profile::set_dump_for_testing(true);
  const uint64_t before = profile_count("Snapshot::decode_memtable_node");
  const auto counted = lines(run_on(snap, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n"));
  const uint64_t decoded = profile_count("Snapshot::decode_memtable_node") - before;
  profile::set_dump_for_testing(false);
  EXPECT_EQ(decoded, 0u);
  EXPECT_EQ(counted, lines(run_on(snap, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN sum(1) AS n")));
}

TEST(MemtableAdjacencyReads, PointReadsDoNotBuildIt) {
  MemtableGraph g;
  const std::vector<NodeId> ids = chain(g, 400);
  Snapshot snap = g.snap();
  Params p;
  p.insert("id", RuntimeValue::string(fmt::format("{}", ids[7])));
  EXPECT_EQ(lines(run_on(snap, "MATCH (a:A {_id: $id})-[:T]->(b)-[:T]->(c) RETURN c.k AS k", p)), (Lines{"k=Integer(9)"}));
  EXPECT_EQ(snap.memtable_map().built_adjacency(), nullptr);
  // A walk over every node builds it, and later snapshots of the same
  // memtable share it.
  EXPECT_EQ(lines(run_on(snap, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n")), (Lines{"n=Integer(398)"}));
  EXPECT_NE(snap.memtable_map().built_adjacency(), nullptr);
  EXPECT_NE(g.snap().memtable_adjacency(0), nullptr);
}

// Nodes and edges spread over two flushes and the memtable: deletes in the
// second table and in the memtable over flushed versions, edges re-written.
TEST(TableAdjacencyReads, AnswersMatchThePerNodeSeeks) {
  for (uint32_t seed : {4u, 21u, 77u}) {
    std::mt19937 rng(seed);
    auto any = [&](const std::vector<NodeId>& ids) -> const NodeId& {
      return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rng)];
    };
    MemtableGraph g;
    std::vector<NodeId> ids;
    fill(g, rng, 25, 70, ids);
    g.flush();
    fill(g, rng, 10, 50, ids);
    EXPECT_TRUE(g.session->tombstone_node(ids[2]).has_value());
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(g.session->tombstone_edge("T", any(ids), any(ids)).has_value());
    g.commit();
    g.flush();
    fill(g, rng, 5, 40, ids);
    EXPECT_TRUE(g.session->tombstone_node(ids[4]).has_value());
    EXPECT_TRUE(g.session->tombstone_node(ids[30]).has_value());
    for (int i = 0; i < 12; ++i) {
      EXPECT_TRUE(g.session->tombstone_edge(i % 2 ? "T" : "U", ids[i], ids[i + 1]).has_value());
      EXPECT_TRUE(g.session->tombstone_edge("T", any(ids), any(ids)).has_value());
    }
    g.commit();
    SCOPED_TRACE(seed);
    EXPECT_EQ(answers(g, Road::Tables), answers(g, Road::Seeks));
  }
}

TEST(TableAdjacencyReads, NodesOnlyInTablesAndEdgesOnlyInTheMemtable) {
  std::mt19937 rng(12);
  MemtableGraph g;
  std::vector<NodeId> ids;
  fill(g, rng, 30, 0, ids);
  g.flush();
  ids.pop_back();
  fill(g, rng, 0, 90, ids);
  EXPECT_TRUE(g.session->tombstone_node(ids[3]).has_value());
  g.commit();
  EXPECT_EQ(answers(g, Road::Tables), answers(g, Road::Seeks));
}

TEST(TableAdjacencyReads, BuiltOnlyForWideWalksAndSharedPerVersion) {
  MemtableGraph g;
  const std::vector<NodeId> ids = chain(g, 400);
  g.flush();
  g.edge("T", ids[399], ids[0]);
  g.commit();
  Snapshot snap = g.snap();
  Params p;
  p.insert("id", RuntimeValue::string(fmt::format("{}", ids[7])));
  EXPECT_EQ(lines(run_on(snap, "MATCH (a:A {_id: $id})-[:T]->(b)-[:T]->(c) RETURN c.k AS k", p)), (Lines{"k=Integer(9)"}));
  EXPECT_EQ(snap.table_adjacency(0).value(), nullptr);

  // Over its byte budget it is never built; the seeks answer.
  ::setenv("VELKDB_TABLE_ADJACENCY_MAX_MIB", "0", 1);
  Snapshot small = g.snap();
  EXPECT_EQ(lines(run_on(small, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n")), (Lines{"n=Integer(400)"}));
  EXPECT_EQ(small.table_adjacency(uint64_t{1} << 40).value(), nullptr);
  ::unsetenv("VELKDB_TABLE_ADJACENCY_MAX_MIB");

  // A walk over every node builds it; snapshots of the same versions share
  // it, and one taken after a commit does not see it.
  EXPECT_EQ(lines(run_on(snap, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n")), (Lines{"n=Integer(400)"}));
  const auto built = snap.table_adjacency(0).value();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(g.snap().table_adjacency(0).value(), built);
  { Snapshot gone = std::move(snap); }
  EXPECT_EQ(g.snap().table_adjacency(0).value(), built);
  g.edge("T", ids[5], ids[5]);
  g.commit();
  Snapshot later = g.snap();
  EXPECT_EQ(later.table_adjacency(0).value(), nullptr);
  EXPECT_EQ(lines(run_on(later, "MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n")), (Lines{"n=Integer(402)"}));
  // Staged entries are not in it.
  g.edge("T", ids[6], ids[6]);
  EXPECT_EQ(g.write_snap().table_adjacency(uint64_t{1} << 40).value(), nullptr);
}

// Kept adjacencies are counted with their bytes while their manifest
// version lives, and let go once it has ended.
TEST(TableAdjacencyReads, KeptOnesAreCountedUntilTheirVersionEnds) {
  KeptTableAdjacencies during;
  uint64_t bytes = 0;
  {
    MemtableGraph g;
    chain(g, 300);
    g.flush();
    const auto built = g.snap().table_adjacency(uint64_t{1} << 40).value();
    ASSERT_NE(built, nullptr);
    bytes = built->bytes();
    EXPECT_GT(bytes, 300 * sizeof(NodeId));
    during = kept_table_adjacencies();
    EXPECT_GE(during.count, 1u);
    EXPECT_GE(during.bytes, bytes);
  }
  const KeptTableAdjacencies after = kept_table_adjacencies();
  EXPECT_EQ(after.count, during.count - 1);
  EXPECT_EQ(after.bytes, during.bytes - bytes);
}

// A snapshot left to choose moves from the per-node seeks to the dense
// arrays in the middle of a count, once its reads would pay for them: a
// trail already walked carries over, and each start's count so far stays.
TEST(DenseArraysReads, CountsSwitchingMidWalkMatchThePerNodeSeeks) {
  const char* const queries[] = {
      "MATCH (a) WHERE a.k = 0 MATCH (a)-[:T*1..4]-(b) RETURN count(*) AS n",
      "MATCH (a) WHERE a.k = 0 MATCH (a)-[:T|U*2..3]-(b:A) RETURN count(*) AS n",
      "MATCH (a) WHERE a.k = 0 MATCH (a)-[:T*1..3]-(b) MATCH (b)-[:U]-(c) RETURN count(*) AS n",
      "MATCH (a) WHERE a.k >= 3 MATCH (a)-[r:T]-(b)-[s:T]-(c) RETURN count(*) AS n",
  };
  for (const bool flushed : {false, true}) {
    for (const char* q : queries) {
      SCOPED_TRACE(std::string(q) + (flushed ? " over tables" : " in the memtable"));
      // A graph of its own per query, so that no earlier query built the
      // arrays.
      std::mt19937 rng(flushed ? 31 : 13);
      MemtableGraph g;
      std::vector<NodeId> ids;
      fill(g, rng, 40, 160, ids);
      if (flushed) g.flush();
      fill(g, rng, 0, 20, ids);
      g.commit();
      auto built = [&](const Snapshot& snap) {
        return flushed ? snap.table_adjacency(0).value() != nullptr : snap.memtable_map().built_adjacency() != nullptr;
      };

      Snapshot seeks = g.snap();
      seeks.use_memtable_adjacency_for_test(false);
      seeks.use_table_adjacency_for_test(false);
      const Lines want = lines(run_on(seeks, q));
      ASSERT_EQ(want.size(), 1u);
      EXPECT_FALSE(want.front().starts_with("error")) << want.front();

      Snapshot chosen = g.snap();
      ASSERT_FALSE(built(chosen));
      EXPECT_EQ(lines(run_on(chosen, q)), want);
      EXPECT_TRUE(built(chosen));
    }
  }
}

}  // namespace
}  // namespace velk::walker_test
