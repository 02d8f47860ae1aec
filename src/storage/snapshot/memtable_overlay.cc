// The snapshot's view into its memtable maps: committed entries first, then
// the staged ones of a write snapshot.

#include <algorithm>
#include <map>

#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/memtable/memtable_adjacency.h"
#include "storage/snapshot/id_bounds.h"
#include "storage/snapshot/memtable_node_walk.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/record/write_record.h"

namespace velk {

namespace {

MemtableMap::Tree::Cursor range_cursor(const MemtableMap::Tree& map, const MemKey& lo, const MemKey& hi) {
  return map.range(pmap::Bound<MemKey>::included(lo), pmap::Bound<MemKey>::included(hi));
}

}  // namespace

MemtableChainIter::MemtableChainIter(const MemtableMap::Tree& committed, const MemtableMap::Tree* staged, MemKey lo,
                                     MemKey hi)
    : cursor_(range_cursor(committed, lo, hi)), lo_(std::move(lo)), hi_(std::move(hi)) {
  if (staged) staged_ = *staged;
}

std::optional<std::pair<const MemKey&, const MemtableEntry&>> MemtableChainIter::next() {
  for (;;) {
    if (auto item = cursor_.next()) return item;
    if (!staged_) return std::nullopt;
    cursor_ = range_cursor(*staged_, lo_, hi_);
    staged_.reset();
  }
}

MemtableEdgeIter::MemtableEdgeIter(const MemtableMap& committed, const MemtableMap* staged, std::string edge_type,
                                   const NodeId& node, EdgeDirection direction)
    : lo_(MemKey::edge(edge_type, node, kMinId)), hi_(MemKey::edge(edge_type, node, kMaxId)) {
  if (direction == EdgeDirection::Outgoing) {
    chain_.emplace(committed.tree(), staged ? &staged->tree() : nullptr, lo_, hi_);
    return;
  }
  maps_[0] = &committed;
  maps_[1] = staged;
}

std::optional<std::pair<const MemKey&, const MemtableEntry&>> MemtableEdgeIter::next() {
  if (chain_) return chain_->next();
  while (map_index_ < 2 && maps_[map_index_]) {
    const MemtableMap& map = *maps_[map_index_];
    if (!started_) {
      at_ = map.inverse().lower_bound(lo_);
      started_ = true;
    }
    if (at_ != map.inverse().end() && *at_ <= hi_) {
      const auto& swapped = at_->as_edge();
      ++at_;
      key_ = MemKey::edge(swapped.edge_type, swapped.dst, swapped.src);
      const MemtableEntry* entry = map.get(key_);
      VELK_ASSERT(entry != nullptr, "memtable inverse key without its edge entry");
      return std::pair<const MemKey&, const MemtableEntry&>(key_, *entry);
    }
    ++map_index_;
    started_ = false;
  }
  return std::nullopt;
}

namespace {

// Below this many seeks a snapshot never builds the adjacency.
constexpr uint64_t kMinAdjacencySeeks = 64;
// A build costs about one pass over the map; seeks cost a walk down it each.
constexpr uint64_t kEntriesPerSeek = 8;

}  // namespace

const MemtableAdjacency* Snapshot::memtable_adjacency(uint64_t planned) const {
  if (staged_map_ && !staged_map_->empty()) return nullptr;
  MemtableAdjacencyUse* use = &memtable_adjacency_use();
  if (!use || memtable_map_.empty() || use->refused.load(std::memory_order_relaxed)) return nullptr;
  if (const MemtableAdjacency* ready = use->ready.load(std::memory_order_acquire)) return ready;
  const uint64_t before = use->seeks.fetch_add(planned, std::memory_order_relaxed);
  const uint64_t seeks = before + planned;
  std::shared_ptr<const MemtableAdjacency> adjacency;
  if (seeks >= kMinAdjacencySeeks && seeks * kEntriesPerSeek >= memtable_map_.entry_count() &&
      !use->no_build.load(std::memory_order_relaxed)) {
    adjacency = memtable_map_.adjacency();
  } else if (before == 0) {
    // Another reader of this memtable version may have built it already.
    adjacency = memtable_map_.built_adjacency();
  }
  if (!adjacency) return nullptr;
  std::lock_guard lock(use->mu);
  if (!use->held) {
    use->held = std::move(adjacency);
    use->ready.store(use->held.get(), std::memory_order_release);
  }
  return use->held.get();
}

void Snapshot::build_no_memtable_adjacency() const {
  if (env::switch_on("VELKDB_COMMIT_READ_BUILDS_ADJACENCY")) return;
  memtable_adjacency_use().no_build = true;
}

void Snapshot::use_memtable_adjacency_for_test(bool on) const {
  memtable_adjacency_use().refused = !on;
  if (on) memtable_adjacency(uint64_t{1} << 40);
}

bool Snapshot::edges_only_in_memtable(std::string_view edge_type) const {
  return table_reads::indexed_tables(*this, SstKind::EdgesFwd, edge_type).empty() &&
         table_reads::indexed_tables(*this, SstKind::EdgesInv, edge_type).empty();
}

bool Snapshot::nodes_only_in_memtable() const {
  for (const SstDescriptor& d : manifest().ssts) {
    if (d.kind == SstKind::Nodes) return false;
  }
  return true;
}

const MemtableEntry* Snapshot::memtable_get_node(const NodeId& id) const {
  if (const MemtableAdjacency* a = memtable_adjacency()) {
    const uint32_t i = a->find(id);
    return i == MemtableAdjacency::kNone ? nullptr : a->node_entry(i);
  }
  return memtable_maps_get_node(id);
}

const MemtableEntry* Snapshot::memtable_maps_get_node(const NodeId& id) const {
  const MemKey key = MemKey::node(id);
  const MemtableEntry* committed = memtable_map_.get(key);
  const MemtableEntry* staged = staged_map_ ? staged_map_->get(key) : nullptr;
  if (committed && staged) return staged->lsn < committed->lsn ? committed : staged;
  return staged ? staged : committed;
}

void Snapshot::memtable_get_nodes(std::span<const NodeId> ids, std::vector<const MemtableEntry*>& out) const {
  out.assign(ids.size(), nullptr);
  if (ids.empty()) return;
  if (const MemtableAdjacency* a = memtable_adjacency(ids.size())) {
    std::vector<uint32_t> at(ids.size());
    a->find_many(ids, at);
    for (size_t j = 0; j < at.size(); ++j) {
      out[j] = at[j] == MemtableAdjacency::kNone ? nullptr : a->node_entry(at[j]);
    }
    return;
  }
  const bool staged = staged_map_ && !staged_map_->empty();
  if (memtable_map_.empty() && !staged) return;
  // VELKDB_MEMTABLE_PROBE_EACH=1: one probe from the root per id (the road
  // the sorted walk is compared with).
  if (env::switch_on("VELKDB_MEMTABLE_PROBE_EACH")) {
    for (size_t i = 0; i < ids.size(); ++i) out[i] = memtable_maps_get_node(ids[i]);
    return;
  }
  if (!far_ends_probed()) {
    memtable_get_nodes_by_id(ids, out);
    return;
  }
  // In id order, each probe walks on from the previous one's leaf.
  std::vector<uint32_t> order(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // A partner list comes in id order already.
  if (!std::is_sorted(ids.begin(), ids.end())) {
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return ids[x] < ids[y]; });
  }
  std::vector<MemKey> keys;
  keys.reserve(ids.size());
  for (uint32_t i : order) keys.push_back(MemKey::node(ids[i]));
  memtable_map_.tree().find_ascending(std::span<const MemKey>(keys),
                                      [&](size_t k, const MemtableEntry* e) { out[order[k]] = e; });
  if (!staged) return;
  staged_map_->tree().find_ascending(std::span<const MemKey>(keys), [&](size_t k, const MemtableEntry* e) {
    const MemtableEntry*& held = out[order[k]];
    if (e && !(held && e->lsn < held->lsn)) held = e;
  });
}

void Snapshot::memtable_get_nodes_by_id(std::span<const NodeId> ids, std::vector<const MemtableEntry*>& out) const {
  // Probed by id itself: no key is built per id, and ids in order (a
  // partner list) are not copied.
  std::vector<uint32_t> order;
  std::vector<NodeId> sorted;
  std::span<const NodeId> probes = ids;
  if (!std::is_sorted(ids.begin(), ids.end())) {
    order.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return ids[x] < ids[y]; });
    sorted.reserve(ids.size());
    for (uint32_t i : order) sorted.push_back(ids[i]);
    probes = sorted;
  }
  auto at = [&](size_t k) -> const MemtableEntry*& { return out[order.empty() ? k : order[k]]; };
  memtable_map_.tree().find_ascending(probes, [&](size_t k, const MemtableEntry* e) { at(k) = e; });
  if (!staged_map_ || staged_map_->empty()) return;
  staged_map_->tree().find_ascending(probes, [&](size_t k, const MemtableEntry* e) {
    const MemtableEntry*& held = at(k);
    if (e && !(held && e->lsn < held->lsn)) held = e;
  });
}

bool Snapshot::far_ends_probed() {
  // Asked once per partner list: the environment is not searched each time.
  return env::per_environment([] { return env::switch_on("VELKDB_FAR_ENDS_PROBED"); });
}

MemtableChainIter Snapshot::memtable_iter() const {
  return MemtableChainIter(memtable_map_.tree(), staged_map_ ? &staged_map_->tree() : nullptr, MemKey::node(kMinId),
                           MemKey::node(kMaxId));
}

MemtableEdgeIter Snapshot::memtable_edge_iter(std::string_view edge_type, const NodeId& node,
                                              EdgeDirection direction) const {
  return MemtableEdgeIter(memtable_map_, staged_map(), std::string(edge_type), node, direction);
}

StorageResult<StoredNode> Snapshot::decode_memtable_node(const NodeId& id, const MemtableEntry& entry) const {
  auto rec = NodeWriteRecord::from_json(*entry.payload);
  if (!rec) return std::unexpected(StorageError(rec.error()));
  count_decoded_memtable_node(rec->properties);
  return StoredNode{id, label_names_from_ids(rec->labels, label_dict()), std::move(rec->properties), entry.lsn,
                    rec->schema_version};
}

StorageResult<StoredNode> Snapshot::decode_memtable_node(const NodeId& id, const MemtableEntry& entry,
                                                         std::span<const std::string> only) const {
  auto rec = NodeWriteRecord::from_json(*entry.payload, only);
  if (!rec) return std::unexpected(StorageError(rec.error()));
  count_decoded_memtable_node(rec->properties);
  return StoredNode{id, label_names_from_ids(rec->labels, label_dict()), std::move(rec->properties), entry.lsn,
                    rec->schema_version};
}

StorageResult<MemtableNodeVectors> Snapshot::memtable_nodes_with_label(std::string_view label,
                                                                       std::string_view property) const {
  const auto label_id = label_dict().get(label);
  std::map<NodeId, std::pair<uint64_t, std::optional<std::vector<float>>>> kept;
  auto it = memtable_iter();
  while (auto item = it.next()) {
    const NodeId& id = item->first.as_node().id;
    const MemtableEntry& entry = item->second;
    std::optional<std::vector<float>> vec;
    if (!entry.is_tombstone()) {
      auto rec = NodeWriteRecord::from_json(*entry.payload);
      if (!rec) return std::unexpected(StorageError(rec.error()));
      const bool labelled =
          label_id && std::find(rec->labels.begin(), rec->labels.end(), *label_id) != rec->labels.end();
      const Value* v = labelled ? rec->properties.get(property) : nullptr;
      if (v && v->as_vec()) {
        vec = *v->as_vec();
      } else if (v && v->as_vec_i8()) {
        const auto& q = *v->as_vec_i8();
        vec.emplace();
        vec->reserve(q.codes.size());
        for (int8_t c : q.codes) vec->push_back(static_cast<float>(c) * q.scale);
      }
    }
    record_if_newer(kept, id, entry.lsn, std::move(vec));
  }
  MemtableNodeVectors out;
  out.reserve(kept.size());
  for (auto& [id, lv] : kept) out.emplace_back(id, std::move(lv.second));
  return out;
}

}  // namespace velk
