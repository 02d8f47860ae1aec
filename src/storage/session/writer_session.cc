#include "storage/session/writer_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "core/checksum.h"
#include "core/env.h"
#include "storage/store/paths.h"
#include "storage/session/deferred_batches.h"
#include "storage/sst/nodes/exact_records_ahead.h"

namespace velk {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

StorageError unknown_label(const NodeId& id, uint32_t label) {
  return StorageError::invariant(
      fmt::format("staged node {} references unknown label id {}", id.to_string(), label));
}

}  // namespace

WriterSession::WriterSession(StoreHandle store, SessionCaches caches, uint64_t generation)
    : store_(store),
      wal_store_(std::move(store)),
      exact_ahead_(ExactRecordsAhead::from_env()),
      memtable_(generation),
      unique_index_(std::make_shared<UniqueIndex>()),
      caches_(std::move(caches)) {}

WriterSession::~WriterSession() = default;

StorageResult<uint64_t> WriterSession::take_lsn() {
  if (lsn_exhausted_) {
    return std::unexpected(StorageError::invariant(
        fmt::format("log sequence numbers exhausted: LSN {} was already handed out", kMaxU64)));
  }
  const uint64_t lsn = next_lsn_;
  if (lsn == kMaxU64) {
    lsn_exhausted_ = true;
  } else {
    next_lsn_ = lsn + 1;
  }
  return lsn;
}

void WriterSession::set_next_lsn_for_testing(uint64_t lsn) {
  next_lsn_ = lsn;
  lsn_exhausted_ = false;
}

StorageResult<void> WriterSession::stage(MemKey key, WalOp op, uint64_t lsn) {
  const auto* u = op.if_upsert();
  return stage(std::move(key), u ? std::optional(u->view()) : std::nullopt, lsn);
}

StorageResult<void> WriterSession::stage(MemKey key, std::optional<std::string_view> payload, uint64_t lsn) {
  // Framed into the batch's segment now, while the bytes are hot: the
  // segment is the batch's only copy of the record.
  pending_wal_.add(key, payload, lsn);
  if (key.is_node()) {
    node_staged_ = true;
    if (!payload) node_tombstone_staged_ = true;
  }
  if (checked_scopes_ == 0 && (key.is_node() ? !payload : payload.has_value())) staged_unchecked_ = true;
  // Only a batch large enough for the commit's overlapped build is worth
  // ordering; it catches up on its first records once it gets there.
  const size_t staged = pending_wal_.size();
  if (staged >= StagedOrder::kFromRecords) {
    while (staged_order_.size() + 1 < staged) {
      const MemtableRecord r = pending_wal_.at(staged_order_.size());
      staged_order_.add(r.key, r.payload.size());
    }
    staged_order_.add(key, payload ? payload->size() : 0);
  }
  return {};
}

StorageResult<bool> WriterSession::stage_framed(wal::SegmentBuilder&& part,
                                                const std::function<MemKey(size_t)>& key_at,
                                                std::optional<uint32_t> sole_label) {
  const size_t n = part.size();
  if (n == 0) return true;
  if (lsn_exhausted_ || next_lsn_ > kMaxU64 - (n - 1)) return false;
  const uint64_t first = next_lsn_;
  // As n calls of take_lsn: the largest LSN, once handed out, is spent.
  if (first + (n - 1) == kMaxU64) {
    lsn_exhausted_ = true;
  } else {
    next_lsn_ = first + n;
  }
  if (part.first_lsn() != first) part.renumber(first);
  const size_t before = pending_wal_.size();
  pending_wal_.append_batch(std::move(part));
  // The flags and the key order stage() keeps, record by record.
  const size_t staged = pending_wal_.size();
  const bool ordered = staged >= StagedOrder::kFromRecords;
  if (ordered) {
    while (staged_order_.size() < before) {
      const MemtableRecord r = pending_wal_.at(staged_order_.size());
      staged_order_.add(r.key, r.payload.size());
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const MemKey key = key_at(i);
    const std::optional<size_t> payload = pending_wal_.payload_size(before + i);
    if (key.is_node()) {
      node_staged_ = true;
      if (!payload) node_tombstone_staged_ = true;
    }
    if (checked_scopes_ == 0 && (key.is_node() ? !payload : payload.has_value())) staged_unchecked_ = true;
    if (ordered && staged_order_.size() == before + i) staged_order_.add(key, payload.value_or(0));
  }
  if (sole_label) {
    SoleLabelRun* last = sole_label_runs_.empty() ? nullptr : &sole_label_runs_.back();
    if (last && last->end == before && last->label == *sole_label) {
      last->end = staged;
    } else {
      sole_label_runs_.push_back(SoleLabelRun{before, staged, *sole_label});
    }
  }
  return true;
}

void WriterSession::reserve_staged(size_t more) { pending_wal_.reserve(more); }

std::vector<StagedRecord> WriterSession::pending_records() const {
  std::vector<StagedRecord> out;
  out.reserve(pending_wal_.size());
  for (size_t i = 0; i < pending_wal_.size(); ++i) out.push_back(pending_wal_.at(i));
  return out;
}

const MemtableMap& WriterSession::staged() const {
  if (staged_synced_ < pending_wal_.size()) {
    std::vector<MemtableRecord> fresh;
    fresh.reserve(pending_wal_.size() - staged_synced_);
    for (size_t i = staged_synced_; i < pending_wal_.size(); ++i) fresh.push_back(pending_wal_.at(i));
    staged_.insert_batch(std::move(fresh));
    staged_synced_ = pending_wal_.size();
  }
  return staged_;
}

StorageResult<uint64_t> WriterSession::upsert_node(std::optional<std::string_view> label, const NodeId& id,
                                                   const NodeWriteRecord& record) {
  const uint64_t lsn = VELK_TRY(take_lsn());
  NodeWriteRecord rec{record.properties, record.schema_version, {}};
  if (label) {
    auto interned = label_dict_.intern(*label);
    if (!interned) return std::unexpected(StorageError(interned.error()));
    rec.labels.push_back(*interned);
  }
  SharedBytes payload = VELK_TRY(rec.to_json());
  VELK_TRY(stage(MemKey::node(id), WalOp::upsert(payload), lsn));
  std::vector<std::string> names;
  for (uint32_t l : rec.labels) {
    if (auto n = label_dict_.name(l)) names.emplace_back(*n);
  }
  unique_index_->insert_node(id, names, rec.properties);
  return lsn;
}

StorageResult<uint64_t> WriterSession::upsert_edge(std::string_view edge_type, const NodeId& src,
                                                   const NodeId& dst, const PropertyMap& properties,
                                                   uint64_t schema_version) {
  const uint64_t lsn = VELK_TRY(take_lsn());
  // Written once more into the batch's segment: no record of its own.
  VELK_TRY(write_edge_record(properties, schema_version, payload_scratch_));
  VELK_TRY(stage(MemKey::edge(std::string(edge_type), src, dst), std::optional<std::string_view>(payload_scratch_),
                 lsn));
  release_large_scratch(payload_scratch_);
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_edge(std::string_view edge_type, const NodeId& src,
                                                      const NodeId& dst) {
  const uint64_t lsn = VELK_TRY(take_lsn());
  VELK_TRY(stage(MemKey::edge(std::string(edge_type), src, dst), std::nullopt, lsn));
  return lsn;
}

StorageResult<uint64_t> WriterSession::tombstone_node(const NodeId& id) {
  const uint64_t lsn = VELK_TRY(take_lsn());
  VELK_TRY(stage(MemKey::node(id), std::nullopt, lsn));
  unique_index_->remove_node(id);
  return lsn;
}

StorageResult<StagedRead<StagedNode>> WriterSession::staged_node(const NodeId& id) const {
  using R = StagedRead<StagedNode>;
  const MemtableEntry* e = staged().get(MemKey::node(id));
  if (!e) return R{};
  if (e->is_tombstone()) return R{R::State::Deleted, std::nullopt};
  auto rec = NodeWriteRecord::from_json(*e->payload);
  if (!rec) return std::unexpected(StorageError(rec.error()));
  StagedNode n{id, {}, std::move(rec->properties), rec->schema_version, e->lsn};
  for (uint32_t l : rec->labels) {
    auto name = label_dict_.name(l);
    if (!name) return std::unexpected(unknown_label(id, l));
    n.labels.emplace(*name);
  }
  return R{R::State::Present, std::move(n)};
}

StorageResult<StagedRead<StagedEdge>> WriterSession::staged_edge(std::string_view edge_type, const NodeId& src,
                                                                 const NodeId& dst) const {
  using R = StagedRead<StagedEdge>;
  const MemtableEntry* e = staged().get(MemKey::edge(std::string(edge_type), src, dst));
  if (!e) return R{};
  if (e->is_tombstone()) return R{R::State::Deleted, std::nullopt};
  auto rec = EdgeWriteRecord::from_json(*e->payload);
  if (!rec) return std::unexpected(StorageError(rec.error()));
  return R{R::State::Present,
           StagedEdge{std::string(edge_type), src, dst, std::move(rec->properties), rec->schema_version, e->lsn}};
}

void WriterSession::discard_staged() {
  pending_wal_.clear();
  staged_order_.clear();
  sole_label_runs_.clear();
  staged_ = MemtableMap();
  staged_synced_ = 0;
  node_staged_ = false;
  node_tombstone_staged_ = false;
  staged_unchecked_ = false;
  unique_index_->rollback_staged();
}

StorageResult<Manifest> WriterSession::prepare_commit_manifest(uint64_t seq, uint64_t last_lsn,
                                                               uint64_t segment_xxh3) const {
  const ObjectPath path = paths::wal_segment(wal_store_, seq);
  Manifest m = current_->manifest.next_version(writer_id_);
  m.label_dict = label_dict_;
  m.wal_segments.push_back(WalSegmentDescriptor{seq, path.as_str(), last_lsn, segment_xxh3});
  return m;
}

uint64_t WriterSession::l0_depth() const {
  std::map<std::pair<SstKind, std::string_view>, uint64_t> groups;
  uint64_t depth = 0;
  for (const auto& sst : current_->manifest.ssts) {
    if (sst.level != 0) continue;
    depth = std::max(depth, ++groups[{sst.kind, std::string_view(sst.scope)}]);
  }
  return depth;
}

uint64_t WriterSession::parse_snapshot_every(const std::optional<std::string>& value) {
  if (!value) return 0;
  return env::parse_u64(*value).value_or(0);
}

}  // namespace velk
