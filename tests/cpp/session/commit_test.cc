#include <gtest/gtest.h>

#include <chrono>
#include <latch>

#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "session_fixture.h"
#include "storage/manifest_store/manifest_store.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/store/paths.h"
#include "storage/store/testing/fault_store.h"
#include "storage/wal/memtable_snapshot.h"
#include "storage/wal/wal_objects.h"

namespace velk::session_test {
namespace {

class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted_ = std::make_shared<ScriptedStore>();
    handle_ = StoreHandle{scripted_, "", "ns"};
    s_ = open_ok(handle_);
    ASSERT_TRUE(s_);
  }

  size_t object_count() { return scripted_->inner().list_all(ObjectPath()).value().size(); }

  // Publishes a successor of `base` as another writer holding `epoch`.
  void publish_other(const ResolvedManifest& base, uint64_t epoch) {
    Manifest m = base.manifest.next_version(Uuid::new_v7());
    auto r = manifest::publish(std::move(m), handle_, ManifestWriter{Uuid::new_v7(), epoch}, base);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  std::shared_ptr<ScriptedStore> scripted_;
  StoreHandle handle_;
  std::unique_ptr<WriterSession> s_;
};

TEST_F(CommitTest, ConsecutiveCommitsAppendOneDescriptorEach) {
  const uint64_t v0 = s_->manifest().version;
  const size_t objects_before = object_count();

  auto empty = s_->commit_batch();
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(object_count(), objects_before);

  stage_node(*s_, 1, 1);
  stage_node(*s_, 2, 2);
  auto c1 = s_->commit_batch();
  ASSERT_TRUE(c1.has_value()) << c1.error().to_string();
  ASSERT_TRUE(c1->has_value());
  EXPECT_EQ(**c1, (CommitReceipt{1, 2, 2, v0 + 1}));
  const auto first_list = s_->manifest().wal_segments;

  ASSERT_TRUE(s_->upsert_edge("E", node(1), node(2), {}, 0).has_value());
  auto c2 = s_->commit_batch();
  ASSERT_TRUE(c2.has_value() && c2->has_value());
  EXPECT_EQ(**c2, (CommitReceipt{2, 3, 1, v0 + 2}));

  const auto& segs = s_->manifest().wal_segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(std::vector(segs.begin(), segs.begin() + 1), first_list);
  for (uint64_t seq : {1u, 2u}) {
    const auto& d = segs[seq - 1];
    EXPECT_EQ(d.seq, seq);
    EXPECT_EQ(d.path, paths::wal_segment(handle_, seq).as_str());
    auto body = scripted_->inner().get(paths::wal_segment(handle_, seq));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(d.xxh3, checksum::xxh3_64(body->payload.view()));
  }
  EXPECT_EQ(segs[0].last_lsn, 2u);
  EXPECT_EQ(segs[1].last_lsn, 3u);
  EXPECT_EQ(s_->manifest().label_dict.names(), std::vector<std::string>{"Item"});
  EXPECT_EQ(s_->manifest().writer_id, s_->writer_id());
  EXPECT_EQ(s_->next_wal_seq(), 3u);

  // The published state is what the store now resolves to.
  auto resolved = manifest::resolve_pointer(handle_);
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->manifest, s_->manifest());

  // Committed data moved to the memtable; the batch is gone.
  EXPECT_TRUE(s_->pending_wal().empty());
  EXPECT_TRUE(s_->staged().empty());
  EXPECT_EQ(committed_nodes(*s_), (std::map<NodeId, int64_t>{{node(1), 1}, {node(2), 2}}));
  EXPECT_EQ(s_->memtable().view()->entry_count, 3u);
}

// Each body a commit writes is the document of the manifest it publishes,
// through a retried sequence number, a failed body write and a flush that
// drops the listed segments.
TEST_F(CommitTest, BodiesMatchTheirManifestsAcrossRetriesAndAFlush) {
  uint64_t id = 0;
  auto commit_and_check = [&](const char* what) {
    SCOPED_TRACE(what);
    stage_node(*s_, ++id, static_cast<int64_t>(id));
    auto c = s_->commit_batch();
    ASSERT_TRUE(c.has_value()) << c.error().to_string();
    auto body = scripted_->inner().get(paths::manifest_body(handle_, s_->manifest().version));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->payload.view(), *s_->manifest().to_json());
  };
  for (int i = 0; i < 3; ++i) commit_and_check("plain");
  ASSERT_TRUE(scripted_->inner().put(paths::wal_segment(handle_, 4), Bytes("foreign")).has_value());
  commit_and_check("sequence number taken");
  EXPECT_EQ(s_->manifest().wal_segments.back().seq, 5u);
  commit_and_check("after the retry");

  scripted_->fail(Op::Put, "manifest/v", timeout_error());
  stage_node(*s_, ++id, 0);
  ASSERT_FALSE(s_->commit_batch().has_value());
  commit_and_check("after a failed body write");

  // The body of the failed attempt was encoded for this very sequence
  // number and path; the retry carries a larger batch.
  scripted_->fail(Op::Put, ".wal", timeout_error());
  const uint64_t seq = s_->next_wal_seq();
  stage_node(*s_, ++id, 0);
  ASSERT_FALSE(s_->commit_batch().has_value());
  commit_and_check("same sequence number after a failed segment write");
  EXPECT_EQ(s_->manifest().wal_segments.back().seq, seq);

  auto flushed = s_->flush(s_->manifest().schema);
  ASSERT_TRUE(flushed) << flushed.error().to_string();
  ASSERT_TRUE(s_->manifest().wal_segments.empty());
  commit_and_check("first after the flush");
  commit_and_check("second after the flush");
  EXPECT_EQ(s_->manifest().wal_segments.size(), 2u);
}

TEST_F(CommitTest, RepeatedNodeInBatchKeepsOnlyLastInMemtableButBothInWal) {
  stage_node(*s_, 1, 1);
  stage_node(*s_, 1, 2);
  ASSERT_TRUE(s_->commit_batch().has_value());
  EXPECT_EQ(committed_nodes(*s_), (std::map<NodeId, int64_t>{{node(1), 2}}));
  auto seg = wal::read_segment(handle_, 1);
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->records.size(), 2u);
}

TEST_F(CommitTest, TakenWalNameRetriesOnceUnderNextFreeNumber) {
  ASSERT_TRUE(scripted_->inner().put(paths::wal_segment(handle_, 1), Bytes("foreign")).has_value());
  ASSERT_TRUE(scripted_->inner().put(paths::wal_segment(handle_, 4), Bytes("foreign")).has_value());
  stage_node(*s_, 1, 1);
  auto c = s_->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)->wal_seq, 5u);
  EXPECT_EQ(s_->next_wal_seq(), 6u);
  EXPECT_FALSE(s_->poisoned());
  ASSERT_EQ(s_->manifest().wal_segments.size(), 1u);
  EXPECT_EQ(s_->manifest().wal_segments[0].seq, 5u);
}

TEST_F(CommitTest, SegmentLeftByFailedBodyWriteIsSkippedOnRetry) {
  scripted_->fail(Op::Put, "manifest/v", timeout_error());
  stage_node(*s_, 1, 1);
  auto first = s_->commit_batch();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().is_object_store(ObjectStoreError::Kind::Generic));
  EXPECT_EQ(s_->pending_wal().size(), 1u);
  EXPECT_EQ(s_->next_wal_seq(), 1u);
  EXPECT_TRUE(scripted_->exists(paths::wal_segment(handle_, 1)));

  auto second = s_->commit_batch();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ((*second)->wal_seq, 2u);
  EXPECT_EQ(committed_nodes(*s_).size(), 1u);
}

// The store keeps the failed attempt's segment while the batch grows: the
// bytes it holds must not change under it, and the next segment carries the
// whole batch.
TEST_F(CommitTest, BatchGrownAfterFailedCommitLeavesWrittenSegmentAlone) {
  scripted_->fail(Op::Put, "manifest/v", timeout_error());
  stage_node(*s_, 1, 1);
  ASSERT_FALSE(s_->commit_batch().has_value());
  auto left = scripted_->inner().get(paths::wal_segment(handle_, 1));
  ASSERT_TRUE(left.has_value());
  const std::string left_bytes = left->payload.to_string();

  for (uint64_t i = 2; i <= 50; ++i) stage_node(*s_, i, static_cast<int64_t>(i));
  const std::vector<WalRecord> staged = s_->pending_wal();
  ASSERT_EQ(staged.size(), 50u);
  auto c = s_->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)->wal_seq, 2u);

  auto first = scripted_->inner().get(paths::wal_segment(handle_, 1));
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->payload.view() == left_bytes);
  auto second = scripted_->inner().get(paths::wal_segment(handle_, 2));
  ASSERT_TRUE(second.has_value());
  auto want = wal::encode_segment(staged);
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(second->payload.view() == *want);
  EXPECT_EQ(s_->manifest().wal_segments.back().xxh3, checksum::xxh3_64(second->payload.view()));
  EXPECT_EQ(committed_nodes(*s_).size(), 50u);
}

TEST_F(CommitTest, SecondConflictPoisonsAndRestoresSequence) {
  ASSERT_TRUE(scripted_->inner().put(paths::wal_segment(handle_, 1), Bytes("x")).has_value());
  // The retry's segment name is taken between the listing and the write.
  scripted_->fail(Op::Put, "wal/0000000000000002", ObjectStoreError::already_exists("wal/2", "exists"));
  stage_node(*s_, 1, 1);
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(), "precondition failed: WAL segment 2 already exists; another writer raced ahead");
  EXPECT_TRUE(s_->poisoned());
  EXPECT_EQ(s_->next_wal_seq(), 1u);
  EXPECT_EQ(s_->pending_wal().size(), 1u);
}

TEST_F(CommitTest, LostRaceKeepsBatchAndSessionUsable) {
  publish_other(*s_->current(), s_->epoch());
  stage_node(*s_, 1, 1);
  const uint64_t v = s_->manifest().version;
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), StorageError::Kind::ManifestCommitCas);
  EXPECT_EQ(c.error().to_string(),
            fmt::format("manifest commit lost CAS race; expected version {}, found {}", v, v + 1));
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->pending_wal().size(), 1u);
  EXPECT_TRUE(s_->staged_node(node(1))->present());
  EXPECT_EQ(s_->manifest().version, v);
  // Still usable: staging goes on.
  stage_node(*s_, 2, 2);
  EXPECT_EQ(s_->pending_wal().size(), 2u);
}

// A batch large enough to have its memtable state built beside the log
// write: a lost race leaves the batch, payloads included, and the memtable
// as they were.
TEST_F(CommitTest, LostRaceWithLargeBatchKeepsBatchAndMemtable) {
  publish_other(*s_->current(), s_->epoch());
  for (uint64_t i = 1; i <= 5000; ++i) stage_node(*s_, i, static_cast<int64_t>(i));
  ASSERT_FALSE(s_->commit_batch().has_value());
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->memtable().entry_count(), 0u);
  const auto& kept = s_->pending_records();
  ASSERT_EQ(kept.size(), 5000u);
  for (uint64_t i = 1; i <= 5000; ++i) {
    const StagedRecord& r = kept[i - 1];
    ASSERT_EQ(r.key, MemKey::node(node(i)));
    ASSERT_TRUE(r.payload) << i;
    auto rec = NodeWriteRecord::from_json(*r.payload);
    ASSERT_TRUE(rec.has_value()) << i;
    ASSERT_EQ(*rec->properties.get("n"), Value::i64(static_cast<int64_t>(i)));
  }
}

// Large batches committed at once from every thread of a bounded blocking
// pool: each commit builds its memtable state and writes its log segment
// beside the caller, and with no thread left for those it must do them
// itself rather than wait for ever.
TEST(CommitOnPoolThreads, LargeBatchesFromEveryPoolThreadAllCommit) {
  constexpr size_t kThreads = 4;
  constexpr uint64_t kNodes = 5000;
  auto store = InMemoryStore::create();
  std::vector<std::unique_ptr<WriterSession>> sessions;
  for (size_t i = 0; i < kThreads; ++i) {
    sessions.push_back(open_ok(StoreHandle{store, "", "ns" + std::to_string(i)}));
    ASSERT_TRUE(sessions.back());
  }
  // Leaked should a commit hang: its threads could not be joined.
  auto* rt = new runtime::Runtime({.workers = 1, .max_blocking = kThreads});
  std::latch all_in(kThreads);
  std::vector<runtime::Future<bool>> commits;
  for (auto& s : sessions) {
    commits.push_back(rt->spawn_blocking([&all_in, s = s.get()] {
      for (uint64_t n = 1; n <= kNodes; ++n) stage_node(*s, n, static_cast<int64_t>(n));
      all_in.arrive_and_wait();
      auto c = s->commit_batch();
      return c.has_value() && c->has_value();
    }));
  }
  for (auto& c : commits) {
    ASSERT_TRUE(c.wait_for(std::chrono::seconds(120))) << "a commit on a pool thread hung";
    EXPECT_TRUE(c.get());
  }
  for (auto& s : sessions) {
    EXPECT_EQ(s->memtable().entry_count(), kNodes);
    EXPECT_EQ(committed_nodes(*s).at(node(kNodes)), static_cast<int64_t>(kNodes));
  }
  delete rt;
}

TEST_F(CommitTest, SecondWriterFencesFirst) {
  auto other = open_ok(handle_);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->epoch(), s_->epoch() + 1);
  stage_node(*s_, 1, 1);
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string(),
            fmt::format("writer fenced: local epoch {}, current epoch {}", s_->epoch(), other->epoch()));
  stage_node(*other, 2, 2);
  EXPECT_TRUE(other->commit_batch().has_value());
}

TEST_F(CommitTest, PoisonedSessionRefusesCommitsButStages) {
  // The pointer write fails and the pointer cannot be read back.
  scripted_->fail(Op::Put, "manifest/pointer/p", timeout_error());
  scripted_->fail(Op::List, "manifest/pointer", timeout_error());
  stage_node(*s_, 1, 1);
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().to_string().starts_with(
      "precondition failed: commit outcome indeterminate: the manifest pointer CAS failed (object store error: "))
      << c.error().to_string();
  EXPECT_TRUE(s_->poisoned());

  stage_node(*s_, 2, 2);
  auto again = s_->commit_batch();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "precondition failed: " + std::string(kPoisonedMessage));
  EXPECT_TRUE(s_->staged_node(node(2))->present());
}

TEST_F(CommitTest, SnapshotCadenceRetriesAfterFailedPut) {
  ::setenv("VELKDB_MEMTABLE_SNAPSHOT_EVERY", "3", 1);
  auto s = open_ok(handle_);
  ::unsetenv("VELKDB_MEMTABLE_SNAPSHOT_EVERY");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->snapshot_every(), 3u);
  const ObjectPath snap = paths::join(handle_, paths::kMemtableSnapshot);
  scripted_->fail(Op::Put, "memtable_snapshot.bin", timeout_error());
  for (uint64_t i = 1; i <= 7; ++i) {
    stage_node(*s, i, static_cast<int64_t>(i));
    auto c = s->commit_batch();
    ASSERT_TRUE(c.has_value()) << "commit " << i << ": " << c.error().to_string();
    const uint64_t want_counter[] = {0, 1, 2, 3, 0, 1, 2, 0};
    EXPECT_EQ(s->commits_since_snapshot(), want_counter[i]) << "after commit " << i;
    EXPECT_EQ(scripted_->exists(snap), i >= 4) << "after commit " << i;
  }
  // The last snapshot (commit 7) covers exactly the manifest's segments.
  auto bytes = scripted_->inner().get(snap);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = recovery::decode_memtable_snapshot(bytes->payload.view());
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_TRUE(recovery::accept_memtable_snapshot(decoded->first, decoded->second, s->manifest().wal_segments));
  EXPECT_EQ(decoded->first.entries.size(), 7u);
}

// ---- settling an uncertain pointer write ----

TEST_F(CommitTest, SettleLandedWhenOnlyTheHintFailed) {
  scripted_->fail(Op::Put, "manifest/current.json", timeout_error());
  stage_node(*s_, 1, 1);
  auto c = s_->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_FALSE(s_->poisoned());
  EXPECT_EQ(s_->manifest().version, (*c)->manifest_version);
  EXPECT_EQ(committed_nodes(*s_).size(), 1u);
}

TEST_F(CommitTest, SettleDefiniteRefusalCleansUpAndKeepsSession) {
  scripted_->fail(Op::Put, "manifest/pointer/p", ObjectStoreError{ObjectStoreError::Kind::PermissionDenied,
                                                                   "Scripted", "p", "denied"});
  stage_node(*s_, 1, 1);
  const uint64_t attempted = s_->manifest().version + 1;
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is_object_store(ObjectStoreError::Kind::PermissionDenied));
  EXPECT_FALSE(s_->poisoned());
  EXPECT_FALSE(scripted_->exists(paths::manifest_body(handle_, attempted)));
  EXPECT_FALSE(scripted_->exists(paths::wal_segment(handle_, 1)));
  // The retry starts from the unchanged manifest and succeeds.
  auto retry = s_->commit_batch();
  ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
  EXPECT_EQ((*retry)->manifest_version, attempted);
  EXPECT_EQ((*retry)->wal_seq, 1u);
}

// A failed segment write leaves no body of its own behind: one left in place
// would block the retry's body of the same version.
TEST_F(CommitTest, FailedSegmentWriteLeavesNoBodyAndTheRetryLands) {
  for (auto err : {timeout_error(), ObjectStoreError{ObjectStoreError::Kind::PermissionDenied, "Scripted", "w",
                                                     "denied"}}) {
    scripted_->fail(Op::Put, ".wal", err);
    stage_node(*s_, 1, 1);
    const uint64_t attempted = s_->manifest().version + 1;
    auto c = s_->commit_batch();
    ASSERT_FALSE(c.has_value());
    EXPECT_FALSE(s_->poisoned());
    EXPECT_FALSE(scripted_->exists(paths::manifest_body(handle_, attempted)));
    auto retry = s_->commit_batch();
    ASSERT_TRUE(retry.has_value()) << retry.error().to_string();
    EXPECT_EQ((*retry)->manifest_version, attempted);
  }
  EXPECT_EQ(committed_nodes(*s_).size(), 1u);
}

TEST(SettleInProcessTest, FailedPointerPutOnMemoryStoreIsDefinite) {
  auto fault = std::make_shared<testing::FaultStore>(InMemoryStore::create());
  StoreHandle h{fault, "", "ns"};
  auto s = open_ok(h);
  ASSERT_TRUE(s);
  stage_node(*s, 1, 1);
  // Puts of a first commit: segment and body (in either order), pointer, hint.
  fault->fail_nth(testing::StoreOp::Put, 3, timeout_error());
  auto c = s->commit_batch();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is_object_store(ObjectStoreError::Kind::Generic));
  EXPECT_FALSE(s->poisoned());
  EXPECT_FALSE(fault->inner().head(paths::wal_segment(h, 1)).has_value());
  EXPECT_FALSE(fault->inner().head(paths::manifest_body(h, s->manifest().version + 1)).has_value());
}

TEST_F(CommitTest, SettleUncertainOutcomePoisonsAndKeepsObjectsForReopen) {
  scripted_->fail(Op::Put, "manifest/pointer/p", timeout_error());
  stage_node(*s_, 1, 1);
  stage_node(*s_, 2, 2);
  const uint64_t attempted = s_->manifest().version + 1;
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  const std::string text = c.error().to_string();
  EXPECT_TRUE(text.starts_with("precondition failed: commit outcome indeterminate: the manifest pointer CAS failed"))
      << text;
  EXPECT_TRUE(s_->poisoned());
  EXPECT_TRUE(scripted_->exists(paths::manifest_body(handle_, attempted)));
  EXPECT_TRUE(scripted_->exists(paths::wal_segment(handle_, 1)));

  auto again = s_->commit_batch();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "precondition failed: " + std::string(kPoisonedMessage));

  // Reopening adopts the interrupted version: the batch became durable.
  auto reopened = open_ok(handle_);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(committed_nodes(*reopened), (std::map<NodeId, int64_t>{{node(1), 1}, {node(2), 2}}));
  EXPECT_GT(reopened->manifest().version, attempted);
  EXPECT_EQ(reopened->next_lsn(), 3u);
}

TEST_F(CommitTest, SettleClassifiesWhatItReadsBack) {
  stage_node(*s_, 1, 1);
  const auto cause = StorageError(timeout_error());
  const uint64_t v = s_->manifest().version;

  // Another writer holds the attempted version.
  publish_other(*s_->current(), s_->epoch());
  auto other = s_->settle_commit_outcome(v + 1, 1, 42, cause);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), StorageError(StorageError::ManifestCommitCas{v, v + 1}));
  EXPECT_FALSE(s_->poisoned());

  // A newer epoch holds the namespace.
  auto fencer = open_ok(handle_);
  ASSERT_TRUE(fencer);
  auto fenced = s_->settle_commit_outcome(v + 5, 1, 42, cause);
  ASSERT_FALSE(fenced.has_value());
  EXPECT_EQ(fenced.error(), StorageError(StorageError::Fenced{s_->epoch(), fencer->epoch()}));
  EXPECT_TRUE(s_->poisoned());
}

TEST_F(CommitTest, SettleLandedNeedsOurWriterIdAndSegmentHash) {
  const uint64_t v = s_->manifest().version;
  Manifest ours = s_->manifest().next_version(s_->writer_id());
  ours.wal_segments.push_back(WalSegmentDescriptor{1, paths::wal_segment(handle_, 1).as_str(), 5, 42});
  ASSERT_TRUE(manifest::publish(ours, handle_, ManifestWriter{s_->writer_id(), s_->epoch()}, *s_->current()));
  const auto cause = StorageError(timeout_error());
  const std::vector<std::pair<std::optional<uint64_t>, bool>> cases = {
      {42, true}, {43, false}, {std::nullopt, false}};
  for (const auto& [hash, landed] : cases) {
    auto r = s_->settle_commit_outcome(v + 1, 1, hash, cause);
    EXPECT_EQ(r.has_value(), landed);
    if (landed && r) {
      EXPECT_EQ(r->manifest, ours);
    }
    if (!landed && !r) {
      EXPECT_EQ(r.error(), StorageError(StorageError::ManifestCommitCas{v, v + 1}));
    }
  }
  // A segment number the manifest does not list is not ours either.
  EXPECT_FALSE(s_->settle_commit_outcome(v + 1, 2, 42, cause).has_value());
  EXPECT_FALSE(s_->poisoned());
}

TEST_F(CommitTest, SettleCleanupFailurePoisonsWithPath) {
  scripted_->fail(Op::Put, "manifest/pointer/p", ObjectStoreError{ObjectStoreError::Kind::PermissionDenied,
                                                                   "Scripted", "p", "denied"});
  scripted_->fail(Op::Delete, "manifest/v", timeout_error());
  stage_node(*s_, 1, 1);
  const ObjectPath body = paths::manifest_body(handle_, s_->manifest().version + 1);
  auto c = s_->commit_batch();
  ASSERT_FALSE(c.has_value());
  const std::string text = c.error().to_string();
  EXPECT_NE(text.find("orphan cleanup at " + body.as_str() + " failed too"), std::string::npos) << text;
  EXPECT_TRUE(s_->poisoned());
  // The segment is not deleted after the body's deletion failed.
  EXPECT_TRUE(scripted_->exists(paths::wal_segment(handle_, 1)));
}

}  // namespace
}  // namespace velk::session_test

namespace velk::session_test {
namespace {

// The derived memtable state is carried forward by each committed batch.
TEST(CommitDeltaTest, CountsAndEqualityPostingsFollowCommits) {
  StoreHandle h{InMemoryStore::create(), "", "ns"};
  auto s = open_ok(h);
  ASSERT_TRUE(s);
  const auto& state = s->memtable().index_state();
  // Open warmed the counts of the empty namespace; track (Item, n) as well.
  ASSERT_TRUE(state->attach().cell->counts());
  state->registry()->insert({"Item", "n"}, std::make_shared<const MemtableEqualityIndex>());
  const std::string key5 = *property_equality_key(Value::i64(5));
  const std::string key6 = *property_equality_key(Value::i64(6));
  auto postings = [&](const std::string& key) {
    std::vector<NodeId> out;
    auto p = state->registry()->get({"Item", "n"});
    if (!p) return out;
    if (const auto* set = p->find(key)) {
      for (const auto& id : *set) out.push_back(id);
    }
    return out;
  };
  auto counts = [&]() -> std::pair<uint64_t, uint64_t> {
    auto c = state->attach().cell->counts();
    if (!c) return {~0ull, ~0ull};
    auto it = c->per_label.find("Item");
    return {c->total, it == c->per_label.end() ? 0 : it->second};
  };

  const uint64_t g0 = state->generation();
  stage_node(*s, 1, 5);
  stage_node(*s, 2, 5);
  stage_node(*s, 3, 7, std::nullopt);
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(state->generation(), g0 + 1);
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{3, 2}));
  EXPECT_EQ(postings(key5), (std::vector<NodeId>{node(1), node(2)}));

  // A value change moves the node; a tombstone removes it.
  stage_node(*s, 1, 6);
  ASSERT_TRUE(s->tombstone_node(node(2)).has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{2, 1}));
  EXPECT_TRUE(postings(key5).empty());
  EXPECT_EQ(postings(key6), std::vector<NodeId>{node(1)});

  // A batch of edges only leaves the derived state alone.
  const uint64_t g2 = state->generation();
  ASSERT_TRUE(s->upsert_edge("E", node(1), node(3), {}, 0).has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(state->generation(), g2);
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{2, 1}));

  // An unknown label id drops the carried counts but the batch commits.
  const uint64_t lsn = *s->take_lsn();
  NodeWriteRecord bad{{}, 0, {9}};
  ASSERT_TRUE(s->stage(MemKey::node(node(4)), WalOp::upsert(*bad.to_json()), lsn).has_value());
  ASSERT_TRUE(s->commit_batch().has_value());
  EXPECT_EQ(counts(), (std::pair<uint64_t, uint64_t>{~0ull, ~0ull}));
  EXPECT_EQ(committed_nodes(*s).count(node(4)), 1u);
}

// A batch large enough to be ordered while staged carries the counts and
// postings forward from its key order rather than its overlay; both must
// leave the state that small batches of the same records leave.
TEST(CommitDeltaTest, LargeBatchesCarryWhatSmallBatchesCarry) {
  struct Derived {
    std::pair<uint64_t, uint64_t> counts;
    std::map<std::string, std::vector<NodeId>> postings;
    bool operator==(const Derived&) const = default;
  };
  // Each step stages one batch; `split` commits it in pieces of that size.
  auto run = [](size_t split) {
    StoreHandle h{InMemoryStore::create(), "", "ns"};
    auto s = open_ok(h);
    EXPECT_TRUE(s);
    const auto& state = s->memtable().index_state();
    state->registry()->insert({"Item", "n"}, std::make_shared<const MemtableEqualityIndex>());
    std::vector<Derived> seen;
    size_t staged = 0;
    auto maybe_commit = [&] {
      if (++staged % split == 0) ASSERT_TRUE(s->commit_batch().has_value());
    };
    auto record = [&] {
      ASSERT_TRUE(s->commit_batch().has_value());
      Derived d;
      auto c = state->attach().cell->counts();
      EXPECT_TRUE(c);
      if (c) d.counts = {c->total, c->per_label.count("Item") ? c->per_label.at("Item") : 0};
      if (auto p = state->registry()->get({"Item", "n"})) {
        for (int64_t v = 0; v < 8; ++v) {
          const std::string key = *property_equality_key(Value::i64(v));
          if (const auto* set = p->find(key)) d.postings[key].assign(set->begin(), set->end());
        }
      }
      seen.push_back(std::move(d));
    };
    // Ids staged twice keep their later record; edges sit between nodes;
    // some nodes carry another label or none.
    // Enough nodes that the large batch is peeked in more than one slice.
    for (uint64_t i = 0; i < 40000; ++i) {
      const uint64_t id = i % 34000 + 1;
      std::optional<std::string_view> label = "Item";
      if (i % 7 == 0) label = "Other";
      if (i % 11 == 0) label.reset();
      stage_node(*s, id, static_cast<int64_t>((i * 3) % 8), label);
      maybe_commit();
      if (i % 5 == 0) {
        EXPECT_TRUE(s->upsert_edge("E", node(id), node(id + 1), {}, 0).has_value());
        maybe_commit();
      }
    }
    record();
    // The second batch changes values, moves nodes between labels and
    // removes some that the first one wrote.
    for (uint64_t i = 0; i < 5000; ++i) {
      const uint64_t id = (i * 7) % 40000 + 1;
      if (i % 9 == 0) {
        EXPECT_TRUE(s->tombstone_node(node(id)).has_value());
      } else {
        stage_node(*s, id, static_cast<int64_t>(i % 8), i % 4 == 0 ? "Other" : "Item");
      }
      maybe_commit();
    }
    record();
    return seen;
  };
  const std::vector<Derived> small = run(1000);
  const std::vector<Derived> large = run(100000);
  ASSERT_EQ(small.size(), 2u);
  EXPECT_EQ(small, large);
  EXPECT_GT(small[0].counts.second, 0u);
  EXPECT_FALSE(small[1].postings.empty());
}

}  // namespace
}  // namespace velk::session_test
