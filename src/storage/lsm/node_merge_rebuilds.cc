#include "storage/lsm/node_merge_rebuilds.h"

#include <algorithm>
#include <utility>

#include "storage/search/vector/vector_payload.h"

namespace velk {

StorageResult<std::vector<VectorRebuild>> open_vector_rebuilds(const std::vector<VectorIndexDescriptor>& indexes,
                                                               const Schema& schema, const LabelDict& labels,
                                                               uint64_t memory_share) {
  std::vector<VectorRebuild> out;
  if (indexes.empty()) return out;
  VectorV5ExternalSettings settings = VELK_TRY(vector_v5::external_settings());
  settings.memory_budget = memory_share;
  out.reserve(indexes.size());
  for (const VectorIndexDescriptor& index : indexes) {
    VectorV5ExternalBuilder builder = VELK_TRY(VectorV5ExternalBuilder::create(settings));
    out.push_back(VectorRebuild{index, labels.get(index.label), vector_v5::filter_properties(schema, index.label),
                                std::move(builder)});
  }
  return out;
}

StorageResult<std::vector<TextRebuild>> open_text_rebuilds(const std::vector<TextIndexDescriptor>& indexes,
                                                           const LabelDict& labels, uint64_t memory_share) {
  std::vector<TextRebuild> out;
  out.reserve(indexes.size());
  for (const TextIndexDescriptor& index : indexes) {
    out.push_back(TextRebuild{index, VELK_TRY(text_v3::TextV3ExternalBuilder::create(index, labels, memory_share))});
  }
  return out;
}

StorageResult<void> push_vector_rebuild_row(VectorRebuild& rebuild, const NodeId& id,
                                            const std::vector<uint32_t>& labels, const PropertyMap& properties,
                                            std::string_view scope) {
  const bool labelled = labels.empty()
                            ? scope == rebuild.descriptor.label
                            : rebuild.label_id && std::find(labels.begin(), labels.end(), *rebuild.label_id) != labels.end();
  // Rows the index cannot hold (another dimension, a non-finite component,
  // an all-zero vector under cosine) are left out as the flush leaves them
  // out, rather than failing every later merge of the same rows.
  auto payload = extract_indexable_vector(rebuild.descriptor, rebuild.filter_properties, labelled, properties);
  if (!payload) return {};
  return rebuild.builder.push_row(id, payload->vector, vector_v5::row_filters(properties, rebuild.filter_properties));
}

}  // namespace velk
