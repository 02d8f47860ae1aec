// Index definitions of a property, the opening of paged and legacy property
// indexes, and the memtable's equality lookups.

#include "storage/snapshot/property_index_access.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/profile.h"
#include "storage/cache_base/cache_key.h"
#include "storage/index/composite_index_key.h"
#include "storage/index/equality_index_reader.h"
#include "storage/index/paged_index_reader.h"
#include "storage/manifest/manifest.h"
#include "storage/memtable/memtable_claims.h"
#include "storage/range_cache/pinned_range_source.h"
#include "storage/record/write_record.h"
#include "storage/snapshot/cached_index_pages.h"
#include "storage/snapshot/memtable_node_walk.h"
#include "storage/snapshot/object_access.h"
#include "storage/snapshot/snapshot.h"

namespace velk {

// ---- definitions ----

bool equality_descriptor_usable(const EqualityIndexDescriptor& d) { return d.mixed_type_complete && !d.path.empty(); }

bool composite_descriptor_usable(const CompositeEqualityIndexDescriptor& d) {
  return d.mixed_type_complete && !d.path.empty();
}

const EqualityIndexDescriptor* first_usable_equality(const SstDescriptor& table, std::string_view property) {
  for (const auto& e : table.equality_property_indices) {
    if (e.property == property && equality_descriptor_usable(e)) return &e;
  }
  return nullptr;
}

std::optional<PropertyIndexDef> find_property_index_def(const SstDescriptor& table, std::string_view label,
                                                        std::string_view property) {
  // A unique index proves uniqueness only within the one label its table
  // holds.
  if (!table.scope.empty() && table.scope == label) {
    for (const auto& u : table.unique_property_indices) {
      if (u.property == property) return PropertyIndexDef{PropertyIndexKind::Unique, &u, nullptr};
    }
  }
  // Both encodings key every string.
  if (const auto* e = first_usable_equality(table, property)) {
    return PropertyIndexDef{PropertyIndexKind::Equality, nullptr, e};
  }
  return std::nullopt;
}

std::optional<std::vector<PropertyIndexDef>> property_index_defs_for_ssts(const Manifest& manifest,
                                                                          std::span<const size_t> positions,
                                                                          std::string_view label,
                                                                          std::string_view property) {
  std::vector<PropertyIndexDef> out;
  out.reserve(positions.size());
  for (size_t p : positions) {
    VELK_ASSERT(p < manifest.ssts.size(), "table position outside the manifest");
    auto def = find_property_index_def(manifest.ssts[p], label, property);
    if (!def) return std::nullopt;
    out.push_back(*def);
  }
  return out;
}

std::vector<size_t> retain_ssts_with_label(const Manifest& manifest, std::span<const size_t> positions,
                                           std::string_view label, bool empty_label_keeps_all) {
  std::vector<size_t> out;
  for (size_t p : positions) {
    if ((empty_label_keeps_all && label.empty()) || sst_holds_label(manifest, p, label)) out.push_back(p);
  }
  return out;
}

std::optional<std::string> equality_index_key(const EqualityIndexDescriptor& d, const Value& value) {
  switch (d.key_encoding) {
    case EqualityKeyEncoding::ScalarV1:
      // Older tables keyed booleans and strings only.
      if (!d.all_kinds && value.kind() != Value::Kind::Bool && value.kind() != Value::Kind::Str) return std::nullopt;
      return property_equality_key(value);
    case EqualityKeyEncoding::StringV0:
      if (const std::string* s = value.as_str()) return *s;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::pair<size_t, const EqualityIndexDescriptor*>>> equality_coverage(
    const Manifest& manifest, std::span<const size_t> positions, std::string_view property, const Value& value) {
  std::vector<std::pair<size_t, const EqualityIndexDescriptor*>> out;
  for (size_t p : positions) {
    VELK_ASSERT(p < manifest.ssts.size(), "table position outside the manifest");
    const auto* e = first_usable_equality(manifest.ssts[p], property);
    if (!e || !equality_index_key(*e, value)) return std::nullopt;
    out.emplace_back(p, e);
  }
  return out;
}

std::optional<std::vector<const CompositeEqualityIndexDescriptor*>> composite_defs_for_ssts(
    const Manifest& manifest, std::span<const size_t> positions, std::span<const std::string> properties) {
  std::vector<const CompositeEqualityIndexDescriptor*> out;
  for (size_t p : positions) {
    VELK_ASSERT(p < manifest.ssts.size(), "table position outside the manifest");
    const CompositeEqualityIndexDescriptor* found = nullptr;
    for (const auto& c : manifest.ssts[p].composite_equality_indices) {
      if (composite_descriptor_usable(c) && std::ranges::equal(c.properties, properties)) {
        found = &c;
        break;
      }
    }
    if (!found) return std::nullopt;
    out.push_back(found);
  }
  return out;
}

bool all_have_equality_sidecar(const Manifest& manifest, std::span<const size_t> positions,
                               std::string_view property) {
  for (size_t p : positions) {
    VELK_ASSERT(p < manifest.ssts.size(), "table position outside the manifest");
    if (!first_usable_equality(manifest.ssts[p], property)) return false;
  }
  return true;
}

void sort_unique_ids(std::vector<NodeId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// ---- opening index objects ----

namespace {

std::span<const uint8_t> byte_span(const Bytes& b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

// Rough bytes of a decoded map, for the cache's budget.
uint64_t map_charge(const EqualityKeyMap& m) {
  uint64_t n = 0;
  for (const auto& [k, ids] : m) n += 64 + k.size() + 16 * ids.size();
  return n;
}
uint64_t map_charge(const UniqueKeyMap& m) {
  uint64_t n = 0;
  for (const auto& [k, id] : m) n += 64 + k.size() + 16;
  return n;
}

// The requested keys of a whole legacy map, each once.
template <class Map>
Map pick_keys(const Map& whole, std::span<const std::string> keys) {
  Map out;
  for (const auto& k : keys) {
    if (auto it = whole.find(k); it != whole.end()) out.emplace(it->first, it->second);
  }
  return out;
}

StorageResult<std::pair<EqualityKeyMap, uint64_t>> read_paged_equality(const Snapshot& snap, std::string_view path,
                                                                      uint64_t size, std::span<const std::string> keys) {
  const OpenedIndexObject opened = VELK_TRY(open_index_object(snap, path, size, PagedIndexKind::Equality));
  PinnedRangeSource ranges(opened.source);
  auto found = VELK_TRY(EqualityIndexReader::postings_by_text(std::nullopt, ranges, keys, nullptr, &opened.header,
                                                              opened.page_store()));
  EqualityKeyMap out;
  for (auto& [k, ids] : found.postings) out.emplace(k, std::move(ids));
  return std::pair{std::move(out), found.stats.entry_count};
}

StorageResult<std::pair<UniqueKeyMap, uint64_t>> read_paged_unique(const Snapshot& snap, std::string_view path,
                                                                  uint64_t size, std::span<const std::string> keys) {
  const OpenedIndexObject opened = VELK_TRY(open_index_object(snap, path, size, PagedIndexKind::Unique));
  PinnedRangeSource ranges(opened.source);
  auto found = VELK_TRY(UniquePagedIndexReader::lookup(ranges, keys, nullptr, &opened.header, opened.page_store()));
  UniqueKeyMap out;
  for (auto& [k, id] : found.owners) out.emplace(k, id);
  return std::pair{std::move(out), found.stats.entry_count};
}

// The shared procedure of both opens. `read_paged` reads one paged object,
// `load_legacy` the whole legacy map.
template <class Map, class Desc, class ReadPaged, class LoadLegacy>
StorageResult<Map> open_index(const Snapshot& snap, const Desc& d, uint64_t manifest_count, std::string_view path,
                              std::span<const std::string> keys, const char* mismatch, ReadPaged&& read_paged,
                              LoadLegacy&& load_legacy) {
  if (d.paged) {
    auto twin = read_paged(snap, snap.object_path(d.paged->path), d.paged->size_bytes, keys);
    if (twin) {
      // A twin that disagrees with the manifest is not trusted; the main
      // object answers.
      if (twin->second == manifest_count) return std::move(twin->first);
    } else if (!is_absence_like(twin.error())) {
      return std::unexpected(std::move(twin).error());
    }
  }
  if (d.format == IndexFormat::BincodeV0) {
    auto whole = VELK_TRY(load_legacy(path));
    return pick_keys(*whole, keys);
  }
  auto main = VELK_TRY(read_paged(snap, path, d.size_bytes, keys));
  if (main.second != manifest_count) {
    return std::unexpected(StorageError::invariant(fmt::format(fmt::runtime(mismatch), manifest_count, main.second)));
  }
  return std::move(main.first);
}

}  // namespace

StorageResult<EqualityKeyMap> Snapshot::open_paged_equality_index(const EqualityIndexDescriptor& d,
                                                                  std::string_view path,
                                                                  std::span<const std::string> keys) const {
  return open_index<EqualityKeyMap>(*this, d, d.distinct_values, path, keys,
                                    "paged equality entry count mismatch: manifest {}, header {}",
                                    read_paged_equality,
                                    [&](std::string_view p) { return load_legacy_equality_sidecar(p); });
}

StorageResult<UniqueKeyMap> Snapshot::open_paged_unique_index(const UniquePropertyIndexDescriptor& d,
                                                              std::string_view path,
                                                              std::span<const std::string> keys) const {
  return open_index<UniqueKeyMap>(*this, d, d.entry_count, path, keys,
                                  "paged unique entry count mismatch: manifest {}, header {}", read_paged_unique,
                                  [&](std::string_view p) { return load_legacy_unique_sidecar(p); });
}

namespace {

// Decoded once, then shared through the CacheSet under the object's path.
template <class Map, class Decode>
StorageResult<std::shared_ptr<const Map>> load_legacy(const Snapshot& snap, std::string_view path, SidecarKind kind,
                                                      const char* what, Decode&& decode) {
  const auto& caches = snap.cache_set();
  if (caches) {
    if (auto hit = caches->get_legacy_sidecar<Map>(path, kind)) return hit;
  }
  const Bytes bytes = VELK_TRY(snap.get_object_cached(path));
  auto decoded = decode(byte_span(bytes));
  if (!decoded) {
    return std::unexpected(
        StorageError::invariant(fmt::format("legacy {} index decoding failed: {}", what, decoded.error())));
  }
  auto shared = std::make_shared<const Map>(std::move(*decoded));
  if (caches) caches->insert_legacy_sidecar(std::string(path), kind, shared, map_charge(*shared));
  return shared;
}

}  // namespace

StorageResult<std::shared_ptr<const EqualityKeyMap>> Snapshot::load_legacy_equality_sidecar(
    std::string_view path) const {
  return load_legacy<EqualityKeyMap>(*this, path, SidecarKind::LegacyEquality, "equality",
                                     decode_legacy_equality_sidecar);
}

StorageResult<std::shared_ptr<const UniqueKeyMap>> Snapshot::load_legacy_unique_sidecar(std::string_view path) const {
  return load_legacy<UniqueKeyMap>(*this, path, SidecarKind::LegacyUnique, "unique", decode_legacy_unique_sidecar);
}

// ---- the memtable ----

StorageResult<std::shared_ptr<const MemtableEqualityIndex>> Snapshot::memtable_nodes_by_property(
    std::string_view label, std::string_view property) const {
  LabelProperty pair{std::string(label), std::string(property)};
  if (equality_registry_) {
    if (auto hit = equality_registry_->get(pair)) return hit;
  }
  profile::record("Snapshot::memtable_nodes_by_property.build", 0);
  const std::string only[1] = {std::string(property)};
  // Keys with their nodes gathered flat and sorted once: a tree of one
  // entry per key, grown key by key, costs a node per insert.
  std::vector<std::pair<std::string, NodeId>> collected;
  VELK_TRY(for_each_memtable_node(*this, label, only, [&](const NodeId& id, const PropertyMap& properties) {
    const Value* v = properties.get(property);
    if (!v) return true;
    if (auto key = property_equality_key(*v)) collected.emplace_back(std::move(*key), id);
    return true;
  }));
  MemtableEqualityIndex index = build_equality_index(std::move(collected));
  auto shared = std::make_shared<const MemtableEqualityIndex>(std::move(index));
  // Only an index over the committed memtable alone may be shared; a write
  // snapshot's staged nodes never reach the registry.
  if (equality_registry_ && !has_staged_writes_) equality_registry_->insert(std::move(pair), shared);
  return shared;
}

StorageResult<std::vector<NodeId>> Snapshot::memtable_nodes_by_tuple(std::string_view label,
                                                                     std::span<const std::string> properties,
                                                                     std::string_view key) const {
  std::vector<NodeId> out;
  std::vector<const Value*> values(properties.size());
  VELK_TRY(for_each_memtable_node(*this, label, properties, [&](const NodeId& id, const PropertyMap& got) {
    for (size_t i = 0; i < properties.size(); ++i) {
      if (!(values[i] = got.get(properties[i]))) return true;
    }
    auto k = composite_index_key(values);
    if (k && *k == key) out.push_back(id);
    return true;
  }));
  return out;
}

}  // namespace velk
