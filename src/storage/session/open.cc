// Opening a namespace: claim (or bootstrap), then rebuild the memtable from
// the snapshot object and the WAL segments the manifest lists.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core/env.h"
#include "storage/manifest_store/claim.h"
#include "storage/memtable/key_image.h"
#include "storage/memtable/memtable_bulk.h"
#include "storage/memtable/memtable_replay_state.h"
#include "storage/store/paths.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/wal/memtable_snapshot.h"
#include "storage/wal/wal_objects.h"

namespace velk {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// Segments from this many records are gathered on a few threads.
constexpr size_t kParallelGather = size_t{1} << 16;
constexpr size_t kGatherThreads = 4;

struct Gathered {
  MemtableLoad load;
  uint64_t max_lsn = 0;
};

// The segment's bytes as one block the payloads are sliced from; null when
// its records do not all lie in one buffer.
SharedBytes::Block::Ref segment_block(const WalSegment& seg) {
  if (seg.records.empty()) return {};
  const auto& owner = seg.records.front().payload.owner().shared();
  if (!owner) return {};
  for (const auto& rec : seg.records) {
    if (rec.payload.owner().shared() != owner) return {};
  }
  return SharedBytes::Block::Ref(SharedBytes::Block::wrap(owner));
}

// The records of `recs` past `covered`, each checked against its WAL record.
// Payloads stay where they lie in the segment, which the memtable then
// keeps; with no `block`, each is copied. They go on after those `into`
// holds already.
StorageResult<Gathered> gather_records(std::span<const WalRecord> recs, const WalSegmentDescriptor& d,
                                       uint64_t covered, SharedBytes::Block* block, size_t room, MemtableLoad into) {
  Gathered out;
  out.load = std::move(into);
  out.load.reserve_more(room);
  // One reference-count update for the run rather than one per payload.
  std::optional<SharedBytes::Cutter> cutter;
  if (block) cutter.emplace(block, recs.size());
  for (const auto& rec : recs) {
    if (rec.lsn <= covered) continue;
    auto entry = WalEntry::decode_view(rec.payload.span());
    if (!entry) {
      return std::unexpected(StorageError::invariant(record_codec_failure("decode WalEntry", entry.error().message())));
    }
    if (entry->lsn != rec.lsn) {
      return std::unexpected(StorageError::corrupted(
          d.path, fmt::format("wal segment {}: WalEntry.lsn={} differs from WalRecord.lsn={}", d.seq, entry->lsn,
                              rec.lsn)));
    }
    SharedBytes payload;
    if (entry->is_upsert) payload = cutter ? cutter->cut(entry->payload) : SharedBytes(entry->payload);
    if (entry->key.is_edge) {
      out.load.add_edge(entry->key.edge_type, entry->key.id, entry->key.dst, std::move(payload), rec.lsn);
    } else {
      out.load.add_node(entry->key.id, std::move(payload), rec.lsn);
    }
    out.max_lsn = std::max(out.max_lsn, rec.lsn);
  }
  return out;
}

// A segment's records in order; a large one is read in a few runs at once,
// joined in record order, after what `into` holds (the first run goes on in
// it: a large segment is not copied over once more). Of several bad records
// the first in the segment is the one reported.
StorageResult<Gathered> gather_segment(const WalSegment& seg, const WalSegmentDescriptor& d, uint64_t covered,
                                       MemtableLoad&& into) {
  const std::span<const WalRecord> recs(seg.records);
  const size_t parts = recs.size() >= kParallelGather ? kGatherThreads : 1;
  const SharedBytes::Block::Ref block = segment_block(seg);
  std::vector<std::optional<StorageResult<Gathered>>> runs(parts);
  memtable_detail::run_parts(parts, [&](size_t p) {
    const size_t begin = recs.size() * p / parts, end = recs.size() * (p + 1) / parts;
    // The first run has room for all: the others join it without moving it.
    runs[p].emplace(gather_records(recs.subspan(begin, end - begin), d, covered, block.get(),
                                   p == 0 ? recs.size() : end - begin,
                                   p == 0 ? std::move(into) : MemtableLoad()));
  });
  size_t rest = 0;
  for (size_t p = 0; p < parts; ++p) {
    if (!*runs[p]) return std::unexpected(std::move(*runs[p]).error());
    if (p > 0) rest += (*runs[p])->load.size();
  }
  Gathered all = std::move(**runs[0]);
  all.load.reserve_more(rest);
  for (size_t p = 1; p < parts; ++p) {
    all.load.append(std::move((*runs[p])->load));
    all.max_lsn = std::max(all.max_lsn, (*runs[p])->max_lsn);
  }
  return all;
}

}  // namespace

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(const StoreHandle& store) {
  return open(store, EngineCaches::from_environment());
}

StorageResult<std::unique_ptr<WriterSession>> WriterSession::open(const StoreHandle& store, SessionCaches caches) {
  manifest::ClaimedManifest claimed = VELK_TRY(manifest::open_namespace(store));

  std::unique_ptr<WriterSession> s(new WriterSession(store, std::move(caches), claimed.current.manifest.version));
  s->writer_id_ = claimed.writer_id;
  s->epoch_ = claimed.epoch;
  s->label_dict_ = claimed.current.manifest.label_dict;
  s->current_ = std::make_shared<const ResolvedManifest>(std::move(claimed.current));
  const Manifest& manifest = s->current_->manifest;
  const auto& segments = manifest.wal_segments;

  // The snapshot object only stands in for exactly the listed segments; any
  // problem with it means a full replay.
  uint64_t covered = 0;
  uint64_t max_lsn = 0;
  // Everything recovered goes into the memtable as one batch, in LSN order.
  MemtableLoad recovered;
  if (auto got = store.store->get(paths::join(store, paths::kMemtableSnapshot))) {
    auto decoded = recovery::decode_memtable_snapshot(got->payload.view());
    if (decoded && recovery::accept_memtable_snapshot(decoded->first, decoded->second, segments)) {
      recovered.reserve_more(decoded->first.entries.size());
      for (auto& e : decoded->first.entries) {
        SharedBytes payload = e.op.payload();
        if (e.op.is_upsert() && !payload) payload = SharedBytes(std::string_view());
        recovered.add(e.key, std::move(payload), e.lsn);
      }
      covered = decoded->first.covered_lsn;
      max_lsn = std::max(max_lsn, covered);
    }
  }

  std::vector<WalSegmentDescriptor> ordered(segments.begin(), segments.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (const auto& d : ordered) {
    if (d.last_lsn <= covered) continue;
    WalSegment seg = VELK_TRY(wal::read_segment(s->wal_store_, d.seq, d.xxh3));
    const uint64_t body_last = seg.records.empty() ? 0 : seg.records.back().lsn;
    if (body_last != d.last_lsn) {
      return std::unexpected(StorageError::corrupted(
          d.path, fmt::format("wal segment {} declared last_lsn={} in manifest but body carries last_lsn={}", d.seq,
                              d.last_lsn, body_last)));
    }
    auto gathered = gather_segment(seg, d, covered, std::move(recovered));
    if (!gathered) return std::unexpected(std::move(gathered).error());
    recovered = std::move(gathered->load);
    max_lsn = std::max(max_lsn, gathered->max_lsn);
  }
  s->memtable_.load(std::move(recovered));

  uint64_t top = max_lsn;
  for (const auto& sst : manifest.ssts) top = std::max(top, sst.max_lsn);
  if (top == kMaxU64) {
    s->next_lsn_ = kMaxU64;
    s->lsn_exhausted_ = true;
  } else {
    s->next_lsn_ = top + 1;
  }

  // Orphan segments of failed commits push the sequence forward too.
  const auto listed = VELK_TRY(wal::list_segments(s->wal_store_));
  uint64_t next_seq = 1;
  for (const auto& l : listed) next_seq = std::max(next_seq, l.seq == kMaxU64 ? l.seq : l.seq + 1);
  s->next_wal_seq_ = next_seq;

  s->snapshot_every_ = parse_snapshot_every(env::get(std::string(kSnapshotEveryVar)));

  // What the first count and the first lookup by a declared property
  // would build from every replayed record, taken now in one pass.
  if (s->memtable_.entry_count() != 0) {
    const std::vector<LabelProperty> pairs = declared_lookup_pairs(manifest.schema);
    ReplayedDerivedState derived = derive_replayed_state(s->memtable_.live(), pairs, s->label_dict_);
    MemtableLabelMembers::keep(s->memtable_.live(), std::move(derived.members));
    const auto registry = s->memtable_.index_state()->registry();
    for (auto& [pair, index] : derived.indexes) registry->insert(std::move(pair), std::move(index));
  }

  s->memtable_.publish_view();
  // An empty namespace has no edge at all; anything else is proven by the
  // first reader that walks every edge.
  if (manifest.ssts.empty() && s->memtable_.entry_count() == 0) {
    s->endpoint_proof_ = std::make_shared<EdgeEndpointProof>(true);
  }

  // Warm the node counts while the memtable adds nothing to them.
  if (s->memtable_.entry_count() == 0) {
    const Snapshot snap = Snapshot::capture(*s);
    if (auto total = snap.label_count_from_metadata(std::nullopt)) {
      PerLabelCounts per_label;
      bool complete = true;
      for (const auto& name : snap.label_names()) {
        auto c = snap.label_count_from_metadata(name);
        if (!c) {
          complete = false;
          break;
        }
        if (*c != 0) per_label[name] = *c;
      }
      if (complete) s->memtable_.cache_count(snap.memtable_generation().value_or(s->memtable_.index_state()->generation()), *total, std::move(per_label));
    }
  }

  if (s->caches_.cache_set) s->caches_.cache_set->retain_live_paths(store, manifest);
  return s;
}

}  // namespace velk
