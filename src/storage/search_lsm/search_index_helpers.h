#pragma once

// Small pieces shared by the search LSM's flush, compaction and reads: the
// flush's two accounting errors, where a search artifact lives in the store,
// and the order of scored search hits.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/pmap/seeded_hash.h"
#include "storage/manifest/manifest.h"
#include "storage/storage_error.h"
#include "storage/store/object_store_path.h"

namespace velk {
struct StoreHandle;
}

namespace velk::search_lsm {

// Precondition "search event sequence exhausted u64": an index's next event
// number is already the largest u64.
StorageError search_event_sequence_exhausted_error();
// Precondition "search lookup chunk accounting overflows".
StorageError search_lookup_chunk_overflow_error();

// The store path of a search artifact: the namespace root and the
// descriptor's relative path.
ObjectPath search_object_path(const StoreHandle& store, const SstDescriptor& sst);

// How a flush names the declaration of an index in its build records.
struct SearchIndexIdentity {
  std::string catalog_signature;
  std::string descriptor_json;
  bool operator==(const SearchIndexIdentity&) const = default;
};

// The identity of the first declared index of `kind` named exactly
// `index_name`: its catalog signature and descriptor text (a vector index's
// together with its label's filter schema); nothing when none is declared.
std::optional<SearchIndexIdentity> find_search_index_descriptor(const Manifest& manifest, std::string_view index_name,
                                                                SearchLsmKind kind);

// One ranked search answer.
struct ScoredNode {
  NodeId node_id;
  double score = 0.0;
  bool operator==(const ScoredNode&) const = default;
};

// Applies a signed change to a count; false (the count unchanged) when it
// would fall below zero or overflow.
bool apply_signed_change(uint64_t& count, int64_t change);

// Hashes node ids with a per-instance random seed.
struct NodeIdHash {
  pmap::SeededHash bytes;
  size_t operator()(const NodeId& id) const;
};

// The ranking of scored hits: higher score first, equal scores by smaller
// NodeId (bytewise). Every NaN ranks after every number and NaNs among
// themselves by NodeId, so the order stays a strict weak order whatever the
// scores are.
bool scored_hit_before(const ScoredNode& a, const ScoredNode& b);
// Sorts by scored_hit_before: insertion for up to 20 hits, else a stable sort.
void sort_scored_hits_step(std::vector<ScoredNode>& hits);

}  // namespace velk::search_lsm
