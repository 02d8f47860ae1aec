#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "flush_fixture.h"
#include "storage/lsm/flush_build_gate.h"
#include "storage/lsm/flush_search_stage.h"
#include "storage/session/writer_session.h"
#include "storage/store/paths.h"

namespace velk::flush_test {
namespace {

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

ObjectStoreError timeout_error() { return ObjectStoreError::generic("Rule", "operation timed out"); }

class FlushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<RuleStore>();
    handle_ = StoreHandle{store_, "", "ns"};
    auto s = WriterSession::open(handle_);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    s_ = std::move(*s);
  }

  StorageResult<bool> flush() { return s_->flush(s_->manifest().schema, build_->options(build_)); }

  void stage_node(uint64_t id, int64_t n) {
    NodeWriteRecord rec{PropertyMap{{"n", Value::i64(n)}}, 0, {}};
    ASSERT_TRUE(s_->upsert_node("Item", node(id), rec).has_value());
  }
  void stage_edge(std::string_view type, uint64_t a, uint64_t b) {
    ASSERT_TRUE(s_->upsert_edge(type, node(a), node(b), PropertyMap{}, 0).has_value());
  }
  void commit() {
    auto c = s_->commit_batch();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
  }

  std::shared_ptr<RuleStore> store_;
  StoreHandle handle_;
  std::unique_ptr<WriterSession> s_;
  std::shared_ptr<FakeBuild> build_ = std::make_shared<FakeBuild>();
};

TEST_F(FlushTest, EmptyMemtablePublishesNothing) {
  const uint64_t version = s_->manifest().version;
  const size_t objects = store_->object_count();
  auto r = flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_EQ(s_->manifest().version, version);
  EXPECT_EQ(store_->object_count(), objects);
  EXPECT_EQ(build_->calls, 0);
}

TEST_F(FlushTest, CommitsTheBatchThenPublishesTablesWithoutWal) {
  stage_node(2, 20);
  stage_node(1, 10);
  auto r = flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(*r);
  // The batch was committed first: the build saw both nodes, in id order,
  // with the memtable's own payload bytes.
  ASSERT_TRUE(build_->seen);
  ASSERT_EQ(build_->seen->nodes.size(), 2u);
  EXPECT_EQ(build_->seen->nodes[0].id, node(1));
  EXPECT_EQ(build_->seen->nodes[1].id, node(2));
  EXPECT_TRUE(build_->seen->nodes[0].payload);
  EXPECT_EQ(build_->seen->label_dict, std::vector<std::string>{"Item"});
  EXPECT_TRUE(build_->seen->edges.empty());

  const Manifest& m = s_->manifest();
  EXPECT_TRUE(m.wal_segments.empty());
  ASSERT_EQ(m.ssts.size(), 1u);
  EXPECT_EQ(m.ssts[0].kind, SstKind::Nodes);
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
  EXPECT_EQ(s_->memtable().view()->map.entry_count(), 0u);
  // Table, locator sidecar and bloom sidecar are all in the store.
  EXPECT_EQ(store_->count_under("sst/level0/"), 3u);
  auto again = s_->commit_batch();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST_F(FlushTest, NewVersionFollowsBaseAndAppendsTables) {
  stage_node(1, 1);
  commit();
  ASSERT_TRUE(flush().value());
  const std::vector<SstDescriptor> first = s_->manifest().ssts;

  stage_node(3, 3);
  stage_edge("KNOWS", 1, 3);
  commit();
  const Manifest base = s_->manifest();
  ASSERT_EQ(base.wal_segments.size(), 1u);
  ASSERT_TRUE(flush().value());
  const Manifest& m = s_->manifest();
  EXPECT_EQ(m.version, base.version + 1);
  EXPECT_EQ(m.epoch, base.epoch);
  EXPECT_EQ(m.writer_id, s_->writer_id());
  EXPECT_TRUE(m.wal_segments.empty());
  ASSERT_EQ(m.ssts.size(), first.size() + 3);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), m.ssts.begin()));
  EXPECT_EQ(m.ssts[1].kind, SstKind::Nodes);
  EXPECT_EQ(m.ssts[2].kind, SstKind::EdgesFwd);
  EXPECT_EQ(m.ssts[3].kind, SstKind::EdgesInv);
}

TEST_F(FlushTest, EdgesOnlyGroupByTypeAndMakeNoNodesTable) {
  stage_edge("b", 2, 1);
  stage_edge("a", 3, 1);
  stage_edge("a", 1, 3);
  stage_edge("a", 1, 2);
  commit();
  const auto search_before = s_->manifest().search_lsm;
  ASSERT_TRUE(flush().value());
  ASSERT_TRUE(build_->seen);
  EXPECT_TRUE(build_->seen->nodes.empty());
  ASSERT_EQ(build_->seen->edges.size(), 2u);
  const auto& a = build_->seen->edges.at("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(std::pair(a[0].src, a[0].dst), std::pair(node(1), node(2)));
  EXPECT_EQ(std::pair(a[1].src, a[1].dst), std::pair(node(1), node(3)));
  EXPECT_EQ(std::pair(a[2].src, a[2].dst), std::pair(node(3), node(1)));
  EXPECT_EQ(build_->seen->edges.at("b").size(), 1u);

  const Manifest& m = s_->manifest();
  ASSERT_EQ(m.ssts.size(), 4u);
  for (const auto& d : m.ssts) EXPECT_NE(d.kind, SstKind::Nodes);
  EXPECT_EQ(m.ssts[0].scope, "a");
  EXPECT_EQ(m.ssts[2].scope, "b");
  EXPECT_EQ(m.search_lsm, search_before);
}

TEST_F(FlushTest, FencedWriterFailsBeforeAnyWork) {
  auto other = WriterSession::open(handle_);  // claims a higher epoch
  ASSERT_TRUE(other.has_value());
  MemtableMap frozen;
  frozen.insert(MemKey(MemKey::Node{node(1)}), 1, std::make_shared<const std::string>("{}"));
  const size_t objects = store_->object_count();
  auto r = flush_memtable(Schema{}, ManifestWriter{s_->writer_id(), s_->epoch()}, *(*other)->current(), frozen,
                          handle_, build_->options(build_));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.to_string(),
            fmt::format("writer fenced: local epoch {}, current epoch {}", s_->epoch(), (*other)->epoch()));
  EXPECT_FALSE(r.error().indeterminate);
  EXPECT_EQ(build_->calls, 0);
  EXPECT_EQ(store_->object_count(), objects);
}

TEST_F(FlushTest, SaturatedGateAbandonsTheFlushAndChangesNothing) {
  ScopedEnv timeout(kFlushBuildGateTimeoutVar.data(), "1");
  stage_node(1, 1);
  commit();
  const uint64_t version = s_->manifest().version;
  const size_t objects = store_->object_count();
  {
    auto held = flush_build_gate().acquire_until(std::chrono::steady_clock::now());
    ASSERT_TRUE(held);
    auto r = flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "precondition failed: flush build gate saturated for 1s: another corpus-sized build is still running "
              "(possibly wedged on local spool I/O); this flush attempt is abandoned and will be retried");
  }
  EXPECT_EQ(build_->calls, 0);
  EXPECT_EQ(s_->manifest().version, version);
  EXPECT_EQ(store_->object_count(), objects);
  EXPECT_EQ(s_->memtable().entry_count(), 1u);
  EXPECT_EQ(s_->memtable().view()->map.entry_count(), 1u);
  // With the permit back, the retry goes through.
  ASSERT_TRUE(flush().value());
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
}

TEST_F(FlushTest, BuildKeepsThePermitUntilItEnds) {
  // A build that outlives its flush's wait still holds the gate.
  build_->delay = std::chrono::milliseconds(300);
  stage_node(1, 1);
  commit();
  std::thread t([&] { ASSERT_TRUE(flush().has_value()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(flush_build_gate().available());
  t.join();
  EXPECT_TRUE(flush_build_gate().available());
}

TEST(FlushGateTimeoutTest, ParsesUnsignedSecondsElseDefault) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases{
      {std::nullopt, 600}, {"", 600}, {"0", 600},   {"-5", 600},  {"10s", 600},
      {"+", 600},          {" 30", 600}, {"+30", 30}, {"030", 30},
      {"18446744073709551616", 600},      {"00000000000000000512", 512},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(flush_build_gate_timeout_secs_from(value), want) << value.value_or("<unset>");
  }
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(flush_gate_deadline(now, 30) - now, std::chrono::seconds(30));
  EXPECT_EQ(flush_gate_deadline(now, UINT64_MAX) - now, std::chrono::seconds(946080000));
}

TEST_F(FlushTest, FailedUploadReportsFirstFailureAndPublishesNothing) {
  stage_node(1, 1);
  stage_edge("KNOWS", 1, 2);
  commit();
  const uint64_t version = s_->manifest().version;
  // Uploads in order: Nodes table, bloom, locator, forward, inverse. The
  // locator is listed first but fails last.
  store_->on_put({".nloc2", std::chrono::milliseconds(300), ObjectStoreError::generic("Rule", "locator refused")});
  store_->on_put({"EdgesFwd", std::chrono::milliseconds(10), ObjectStoreError::generic("Rule", "forward refused")});
  auto r = flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("forward refused"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->manifest().version, version);
  EXPECT_EQ(s_->manifest().wal_segments.size(), 1u);
  // The other uploads ran to their end and were deleted again: no
  // manifest names them.
  EXPECT_EQ(store_->count_under("EdgesInv"), 0u);
  EXPECT_EQ(store_->count_under(".bloom"), 0u);
  EXPECT_FALSE(store_->exists(paths::manifest_body(handle_, version + 1)));
  EXPECT_EQ(s_->memtable().entry_count(), 2u);

  store_->clear();
  ASSERT_TRUE(flush().value());
  EXPECT_EQ(s_->manifest().version, version + 1);
}

TEST_F(FlushTest, HandedOverTablesGoUpWhileTheBuildRunsAndPublishInBuildOrder) {
  stage_node(1, 1);
  stage_edge("KNOWS", 1, 2);
  stage_edge("LIKES", 2, 1);
  commit();
  build_->hand_over = true;
  build_->await_store = store_;
  ASSERT_TRUE(flush().value());
  EXPECT_TRUE(build_->stored_during_build);
  const Manifest& m = s_->manifest();
  ASSERT_EQ(m.ssts.size(), 5u);
  const SstKind kinds[] = {SstKind::Nodes, SstKind::EdgesFwd, SstKind::EdgesInv, SstKind::EdgesFwd, SstKind::EdgesInv};
  const char* scopes[] = {"", "KNOWS", "KNOWS", "LIKES", "LIKES"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(m.ssts[i].kind, kinds[i]) << i;
    EXPECT_EQ(m.ssts[i].scope, scopes[i]) << i;
    auto body = store_->get(paths::join(handle_, {std::string_view(m.ssts[i].path)}));
    ASSERT_TRUE(body.has_value()) << m.ssts[i].path;
    EXPECT_EQ(body->payload.size(), m.ssts[i].size_bytes) << m.ssts[i].path;
  }
  // The Nodes table's sidecars went up with it.
  EXPECT_EQ(store_->count_under(".nloc2"), 1u);
  EXPECT_EQ(store_->count_under(".bloom"), 1u);
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
}

TEST_F(FlushTest, FailuresAfterAHandOverDeleteWhatWentUp) {
  // The build fails after its first table went up; then a handed-over
  // sidecar's upload fails while the build succeeds.
  for (bool build_fails : {true, false}) {
    SCOPED_TRACE(build_fails);
    store_->clear();
    stage_node(1, 1);
    stage_edge("KNOWS", 1, 2);
    commit();
    const uint64_t version = s_->manifest().version;
    build_->hand_over = true;
    build_->await_store = build_fails ? store_ : nullptr;
    if (build_fails) {
      build_->fail_after_hand_over = StorageError::invariant("build broke");
    } else {
      build_->fail_after_hand_over.reset();
      store_->on_put({".nloc2", std::chrono::milliseconds(0), ObjectStoreError::generic("Rule", "locator refused")});
    }
    auto r = flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(build_fails ? "build broke" : "locator refused"), std::string::npos)
        << r.error().to_string();
    if (build_fails) EXPECT_TRUE(build_->stored_during_build);
    EXPECT_EQ(s_->manifest().version, version);
    EXPECT_FALSE(store_->exists(paths::manifest_body(handle_, version + 1)));
    EXPECT_EQ(store_->count_under("level0"), 0u);
    EXPECT_EQ(s_->memtable().entry_count(), 2u);
  }
  store_->clear();
  build_->fail_after_hand_over.reset();
  ASSERT_TRUE(flush().value());
  EXPECT_EQ(store_->count_under("level0"), 5u);
}

TEST_F(FlushTest, FailedBuildLeavesTheBatchCommittedAndDurable) {
  build_->fail = StorageError::invariant("build broke");
  stage_node(1, 1);
  stage_node(2, 2);
  auto r = flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: build broke");
  EXPECT_FALSE(s_->has_pending());
  EXPECT_EQ(s_->memtable().entry_count(), 2u);
  EXPECT_EQ(s_->memtable().view()->map.entry_count(), 2u);
  EXPECT_EQ(s_->manifest().wal_segments.size(), 1u);
  s_.reset();
  auto reopened = WriterSession::open(handle_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->memtable().entry_count(), 2u);
}

TEST_F(FlushTest, ReopenAfterFlushReplaysNothingAndKeepsLsnsMoving) {
  s_->set_snapshot_every_for_testing(1);  // a memtable snapshot bound to the old segments
  stage_node(1, 1);
  stage_node(2, 2);
  commit();
  const uint64_t next = s_->next_lsn();
  ASSERT_TRUE(flush().value());
  s_.reset();
  auto reopened = WriterSession::open(handle_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->memtable().entry_count(), 0u);
  EXPECT_GE((*reopened)->next_lsn(), next);
}

// ---- publish settling ----

TEST_F(FlushTest, FailedHintWriteAfterThePointerIsSuccess) {
  store_->set_in_process(false);
  stage_node(1, 1);
  commit();
  const uint64_t attempted = s_->manifest().version + 1;
  store_->on_put({"manifest/current.json", {}, timeout_error(), 1});
  auto r = flush();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(s_->manifest().version, attempted);
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
}

TEST_F(FlushTest, UncertainPointerWritePoisonsTheSession) {
  store_->set_in_process(false);
  stage_node(1, 1);
  commit();
  const uint64_t version = s_->manifest().version;
  store_->on_put({"manifest/pointer/p", {}, timeout_error(), 1});
  auto r = flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("flush publish outcome indeterminate"), std::string::npos);
  EXPECT_TRUE(s_->poisoned());
  EXPECT_EQ(s_->manifest().version, version);
  EXPECT_EQ(s_->memtable().entry_count(), 1u);
  // The body stays for the claim at reopen to adopt or remove.
  EXPECT_TRUE(store_->exists(paths::manifest_body(handle_, version + 1)));
}

TEST_F(FlushTest, RefusedPointerWriteRemovesItsBodySoLaterWritesGoThrough) {
  store_->set_in_process(false);
  stage_node(1, 1);
  commit();
  const uint64_t version = s_->manifest().version;
  store_->on_put({"manifest/pointer/p", {},
                  ObjectStoreError{ObjectStoreError::Kind::PermissionDenied, "Rule", "p", "denied"}, 1});
  auto r = flush();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_object_store(ObjectStoreError::Kind::PermissionDenied));
  EXPECT_FALSE(s_->poisoned());
  EXPECT_FALSE(store_->exists(paths::manifest_body(handle_, version + 1)));
  // Both a commit and a flush can publish the next version afterwards.
  stage_node(2, 2);
  commit();
  EXPECT_EQ(s_->manifest().version, version + 1);
  ASSERT_TRUE(flush().value());
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
}

// ---- search stage ----

TEST(SearchFlushTest, NodesChecksAndNoIndexChangesNothing) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  ResolvedManifest base;
  const std::vector<FlushNodeEntry> nodes{{node(1), nullptr, 1}, {node(2), nullptr, 2}};
  FlushedSst nodes_sst = FakeBuild::table(h, SstKind::Nodes, "", 2, 1, 2, false);

  FlushedSst edges_sst = FakeBuild::table(h, SstKind::EdgesFwd, "T", 2, 1, 2, false);
  auto r = flush_search_indexes(Schema{}, base, h, edges_sst, nodes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: search flush requires one non-empty Nodes SST");
  r = flush_search_indexes(Schema{}, base, h, nodes_sst, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: search flush requires one non-empty Nodes SST");
  FlushedSst short_sst = FakeBuild::table(h, SstKind::Nodes, "", 1, 1, 2, false);
  r = flush_search_indexes(Schema{}, base, h, short_sst, nodes);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "invariant violation: search flush Nodes descriptor/row count diverged");

  auto none = flush_search_indexes(Schema{}, base, h, nodes_sst, nodes);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->objects.empty());
  EXPECT_TRUE(none->changes.empty());
}

TEST(SearchFlushTest, ApplyRemovesReplacesThenAppends) {
  auto sst = [](uint64_t n) {
    SstDescriptor d;
    d.id = Uuid::from_u64_pair(0, n);
    return d;
  };
  auto state = [](SearchIndexKind kind, std::string name, std::string generation) {
    SearchLsmState s;
    s.kind = kind;
    s.index_name = std::move(name);
    s.compat_barrier_sst_id = std::nullopt;
    s.catalog_signature = std::move(generation);
    return s;
  };
  Manifest m;
  m.ssts = {sst(1), sst(2), sst(3)};
  m.search_lsm = {state(SearchIndexKind::Text, "docs", "old"), state(SearchIndexKind::Vector, "docs", "vec"),
                  state(SearchIndexKind::Text, "other", "keep")};
  SearchFlushChanges changes;
  changes.removed = {Uuid::from_u64_pair(0, 2)};
  changes.added = {sst(9)};
  changes.states = {state(SearchIndexKind::Text, "docs", "new")};
  apply_search_flush(changes, m);

  std::vector<Uuid> ids;
  for (const auto& d : m.ssts) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<Uuid>{Uuid::from_u64_pair(0, 1), Uuid::from_u64_pair(0, 3), Uuid::from_u64_pair(0, 9)}));
  ASSERT_EQ(m.search_lsm.size(), 3u);
  EXPECT_EQ(m.search_lsm[0].kind, SearchIndexKind::Vector);  // same name, other kind: kept
  EXPECT_EQ(m.search_lsm[1].index_name, "other");
  EXPECT_EQ(m.search_lsm[2].catalog_signature, "new");
}

}  // namespace
}  // namespace velk::flush_test

namespace velk::flush_test {
namespace {

// The grouping shared out in parts against one walk: the same lists, each
// entry sharing its payload with the map. Maps of many leaves whose runs
// (the nodes, each edge type) start and end inside leaves: type names that
// prefix one another, a type of one edge between large ones, tombstones;
// maps without nodes, without edges, and of one entry.
TEST(FlushGrouping, PartsGiveTheListsOfOneWalk) {
  auto payload = [](uint64_t n) { return SharedBytes("p" + std::to_string(n)); };
  auto make = [&](uint64_t nodes, const std::vector<std::pair<std::string, uint64_t>>& types) {
    MemtableMap map;
    uint64_t lsn = 0;
    for (uint64_t i = 0; i < nodes; ++i) {
      map.insert(MemKey::node(node(i * 7 + 1)), ++lsn, i % 13 == 0 ? SharedBytes() : payload(i));
    }
    for (const auto& [type, count] : types) {
      for (uint64_t i = 0; i < count; ++i) {
        map.insert(MemKey::edge(type, node(i % 97), node(i)), ++lsn, i % 11 == 0 ? SharedBytes() : payload(i));
      }
    }
    return map;
  };
  struct Case {
    const char* what;
    MemtableMap map;
  } cases[] = {
      {"nodes and types", make(3001, {{"A", 2500}, {"AB", 1}, {"ABC", 1700}, {"B", 3}, {"Z", 4000}})},
      {"edges only", make(0, {{"E", 5000}, {"F", 77}})},
      {"nodes only", make(4099, {})},
      {"one node", make(1, {})},
      {"one edge", make(0, {{"E", 1}})},
  };
  const StoreHandle store{InMemoryStore::create(), "", "ns"};
  auto rows = [](const FlushBuildInput& in) {
    std::vector<std::string> out;
    for (const FlushNodeEntry& e : in.nodes) {
      out.push_back(fmt::format("node {} {} {}", e.id.to_string(), fmt::ptr(e.payload.data()), e.lsn));
    }
    for (const auto& [type, list] : in.edges) {
      for (const FlushEdgeEntry& e : list) {
        out.push_back(fmt::format("{} {} {} {} {}", type, e.src.to_string(), e.dst.to_string(),
                                  fmt::ptr(e.payload.data()), e.lsn));
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    const FlushBuildInput walked = group_flush_entries(c.map, store, Schema{}, LabelDict{}, 1);
    ASSERT_EQ(walked.nodes.size() + [&] {
      size_t n = 0;
      for (const auto& [type, list] : walked.edges) n += list.size();
      return n;
    }(), c.map.entry_count()) << c.what;
    const std::vector<std::string> want = rows(walked);
    // Edge lists constructed in place by their parts, and zeroed first then
    // assigned (the old road).
    for (const bool zeroed : {false, true}) {
      if (zeroed) ::setenv("VELKDB_FLUSH_GROUP_ZEROED", "1", 1);
      for (size_t parts : {2, 3, 7, 64, 20000}) {
        const FlushBuildInput in = group_flush_entries(c.map, store, Schema{}, LabelDict{}, parts);
        EXPECT_EQ(in.edges.size(), walked.edges.size()) << c.what << ", " << parts << " parts, zeroed " << zeroed;
        EXPECT_TRUE(rows(in) == want) << c.what << ", " << parts << " parts, zeroed " << zeroed;
      }
      ::unsetenv("VELKDB_FLUSH_GROUP_ZEROED");
    }
  }
}

}  // namespace
}  // namespace velk::flush_test
