#pragma once

// Writes one vector delta segment (".vg6") out of core from mutations in
// strictly ascending NodeId order: live rows are cut into compressed pages
// on a page spool as they fill, filter observations go to an external
// sorter, and one version record per mutation goes to the version table
// behind the magic on the object spool. finish() joins the spools into the
// object and returns it with the segment's manifest reference.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search/vector/vector_payload.h"
#include "storage/search/vector/vector_v6_settings.h"
#include "storage/store/spooled_object.h"

namespace velk::vector_v6 {

// A node's payload as the index saw it before and after a flushed mutation;
// absent when the node was not (or is no longer) in the index.
struct VectorMutation {
  NodeId node_id;
  uint64_t lsn = 0;
  std::optional<VectorPayload> before;
  std::optional<VectorPayload> after;
};

enum class VectorOperation : uint8_t { Upsert = 0, Delete = 1 };

// One version as recorded: an upsert carries its payload's fingerprint, a
// delete the canonical suppression fingerprint.
struct VectorMutationHeader {
  VectorOperation operation = VectorOperation::Upsert;
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t payload_fingerprint = 0;
};

// What the segment will be in the manifest besides its content.
struct VectorSegmentIdentity {
  std::vector<SearchEventRange> event_ranges;
  // The advertised native-filter properties; sorted and de-duplicated at
  // creation, a name's position is its property ordinal.
  std::vector<std::string> complete_filter_properties;
  Uuid sst_id;
};

struct VectorV6BuildStatistics {
  uint64_t memory_budget = 0;
  uint64_t mutation_count = 0;
  uint64_t live_count = 0;
  uint64_t suppress_count = 0;
  uint64_t filter_value_count = 0;
  uint64_t peak_raw_page_bytes = 0;
  uint64_t peak_resident_bytes = 0;
  uint32_t page_count = 0;
  // Filter properties left out for having too many distinct values.
  std::vector<std::string> dropped_filter_properties;
};

// A finished segment object in an anonymous local file, at offset 0.
struct VectorV6Output {
  SearchSegmentRef segment;
  SpoolFile file;
  uint64_t length = 0;
  VectorV6BuildStatistics statistics;
  // The smallest and largest NodeId of the version table.
  NodeId min_node_id;
  NodeId max_node_id;
};

class VectorV6ExternalBuilder {
 public:
  // With `reconciled_live_delta` the builder is a DeltaRun's (push_reconciled
  // only, live delta fixed); without it a flush's (push only, live delta
  // counted). `settings` come from memory_budget().
  static StorageResult<VectorV6ExternalBuilder> create(const VectorIndexDescriptor& descriptor,
                                                       const SearchLsmState& context, VectorSegmentIdentity identity,
                                                       BuildSettings settings,
                                                       std::optional<int64_t> reconciled_live_delta = std::nullopt);
  VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept;
  VectorV6ExternalBuilder& operator=(VectorV6ExternalBuilder&&) noexcept;
  ~VectorV6ExternalBuilder();

  // Classifies the mutation: insert or changed update (a live row), a node
  // leaving the index (a suppression), or nothing (unchanged, or never in
  // the index). The first failure poisons the builder.
  StorageResult<void> push(VectorMutation mutation);
  // One reconciled winner per NodeId, checked only for self-consistency.
  StorageResult<void> push_reconciled(const VectorMutationHeader& header, std::optional<VectorPayload> payload);
  // Nothing when no mutation was recorded: no segment, no file.
  StorageResult<std::optional<VectorV6Output>> finish() &&;

  const VectorV6BuildStatistics& statistics() const;
  int64_t live_delta() const;
  uint32_t rows_per_page() const;

 private:
  struct State;
  explicit VectorV6ExternalBuilder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// At least one range, each non-empty, none before the end of the previous.
StorageResult<void> check_event_ranges(const std::vector<SearchEventRange>& ranges);

}  // namespace velk::vector_v6
