#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/profile.h"
#include "snapshot/snapshot_fixture.h"

namespace velk::snapshot_test {
namespace {

std::vector<NodeId> ids_of(const std::vector<StoredNode>& nodes) {
  std::vector<NodeId> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(MemtableOverlay, StagedEntryWinsUnlessOlder) {
  struct Case {
    uint64_t staged_lsn;
    bool staged_tomb;
    bool want_staged;
  } cases[] = {{12, true, true}, {8, true, false}, {10, false, true}};
  for (const auto& c : cases) {
    Fixture f;
    f.node(f.committed, id(1), 10, {0});
    if (c.staged_tomb) {
      f.tomb(f.staged, id(1), c.staged_lsn);
    } else {
      f.node(f.staged, id(1), c.staged_lsn, {1});
    }
    Snapshot s = f.write();
    const MemtableEntry* e = s.memtable_get_node(id(1));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->lsn, c.want_staged ? c.staged_lsn : 10u) << c.staged_lsn;
    // The read snapshot never sees the staged map.
    EXPECT_EQ(f.read().memtable_get_node(id(1))->lsn, 10u);
  }
}

TEST(MemtableOverlay, ChainYieldsCommittedThenStagedAndOnlyNodes) {
  Fixture f;
  f.node(f.committed, id(2), 1, {0});
  f.edge(f.committed, "R", id(2), id(3), 2);
  f.node(f.staged, id(1), 3, {0});
  f.node(f.staged, id(2), 4, {0});
  Snapshot s = f.write();
  std::vector<std::pair<NodeId, uint64_t>> seen;
  auto it = s.memtable_iter();
  while (auto item = it.next()) seen.emplace_back(item->first.as_node().id, item->second.lsn);
  EXPECT_EQ(seen, (std::vector<std::pair<NodeId, uint64_t>>{{id(2), 1}, {id(1), 3}, {id(2), 4}}));
}

TEST(MemtableOverlay, NodesWithLabelGiveVectorsOfLabelledLiveNodes) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0}, {{"v", Value::vec_i8({-2, 4}, 0.5f)}});
  f.node(f.committed, id(2), 2, {1}, {{"v", Value::vec({1.0f})}});  // label B only
  f.node(f.committed, id(3), 3, {0}, {{"v", Value::vec({3.0f})}});
  f.tomb(f.staged, id(3), 4);
  f.node(f.staged, id(4), 5, {0}, {{"v", Value::str("x")}});
  auto got = ok(f.write().memtable_nodes_with_label("A", "v"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second, (std::vector<float>{-1.0f, 2.0f}));
  EXPECT_FALSE(got[1].second);
  EXPECT_FALSE(got[2].second);  // newest entry is the tombstone
  EXPECT_FALSE(got[3].second);
  EXPECT_TRUE(ok(f.read().memtable_nodes_with_label("Nope", "v"))[0].second == std::nullopt);
}

TEST(LookupNode, NewestMemtableVersionWithLabelTest) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0, 1}, {{"x", Value::i64(5)}});
  f.tomb(f.committed, id(2), 2);
  f.node(f.committed, id(3), 3, {7});  // unknown label id is dropped
  Snapshot s = f.read();

  auto n = ok(s.lookup_node("A", id(1)));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->labels, (LabelSet{"A", "B"}));
  EXPECT_EQ(n->properties, (PropertyMap{{"x", Value::i64(5)}}));
  EXPECT_EQ(n->lsn, 1u);
  EXPECT_TRUE(ok(s.lookup_node("", id(1))));
  EXPECT_FALSE(ok(s.lookup_node("C", id(1))));
  EXPECT_FALSE(ok(s.lookup_node("", id(2))));
  EXPECT_FALSE(ok(s.lookup_node("", id(9))));
  auto unlabelled = ok(s.lookup_node_by_id(id(3)));
  ASSERT_TRUE(unlabelled);
  EXPECT_TRUE(unlabelled->labels.empty());
  // lookup_node_by_id ignores labels and caches nothing.
  const auto inserts = s.node_cache().counters().inserts.load();
  EXPECT_TRUE(ok(s.lookup_node_by_id(id(1))));
  EXPECT_EQ(s.node_cache().counters().inserts.load(), inserts);
}

TEST(LookupNode, CachesAnswersAndAbsencesPerLabelInBothLevels) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0});
  f.tomb(f.committed, id(2), 2);
  Snapshot s = f.read();
  const auto l1_before = profile::stats_for("Snapshot::lookup_node.l1_hit").value_or(profile::Stat{}).count;

  EXPECT_FALSE(ok(s.lookup_node("B", id(1))));  // found, but lacks B: absent under B
  EXPECT_FALSE(ok(s.lookup_node("", id(2))));
  auto neg = s.node_cache().get(s.node_cache_key("B", id(1)));
  EXPECT_TRUE(neg.hit);
  EXPECT_FALSE(neg.node);
  EXPECT_FALSE(s.node_cache().get(s.node_cache_key("A", id(1))).hit);
  EXPECT_TRUE(f.caches.node_cache->get(s.node_cache_key("", id(2))).hit);

  EXPECT_FALSE(ok(s.lookup_node("B", id(1))));
  EXPECT_EQ(profile::stats_for("Snapshot::lookup_node.l1_hit")->count, l1_before + 1);

  // A second snapshot of the same generation answers from level two and
  // warms its own level one, absence included.
  Snapshot t = f.read();
  EXPECT_FALSE(ok(t.lookup_node("", id(2))));
  EXPECT_TRUE(t.node_cache().get(t.node_cache_key("", id(2))).hit);
}

TEST(LookupNode, NewGenerationMissesOldSharedEntries) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0}, {{"v", Value::i64(1)}});
  EXPECT_EQ(ok(f.read().lookup_node("A", id(1)))->properties.get("v")->as_i64()[0], 1);
  // A commit replaces the node and advances the generation.
  f.node(f.committed, id(1), 2, {0}, {{"v", Value::i64(2)}});
  f.state->apply(MemtableDelta{});
  Snapshot s = f.read();
  const auto misses = f.caches.node_cache->counters().misses.load();
  EXPECT_EQ(ok(s.lookup_node("A", id(1)))->properties.get("v")->as_i64()[0], 2);
  EXPECT_EQ(f.caches.node_cache->counters().misses.load(), misses + 1);
}

TEST(LookupNode, BadMemtableRecordFailsAndIsNotCached) {
  Fixture f;
  f.committed.insert(MemKey::node(id(1)), 1, std::make_shared<const std::string>("{not json"));
  Snapshot s = f.read();
  auto r = s.lookup_node("", id(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Json);
  EXPECT_FALSE(s.node_cache().get(s.node_cache_key("", id(1))).hit);
}

TEST(BatchLookupNodes, OneAnswerPerRequestInOrder) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0});
  f.node(f.committed, id(2), 2, {1});
  f.node(f.committed, id(3), 3, {0});
  f.tomb(f.staged, id(3), 4);
  f.node_staged = true;
  Snapshot s = f.write();
  EXPECT_TRUE(ok(s.batch_lookup_nodes("A", {})).empty());
  EXPECT_EQ(s.node_cache().counters().misses.load(), 0u);

  std::vector<NodeId> ask{id(1), id(2), id(3), id(1), id(9)};
  auto got = ok(s.batch_lookup_nodes("A", ask));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]->id, id(1));
  EXPECT_FALSE(got[1]);  // lacks A
  EXPECT_FALSE(got[2]);  // staged tombstone
  EXPECT_EQ(got[3], got[0]);
  EXPECT_FALSE(got[4]);
  EXPECT_EQ(s.node_cache().counters().misses.load(), 4u);  // distinct ids only

  auto again = ok(s.batch_lookup_nodes("A", ask));
  EXPECT_EQ(again, got);
  EXPECT_EQ(s.node_cache().counters().hits.load(), 4u);
  auto any = ok(s.batch_lookup_nodes(std::vector<NodeId>{id(2)}));
  EXPECT_TRUE(any[0]);
}

TEST(BatchLookupNodes, FewAndManyIdsWithRepeatsAnswerAsSingleLookups) {
  // Up to 16 ids are told apart without a map; both ways must give every
  // position its own answer, repeats and absent ids included.
  Fixture f;
  for (uint8_t i = 1; i <= 30; ++i) f.node(f.committed, id(i), i, {static_cast<uint32_t>(i % 3)});
  f.tomb(f.committed, id(7), 40);
  for (size_t n : {size_t{1}, size_t{5}, size_t{16}, size_t{17}, size_t{60}}) {
    std::vector<NodeId> ask;
    for (size_t k = 0; k < n; ++k) ask.push_back(id(static_cast<uint8_t>(1 + (k * 7) % 33)));
    if (n > 1) ask[n - 1] = ask[0];
    Snapshot batch = f.read();
    Snapshot single = Snapshot::new_with_caches(f.manifest, f.committed, StoreHandle{});
    auto got = ok(batch.batch_lookup_nodes("A", ask));
    ASSERT_EQ(got.size(), ask.size());
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(got[k], ok(single.lookup_node("A", ask[k]))) << n << " " << k;
    EXPECT_EQ(ok(batch.batch_lookup_nodes("A", ask)), got);  // from the snapshot's cache
  }
}

TEST(BatchLookupNodes, CachesBuiltByOneCaptureStayWithIt) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0});
  Snapshot first = f.read();
  ASSERT_TRUE(ok(first.lookup_node("A", id(1))));
  f.tomb(f.committed, id(1), 2);
  f.state->apply(MemtableDelta{});
  Snapshot second = f.read();
  EXPECT_FALSE(ok(second.batch_lookup_nodes("A", std::vector<NodeId>{id(1)}))[0]);
  EXPECT_NE(&first.node_cache(), &second.node_cache());
  // A moved snapshot keeps what it built.
  const NodeCache* built = &first.node_cache();
  Snapshot moved = std::move(first);
  EXPECT_EQ(&moved.node_cache(), built);
  EXPECT_TRUE(ok(moved.lookup_node("A", id(1))));
}

TEST(ScanLabel, IdByteOrderNewestVersionAndLabelAfterMerge) {
  Fixture f;
  f.node(f.committed, id(0x20), 1, {0});
  f.node(f.committed, id(0x10, 0xff), 2, {0, 1});
  f.node(f.committed, id(0x10, 0x01), 3, {0});
  f.node(f.committed, id(0xf0), 4, {1});
  f.node(f.committed, id(0x30), 5, {0});
  // Staged: 0x20 re-upserted without A, 0x30 deleted, 0x05 new.
  f.node(f.staged, id(0x20), 6, {1});
  f.tomb(f.staged, id(0x30), 7);
  f.node(f.staged, id(0x05), 8, {0});

  Snapshot r = f.read();
  EXPECT_EQ(ids_of(ok(r.scan_label("A"))), (std::vector<NodeId>{id(0x10, 0x01), id(0x10, 0xff), id(0x20), id(0x30)}));
  Snapshot w = f.write();
  EXPECT_EQ(ids_of(ok(w.scan_label("A"))), (std::vector<NodeId>{id(0x05), id(0x10, 0x01), id(0x10, 0xff)}));
  EXPECT_EQ(ids_of(ok(w.scan_label("B"))), (std::vector<NodeId>{id(0x10, 0xff), id(0x20), id(0xf0)}));
  EXPECT_EQ(ids_of(ok(w.scan_label(""))),
            (std::vector<NodeId>{id(0x05), id(0x10, 0x01), id(0x10, 0xff), id(0x20), id(0xf0)}));
  EXPECT_EQ(ids_of(ok(w.scan_all_nodes(std::nullopt))), ids_of(ok(w.scan_label(""))));
  EXPECT_TRUE(ok(w.scan_label("Unknown")).empty());
}

TEST(ScanLabel, NamesCutPropertiesAfterTheMerge) {
  Fixture f;
  f.node(f.committed, id(1), 1, {0}, {{"a", Value::i64(1)}, {"b", Value::i64(2)}});
  Snapshot s = f.read();
  auto one = ok(s.scan_label_nodes("A", std::vector<std::string>{"b", "zz"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].properties, (PropertyMap{{"b", Value::i64(2)}}));
  auto none = ok(s.scan_label_nodes("A", std::vector<std::string>{}));
  EXPECT_TRUE(none[0].properties.empty());
  EXPECT_EQ(ok(s.scan_label("A"))[0].properties.size(), 2u);
}

// A label few nodes carry is read from its own records, not by a walk over
// the crowd of other labels: every read must answer as the plain walk does,
// over committed and staged versions, and fail where it fails.
TEST(ScanLabel, RareLabelAmongACrowdAnswersAsThePlainWalk) {
  auto plain = [](bool on) {
    if (on) {
      ::setenv("VELKDB_SIMPLE_SCAN", "1", 1);
    } else {
      ::unsetenv("VELKDB_SIMPLE_SCAN");
    }
  };
  struct Read {
    std::string what;
    std::function<StorageResult<std::vector<StoredNode>>(const Snapshot&)> run;
  };
  auto visit = [](const Snapshot& s, std::string_view label, std::vector<std::string> names) {
    std::vector<StoredNode> out;
    auto r = s.visit_node_properties(label, names, {}, nullptr, [&](const NodeId& id, PropertyMap& p) {
      out.push_back(StoredNode{id, {}, p, 0, 0});
      return StorageResult<bool>(true);
    });
    return r ? StorageResult<std::vector<StoredNode>>(std::move(out)) : std::unexpected(r.error());
  };
  const std::vector<Read> reads = {
      {"whole A", [](const Snapshot& s) { return s.scan_label("A"); }},
      {"whole C", [](const Snapshot& s) { return s.scan_label("C"); }},
      {"projected A", [](const Snapshot& s) { return s.scan_label_nodes("A", std::vector<std::string>{"n"}); }},
      {"labels of A", [](const Snapshot& s) { return s.scan_label_nodes("A", std::vector<std::string>{}); }},
      {"filtered A",
       [](const Snapshot& s) {
         const auto one = *predicate_value::from_value(Value::i64(1));
         return s.scan_label_nodes("A", std::nullopt, {Predicate::compare(Predicate::Op::Gt, "n", one)});
       }},
      {"unknown label", [](const Snapshot& s) { return s.scan_label("Nobody"); }},
      {"visit A", [&](const Snapshot& s) { return visit(s, "A", {"n"}); }},
      {"visit labels of A", [&](const Snapshot& s) { return visit(s, "A", {}); }},
  };
  for (const bool damaged : {false, true}) {
    Fixture f;
    for (uint8_t i = 0; i < 64; ++i) f.node(f.committed, id(0x40, i), 1 + i, {1}, {{"n", Value::i64(i)}});
    f.node(f.committed, id(0x10), 100, {0}, {{"n", Value::i64(1)}, {"m", Value::str("x")}});
    f.node(f.committed, id(0x40, 7), 101, {1, 0}, {{"n", Value::i64(2)}});  // a crowd node gains A
    f.node(f.committed, id(0x40, 8), 102, {2});                            // and one loses B
    f.tomb(f.committed, id(0x40, 9), 103);
    f.node(f.committed, id(0x20), 104, {0, 2}, {{"n", Value::i64(3)}});
    if (damaged) f.committed.insert(MemKey::node(id(0x30)), 105, SharedBytes(std::string("{not a record")));
    // Staged: A dropped, A gained by a crowd node, a deletion, a new node.
    f.node(f.staged, id(0x20), 106, {2});
    f.node(f.staged, id(0x40, 11), 107, {0, 1}, {{"n", Value::i64(11)}});
    f.tomb(f.staged, id(0x10), 108);
    f.node(f.staged, id(0x05), 109, {0});
    for (const bool staged : {false, true}) {
      const Snapshot s = staged ? f.write() : f.read();
      for (const Read& r : reads) {
        SCOPED_TRACE(r.what + (staged ? " staged" : "") + (damaged ? " damaged" : ""));
        auto fast = r.run(s);
        plain(true);
        auto walked = r.run(s);
        plain(false);
        ASSERT_EQ(fast.has_value(), walked.has_value());
        if (!fast) {
          EXPECT_EQ(fast.error().to_string(), walked.error().to_string());
          continue;
        }
        ASSERT_EQ(ids_of(*fast), ids_of(*walked));
        for (size_t i = 0; i < fast->size(); ++i) {
          EXPECT_EQ((*fast)[i].labels, (*walked)[i].labels);
          EXPECT_EQ((*fast)[i].properties, (*walked)[i].properties);
        }
      }
      if (!damaged) {
        const auto a = ids_of(ok(s.scan_label("A")));
        EXPECT_EQ(a, staged ? (std::vector<NodeId>{id(0x05), id(0x40, 7), id(0x40, 11)})
                            : (std::vector<NodeId>{id(0x10), id(0x20), id(0x40, 7)}));
      }
    }
  }
}

TEST(TableSeam, ReadsThatMeetATableFailInsteadOfIgnoringIt) {
  Fixture f;
  SstDescriptor nodes;
  nodes.kind = SstKind::Nodes;
  nodes.scope = "A";
  nodes.path = "sst/level0/t.parquet";
  nodes.row_count = 1;
  nodes.max_key.fill(0xff);
  SstDescriptor fwd = nodes;
  fwd.kind = SstKind::EdgesFwd;
  fwd.scope = "R";
  f.manifest->manifest.ssts = {nodes, fwd};
  f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(f.manifest->manifest));
  Snapshot s = f.read();
  EXPECT_FALSE(s.lookup_node("A", id(1)).has_value());
  EXPECT_FALSE(s.scan_label("A").has_value());
  EXPECT_FALSE(s.out_edges("R", id(1)).has_value());
  EXPECT_FALSE(s.scan_edge_type("R").has_value());
  EXPECT_FALSE(s.lookup_edge("R", id(1), id(2)).has_value());
  // Other edge types have no table and still answer.
  EXPECT_TRUE(ok(s.out_edges("S", id(1))).empty());
  EXPECT_EQ(ok(s.count_edges_of_type("S")), 0u);
  // A state without its table index still finds the tables.
  f.manifest->sst_index = nullptr;
  Snapshot bare = f.read();
  EXPECT_FALSE(bare.scan_label("").has_value());
  EXPECT_FALSE(bare.scan_edge_type("R").has_value());
}

}  // namespace
}  // namespace velk::snapshot_test
