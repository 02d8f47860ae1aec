#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "memtable/same_map.h"
#include "session_fixture.h"

namespace velk::session_test {
namespace {

NodeId pool_id(uint64_t n) { return NodeId(Uuid::from_u64_pair(n * 0x9E3779B97F4A7C15ull, n)); }

void expect_same_map(const MemtableMap& got, const MemtableMap& want, const std::string& where) {
  SCOPED_TRACE(where);
  testing::expect_same_map(got, want, testing::SamePayload::Bytes);
}

// Batches of 100,000 staged writes (node and edge upserts and tombstones,
// keys repeated within and across batches, edge types inside and beyond
// the short-string size) enter the memtable at commit and again at reopen
// exactly as inserting each record in turn would; views published before a
// commit keep what they held.
TEST(BulkBatch, LargeBatchesMatchOneByOneInsertsAcrossCommitsAndReopen) {
  for (const uint64_t snapshot_every : {0u, 2u}) {
    SCOPED_TRACE(snapshot_every);
    const StoreHandle h{InMemoryStore::create(), "", "ns"};
    auto s = open_ok(h);
    ASSERT_TRUE(s);
    s->set_snapshot_every_for_testing(snapshot_every);
    std::mt19937_64 rng(snapshot_every + 11);
    const std::string types[] = {"R", "S", "a_relationship_type_longer_than_sso"};
    MemtableMap want;
    for (int batch = 0; batch < 3; ++batch) {
      for (int i = 0; i < 100000; ++i) {
        const NodeId a = pool_id(rng() % 40000);
        const NodeId b = pool_id(rng() % 40000);
        const int64_t v = static_cast<int64_t>(rng() % 1000);
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2:
            ASSERT_TRUE(s->upsert_node("A", a, NodeWriteRecord{PropertyMap{{"n", Value::i64(v)}}, 0, {}}));
            break;
          case 3:
            ASSERT_TRUE(s->tombstone_node(a));
            break;
          case 4:
          case 5:
          case 6:
            ASSERT_TRUE(s->upsert_edge(types[rng() % 3], a, b, PropertyMap{{"w", Value::i64(v)}}, 0));
            break;
          default:
            ASSERT_TRUE(s->tombstone_edge(types[rng() % 3], a, b));
            break;
        }
      }
      const MemtableMap before = want;
      for (const StagedRecord& r : s->pending_records()) want.insert(r.key, r.lsn, r.payload);
      const auto view = s->memtable().view();
      ASSERT_TRUE(s->commit_batch().has_value());
      expect_same_map(s->memtable().live(), want, "after commit " + std::to_string(batch));
      expect_same_map(view->map, before, "view published before commit " + std::to_string(batch));
    }
    s.reset();
    auto reopened = open_ok(h);
    ASSERT_TRUE(reopened);
    expect_same_map(reopened->memtable().live(), want, "after reopen");
  }
}

// Under a DeferredMerges scope, large edge-only batches wait and enter the
// memtable together, at the scope's end or before a commit that needs the
// memtable (nodes in the batch, a small batch, edge types numbered
// otherwise, a due memtable snapshot); a failed commit leaves the waiting
// batches waiting. Every step ends where committing each batch in turn
// ends, and so does a reopen.
TEST(BulkBatch, DeferredMergesEndAsEachCommitWould) {
  for (const uint64_t snapshot_every : {0u, 5u}) {
    SCOPED_TRACE(snapshot_every);
    auto scripted = std::make_shared<ScriptedStore>();
    const StoreHandle h{scripted, "", "ns"};
    auto s = open_ok(h);
    ASSERT_TRUE(s);
    s->set_snapshot_every_for_testing(snapshot_every);
    std::mt19937_64 rng(snapshot_every + 3);
    const std::string longer = "a_relationship_type_longer_than_sso";
    MemtableMap want;  // every durable batch, inserted a record at a time
    MemtableMap applied;  // what the memtable should hold
    auto stage = [&](int n, std::vector<std::string> types, bool nodes) {
      for (int i = 0; i < n; ++i) {
        // Keys repeat within and across batches.
        const NodeId a = pool_id(rng() % 3000);
        const NodeId b = pool_id(rng() % 3000);
        if (nodes && rng() % 3 == 0) {
          ASSERT_TRUE(s->upsert_node("A", a, NodeWriteRecord{PropertyMap{{"n", Value::i64(i)}}, 0, {}}));
        } else if (rng() % 6 == 0) {
          ASSERT_TRUE(s->tombstone_edge(types[i % types.size()], a, b));
        } else {
          ASSERT_TRUE(s->upsert_edge(types[i % types.size()], a, b, PropertyMap{{"w", Value::i64(i)}}, 0));
        }
      }
    };
    int commits = 0;
    auto commit = [&](bool may_wait) {
      for (const StagedRecord& r : s->pending_records()) want.insert(r.key, r.lsn, r.payload);
      auto c = s->commit_batch();
      ASSERT_TRUE(c.has_value()) << c.error().to_string();
      const bool snapshot = snapshot_every != 0 && ++commits % static_cast<int>(snapshot_every) == 0;
      SCOPED_TRACE(commits);
      const bool waits = may_wait && !snapshot;
      EXPECT_EQ(s->has_deferred(), waits);
      if (!waits) applied = want;
      expect_same_map(s->memtable().live(), applied, "memtable");
      expect_same_map(s->memtable().view()->map, applied, "published view");
    };
    {
      WriterSession::DeferredMerges deferred(*s);
      stage(6000, {"R"}, false);
      commit(true);
      stage(5000, {"R", "S"}, false);
      commit(true);
      // A failed commit changes nothing; its retry waits as well.
      stage(4500, {"R", "S"}, false);
      scripted->fail(Op::Put, "manifest/v", timeout_error());
      ASSERT_FALSE(s->commit_batch().has_value());
      EXPECT_TRUE(s->has_deferred());
      expect_same_map(s->memtable().live(), applied, "after a failed commit");
      commit(true);
      // "S" before "R": numbered otherwise than the batches waiting.
      stage(5000, {"S", "R", longer}, false);
      commit(false);
      stage(4200, {longer, "R"}, false);
      commit(true);
      stage(100, {"R"}, false);
      commit(false);
      stage(5000, {"R"}, false);
      commit(true);
      stage(5000, {"R"}, true);
      commit(false);
      stage(7000, {"R", "S"}, false);
      commit(true);
      {
        // An inner scope's end leaves the batches to the outer one.
        WriterSession::DeferredMerges inner(*s);
        stage(4096, {"R"}, false);
        commit(true);
      }
      EXPECT_EQ(s->has_deferred(), snapshot_every == 0);
    }
    EXPECT_FALSE(s->has_deferred());
    expect_same_map(s->memtable().live(), want, "after the scope");
    expect_same_map(s->memtable().view()->map, want, "view after the scope");
    s.reset();
    auto reopened = open_ok(h);
    ASSERT_TRUE(reopened);
    expect_same_map(reopened->memtable().live(), want, "after reopen");
  }
}

// A batch of several sorted runs whose first commit fails keeps every
// record: staged further and committed again, it enters the memtable as one
// insert per record would. A session dropped with a large batch staged
// (runs still being sorted) leaves nothing of it behind.
TEST(BulkBatch, FailedCommitAndDroppedSessionAfterEarlySorting) {
  auto scripted = std::make_shared<ScriptedStore>();
  const StoreHandle h{scripted, "", "ns"};
  auto s = open_ok(h);
  ASSERT_TRUE(s);
  std::mt19937_64 rng(5);
  const std::string types[] = {"S", "R"};
  MemtableMap want;
  auto stage = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const NodeId a = pool_id(rng() % 30000);
      const NodeId b = pool_id(rng() % 30000);
      if (rng() % 4 == 0) {
        ASSERT_TRUE(s->upsert_node("A", a, NodeWriteRecord{PropertyMap{{"n", Value::i64(i)}}, 0, {}}));
      } else {
        ASSERT_TRUE(s->upsert_edge(types[rng() % 2], a, b, PropertyMap{{"w", Value::i64(i)}}, 0));
      }
    }
  };
  stage(200000);
  // The manifest body's write fails; the segment written beside it stays.
  scripted->fail(Op::Put, "manifest/v", timeout_error());
  ASSERT_FALSE(s->commit_batch().has_value());
  ASSERT_FALSE(s->poisoned());
  EXPECT_EQ(s->memtable().entry_count(), 0u);
  stage(20000);
  for (const StagedRecord& r : s->pending_records()) want.insert(r.key, r.lsn, r.payload);
  auto c = s->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  expect_same_map(s->memtable().live(), want, "after the retry");

  stage(150000);
  s.reset();
  auto reopened = open_ok(h);
  ASSERT_TRUE(reopened);
  expect_same_map(reopened->memtable().live(), want, "after dropping a staged batch");
}

}  // namespace
}  // namespace velk::session_test
