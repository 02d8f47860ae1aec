#pragma once

// One index's share of a base rebuild: the builder that receives every
// merged winner of the captured Nodes tables in NodeId order, and the
// digest of that winner stream, which proves an index that ends up with no
// indexable node empty.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/checksum.h"
#include "core/node_id.h"
#include "core/uuid.h"
#include "storage/manifest/manifest.h"
#include "storage/record/write_record.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/vector/vector_v5_builder.h"
#include "storage/search_lsm/base_from_delta.h"
#include "storage/search_lsm/compaction_plan.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk {

// "0": a text base rebuild compresses every block itself instead of copying
// the matching frames of the segments it replaces (the same object).
inline constexpr const char* kBaseFrameReuseVar = "VELKDB_SEARCH_BASE_FRAME_REUSE";

// Streaming XXH3-64 over the plan's identity and one record per winner.
class BaseWinnerDigest {
 public:
  // Seeds the stream with the domain, the index kind, the generation, the
  // name, the signature, the coverage digest and the selected event ranges.
  static BaseWinnerDigest begin(const PhysicalSearchLsmPlan& plan);

  // One winner: live or deleted, and the fingerprint of the payload pushed
  // to the builder (none when nothing was pushed).
  void record(const NodeId& node_id, std::uint64_t lsn, bool live, std::optional<std::uint64_t> fingerprint);

  // The digest so far; never 0.
  std::uint64_t finish() const;

 private:
  checksum::Xxh3Hasher hasher_;
};

struct TextBaseCollector {
  std::vector<std::string> text_properties;
  // The output object's id, chosen before the build.
  Uuid object_id;
  text_v4::TextV4ExternalBuilder builder;
  // The builder's token hash seed, read once so preparing never touches the builder.
  std::uint64_t token_seed = 0;
  std::uint64_t winner_rows = 0;
  std::uint64_t token_count = 0;
  // Set when the one delta replaced may already hold this base's regions:
  // winners it holds are then neither decoded nor pushed.
  std::unique_ptr<BaseFromDelta> from_delta;
};

struct VectorBaseCollector {
  VectorIndexDescriptor descriptor;
  VectorV5ExternalBuilder builder;
};

struct SearchIndexCollector {
  PhysicalSearchLsmPlan plan;
  std::string index_name;
  std::string label;
  // None when the label dictionary does not know the label.
  std::optional<std::uint32_t> label_id;
  // The label's native-filter properties, sorted.
  std::vector<std::string> filter_properties;
  std::uint64_t memory_share = 0;
  BaseWinnerDigest digest;
  std::variant<TextBaseCollector, VectorBaseCollector> index;
};

// The newest version of one node across the merged tables.
struct BaseWinner {
  NodeId node_id;
  std::uint64_t lsn = 0;
  // None for a tombstone.
  const NodeWriteRecord* record = nullptr;
  // The scope of the table the winner came from.
  std::string_view scope;
};

// Whether a row belongs to `label`: it carries the label's id, or it has no
// label ids at all and its table's scope is the label.
bool node_in_index_label(std::span<const std::uint32_t> row_labels, std::optional<std::uint32_t> label_id,
                         std::string_view scope, std::string_view label);

// The collector of one BasePrefix plan, its builder funded with
// `memory_share` bytes. With `store`, a text builder copies the frames of
// the plan's text v4 segments where its blocks match theirs, holding their
// postings regions (up to a quarter of the share) while it builds. With
// `store` and `from_delta`, a text collector may take the base's regions
// from the plan's one delta (base_from_delta.h) instead.
// Errors: Precondition "{text|vector} Search-LSM compaction catalog entry is
// missing or ambiguous"; the builders'.
StorageResult<SearchIndexCollector> open_search_index_collector(PhysicalSearchLsmPlan plan, const Manifest& captured,
                                                                std::uint64_t memory_share,
                                                                const StoreHandle* store = nullptr,
                                                                bool from_delta = false);

// What a text collector needs of one winner alone: its payload tokenised
// and fingerprinted, or the first error doing so. Empty for vector
// collectors and for winners outside the index.
struct PreparedBaseText {
  bool indexed = false;
  std::optional<StorageError> error;
  text_v4::TextV4PreparedMutation mutation;
};

// Reads the collector's settings only, never its builder: safe on any thread.
PreparedBaseText prepare_base_text(const SearchIndexCollector& collector, const BaseWinner& winner);

// Records the winner in the digest and pushes what the index holds of it.
// Rows the index cannot hold (wrong label, no string, no usable vector) are
// recorded as live and not indexed, never an error. `prepared`, when given,
// is what prepare_base_text made of this winner for this collector.
StorageResult<void> collect_base_winner(SearchIndexCollector& collector, const BaseWinner& winner,
                                        PreparedBaseText* prepared = nullptr);

}  // namespace velk
