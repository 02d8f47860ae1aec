#pragma once

// The search LSM's part of a flush: which state each text and vector index
// extends (the committed one, an adopted whole-index artifact, or a fresh
// generation), and turning each index's finished delta builder into a
// level-0 segment or a proof that the flush changed nothing it holds, with
// a new compatibility barrier either way.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest/manifest.h"
#include "storage/search/search_flush_feed.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk::search_lsm {

// One index's share of a flush: the state it extends, the one event this
// flush owns in it, and the feed entry whose builder and classification
// digest received every flushed mutation.
struct SearchFlushItem {
  SearchLsmKind kind = SearchLsmKind::Text;
  std::string index_name;
  SearchLsmState state;
  SearchEventRange events;
  search::SearchFlushEntry entry;
};

// What finishing the items gives the flush: the objects to upload (delta
// artifacts and barriers), their descriptors, one updated state per item in
// item order, and every table id the flush retires.
struct SearchFlushOutput {
  std::vector<PendingUpload> uploads;
  std::vector<SstDescriptor> new_ssts;
  std::vector<SearchLsmState> states;
  std::set<Uuid> retired;
};

// The state a flush of `manifest` (the committed manifest with the flush's
// schema) extends for index (kind, name): with `reuse`, the one committed
// state whose signature is still current; else the index's legacy artifact
// adopted as a base when it is complete and current; else a fresh
// generation (Building when the namespace already holds data). Barriers the
// choice makes obsolete go into `retire`. The only store access is an
// 8-byte read of a legacy artifact's magic; a failure saying the object is
// missing or damaged abandons the adoption, any other fails the flush.
// Errors: Precondition "search catalog identity for '{}' is missing or
// ambiguous", "legacy search adoption failed: {}", or the read's error.
StorageResult<SearchLsmState> prepare_search_flush(const Manifest& manifest, SearchLsmKind kind,
                                                   std::string_view index_name, bool reuse, std::set<Uuid>& retire,
                                                   const StoreHandle& store);

// What finishing one item's builder wrote: its delta artifact.
struct FinishedDelta {
  SearchSegmentRef segment;
  SpoolFile file;
  uint64_t length = 0;
  NodeId min_id;
  NodeId max_id;
  // Its object was taken by take_delta_uploads: the file is gone from here.
  bool taken = false;
};

// One builder finished: its delta, none when it wrote nothing, or its error.
using FinishedSearchDelta = StorageResult<std::optional<FinishedDelta>>;

// Finishes the builder of `entry` (used up). Errors: the builder's.
FinishedSearchDelta finish_search_flush_builder(search::SearchFlushEntry& entry);

// The objects of the finished deltas (`finishes[i]` of item i), whose names
// and bytes do not depend on the Nodes table, taken so that they can be
// uploaded before it is known; recording the deltas then leaves them out of
// its uploads. Failed and empty finishes give none.
std::vector<PendingUpload> take_delta_uploads(const std::vector<SearchFlushItem>& items,
                                              std::vector<FinishedSearchDelta>& finishes, const StoreHandle& store);

// Finishes every item's builder in order: an artifact becomes a delta
// segment at level 0 (refused once the state holds `max_segments`
// segments), no artifact a proven-empty event; each state then covers
// `nodes_sst` and gets a new barrier. The first error drops everything.
// Errors: the builders'; Precondition "search index '{}' has {} active
// segments and {}={}; compact it before flushing another delta"; Invariant
// "search barrier encode failed: {}".
StorageResult<SearchFlushOutput> build_search_flush_deltas(std::vector<SearchFlushItem> items, uint64_t max_segments,
                                                           std::set<Uuid> retire, const SstDescriptor& nodes_sst,
                                                           const StoreHandle& store);

// The same with the builders already finished (`finishes[i]` from item
// i's builder, or empty to finish them here), so that finishing can run
// before the Nodes table is known. A finish's error is reported where that
// item's turn comes, as if it had been finished then.
StorageResult<SearchFlushOutput> record_search_flush_deltas(std::vector<SearchFlushItem> items,
                                                            std::vector<FinishedSearchDelta> finishes,
                                                            uint64_t max_segments, std::set<Uuid> retire,
                                                            const SstDescriptor& nodes_sst, const StoreHandle& store);

}  // namespace velk::search_lsm
