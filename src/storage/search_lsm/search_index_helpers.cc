#include "storage/search_lsm/search_index_helpers.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "storage/search_lsm/catalog_signature.h"
#include "storage/store/paths.h"

namespace velk::search_lsm {

StorageError search_event_sequence_exhausted_error() {
  return StorageError::precondition("search event sequence exhausted u64");
}

StorageError search_lookup_chunk_overflow_error() {
  return StorageError::precondition("search lookup chunk accounting overflows");
}

ObjectPath search_object_path(const StoreHandle& store, const SstDescriptor& sst) {
  return paths::join(store, {std::string_view(sst.path)});
}

std::optional<SearchIndexIdentity> find_search_index_descriptor(const Manifest& manifest, std::string_view index_name,
                                                                SearchLsmKind kind) {
  if (kind == SearchLsmKind::Text) {
    for (const auto& d : manifest.text_indexes) {
      if (d.name == index_name) return SearchIndexIdentity{text_catalog_signature(d), text_catalog_descriptor_json(d)};
    }
    return std::nullopt;
  }
  const auto& labels = manifest.schema.labels;
  for (const auto& d : manifest.vector_indexes) {
    if (d.name == index_name) {
      return SearchIndexIdentity{vector_catalog_signature(labels, d), vector_catalog_descriptor_json(labels, d)};
    }
  }
  return std::nullopt;
}

bool apply_signed_change(uint64_t& count, int64_t change) {
  if (change >= 0) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(count, static_cast<uint64_t>(change), &sum)) return false;
    count = sum;
    return true;
  }
  const uint64_t drop = static_cast<uint64_t>(-(change + 1)) + 1;
  if (drop > count) return false;
  count -= drop;
  return true;
}

size_t NodeIdHash::operator()(const NodeId& id) const {
  return bytes(std::string_view(reinterpret_cast<const char*>(id.bytes().data()), 16));
}

bool scored_hit_before(const ScoredNode& a, const ScoredNode& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan) {
    if (a.score > b.score) return true;
    if (b.score > a.score) return false;
  }
  return a.node_id < b.node_id;
}

void sort_scored_hits_step(std::vector<ScoredNode>& hits) {
  if (hits.size() > 20) {
    std::stable_sort(hits.begin(), hits.end(), scored_hit_before);
    return;
  }
  for (size_t i = 1; i < hits.size(); ++i) {
    for (size_t j = i; j > 0 && scored_hit_before(hits[j], hits[j - 1]); --j) std::swap(hits[j], hits[j - 1]);
  }
}

}  // namespace velk::search_lsm
