#include "storage/snapshot/memtable_node_walk.h"

#include <algorithm>

#include "core/profile.h"
#include "storage/memtable/mem_key.h"
#include "storage/record/write_record.h"

namespace velk {

void count_decoded_memtable_node(const PropertyMap& properties) {
  if (!profile::dump_enabled()) return;
  profile::record("Snapshot::decode_memtable_node", 0);
  for (size_t i = 0; i < properties.size(); ++i) profile::record("Snapshot::decoded_node_property", 0);
}

StorageResult<bool> decode_memtable_record_of_label(const MemtableEntry& entry, uint32_t label_id,
                                                    std::optional<std::span<const std::string>> only,
                                                    NodeWriteRecord& into) {
  if (auto read = NodeWriteRecord::read_json(*entry.payload, only, into); !read) {
    // A damaged record of another label is not this read's to fail on.
    const auto labels = NodeWriteRecord::peek_labels(*entry.payload);
    if (labels && std::find(labels->begin(), labels->end(), label_id) == labels->end()) return false;
    return std::unexpected(StorageError(read.error()));
  }
  if (std::find(into.labels.begin(), into.labels.end(), label_id) == into.labels.end()) return false;
  count_decoded_memtable_node(into.properties);
  return true;
}

StorageResult<std::optional<StoredNode>> decode_memtable_node_of_label(const Snapshot& snap, const NodeId& id,
                                                                       const MemtableEntry& entry, uint32_t label_id,
                                                                       std::span<const std::string> only) {
  NodeWriteRecord rec;
  if (!VELK_TRY(decode_memtable_record_of_label(entry, label_id, only, rec))) return std::optional<StoredNode>();
  return std::optional<StoredNode>(StoredNode{id, label_names_from_ids(rec.labels, snap.label_dict()),
                                              std::move(rec.properties), entry.lsn, rec.schema_version});
}

StorageResult<void> for_each_memtable_node(const Snapshot& snap, std::string_view label,
                                           std::span<const std::string> only,
                                           const std::function<bool(const NodeId&, const PropertyMap&)>& each) {
  const auto label_id = snap.label_dict().get(label);
  auto it = snap.memtable_iter();
  // One record's storage serves every node of the walk.
  NodeWriteRecord rec;
  while (auto item = it.next()) {
    const MemKey::Node* node = item->first.if_node();
    const MemtableEntry& entry = item->second;
    if (!node || entry.is_tombstone()) continue;
    if (auto read = NodeWriteRecord::read_json(*entry.payload, only, rec); !read) {
      return std::unexpected(StorageError(read.error()));
    }
    if (!label.empty() &&
        (!label_id || std::find(rec.labels.begin(), rec.labels.end(), *label_id) == rec.labels.end())) {
      continue;
    }
    if (!each(node->id, rec.properties)) break;
  }
  return {};
}

}  // namespace velk
