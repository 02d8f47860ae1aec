#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "snapshot/snapshot_fixture.h"
#include "storage/session/writer_session.h"

namespace velk::snapshot_test {
namespace {

std::unique_ptr<WriterSession> open_session(const StoreHandle& h) {
  auto s = WriterSession::open(h);
  EXPECT_TRUE(s.has_value()) << s.error().to_string();
  return s ? std::move(*s) : nullptr;
}

NodeWriteRecord record(int64_t n) { return NodeWriteRecord{PropertyMap{{"n", Value::i64(n)}}, 0, {}}; }

TEST(SessionSnapshot, CommittedVisibleStagedOnlyThroughWriteCapture) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  auto s = open_session(h);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->upsert_node("A", id(1), record(1)).has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  ASSERT_TRUE(s->upsert_node("Fresh", id(2), record(2)).has_value());
  ASSERT_TRUE(s->tombstone_node(id(1)).has_value());

  Snapshot r = Snapshot::capture(*s);
  EXPECT_EQ(ok(r.lookup_node("A", id(1)))->properties, (PropertyMap{{"n", Value::i64(1)}}));
  EXPECT_FALSE(ok(r.lookup_node("", id(2))));

  Snapshot w = Snapshot::capture_for_write(*s);
  EXPECT_TRUE(w.has_staged_writes());
  EXPECT_FALSE(ok(w.lookup_node("A", id(1))));
  EXPECT_EQ(ok(w.lookup_node("Fresh", id(2)))->labels, (LabelSet{"Fresh"}));

  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_FALSE(ok(Snapshot::capture(*s).lookup_node("A", id(1))));
  EXPECT_TRUE(ok(Snapshot::capture(*s).lookup_node("Fresh", id(2))));
  // The snapshot taken before the commit still answers as it did.
  EXPECT_TRUE(ok(r.lookup_node("A", id(1))));
}

struct ModelNode {
  std::string label;  // empty: no label
  int64_t n = 0;
};
using EdgeKey = std::tuple<std::string, NodeId, NodeId>;

struct Model {
  std::map<NodeId, ModelNode> nodes;
  std::map<EdgeKey, int64_t> edges;
};

// Every read of `s` against the model.
void expect_agrees(const Snapshot& s, const Model& m, const std::vector<NodeId>& pool, const std::string& where) {
  SCOPED_TRACE(where);
  for (std::string label : {"", "A", "B"}) {
    std::vector<NodeId> want;
    for (const auto& [nid, node] : m.nodes) {
      if (label.empty() || node.label == label) want.push_back(nid);
    }
    std::vector<NodeId> got;
    for (const auto& n : ok(s.scan_label(label))) got.push_back(n.id);
    EXPECT_EQ(got, want) << "scan_label " << label;

    auto batch = ok(s.batch_lookup_nodes(label, pool));
    EXPECT_EQ(ok(s.batch_read_nodes_uncached(label, pool)), batch) << "uncached reads, label " << label;
    // Out of order and asked twice: the answers still follow the ids asked.
    std::vector<NodeId> shuffled(pool.rbegin(), pool.rend());
    shuffled.push_back(pool[1]);
    shuffled.push_back(pool[1]);
    auto shuffled_batch = ok(s.batch_lookup_nodes(label, shuffled));
    EXPECT_EQ(ok(s.batch_read_nodes_uncached(label, shuffled)), shuffled_batch) << "uncached reads out of order";
    ASSERT_EQ(shuffled_batch.size(), shuffled.size());
    EXPECT_EQ(shuffled_batch[0], batch.back());
    for (size_t i = 0; i < pool.size(); ++i) {
      auto it = m.nodes.find(pool[i]);
      const bool present = it != m.nodes.end() && (label.empty() || it->second.label == label);
      auto one = ok(s.lookup_node(label, pool[i]));
      ASSERT_EQ(one.has_value(), present) << pool[i] << " label " << label;
      ASSERT_EQ(batch[i].has_value(), present);
      if (!present) continue;
      EXPECT_EQ(*one, *batch[i]);
      EXPECT_EQ(one->properties, (PropertyMap{{"n", Value::i64(it->second.n)}}));
      EXPECT_EQ(one->labels, it->second.label.empty() ? LabelSet{} : LabelSet{it->second.label});
    }
  }
  for (std::string type : {"R", "S"}) {
    std::vector<EdgeRecord> all;
    for (const auto& [k, w] : m.edges) {
      if (std::get<0>(k) == type) {
        all.push_back(EdgeRecord{type, std::get<1>(k), std::get<2>(k), PropertyMap{{"w", Value::i64(w)}}, 0});
      }
    }
    auto strip = [](std::vector<EdgeRecord> v) {
      for (auto& e : v) e.lsn = 0;
      return v;
    };
    EXPECT_EQ(strip(ok(s.scan_edge_type(type))), all);
    EXPECT_EQ(ok(s.count_edges_of_type(type)), all.size());
    for (const NodeId& n : pool) {
      std::vector<EdgeRecord> out, in;
      std::vector<NodeId> out_ids, in_ids;
      for (const auto& e : all) {
        if (e.src == n) {
          out.push_back(e);
          out_ids.push_back(e.dst);
        }
        if (e.dst == n) {
          in.push_back(e);
          in_ids.push_back(e.src);
        }
      }
      std::sort(in.begin(), in.end(), [](const auto& a, const auto& b) { return a.src < b.src; });
      std::sort(in_ids.begin(), in_ids.end());
      EXPECT_EQ(strip(ok(s.out_edges(type, n))), out);
      EXPECT_EQ(strip(ok(s.in_edges(type, n))), in);
      EXPECT_EQ(ok(s.sorted_partners(n, type, EdgeDirection::Outgoing, false)), out_ids);
      EXPECT_EQ(ok(s.sorted_partners(n, type, EdgeDirection::Incoming, true)), in_ids);
    }
    std::vector<EdgePointKey> keys;
    for (const NodeId& a : pool) {
      for (const NodeId& b : pool) keys.push_back({a, b});
    }
    auto points = ok(s.batch_edge_point_lookup_via_sst(type, keys, true));
    for (size_t i = 0; i < keys.size(); ++i) {
      auto it = m.edges.find({type, keys[i].src, keys[i].dst});
      ASSERT_EQ(points[i].has_value(), it != m.edges.end());
      if (points[i]) {
        EXPECT_EQ(points[i]->properties, (PropertyMap{{"w", Value::i64(it->second)}}));
      }
    }
  }
}

TEST(SessionSnapshot, RandomWritesAgreeWithAModelAfterEveryCommitFlushAndReopen) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  auto s = open_session(h);
  ASSERT_TRUE(s);
  std::vector<NodeId> pool;
  for (uint8_t b : {0x00, 0x01, 0x10, 0x20, 0x7f, 0x80, 0xfe, 0xff}) pool.push_back(id(b, b ^ 0x5a));

  std::mt19937 rng(20261214);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Model committed;
  Model pending = committed;
  int commits = 0;
  for (int step = 0; step < 400 && !HasFatalFailure(); ++step) {
    const NodeId& a = pool[pick(pool.size())];
    const NodeId& b = pool[pick(pool.size())];
    const std::string type = pick(2) ? "R" : "S";
    const int64_t v = static_cast<int64_t>(rng() % 1000);
    switch (pick(6)) {
      case 0:
      case 1: {
        const char* labels[] = {"A", "B", ""};
        std::string label = labels[pick(3)];
        ASSERT_TRUE(s->upsert_node(label.empty() ? std::nullopt : std::optional<std::string_view>(label), a,
                                   record(v))
                        .has_value());
        pending.nodes[a] = ModelNode{label, v};
        break;
      }
      case 2:
        ASSERT_TRUE(s->tombstone_node(a).has_value());
        pending.nodes.erase(a);
        break;
      case 3:
      case 4:
        ASSERT_TRUE(s->upsert_edge(type, a, b, PropertyMap{{"w", Value::i64(v)}}, 0).has_value());
        pending.edges[{type, a, b}] = v;
        break;
      case 5:
        ASSERT_TRUE(s->tombstone_edge(type, a, b).has_value());
        pending.edges.erase({type, a, b});
        break;
    }
    if (step % 9 == 8) {
      expect_agrees(Snapshot::capture_for_write(*s), pending, pool, "write view before commit");
      expect_agrees(Snapshot::capture(*s), committed, pool, "read view before commit");
      ASSERT_TRUE(s->commit_batch().has_value());
      committed = pending;
      ++commits;
      expect_agrees(Snapshot::capture(*s), committed, pool, "after commit " + std::to_string(commits));
      if (commits % 3 == 0) {
        auto flushed = s->flush(s->manifest().schema);
        ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
        expect_agrees(Snapshot::capture(*s), committed, pool, "after flush at commit " + std::to_string(commits));
      }
      if (commits % 10 == 0) {
        s.reset();
        s = open_session(h);
        ASSERT_TRUE(s);
        expect_agrees(Snapshot::capture(*s), committed, pool, "after reopen at commit " + std::to_string(commits));
      }
    }
  }
  ASSERT_TRUE(s->commit_batch().has_value());
  committed = pending;
  EXPECT_GT(commits, 40);
  EXPECT_FALSE(committed.nodes.empty());
  EXPECT_FALSE(committed.edges.empty());
  s.reset();
  auto reopened = open_session(h);
  ASSERT_TRUE(reopened);
  expect_agrees(Snapshot::capture(*reopened), committed, pool, "after reopen");
}

}  // namespace
}  // namespace velk::snapshot_test
