// Committing the staged batch: WAL segment and manifest body, then the
// pointer (the compare-and-swap), then the memtable.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/manifest_store/publish.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/memtable/memtable_label_members.h"
#include "storage/store/paths.h"
#include "storage/session/deferred_batches.h"
#include "storage/session/writer_session.h"
#include "storage/sst/nodes/exact_records_ahead.h"
#include "storage/snapshot/snapshot.h"
#include "storage/wal/memtable_snapshot.h"
#include "storage/wal/wal_objects.h"

namespace velk {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Batches from this size have their memtable state built while the log
// write is under way, from the key order staging worked out.
constexpr size_t kOverlappedMemtableBuild = StagedOrder::kFromRecords;

// Nodes whose labels before the batch one read of a large commit takes;
// VELKDB_COMMIT_READS_LABELS_WHOLE=1 reads them all at once (for
// comparisons).
constexpr size_t kBeforeReadSlice = 2048;
constexpr std::string_view kWholeBeforeReadVar = "VELKDB_COMMIT_READS_LABELS_WHOLE";

uint64_t saturating_inc(uint64_t v) { return v == kMaxU64 ? v : v + 1; }

bool is_wal_conflict(const StorageError& e) {
  const auto* p = e.get_if<StorageError::Precondition>();
  return p && p->wal_segment_taken;
}

bool is_lost_race(const StorageError& e) {
  return e.kind() == StorageError::Kind::ManifestCommitCas || e.kind() == StorageError::Kind::Fenced;
}

}  // namespace

StorageResult<std::optional<CommitReceipt>> WriterSession::commit_batch() {
  if (poisoned_) return std::unexpected(StorageError::precondition(kPoisonedMessage));
  if (pending_wal_.empty()) return std::optional<CommitReceipt>();

  const uint64_t seq0 = next_wal_seq_;
  const uint64_t last_lsn = pending_wal_.last_lsn();
  const uint64_t record_count = pending_wal_.record_count();
  const bool had_nodes = node_staged_;
  profile::TimedScope timed("commit::batch");
  // Under a DeferredMerges scope a large batch without nodes waits for the
  // memtable with the batches before it; any other batch, and the change
  // it derives, needs the memtable as it is, so the waiting ones go first.
  const bool defer = deferring_scopes_ > 0 && !had_nodes && pending_wal_.size() >= kOverlappedMemtableBuild &&
                     staged_order_.size() == pending_wal_.size() && (!deferred_ || deferred_->can_take(staged_order_));
  if (!defer) apply_deferred();
  // The derived-state change is worked out while the segment is written
  // (below): it reads only the state before the batch, which nothing
  // changes until the batch is durable.
  std::optional<MemtableDelta> delta;

  // The memtable's next state does not depend on the log write: a large
  // batch has it built meanwhile, from the key order worked out while it was
  // staged. It reads the staged segment, which the seal only reads too;
  // every way out waits for it. Like the segment write, it takes none of the
  // session's locks. With no pool thread free (the commit may run on one)
  // both are done here.
  std::optional<runtime::Future<MemtableMap>> next_live;
  if (defer) {
    // Its runs are sorted meanwhile, ready for the merge.
    staged_order_.seal();
  } else if (pending_wal_.size() >= kOverlappedMemtableBuild) {
    staged_order_.seal();
    next_live = runtime::Runtime::current_or_global().spawn_blocking_or_inline(
        [base = memtable_.live(), records = &pending_wal_, order = &staged_order_] {
          profile::TimedScope timed_build("commit::memtable_build");
          return base.with_staged_batch(*records, *order);
        });
  }
  // So is the derived-state change of a large batch with nodes: it reads
  // the staged overlay (built for it here) and the state before the batch,
  // neither of which the seal, the writes or the memtable build touch.
  std::optional<runtime::Future<MemtableDelta>> next_delta;
  if (had_nodes && next_live) {
    next_delta = runtime::Runtime::current_or_global().spawn_blocking_or_inline([this] { return build_delta(); });
  }
  struct JoinBuild {
    std::optional<runtime::Future<MemtableMap>>& build;
    std::optional<runtime::Future<MemtableDelta>>& delta;
    ~JoinBuild() {
      if (build) build->wait();
      if (delta) delta->wait();
    }
  } join_build{next_live, next_delta};

  const ManifestWriter writer{writer_id_, epoch_};
  // A definite answer of the pointer put is returned as it is; anything else
  // is settled by reading the pointer back.
  auto swap = [&](Manifest m, const ManifestPointer& pointer) -> StorageResult<ResolvedManifest> {
    const uint64_t version = m.version;
    const std::optional<uint64_t> hash = m.wal_segments.back().xxh3;
    const uint64_t seq = m.wal_segments.back().seq;
    auto swapped = manifest::swap_pointer(std::move(m), pointer, store_, writer, *current_);
    if (swapped || is_lost_race(swapped.error())) return swapped;
    return settle_commit_outcome(version, seq, hash, swapped.error());
  };

  std::optional<ResolvedManifest> published;
  uint64_t seq = seq0;
  // The segment's bytes do not depend on its sequence number: sealed once
  // for its checksum, both attempts and the put. The staged batch stays
  // framed should the commit fail.
  wal::SealedSegment sealed = VELK_TRY([&] {
    profile::TimedScope timed_seal("commit::seal");
    return pending_wal_.seal();
  }());
  const Bytes segment_bytes = std::move(sealed.bytes);
  const uint64_t segment_xxh3 = sealed.xxh3;
  {
    profile::TimedScope timed_write("commit::durable");
    Manifest m = VELK_TRY(prepare_commit_manifest(seq0, last_lsn, segment_xxh3));
    // The segment and the body are independent objects; write them at once.
    auto wal_future = runtime::Runtime::current_or_global().spawn_blocking_or_inline(
        [store = wal_store_, seq0, segment_bytes] {
          profile::TimedScope timed_wal("commit::wal_write");
          return wal::write_segment_bytes(store, seq0, segment_bytes);
        });
    auto body = [&] {
      profile::TimedScope timed_body("commit::body_write");
      return manifest::write_body(store_, writer, *current_, m, manifest_encoder_);
    }();
    if (had_nodes) {
      profile::TimedScope timed_delta("commit::delta");
      // A task dropped with the runtime never ran: the change is built here.
      if (next_delta) delta = next_delta->try_get();
      if (!delta) delta = build_delta();
    }
    auto wal_done = wal_future.try_get();
    // Without its segment, our own body of this version must go: no pointer
    // names it yet, and left in place it would block the retry's body.
    auto drop_body = [&] {
      if (body) (void)store_.store->delete_object(paths::manifest_body(store_, m.version));
    };
    if (!wal_done) {
      drop_body();
      return std::unexpected(StorageError::invariant("WAL segment write was abandoned"));
    }
    StorageResult<ObjectPath> wal_written = std::move(*wal_done);

    if (!wal_written && is_wal_conflict(wal_written.error())) {
      drop_body();
    } else if (!wal_written) {
      drop_body();
      return std::unexpected(std::move(wal_written).error());
    } else if (!body) {
      return std::unexpected(std::move(body).error());
    } else {
      profile::TimedScope timed_swap("commit::pointer");
      published = VELK_TRY(swap(std::move(m), *body));
    }
  }

  if (!published) {
    // One more attempt under a sequence number above every listed segment.
    auto listing = wal::list_segments(wal_store_);
    if (!listing) return std::unexpected(std::move(listing).error());
    uint64_t top = 0;
    for (const auto& l : *listing) top = std::max(top, l.seq);
    seq = listing->empty() ? saturating_inc(seq0) : saturating_inc(top);
    next_wal_seq_ = seq;
    auto second = [&]() -> StorageResult<ResolvedManifest> {
      Manifest m = VELK_TRY(prepare_commit_manifest(seq, last_lsn, segment_xxh3));
      ManifestPointer pointer = VELK_TRY(manifest::write_body(store_, writer, *current_, m, manifest_encoder_));
      VELK_TRY(wal::write_segment_bytes(wal_store_, seq, segment_bytes));
      return swap(std::move(m), pointer);
    }();
    if (!second) {
      next_wal_seq_ = seq0;
      poison();
      return std::unexpected(std::move(second).error());
    }
    published = std::move(*second);
  }

  // Durable: the batch enters the memtable, or waits to enter it.
  profile::TimedScope timed_apply("commit::memtable");
  std::optional<MemtableMap> built;
  if (defer) {
    if (!deferred_) deferred_ = std::make_unique<DeferredBatches>();
    deferred_->take(std::move(pending_wal_), std::move(staged_order_));
  } else if (next_live) {
    built = next_live->try_get();
    next_live.reset();
  }
  const MemtableMap::Tree before = memtable_.live().tree();
  if (built) {
    memtable_.replace_live(std::move(*built));
    MemtableLabelMembers::carry_forward(before, memtable_.live(), pending_wal_, had_nodes);
    // The batch's own references (the memtable holds its payloads now) are
    // let go on another thread rather than before the commit returns; a
    // batch with nodes first has their exact records encoded for the flush.
    runtime::Runtime& rt = runtime::Runtime::current_or_global();
    if (had_nodes && exact_ahead_) {
      exact_ahead_->add(
          [wal = std::exchange(pending_wal_, {})] {
            std::vector<NodeSstRow> rows;
            for (size_t i = 0; i < wal.size(); ++i) {
              MemtableRecord r = wal.at(i);
              if (!r.payload || !r.key.is_node()) continue;
              rows.push_back(NodeSstRow{std::move(r.payload), r.key.as_node().id, r.lsn, nullptr, {}});
            }
            return rows;
          },
          rt);
    }
    rt.spawn_blocking([wal = std::exchange(pending_wal_, {}), order = std::exchange(staged_order_, StagedOrder())] {});
  } else if (!defer) {
    // Small, or the build was dropped with the runtime.
    memtable_.insert_batch(pending_records());
    MemtableLabelMembers::carry_forward(before, memtable_.live(), pending_wal_, had_nodes);
  }
  staged_order_.clear();
  sole_label_runs_.clear();
  staged_ = MemtableMap();
  staged_synced_ = 0;
  node_staged_ = false;
  node_tombstone_staged_ = false;
  pending_wal_.clear();
  endpoint_proof_->committed(!staged_unchecked_);
  staged_unchecked_ = false;
  next_wal_seq_ = saturating_inc(seq);
  current_ = std::make_shared<const ResolvedManifest>(std::move(*published));
  if (had_nodes) memtable_.apply(*delta);
  // The view readers saw until now holds the only references to the leaves
  // the batch rewrote: after a large batch it goes on another thread, as the
  // batch's own references do.
  if (!defer) {
    std::shared_ptr<const MemtableView> replaced_view = memtable_.view();
    memtable_.publish_view();
    if (built) runtime::Runtime::current_or_global().spawn_blocking([view = std::move(replaced_view)] {});
  }
  unique_index_->commit_staged();

  commits_since_snapshot_ = saturating_inc(commits_since_snapshot_);
  write_snapshot_if_due();

  return CommitReceipt{seq, last_lsn, record_count, current_->manifest.version};
}

MemtableDelta WriterSession::build_delta() {
  MemtableDelta delta;
  const auto& state = memtable_.index_state();
  const MemtableDerivedView derived = state->attach();
  const bool claims_wanted = derived.cell && derived.cell->counts();
  const auto registry = state->registry();
  std::set<LabelProperty> tracked;
  if (registry) {
    const auto entries = registry->entries();
    for (const auto& kv : entries) tracked.insert(kv.first);
  }
  // Nothing derived to carry forward (a fresh bulk load): the staged
  // overlay need not be built for it.
  if (!claims_wanted && tracked.empty()) return delta;

  // The batch's nodes in key order, each with its newest record.
  std::vector<NodeId> ids;
  std::vector<MemtableEntry> newest_entries;
  std::vector<const MemtableEntry*> staged_entries;
  // The label each node's newest record was staged under alone, where its
  // stager vouched for that; such records need no peek.
  std::vector<std::optional<uint32_t>> vouched;
  const bool take_vouched = !sole_label_runs_.empty() && !env::exactly_one(std::string(kPeekEveryLabelVar));
  if (staged_synced_ < pending_wal_.size() && staged_order_.size() == pending_wal_.size() &&
      pending_wal_.size() >= kOverlappedMemtableBuild) {
    // A large batch has its key order at hand: building the overlay map
    // only to walk it costs as much as the memtable build beside it.
    profile::TimedScope timed_order("commit::delta_order");
    const StagedOrder::Newest newest = staged_order_.newest();
    for (size_t i = 0; i < newest.picks.size(); ++i) {
      const MemKey key = staged_order_.key_of(*newest.images[i]);
      if (!key.is_node()) continue;
      ids.push_back(key.as_node().id);
      newest_entries.push_back(pending_wal_.entry(newest.picks[i]));
      if (take_vouched) vouched.push_back(sole_label_at(newest.picks[i]));
    }
    staged_entries.reserve(newest_entries.size());
    for (const MemtableEntry& e : newest_entries) staged_entries.push_back(&e);
  } else {
    profile::TimedScope timed_overlay("commit::delta_overlay");
    const MemtableMap& staged_map = staged();
    for (auto it = MemtableEntries(staged_map.tree()); auto rec = it.next();) {
      if (!rec->key.is_node()) continue;
      ids.push_back(rec->key.as_node().id);
      staged_entries.push_back(staged_map.get(rec->key));
    }
  }

  // Label claims, only when the counts they carry forward are cached.
  if (claims_wanted) {
    auto claims = [&]() -> StorageResult<std::vector<LabelClaimChange>> {
      Snapshot snap = Snapshot::new_with_caches(store_, current_, memtable_.view(), state, caches_.cache_set);
      snap.build_no_memtable_adjacency();
      // The nodes' labels before the batch are read while their new ones
      // are peeked; the read holds `snap` and `ids` until it is joined.
      // Nodes about to change: read past the caches, not into them.
      // Written by the read (before) and the peeks (after) side by side.
      std::vector<LabelClaimChange> out(ids.size());
      // Read in slices: a whole large batch's nodes at once are a large
      // fresh array whose pages cost more than the reads.
      const size_t step = env::exactly_one(std::string(kWholeBeforeReadVar)) ? std::max<size_t>(ids.size(), 1)
                                                                             : kBeforeReadSlice;
      auto read_before = [&snap, &ids, &out, step]() -> StorageResult<void> {
        for (size_t at = 0; at < ids.size(); at += step) {
          const auto slice = std::span<const NodeId>(ids).subspan(at, std::min(step, ids.size() - at));
          auto found = VELK_TRY(snap.batch_read_nodes_uncached("", slice));
          for (size_t k = 0; k < found.size(); ++k) {
            if (found[k]) out[at + k].before = std::move(found[k]->labels);
          }
        }
        return {};
      };
      auto before_read = runtime::Runtime::current_or_global().spawn_blocking_or_inline(read_before);
      struct Join {
        runtime::Future<StorageResult<void>>& read;
        ~Join() { read.wait(); }
      } join{before_read};
      // The name set of each vouched label, made once; a label the
      // dictionary lacks is left to the peek, which reports it.
      std::vector<std::pair<uint32_t, std::set<std::string, std::less<>>>> vouched_names;
      for (const SoleLabelRun& run : sole_label_runs_) {
        if (!take_vouched || std::ranges::any_of(vouched_names, [&](const auto& v) { return v.first == run.label; })) {
          continue;
        }
        if (auto name = label_dict_.name(run.label)) {
          vouched_names.emplace_back(run.label, std::set<std::string, std::less<>>{std::string(*name)});
        }
      }
      auto peek = [&](size_t i) -> StorageResult<void> {
        const MemtableEntry* e = staged_entries[i];
        if (e->is_tombstone()) return {};
        if (i < vouched.size() && vouched[i]) {
          for (const auto& [label, names] : vouched_names) {
            if (label != *vouched[i]) continue;
            out[i].after = names;
            return {};
          }
        }
        // Only the labels count here: the properties are skipped unread,
        // and a record that does not peek is decoded for its error.
        std::optional<std::vector<uint32_t>> labels = NodeWriteRecord::peek_labels(*e->payload);
        if (!labels) {
          auto rec = NodeWriteRecord::from_json(*e->payload);
          if (!rec) return std::unexpected(StorageError(rec.error()));
          labels = std::move(rec->labels);
        }
        std::set<std::string, std::less<>> after;
        for (uint32_t l : *labels) {
          auto name = label_dict_.name(l);
          if (!name) {
            return std::unexpected(StorageError::invariant(
                fmt::format("staged node {} references unknown label id {}", ids[i].to_string(), l)));
          }
          after.emplace(*name);
        }
        out[i].after = std::move(after);
        return {};
      };
      // A large batch is peeked in slices side by side; slices run in node
      // order, so the first one that failed holds the first failing node.
      constexpr size_t kPeeksPerSlice = 16384;
      const size_t slices = std::clamp<size_t>(ids.size() / kPeeksPerSlice, 1, 3);
      std::vector<std::optional<StorageError>> failed(slices);
      auto peek_slice = [&](size_t s) {
        for (size_t i = ids.size() * s / slices, end = ids.size() * (s + 1) / slices; i < end; ++i) {
          if (auto r = peek(i); !r) {
            failed[s] = std::move(r).error();
            return;
          }
        }
      };
      const std::vector<bool> ran = runtime::run_slices(slices, peek_slice);
      for (size_t s = 0; s < slices; ++s) {
        // A slice dropped with the runtime never ran: it runs here.
        if (!ran[s]) peek_slice(s);
      }
      for (auto& f : failed) {
        if (f) return std::unexpected(std::move(*f));
      }
      // A read dropped with the runtime never ran: it is made here.
      auto read = before_read.try_get();
      VELK_TRY(read ? std::move(*read) : read_before());
      return out;
    }();
    if (claims) delta.label_claims = std::move(*claims);
  }

  // Equality changes, only for the pairs the registry tracks.
  if (!tracked.empty()) {
    auto equality = [&]() -> StorageResult<EqualityRegistryDelta> {
      EqualityRegistryDelta d{tracked, {}};
      const auto& names = label_dict_.names();
      for (size_t i = 0; i < ids.size(); ++i) {
        const MemtableEntry* old_entry = memtable_.live().get(MemKey::node(ids[i]));
        auto before = VELK_TRY(memtable_claimant_delta(old_entry, ids[i], names, tracked));
        auto after = VELK_TRY(memtable_claimant_delta(staged_entries[i], ids[i], names, tracked));
        for (const auto& pair : tracked) {
          auto b = before.keys.find(pair);
          auto a = after.keys.find(pair);
          std::optional<std::string> old_key = b == before.keys.end() ? std::nullopt : std::optional(b->second);
          std::optional<std::string> new_key = a == after.keys.end() ? std::nullopt : std::optional(a->second);
          if (old_key == new_key) continue;
          d.changes[pair].push_back(EqualityChange{std::move(old_key), ids[i], std::move(new_key)});
        }
      }
      return d;
    }();
    if (equality) delta.equality = std::move(*equality);
  }
  return delta;
}

std::optional<uint32_t> WriterSession::sole_label_at(size_t record) const {
  auto it = std::upper_bound(sole_label_runs_.begin(), sole_label_runs_.end(), record,
                             [](size_t r, const SoleLabelRun& run) { return r < run.first; });
  if (it == sole_label_runs_.begin()) return std::nullopt;
  --it;
  return record < it->end ? std::optional(it->label) : std::nullopt;
}

void WriterSession::apply_deferred() {
  if (!deferred_) return;
  std::unique_ptr<DeferredBatches> batches = std::move(deferred_);
  profile::TimedScope timed("commit::deferred_merge");
  const MemtableMap::Tree before = memtable_.live().tree();
  memtable_.replace_live(memtable_.live().with_staged_batch(*batches, batches->order()));
  MemtableLabelMembers::carry_forward(before, memtable_.live(), *batches, false);
  std::shared_ptr<const MemtableView> replaced_view = memtable_.view();
  memtable_.publish_view();
  // The batches' references (the memtable holds their payloads now) and
  // the view before go on another thread, as a large commit's do.
  runtime::Runtime::current_or_global().spawn_blocking(
      [batches = std::move(batches), view = std::move(replaced_view)] {});
}

void WriterSession::write_snapshot_if_due() {
  if (snapshot_every_ == 0 || commits_since_snapshot_ < snapshot_every_) return;
  // The snapshot holds the memtable: batches waiting for it go in first.
  apply_deferred();
  std::vector<SnapshotEntry> entries;
  entries.reserve(memtable_.entry_count());
  for (auto it = memtable_.entries(); auto rec = it.next();) {
    entries.push_back(SnapshotEntry{std::move(rec->key), rec->lsn,
                                    rec->payload ? WalOp::upsert(std::move(rec->payload)) : WalOp::tombstone()});
  }
  const auto& segments = current_->manifest.wal_segments;
  const MemtableSnapshot snapshot = MemtableSnapshot::from_entries(std::move(entries), segments);
  // A failed put leaves the counter as it is, so the next commit retries.
  auto put = store_.store->put(paths::join(store_, paths::kMemtableSnapshot), Bytes(snapshot.encode(segments)));
  if (put) commits_since_snapshot_ = 0;
}

}  // namespace velk
