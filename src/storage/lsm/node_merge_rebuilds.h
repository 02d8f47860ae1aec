#pragma once

// The whole-corpus text and vector index builds a node merge feeds beside
// its table when the caller asks for legacy artifacts to be rebuilt: one
// builder per index definition, each fed the merged live rows in ascending
// node id order and finished by the caller.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/record/value.h"
#include "storage/search/text_v3_builder.h"
#include "storage/search/vector/vector_v5_builder.h"
#include "storage/storage_error.h"

namespace velk {

// One vector index rebuilt from a merge: the index, what a row must carry
// to enter it, and its builder.
struct VectorRebuild {
  VectorIndexDescriptor descriptor;
  // The index's label id, when the label dictionary knows the label.
  std::optional<uint32_t> label_id;
  // The label's native-filter properties, in byte order.
  std::vector<std::string> filter_properties;
  VectorV5ExternalBuilder builder;
};

struct TextRebuild {
  TextIndexDescriptor descriptor;
  text_v3::TextV3ExternalBuilder builder;
};

// One builder per definition, in order, each with `memory_share` bytes of
// the index-build budget; the first failure drops the builders made so far.
StorageResult<std::vector<VectorRebuild>> open_vector_rebuilds(const std::vector<VectorIndexDescriptor>& indexes,
                                                               const Schema& schema, const LabelDict& labels,
                                                               uint64_t memory_share);
StorageResult<std::vector<TextRebuild>> open_text_rebuilds(const std::vector<TextIndexDescriptor>& indexes,
                                                           const LabelDict& labels, uint64_t memory_share);

// Offers one merged live row to a vector rebuild. A row outside the index's
// label, or without a float or int8 vector in the indexed property, is
// skipped without error. A row with no label ids belongs to the merge's
// scope label.
StorageResult<void> push_vector_rebuild_row(VectorRebuild& rebuild, const NodeId& id,
                                            const std::vector<uint32_t>& labels, const PropertyMap& properties,
                                            std::string_view scope);

}  // namespace velk
