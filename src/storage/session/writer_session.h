#pragma once

// The single writer of one namespace: the current manifest, the committed
// memtable, the batch staged since the last commit, the label dictionary,
// the LSN and WAL counters, the unique index, the caches and the snapshot
// cadence.
//
// Lock order (followed everywhere):
//   1. the client's compaction mutex (never taken while holding 2);
//   2. the client's writer mutex, which serialises every call on a session
//      (the session has no lock of its own);
//   3. inside it, the memtable index state's update_mutex, then its count
//      slot, then its registry slot; each lookup cache's lock alone;
//   4. the "unique index lock", always alone, never while a lock of 3 is held.
// The commit waits for its WAL segment write on the blocking pool while the
// caller holds the writer mutex; that task takes none of these locks.
//
// Durability: a batch becomes durable as one WAL segment object plus the
// successor manifest that lists it, made current by the create-only put of
// its pointer. Only then does it enter the memtable.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/snapshot/edge_endpoint_proof.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/index/unique_index.h"
#include "storage/manifest/manifest_encoder.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/memtable/mem_key.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/staged_order.h"
#include "storage/session/unique_checks.h"
#include "storage/record/read_types.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"
#include "storage/record/value.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/segment_builder.h"
#include "storage/wal/wal_segment.h"
#include "storage/record/write_record.h"

namespace velk {

struct FlushOptions;
class DeferredBatches;
class ExactRecordsAhead;
struct CompactionBasis;
struct PreparedCompaction;
struct CompactionInstallOutcome;

// One pending memtable mutation, parallel to the pending WAL record; in the
// memtable's own form, so that the commit hands the batch over as it is.
using StagedRecord = MemtableRecord;

// What a commit that wrote something returns.
struct CommitReceipt {
  uint64_t wal_seq = 0;
  uint64_t last_lsn = 0;  // the highest LSN made durable
  uint64_t record_count = 0;
  uint64_t manifest_version = 0;  // of the manifest now current
  bool operator==(const CommitReceipt&) const = default;
};

struct StagedNode {
  NodeId id;
  std::set<std::string, std::less<>> labels;
  PropertyMap properties;
  uint64_t schema_version = 0;
  uint64_t lsn = 0;
};

struct StagedEdge {
  std::string edge_type;
  NodeId src;
  NodeId dst;
  PropertyMap properties;
  uint64_t schema_version = 0;
  uint64_t lsn = 0;
};

// A staged read: nothing staged for the key, a staged tombstone, or the
// staged record.
template <class T>
struct StagedRead {
  enum class State { Absent, Deleted, Present };
  State state = State::Absent;
  std::optional<T> value;  // set exactly when Present

  bool absent() const { return state == State::Absent; }
  bool deleted() const { return state == State::Deleted; }
  bool present() const { return state == State::Present; }
};

// Handles on the process-wide caches a session shares with its snapshots.
using SessionCaches = EngineCaches;

// The message of every commit on a poisoned session (Precondition).
inline constexpr std::string_view kPoisonedMessage =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";

// Environment variable: every N-th commit writes "memtable_snapshot.bin".
inline constexpr std::string_view kSnapshotEveryVar = "VELKDB_MEMTABLE_SNAPSHOT_EVERY";

// "1": a commit peeks every staged node record's labels, even those its
// stager vouched for (for comparisons).
inline constexpr std::string_view kPeekEveryLabelVar = "VELKDB_COMMIT_PEEKS_EVERY_LABEL";

class WriterSession {
 public:
  WriterSession(const WriterSession&) = delete;
  WriterSession& operator=(const WriterSession&) = delete;
  ~WriterSession();

  // ---- Open and recovery -------------------------------------------------

  // Bootstraps a new namespace or claims an existing one (raising its epoch,
  // which fences any older writer), restores the memtable from the snapshot
  // object when it is bound to exactly the manifest's WAL segments and from
  // the segments it does not cover, and derives next_lsn and next_wal_seq.
  // Reads VELKDB_MEMTABLE_SNAPSHOT_EVERY. Blocks until done.
  static StorageResult<std::unique_ptr<WriterSession>> open(const StoreHandle& store);
  static StorageResult<std::unique_ptr<WriterSession>> open(const StoreHandle& store, SessionCaches caches);

  // ---- Staging (nothing here is durable until commit_batch) ---------------

  // Hands out the next LSN. The LSN stays consumed even when the staging
  // that asked for it fails. Once the largest u64 LSN has been handed out,
  // staging is refused with an Invariant error instead of reusing it.
  StorageResult<uint64_t> take_lsn();

  // Appends one mutation under an LSN from take_lsn() to the pending batch
  // (WAL record, staged record, staged overlay). On failure nothing of the
  // mutation is appended.
  StorageResult<void> stage(MemKey key, WalOp op, uint64_t lsn);
  // The same with the upsert's payload given as bytes; none for a tombstone.
  StorageResult<void> stage(MemKey key, std::optional<std::string_view> payload, uint64_t lsn);

  // Appends `part`, records framed apart under LSNs from part.first_lsn()
  // on (one each, in order), as taking an LSN and staging each record in
  // turn would: the LSNs are taken here and the records renumbered should
  // they differ. `key_at(i)` is record i's key. False, with nothing taken
  // or staged, when fewer LSNs are left than records. With `sole_label`
  // the caller vouches that every record is a node upsert whose labels are
  // exactly that one: the commit then takes it instead of peeking each
  // record's labels.
  StorageResult<bool> stage_framed(wal::SegmentBuilder&& part, const std::function<MemKey(size_t)>& key_at,
                                   std::optional<uint32_t> sole_label = std::nullopt);

  // Stages a node upsert; the label (interned into the session's label
  // dictionary) replaces whatever labels `record` carries; no label gives an
  // empty list. Returns the LSN used.
  StorageResult<uint64_t> upsert_node(std::optional<std::string_view> label, const NodeId& id,
                                      const NodeWriteRecord& record);
  // Stages `count` node upserts of `label` (schema version 0), row i with
  // id_at(i) and properties_at(i), as upsert_node of each row in turn would:
  // the same records, LSNs and failures, the rows before a failing one
  // staged. A large list has its records written on a few threads at once.
  StorageResult<void> upsert_nodes(std::string_view label, size_t count,
                                   const std::function<const NodeId&(size_t)>& id_at,
                                   const std::function<const PropertyMap&(size_t)>& properties_at);
  StorageResult<uint64_t> upsert_edge(std::string_view edge_type, const NodeId& src, const NodeId& dst,
                                      const PropertyMap& properties, uint64_t schema_version);
  StorageResult<uint64_t> tombstone_edge(std::string_view edge_type, const NodeId& src, const NodeId& dst);
  StorageResult<uint64_t> tombstone_node(const NodeId& id);
  // Room for `more` further staged records, for a caller that knows its
  // batch size; grows at least geometrically, so repeated calls stay linear.
  void reserve_staged(size_t more);

  // The newest staged version of a key in the pending batch.
  StorageResult<StagedRead<StagedNode>> staged_node(const NodeId& id) const;
  StorageResult<StagedRead<StagedEdge>> staged_edge(std::string_view edge_type, const NodeId& src,
                                                    const NodeId& dst) const;

  // Drops the whole pending batch and rolls the unique index back to the
  // last commit; next_lsn and the label dictionary stay as they are.
  void discard_staged();

  // Interns a label into the session's dictionary (its id for staging).
  CoreResult<uint32_t> intern_label(std::string_view name) { return label_dict_.intern(name); }

  // ---- Unique-key checks (defined in unique_checks.cc) ----------------------

  // Who owns the key that `pairs` (property, value; any order) form under
  // the constraint of `label` over those properties, counting committed and
  // staged writes; an owner equal to `writer` is no conflict. The first
  // question about a constraint the index cannot answer fills its table
  // from one scan of the label.
  StorageResult<UniqueOwner> unique_owner_for_write(std::string_view label,
                                                    std::span<const std::pair<std::string, Value>> pairs,
                                                    const std::optional<NodeId>& writer) const;

  // For each text value, in order, the node of `label` whose `property`
  // holds it (committed, or staged and newer), or none; the answers are
  // taught to the unique index.
  StorageResult<std::vector<std::optional<StoredNode>>> resolve_merge_batch(std::string_view label,
                                                                            std::string_view property,
                                                                            std::span<const std::string> values) const;

  // Teaches the unique index of the one-property constraint (label,
  // property) what lookups of the committed data found for each text:
  // `holders[i]` owns `values[i]`, or none does. Only the first
  // min(sizes) pairs count; a complete table learns nothing. Journaled while
  // node writes are staged, so that discarding the batch forgets it.
  void record_unique_lookups(std::string_view label, std::string_view property, std::span<const std::string> values,
                             std::span<const std::optional<NodeId>> holders) const;

  // ---- Schema changes (defined in schema_change.cc) -------------------------

  // Publishes the successor manifest carrying `schema` and installs it: the
  // memtable view is republished, its derived state invalidated and the
  // unique index emptied. Validates nothing. On failure nothing changes.
  StorageResult<void> apply_schema_change(const Schema& schema);
  // Publishes `successor` (derived by the caller from the current manifest)
  // and installs it as `install` says.
  StorageResult<void> apply_schema_change(Manifest successor, SchemaInstall install);

  // ---- Flush (defined in flush.cc) -------------------------------------------

  // Commits the pending batch, then writes the memtable into level-0 tables
  // published as one new manifest version (flush_memtable). True when a
  // version was published, false for an empty memtable. On success the
  // memtable is empty, its equality registry is reset and only the unique
  // index's populated tables remain. On failure the commit stays and the
  // memtable gets its entries back; a publish whose outcome cannot be
  // settled poisons the session.
  StorageResult<bool> flush(const Schema& schema, const FlushOptions& options);
  // The same with the real table build.
  StorageResult<bool> flush(const Schema& schema);

  // ---- Compaction (defined in compact.cc) -----------------------------------

  // What a compaction pass starts from: a copy of the current version and
  // the session's epoch. The caller holds the writer mutex.
  CompactionBasis compaction_basis() const;

  // Installs a compaction prepared from an earlier basis: re-validated
  // against the current manifest and published as one new version, or
  // abandoned (Precondition) with nothing changed. On success the session
  // takes the published manifest; the memtable and the unique index are not
  // touched. A publish whose outcome cannot be settled poisons the session.
  StorageResult<CompactionInstallOutcome> install_compaction(PreparedCompaction prepared);

  // ---- Commit -------------------------------------------------------------

  // Makes the pending batch durable and visible. nullopt for an empty batch
  // (nothing written). Errors: Precondition kPoisonedMessage on a poisoned
  // session; ManifestCommitCas / Fenced when another writer won (batch kept,
  // session usable); store errors of the WAL or body write (batch kept).
  // A failure after the one retry under a fresh WAL number, or an outcome
  // that cannot be settled, poisons the session.
  StorageResult<std::optional<CommitReceipt>> commit_batch();

  // The manifest a commit tries to publish for WAL segment `seq`: the
  // successor of `current` carrying this session's writer id and label
  // dictionary, with the segment's descriptor (and its XXH3-64) appended.
  StorageResult<Manifest> prepare_commit_manifest(uint64_t seq, uint64_t last_lsn, uint64_t segment_xxh3) const;

  // After a pointer creation whose outcome is unknown: reads the pointer back
  // and reports the attempt as landed (returning what was read), cleans up a
  // refused attempt's body and segment, or poisons the session.
  StorageResult<ResolvedManifest> settle_commit_outcome(uint64_t attempted_version, uint64_t seq,
                                                        std::optional<uint64_t> segment_hash,
                                                        const StorageError& cause);

  // While one lives, the commits of large batches without node writes are
  // made durable as always, but enter the memtable together when the last
  // scope ends, or sooner when a commit or flush needs the memtable as it
  // is. For a bulk load, under the writer mutex, whose batches nobody reads
  // before it returns.
  class DeferredMerges {
   public:
    explicit DeferredMerges(WriterSession& s) : s_(s) { ++s_.deferring_scopes_; }
    ~DeferredMerges() {
      if (--s_.deferring_scopes_ == 0) s_.apply_deferred();
    }
    DeferredMerges(const DeferredMerges&) = delete;
    DeferredMerges& operator=(const DeferredMerges&) = delete;

   private:
    WriterSession& s_;
  };
  // Puts every durable batch still waiting into the memtable and publishes
  // the view.
  void apply_deferred();
  bool has_deferred() const { return deferred_ != nullptr; }

  // ---- State ----------------------------------------------------------------

  const StoreHandle& store() const { return store_; }
  const StoreHandle& wal_store() const { return wal_store_; }
  const std::shared_ptr<const ResolvedManifest>& current() const { return current_; }
  const Manifest& manifest() const { return current_->manifest; }
  const LabelDict& label_dict() const { return label_dict_; }
  const Memtable& memtable() const { return memtable_; }
  Memtable& memtable() { return memtable_; }
  // The staged overlay, brought up to date with what was staged since it
  // was last read: staging itself only appends, so a bulk load that reads
  // nothing back never builds it.
  const MemtableMap& staged() const;
  // The pending batch's WAL records, their payloads sharing the framed batch.
  std::vector<WalRecord> pending_wal() const { return pending_wal_.records(); }
  // The staged records, copied out (their payloads shared).
  std::vector<StagedRecord> pending_records() const;
  bool has_pending() const { return !pending_wal_.empty(); }
  bool node_staged() const { return node_staged_; }
  // Whether the pending batch holds a node tombstone: without one no staged
  // read can find a node deleted.
  bool node_tombstone_staged() const { return node_tombstone_staged_; }
  // What is known of edge endpoints (see EdgeEndpointProof), shared with
  // the snapshots, and whether the batch holds an edge upsert or a node
  // tombstone staged outside a CheckedEndpoints scope.
  const std::shared_ptr<EdgeEndpointProof>& endpoint_proof() const { return endpoint_proof_; }
  bool staged_unchecked() const { return staged_unchecked_; }
  // While one lives, what is staged keeps every edge's endpoints: the
  // Cypher writer, which creates edges between nodes it holds and deletes a
  // node only with its edges.
  class CheckedEndpoints {
   public:
    explicit CheckedEndpoints(WriterSession& s) : s_(s) { ++s_.checked_scopes_; }
    ~CheckedEndpoints() { --s_.checked_scopes_; }
    CheckedEndpoints(const CheckedEndpoints&) = delete;
    CheckedEndpoints& operator=(const CheckedEndpoints&) = delete;

   private:
    WriterSession& s_;
  };
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  const std::shared_ptr<ObjectStore>& object_store() const { return store_.store; }
  const SessionCaches& caches() const { return caches_; }
  // The cache set this session's readers read through, when it is not the
  // session's own: what a flush or compaction hands them goes there.
  void set_reader_cache(CacheSet cache) { reader_cache_ = std::move(cache); }
  const Uuid& writer_id() const { return writer_id_; }
  uint64_t epoch() const { return epoch_; }
  uint64_t next_lsn() const { return next_lsn_; }
  uint64_t next_wal_seq() const { return next_wal_seq_; }
  uint64_t snapshot_every() const { return snapshot_every_; }
  uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }
  bool poisoned() const { return poisoned_; }

  // Level-0 depth of the current manifest: its level-0 tables grouped by
  // (kind, scope), the size of the largest group; 0 when there is none.
  uint64_t l0_depth() const;

  // The snapshot cadence of VELKDB_MEMTABLE_SNAPSHOT_EVERY's value (0 = never
  // for unset or unparsable values).
  static uint64_t parse_snapshot_every(const std::optional<std::string>& value);

  // Test hooks.
  void set_next_lsn_for_testing(uint64_t lsn);
  void set_snapshot_every_for_testing(uint64_t n) { snapshot_every_ = n; }

 private:
  WriterSession(StoreHandle store, SessionCaches caches, uint64_t generation);

  MemtableDelta build_delta();
  void write_snapshot_if_due();
  void poison() { poisoned_ = true; }
  // After a flush or compaction installs its tables: what readers would
  // otherwise read back from them on first use.
  void ready_new_tables(const Manifest& before) const;

  StoreHandle store_;
  StoreHandle wal_store_;
  std::shared_ptr<const ResolvedManifest> current_;
  // Keeps the encoded segment list of the last body a commit wrote.
  ManifestEncoder manifest_encoder_;
  // The pending batch as the WAL segment frames it, so that the commit only
  // seals it; its only copy, read back by record index.
  wal::SegmentBuilder pending_wal_;
  uint64_t next_wal_seq_ = 1;
  // Reused for each edge's record on its way into the segment.
  std::string payload_scratch_;
  // The key order of the pending records, sorted in runs as they are staged.
  StagedOrder staged_order_;
  // Pending records [first, end) are node upserts labelled `label` alone,
  // as their stager vouched; in record order.
  struct SoleLabelRun {
    size_t first = 0;
    size_t end = 0;
    uint32_t label = 0;
  };
  std::vector<SoleLabelRun> sole_label_runs_;
  // The label pending record `record` was vouched for, if any.
  std::optional<uint32_t> sole_label_at(size_t record) const;
  // Durable batches waiting for the memtable; null when none waits.
  std::unique_ptr<DeferredBatches> deferred_;
  // Exact records of committed nodes, encoded on a spare core for the next
  // flush; null when VELKDB_EXACT_RECORDS_AHEAD is "0".
  std::shared_ptr<ExactRecordsAhead> exact_ahead_;
  uint32_t deferring_scopes_ = 0;
  LabelDict label_dict_;
  Memtable memtable_;
  mutable MemtableMap staged_;
  // How many of the pending records staged_ holds.
  mutable size_t staged_synced_ = 0;
  std::shared_ptr<UniqueIndex> unique_index_;
  Uuid writer_id_;
  uint64_t epoch_ = 0;
  uint64_t next_lsn_ = 1;
  // The largest LSN has been handed out; nothing further may be staged.
  bool lsn_exhausted_ = false;
  SessionCaches caches_;
  std::optional<CacheSet> reader_cache_;
  uint64_t snapshot_every_ = 0;
  uint64_t commits_since_snapshot_ = 0;
  bool node_staged_ = false;
  bool node_tombstone_staged_ = false;
  bool poisoned_ = false;
  std::shared_ptr<EdgeEndpointProof> endpoint_proof_ = std::make_shared<EdgeEndpointProof>(false);
  bool staged_unchecked_ = false;
  uint32_t checked_scopes_ = 0;
};

// Rolling back a failed statement's writes: the whole pending batch goes,
// and the unique index returns to its state at the last commit.
struct StagedWrites {
  static void discard(WriterSession& session) { session.discard_staged(); }
};

}  // namespace velk
