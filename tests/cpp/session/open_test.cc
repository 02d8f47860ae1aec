#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/checksum.h"
#include "session_fixture.h"
#include "storage/manifest_store/manifest_store.h"
#include "storage/store/paths.h"
#include "storage/wal/memtable_snapshot.h"
#include "storage/wal/wal_objects.h"

namespace velk::session_test {
namespace {

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_ = std::make_shared<ScriptedStore>();
    handle_ = StoreHandle{scripted_, "", "ns"};
  }

  // Opens, commits `batches` batches of one node each (ids from `first`), drops.
  void commit_batches(int batches, uint64_t first = 1, uint64_t snapshot_every = 0) {
    auto s = open_ok(handle_);
    ASSERT_TRUE(s);
    s->set_snapshot_every_for_testing(snapshot_every);
    for (int i = 0; i < batches; ++i) {
      stage_node(*s, first + i, static_cast<int64_t>(first + i));
      auto c = s->commit_batch();
      ASSERT_TRUE(c.has_value()) << c.error().to_string();
    }
  }

  int wal_gets() { return scripted_->gets_of("/wal/"); }

  std::shared_ptr<ScriptedStore> scripted_;
  StoreHandle handle_;
};

TEST_F(OpenTest, NewNamespaceStartsEmpty) {
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest().version, 0u);
  EXPECT_EQ(s->epoch(), 0u);
  EXPECT_NE(s->writer_id(), s->manifest().writer_id);
  EXPECT_EQ(s->next_lsn(), 1u);
  EXPECT_EQ(s->next_wal_seq(), 1u);
  EXPECT_EQ(s->memtable().entry_count(), 0u);
  EXPECT_EQ(s->memtable().index_state()->generation(), 0u);
  EXPECT_FALSE(s->poisoned());
}

TEST_F(OpenTest, ReopenReplaysCommittedBatchesAndClaims) {
  commit_batches(3);
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(committed_nodes(*s), (std::map<NodeId, int64_t>{{node(1), 1}, {node(2), 2}, {node(3), 3}}));
  EXPECT_EQ(s->next_lsn(), 4u);
  EXPECT_EQ(s->next_wal_seq(), 4u);
  // The claim published a successor with a raised epoch.
  EXPECT_EQ(s->manifest().version, 4u);
  EXPECT_EQ(s->epoch(), 1u);
  EXPECT_EQ(s->memtable().index_state()->generation(), 4u);
  EXPECT_EQ(s->memtable().view()->entry_count, 3u);
  EXPECT_EQ(s->label_dict().names(), std::vector<std::string>{"Item"});
  // Labels interned later continue the dictionary.
  stage_node(*s, 9, 9, "Other");
  EXPECT_EQ(s->label_dict().names(), (std::vector<std::string>{"Item", "Other"}));
}

TEST_F(OpenTest, CountersComeFromLeftoverSegmentsAndTables) {
  commit_batches(1);
  {
    // A segment no manifest lists, and a table whose max_lsn is 100.
    ASSERT_TRUE(scripted_->inner().put(paths::wal_segment(handle_, 7), Bytes("orphan")).has_value());
    auto s = open_ok(handle_);
    ASSERT_TRUE(s);
    Manifest m = s->manifest().next_version(s->writer_id());
    SstDescriptor sst;
    sst.kind = SstKind::EdgesFwd;
    sst.path = "sst/level0/x.sst";
    sst.max_lsn = 100;
    m.ssts.push_back(sst);
    ASSERT_TRUE(manifest::publish(m, handle_, ManifestWriter{s->writer_id(), s->epoch()}, *s->current()));
  }
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->next_wal_seq(), 8u);
  EXPECT_EQ(s->next_lsn(), 101u);
  EXPECT_EQ(s->l0_depth(), 1u);
  EXPECT_EQ(committed_nodes(*s).size(), 1u);
  stage_node(*s, 2, 2);
  auto c = s->commit_batch();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ((*c)->wal_seq, 8u);
  EXPECT_EQ((*c)->last_lsn, 101u);
}

// Every memtable entry: key, payload (none for a tombstone), LSN.
std::vector<std::tuple<MemKey, std::optional<std::string>, uint64_t>> memtable_entries(const WriterSession& s) {
  std::vector<std::tuple<MemKey, std::optional<std::string>, uint64_t>> out;
  for (auto it = s.memtable().entries(); auto rec = it.next();) {
    std::optional<std::string> payload;
    if (rec->payload) payload = std::string(*rec->payload);
    out.emplace_back(rec->key, std::move(payload), rec->lsn);
  }
  return out;
}

TEST_F(OpenTest, ReplayedSegmentsJoinAfterOneAnother) {
  // A small segment, one large enough to be gathered in several runs (with
  // an edge type first seen in a later run, and keys of the first segment
  // written again), then a small one: the reopened memtable holds exactly
  // what the writer's did.
  std::vector<std::tuple<MemKey, std::optional<std::string>, uint64_t>> want;
  uint64_t next_lsn = 0;
  {
    auto s = open_ok(handle_);
    ASSERT_TRUE(s);
    stage_node(*s, 1, 1);
    stage_node(*s, 2, 2);
    ASSERT_TRUE(s->upsert_edge("B", node(1), node(2), PropertyMap{{"w", Value::i64(1)}}, 0).has_value());
    ASSERT_TRUE(s->commit_batch().has_value());
    for (uint64_t i = 0; i < 70000; ++i) {
      const std::string_view type = i < 50000 ? "C" : (i % 2 ? "A" : "B");
      ASSERT_TRUE(s->upsert_edge(type, node(i % 300), node(i / 300), PropertyMap{{"w", Value::i64(static_cast<int64_t>(i))}}, 0)
                      .has_value());
    }
    ASSERT_TRUE(s->upsert_edge("B", node(1), node(2), PropertyMap{{"w", Value::i64(-1)}}, 0).has_value());
    stage_node(*s, 2, 20);
    ASSERT_TRUE(s->commit_batch().has_value());
    ASSERT_TRUE(s->tombstone_edge("B", node(1), node(2)).has_value());
    stage_node(*s, 3, 3, "Other");
    ASSERT_TRUE(s->commit_batch().has_value());
    want = memtable_entries(*s);
    next_lsn = s->next_lsn();
  }
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_GT(want.size(), 70000u);
  EXPECT_TRUE(memtable_entries(*s) == want);
  EXPECT_EQ(s->next_lsn(), next_lsn);
}

TEST_F(OpenTest, SnapshotStandsInOnlyForExactlyItsSegments) {
  commit_batches(3, 1, /*snapshot_every=*/3);
  ASSERT_TRUE(scripted_->exists(paths::join(handle_, paths::kMemtableSnapshot)));

  const int before = wal_gets();
  {
    auto s = open_ok(handle_);
    ASSERT_TRUE(s);
    EXPECT_EQ(wal_gets(), before) << "no segment is read when the snapshot covers them all";
    EXPECT_EQ(committed_nodes(*s).size(), 3u);
    EXPECT_EQ(s->next_lsn(), 4u);
    // One more commit without a snapshot makes the snapshot stale.
    stage_node(*s, 4, 4);
    ASSERT_TRUE(s->commit_batch().has_value());
  }
  const int stale_before = wal_gets();
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(wal_gets() - stale_before, 4) << "a stale snapshot means a full replay";
  EXPECT_EQ(committed_nodes(*s).size(), 4u);
  EXPECT_EQ(s->next_lsn(), 5u);
}

TEST_F(OpenTest, UnusableSnapshotIsIgnored) {
  commit_batches(2, 1, /*snapshot_every=*/2);
  const ObjectPath snap = paths::join(handle_, paths::kMemtableSnapshot);
  auto bytes = scripted_->inner().get(snap)->payload.to_string();
  bytes.back() ^= 1;  // checksum no longer matches
  ASSERT_TRUE(scripted_->inner().put(snap, Bytes(bytes)).has_value());
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(committed_nodes(*s).size(), 2u);
}

TEST_F(OpenTest, SnapshotBoundToListedSegmentsIsTrustedAsIs) {
  commit_batches(2);
  // A snapshot bound to exactly the listed segments is used without reading
  // them, so its content is what the memtable becomes.
  auto probe = open_ok(handle_);
  ASSERT_TRUE(probe);
  const auto segs = probe->manifest().wal_segments;
  probe.reset();
  NodeWriteRecord rec{PropertyMap{{"n", Value::i64(77)}}, 0, {}};
  auto snap = MemtableSnapshot::from_entries({{MemKey::node(node(5)), 2, WalOp::upsert(*rec.to_json())}}, segs);
  ASSERT_TRUE(scripted_->inner().put(paths::join(handle_, paths::kMemtableSnapshot), Bytes(snap.encode(segs))));
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  EXPECT_EQ(committed_nodes(*s), (std::map<NodeId, int64_t>{{node(5), 77}}));
}

TEST_F(OpenTest, CorruptSegmentsFailOpen) {
  commit_batches(1);
  const ObjectPath seg1 = paths::wal_segment(handle_, 1);
  auto original = wal::read_segment(handle_, 1);
  ASSERT_TRUE(original.has_value());
  const WalRecord rec = original->records.at(0);
  const std::string path = seg1.as_str();

  struct Case {
    std::string name;
    std::vector<WalRecord> records;
    std::string want;
  };
  std::vector<Case> cases = {
      {"last lsn differs", {WalRecord{rec.lsn + 1, rec.payload}},
       "corrupted artefact at " + path + ": wal segment 1 declared last_lsn=1 in manifest but body carries last_lsn=2"},
      {"empty body", {}, "corrupted artefact at " + path + ": wal segment 1 declared last_lsn=1 in manifest but body carries last_lsn=0"},
      {"entry lsn differs",
       {WalRecord{rec.lsn, SharedSlice(WalEntry{MemKey::node(node(1)), WalOp::tombstone(), 9}.encode())}},
       "corrupted artefact at " + path + ": wal segment 1: WalEntry.lsn=9 differs from WalRecord.lsn=1"},
      {"entry does not decode", {WalRecord{rec.lsn, SharedSlice(Bytes(std::string("\x02\0\0\0", 4)))}},
       "invariant violation: record codec decode WalEntry: "},
  };
  // A segment large enough to be read in several runs at once, with two
  // bad records far apart: the earlier one is reported, whichever it is.
  auto large = [&](size_t undecodable, size_t lsn_differs) {
    std::vector<WalRecord> recs;
    const size_t n = 70000;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t lsn = i + 1 == n ? rec.lsn : i + 2;
      const uint64_t entry_lsn = i == lsn_differs ? 9 : lsn;
      recs.push_back(i == undecodable
                         ? WalRecord{lsn, SharedSlice(Bytes(std::string("\x02\0\0\0", 4)))}
                         : WalRecord{lsn, SharedSlice(WalEntry{MemKey::node(node(1)), WalOp::tombstone(), entry_lsn}.encode())});
    }
    return recs;
  };
  cases.push_back({"large segment, entry lsn differs first", large(60000, 40000),
                   "corrupted artefact at " + path + ": wal segment 1: WalEntry.lsn=9 differs from WalRecord.lsn=40002"});
  cases.push_back({"large segment, undecodable entry first", large(20000, 60000),
                   "invariant violation: record codec decode WalEntry: "});
  cases.push_back({"large segment, both in one run", large(5001, 5000),
                   "corrupted artefact at " + path + ": wal segment 1: WalEntry.lsn=9 differs from WalRecord.lsn=5002"});
  // The manifest records the hash of each replaced body, so that the checks
  // behind the hash are reached.
  auto record_hash = [&](std::optional<uint64_t> h) {
    auto cur = manifest::resolve_pointer(handle_);
    ASSERT_TRUE(cur.has_value());
    Manifest m = cur->manifest.next_version(cur->manifest.writer_id);
    m.wal_segments.at(0).xxh3 = h;
    ASSERT_TRUE(manifest::publish(m, handle_, ManifestWriter{cur->manifest.writer_id, cur->manifest.epoch}, *cur));
  };
  for (const auto& c : cases) {
    std::string bytes = *wal::encode_segment(c.records);
    record_hash(checksum::xxh3_64(bytes));
    ASSERT_TRUE(scripted_->inner().put(seg1, Bytes(std::move(bytes))).has_value());
    auto s = WriterSession::open(handle_);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_TRUE(s.error().to_string().starts_with(c.want)) << c.name << ": " << s.error().to_string();
  }
  // A body that decodes well but is not the one the manifest recorded: the
  // original segment, with the manifest expecting another hash.
  std::string good = *wal::encode_segment(original->records);
  const uint64_t good_hash = checksum::xxh3_64(good);
  ASSERT_TRUE(scripted_->inner().put(seg1, Bytes(good)).has_value());
  record_hash(good_hash ^ 1);
  auto swapped = WriterSession::open(handle_);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind(), StorageError::Kind::Corrupted);
  EXPECT_EQ(swapped.error().to_string(),
            fmt::format("corrupted artefact at {}: wal segment 1 hashes to xxh3={} but the manifest records xxh3={}",
                        path, good_hash, good_hash ^ 1));
  // Manifests without a recorded hash replay the segment unchecked.
  record_hash(std::nullopt);
  EXPECT_TRUE(WriterSession::open(handle_).has_value());
  // A segment that cannot be read at all fails the open with the store's error.
  ASSERT_TRUE(scripted_->inner().delete_object(seg1).has_value());
  auto missing = WriterSession::open(handle_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_found()) << missing.error().to_string();
}

TEST_F(OpenTest, FailedWalListingFailsOpen) {
  commit_batches(1);
  scripted_->fail(Op::List, "ns/wal", timeout_error());
  auto s = WriterSession::open(handle_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_object_store(ObjectStoreError::Kind::Generic));
}

TEST_F(OpenTest, NodeCountsAreWarmedOnlyForAnEmptyMemtable) {
  auto fresh = open_ok(handle_);
  ASSERT_TRUE(fresh);
  auto derived = fresh->memtable().index_state()->attach();
  ASSERT_TRUE(derived.cell && derived.cell->counts());
  EXPECT_EQ(derived.cell->counts()->total, 0u);
  fresh.reset();

  commit_batches(1);
  auto s = open_ok(handle_);
  ASSERT_TRUE(s);
  auto after = s->memtable().index_state()->attach();
  EXPECT_FALSE(after.cell && after.cell->counts());
}

}  // namespace
}  // namespace velk::session_test
