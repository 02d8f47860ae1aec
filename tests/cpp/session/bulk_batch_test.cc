#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "memtable/same_map.h"
#include "session_fixture.h"
#include "storage/store/paths.h"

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
// Two sessions that staged the same rows on two roads: the same staged
// state, then the same memtable once both commit.
template <class Session>
void expect_same_staging_then_commit(Session& got, Session& ref) {
  EXPECT_EQ(got.pending_wal(), ref.pending_wal());
  EXPECT_EQ(got.next_lsn(), ref.next_lsn());
  EXPECT_EQ(got.node_staged(), ref.node_staged());
  EXPECT_EQ(got.staged_unchecked(), ref.staged_unchecked());
  ASSERT_TRUE(ref.commit_batch().has_value());
  ASSERT_TRUE(got.commit_batch().has_value());
  expect_same_map(got.memtable().live(), ref.memtable().live(), "after commit");
}

// The WAL objects of namespace "ns", by path.
std::map<std::string, std::string> wal_objects(const std::shared_ptr<InMemoryStore>& store) {
  std::map<std::string, std::string> out;
  const ObjectPath wal_dir = paths::join(StoreHandle{store, "", "ns"}, paths::kWalDir);
  for (auto& item : store->list(wal_dir)) out[item->location.as_str()] = std::string(store->get(item->location)->payload.view());
  return out;
}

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

// Records framed apart in parts (as the Parquet loader frames batches
// ahead), some under guessed LSNs the session renumbers, stage as taking
// an LSN and staging each record in turn does: the same log records, LSNs,
// flags, key order (parts that cross the size from which a batch is
// ordered) and, once committed, the same segments and memtable. Parts
// beyond the LSNs left are refused whole.
TEST(BulkBatch, FramedPartsStageAsRecordByRecord) {
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // part boundaries; records outside them are staged one by one
    uint64_t guess_offset;     // what each part's guessed LSNs are off by
    bool checked;              // the parts are staged in a CheckedEndpoints scope
  };
  const Case cases[] = {
      {"whole batch as one part", {0, 9000}, 0, false},
      {"parts across the ordered size", {100, 4000, 4095, 4097, 8000}, 0, false},
      {"guessed LSNs renumbered", {0, 3000, 3000, 9000}, 77, false},
      {"small batch, checked endpoints", {10, 1500}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = c.cuts.back() + 200;
    auto ref_store = InMemoryStore::create();
    auto got_store = InMemoryStore::create();
    auto ref = open_ok(StoreHandle{ref_store, "", "ns"});
    auto got = open_ok(StoreHandle{got_store, "", "ns"});
    ASSERT_TRUE(ref && got);
    for (int batch = 0; batch < 2; ++batch) {
      SCOPED_TRACE(batch);
      std::mt19937_64 rng(batch * 31 + n);
      {
        std::optional<WriterSession::CheckedEndpoints> scope;
        if (c.checked) scope.emplace(*ref);
        for (size_t i = 0; i < n; ++i) {
          const NodeId a = pool_id(rng() % 2000);
          const NodeId b = pool_id(rng() % 2000);
          switch (rng() % 5) {
            case 0:
              ASSERT_TRUE(ref->upsert_node("A", a, NodeWriteRecord{PropertyMap{{"n", Value::i64(i)}}, 0, {}}));
              break;
            case 1:
              ASSERT_TRUE(ref->tombstone_node(a));
              break;
            case 2:
              ASSERT_TRUE(ref->tombstone_edge(i % 2 ? "R" : "a_relationship_type_longer_than_sso", a, b));
              break;
            default:
              ASSERT_TRUE(ref->upsert_edge(i % 2 ? "R" : "a_relationship_type_longer_than_sso", a, b,
                                           PropertyMap{{"w", Value::f64(i * 0.5)}}, 0));
          }
        }
      }
      ASSERT_TRUE(got->intern_label("A").has_value());
      const std::vector<StagedRecord> records = ref->pending_records();
      ASSERT_EQ(records.size(), n);
      auto payload_of = [&](size_t i) {
        return records[i].payload ? std::optional<std::string_view>(*records[i].payload) : std::nullopt;
      };
      auto one_by_one = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
          const uint64_t lsn = *got->take_lsn();
          ASSERT_EQ(lsn, records[i].lsn);
          ASSERT_TRUE(got->stage(records[i].key, payload_of(i), lsn).has_value());
        }
      };
      std::optional<WriterSession::CheckedEndpoints> scope;
      if (c.checked) scope.emplace(*got);
      one_by_one(0, c.cuts.front());
      for (size_t k = 0; k + 1 < c.cuts.size(); ++k) {
        wal::SegmentBuilder part;
        for (size_t i = c.cuts[k]; i < c.cuts[k + 1]; ++i) {
          part.add(records[i].key, payload_of(i), records[i].lsn + c.guess_offset);
        }
        const auto staged = got->stage_framed(std::move(part), [&](size_t i) { return records[c.cuts[k] + i].key; });
        ASSERT_TRUE(staged.has_value() && *staged);
      }
      one_by_one(c.cuts.back(), n);
      scope.reset();
      expect_same_staging_then_commit(*got, *ref);
    }
    const auto ref_wal = wal_objects(ref_store), got_wal = wal_objects(got_store);
    EXPECT_EQ(ref_wal.size(), 2u);
    EXPECT_EQ(got_wal, ref_wal);
  }
}

TEST(BulkBatch, FramedPartBeyondTheLsnsLeftIsRefusedWhole) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto s = open_ok(StoreHandle{InMemoryStore::create(), "", "ns"});
  ASSERT_TRUE(s);
  s->set_next_lsn_for_testing(kMax - 2);
  auto part_of = [](size_t count) {
    wal::SegmentBuilder part;
    for (size_t i = 0; i < count; ++i) part.add(MemKey::node(pool_id(i)), std::nullopt, i + 1);
    return part;
  };
  auto key_at = [](size_t i) { return MemKey::node(pool_id(i)); };
  auto refused = s->stage_framed(part_of(4), key_at);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);
  EXPECT_EQ(s->next_lsn(), kMax - 2);
  EXPECT_FALSE(s->has_pending());
  // Three fit exactly: the largest LSN is then spent.
  auto taken = s->stage_framed(part_of(3), key_at);
  ASSERT_TRUE(taken.has_value() && *taken);
  EXPECT_EQ(s->pending_wal().back().lsn, kMax);
  EXPECT_FALSE(s->take_lsn().has_value());
  auto c = s->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)->last_lsn, kMax);
}

// A list of node upserts staged at once against upsert_node of each row in
// turn: the same log records, LSNs, flags and memtable, the same failure at
// the same row with the rows before it staged, whether the list is small,
// written on several threads, cut short by a record that cannot be written
// or by the LSNs running out.
TEST(BulkBatch, NodeUpsertListStagesAsEachRowInTurn) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    size_t rows;
    std::optional<size_t> unwritable;  // a row whose record cannot be written
    uint64_t lsns_left;                // 0: plenty
  };
  const Case cases[] = {
      {"small list", 700, std::nullopt, 0},
      {"large list", 9001, std::nullopt, 0},
      {"unwritable row in a later slice", 9001, 6500, 0},
      {"unwritable first row", 9001, 0, 0},
      {"LSNs run out in a later slice", 9001, std::nullopt, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref_store = InMemoryStore::create();
    auto got_store = InMemoryStore::create();
    auto ref = open_ok(StoreHandle{ref_store, "", "ns"});
    auto got = open_ok(StoreHandle{got_store, "", "ns"});
    ASSERT_TRUE(ref && got);
    std::vector<NodeId> ids;
    std::vector<PropertyMap> props;
    for (size_t i = 0; i < c.rows; ++i) {
      // Repeated ids, as a list may hold them.
      ids.push_back(pool_id(i % 5000));
      PropertyMap p{{"body", Value::str("text \"" + std::to_string(i) + "\" \xc3\xa9")}, {"n", Value::i64(i)}};
      if (i % 7 == 0) p.insert("v", Value::vec({0.5f, static_cast<float>(i)}));
      if (c.unwritable == i) p.insert("v", Value::vec({std::numeric_limits<float>::quiet_NaN()}));
      props.push_back(std::move(p));
    }
    for (auto* s : {ref.get(), got.get()}) {
      if (c.lsns_left) s->set_next_lsn_for_testing(kMax - (c.lsns_left - 1));
    }
    std::optional<std::string> ref_error;
    for (size_t i = 0; i < c.rows; ++i) {
      auto r = ref->upsert_node("Doc", ids[i], NodeWriteRecord{props[i], 0, {}});
      if (!r) {
        ref_error = r.error().to_string();
        break;
      }
    }
    auto r = got->upsert_nodes(
        "Doc", c.rows, [&](size_t i) -> const NodeId& { return ids[i]; },
        [&](size_t i) -> const PropertyMap& { return props[i]; });
    ASSERT_EQ(r.has_value(), !ref_error);
    if (ref_error) {
      EXPECT_EQ(r.error().to_string(), *ref_error);
    }
    EXPECT_EQ(ref_error.has_value(), c.unwritable.has_value() || c.lsns_left != 0);
    EXPECT_EQ(got->next_lsn(), ref->next_lsn());
    EXPECT_EQ(got->take_lsn().has_value(), ref->take_lsn().has_value());
    expect_same_staging_then_commit(*got, *ref);
    const auto ref_wal = wal_objects(ref_store), got_wal = wal_objects(got_store);
    // A first row that fails leaves nothing to commit.
    EXPECT_EQ(ref_wal.size(), c.unwritable == size_t{0} ? 0u : 1u);
    EXPECT_EQ(got_wal, ref_wal);
  }
}

}  // namespace
}  // namespace velk::session_test
