// Lookups through the writer's unique index, which a write snapshot carries
// while node writes are staged. The index is a cache over the persistent
// data: a constraint whose table cannot tell is filled by one scan, and the
// answer is then final.

#include "storage/snapshot/unique_index_lookup.h"

#include <algorithm>
#include <vector>

#include "storage/snapshot/property_candidates.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

StorageResult<void> populate_unique_constraint(const Snapshot& snap, UniqueIndex& index, std::string_view label,
                                               std::span<const std::string> properties, bool journaled) {
  // The scan runs without the index's lock; the table is built privately and
  // installed in one step.
  std::vector<StoredNode> nodes = VELK_TRY(snap.scan_label(label));
  UniqueConstraintIndex table;
  for (const StoredNode& node : nodes) {
    if (auto key = UniqueKey::from_properties(properties, node.properties)) table.insert(node.id, *key);
  }
  index.install_complete_table(UniqueConstraintId{std::string(label), {properties.begin(), properties.end()}},
                               std::move(table), journaled);
  return {};
}

StorageResult<std::optional<std::vector<NodeId>>> Snapshot::unique_index_lookup(std::string_view label,
                                                                                 std::string_view property,
                                                                                 const Value& value) const {
  using Answer = std::optional<std::vector<NodeId>>;
  if (!unique_index_) return Answer();
  const std::optional<UniqueKey> key = UniqueKey::from_values(std::span<const Value>(&value, 1));
  if (!key) return Answer();
  const std::string names[1] = {std::string(property)};

  Answer holders = unique_index_->lookup(label, names, *key);
  if (!holders) {
    VELK_TRY(populate_unique_constraint(*this, *unique_index_, label, names, has_staged_writes_));
    holders = unique_index_->lookup(label, names, *key);
    VELK_ASSERT(holders.has_value(), "transactional property map was just populated");
  }
  std::sort(holders->begin(), holders->end());
  return holders;
}

StorageResult<bool> gather_from_unique_index(const Snapshot& snap, std::string_view label, std::string_view property,
                                             PropertyCandidates& candidates) {
  if (!snap.unique_index()) return false;
  for (auto& [text, ids] : candidates) {
    // A string always forms a key, so every text gets an answer.
    if (auto found = VELK_TRY(snap.unique_index_lookup(label, property, Value::str(text)))) {
      ids.insert(found->begin(), found->end());
    }
  }
  return true;
}

}  // namespace velk
