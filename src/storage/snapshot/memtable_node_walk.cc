#include "storage/snapshot/memtable_node_walk.h"

#include <algorithm>

#include "storage/memtable/mem_key.h"
#include "storage/record/write_record.h"

namespace velk {

StorageResult<void> for_each_memtable_node(const Snapshot& snap, std::string_view label,
                                           std::span<const std::string> only,
                                           const std::function<bool(const NodeId&, const PropertyMap&)>& each) {
  const auto label_id = snap.label_dict().get(label);
  auto it = snap.memtable_iter();
  while (auto item = it.next()) {
    const MemKey::Node* node = item->first.if_node();
    const MemtableEntry& entry = item->second;
    if (!node || entry.is_tombstone()) continue;
    auto rec = NodeWriteRecord::from_json(*entry.payload, only);
    if (!rec) return std::unexpected(StorageError(rec.error()));
    if (!label.empty() &&
        (!label_id || std::find(rec->labels.begin(), rec->labels.end(), *label_id) == rec->labels.end())) {
      continue;
    }
    if (!each(node->id, rec->properties)) break;
  }
  return {};
}

}  // namespace velk
