// The snapshot's view into its memtable maps: committed entries first, then
// the staged ones of a write snapshot.

#include <algorithm>
#include <map>

#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/write_record.h"

namespace velk {

namespace {

NodeId filled_id(uint8_t byte) {
  Uuid::Bytes b;
  b.fill(byte);
  return NodeId(b);
}

const NodeId kMinId = filled_id(0x00);
const NodeId kMaxId = filled_id(0xff);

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

std::optional<std::pair<const MemKey&, const MemtableEntry&>> MemtableEdgeIter::next() {
  while (auto item = chain_.next()) {
    if (direction_ == EdgeDirection::Outgoing) return item;
    const auto* e = item->first.if_edge();
    if (e && e->dst == node_) return item;
  }
  return std::nullopt;
}

const MemtableEntry* Snapshot::memtable_get_node(const NodeId& id) const {
  const MemKey key = MemKey::node(id);
  const MemtableEntry* committed = memtable_map_.find(key);
  const MemtableEntry* staged = staged_map_ ? staged_map_->find(key) : nullptr;
  if (committed && staged) return staged->lsn < committed->lsn ? committed : staged;
  return staged ? staged : committed;
}

MemtableChainIter Snapshot::memtable_iter() const {
  return MemtableChainIter(memtable_map_, staged_map(), MemKey::node(kMinId), MemKey::node(kMaxId));
}

MemtableEdgeIter Snapshot::memtable_edge_iter(std::string_view edge_type, const NodeId& node,
                                              EdgeDirection direction) const {
  std::string type(edge_type);
  const bool out = direction == EdgeDirection::Outgoing;
  MemKey lo = MemKey::edge(type, out ? node : kMinId, kMinId);
  MemKey hi = MemKey::edge(type, out ? node : kMaxId, kMaxId);
  return MemtableEdgeIter(MemtableChainIter(memtable_map_, staged_map(), std::move(lo), std::move(hi)), node,
                          direction);
}

StorageResult<StoredNode> Snapshot::decode_memtable_node(const NodeId& id, const MemtableEntry& entry) const {
  auto rec = NodeWriteRecord::from_json(*entry.payload);
  if (!rec) return std::unexpected(StorageError(rec.error()));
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
