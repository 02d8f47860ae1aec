#include "storage/lsm/index_scratch.h"

#include <algorithm>
#include <cstring>

#include "storage/index/composite_index_key.h"
#include "storage/memtable/memtable_claims.h"

namespace velk {

namespace {

// Every declared type whose values have equality keys; vectors and JSON
// documents have none worth an index.
bool is_equality_type(const DataType& t) {
  const DataTypeKind k = t.kind();
  return !t.is_vector() && k != DataTypeKind::Json;
}

StorageResult<PropertyIndexScratch> with_sorter(std::vector<std::string> properties,
                                                std::vector<std::vector<std::string>> composites) {
  SecondaryIndexSorter sorter = VELK_TRY(SecondaryIndexSorter::from_env());
  std::vector<bool> incomplete(properties.size() + composites.size(), false);
  return PropertyIndexScratch{std::move(properties), std::move(composites), std::move(sorter), std::move(incomplete)};
}

StorageResult<void> push_key(PropertyIndexScratch& scratch, size_t ordinal, std::string_view key,
                             const IndexNodeKey& id) {
  if (key.size() > kMaxScratchKeyBytes) {
    scratch.incomplete[ordinal] = true;
    return {};
  }
  return scratch.sorter.push(static_cast<uint32_t>(ordinal), key, id);
}

}  // namespace

IndexNodeKey index_node_key(const NodeId& id) {
  IndexNodeKey k;
  std::memcpy(k.data(), id.bytes().data(), 16);
  return k;
}

StorageResult<PropertyIndexScratch> unique_index_scratch(std::span<const PropertyDefRepr> defs) {
  std::vector<std::string> names;
  for (const auto& d : defs)
    if (d.unique) names.push_back(d.name);
  if (names.size() > UINT32_MAX) return std::unexpected(StorageError::invariant("unique property count exceeds u32"));
  return with_sorter(std::move(names), {});
}

StorageResult<PropertyIndexScratch> equality_index_scratch(std::span<const PropertyDefRepr> defs) {
  std::vector<std::string> names;
  for (const auto& d : defs)
    if (d.indexed && is_equality_type(d.data_type)) names.push_back(d.name);
  if (names.size() > UINT32_MAX)
    return std::unexpected(StorageError::invariant("equality property count exceeds u32"));
  return with_sorter(std::move(names), {});
}

StorageResult<PropertyIndexScratch> composite_index_scratch(std::span<const IndexDef> indexes) {
  std::vector<std::vector<std::string>> lists;
  for (const auto& def : indexes)
    if (std::find(lists.begin(), lists.end(), def.properties) == lists.end()) lists.push_back(def.properties);
  if (lists.size() > UINT32_MAX) return std::unexpected(StorageError::invariant("composite index count exceeds u32"));
  return with_sorter({}, std::move(lists));
}

StorageResult<void> push_unique_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                            const NodeId& id) {
  if (!properties) return {};
  const IndexNodeKey key = index_node_key(id);
  for (size_t p = 0; p < scratch.properties.size(); ++p) {
    const Value* v = properties->get(scratch.properties[p]);
    if (!v) continue;
    if (const std::string* s = v->as_str()) VELK_TRY(push_key(scratch, p, *s, key));
  }
  return {};
}

StorageResult<void> push_equality_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                              const NodeId& id) {
  if (!properties) return {};
  const IndexNodeKey key = index_node_key(id);
  for (size_t p = 0; p < scratch.properties.size(); ++p) {
    const Value* v = properties->get(scratch.properties[p]);
    if (!v) continue;
    // Every kind is keyed, so that a lookup by a number or a date is
    // answered here too; the key's prefix keeps the kinds apart.
    if (auto k = property_equality_key(*v)) VELK_TRY(push_key(scratch, p, *k, key));
  }
  return {};
}

StorageResult<void> push_composite_index_pairs(PropertyIndexScratch& scratch, const PropertyMap* properties,
                                               const NodeId& id) {
  if (!properties) return {};
  const IndexNodeKey key = index_node_key(id);
  std::vector<const Value*> values;
  for (size_t p = 0; p < scratch.composites.size(); ++p) {
    values.clear();
    for (const auto& name : scratch.composites[p]) {
      const Value* v = properties->get(name);
      if (!v) break;
      values.push_back(v);
    }
    if (values.size() != scratch.composites[p].size()) continue;
    if (auto k = composite_index_key(values)) VELK_TRY(push_key(scratch, p, *k, key));
  }
  return {};
}

StorageResult<void> push_label_pairs(SecondaryIndexSorter& sorter, std::span<const uint32_t> labels,
                                     const NodeId& id) {
  const IndexNodeKey key = index_node_key(id);
  for (uint32_t label : labels) VELK_TRY(sorter.push(label, {}, key));
  return {};
}

}  // namespace velk
