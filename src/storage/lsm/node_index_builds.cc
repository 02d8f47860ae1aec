#include "storage/lsm/node_index_builds.h"

#include "storage/index/label_index.h"
#include "storage/lsm/composite_index_build.h"
#include "storage/lsm/equality_index_build.h"
#include "storage/lsm/unique_index_build.h"

namespace velk {

StorageResult<NodeIndexScratches> NodeIndexScratches::create(std::span<const PropertyDefRepr> index_properties,
                                                             std::span<const IndexDef> indexes) {
  PropertyIndexScratch unique = VELK_TRY(unique_index_scratch(index_properties));
  PropertyIndexScratch equality = VELK_TRY(equality_index_scratch(index_properties));
  PropertyIndexScratch composite = VELK_TRY(composite_index_scratch(indexes));
  SecondaryIndexSorter labels = VELK_TRY(SecondaryIndexSorter::from_env());
  return NodeIndexScratches(std::move(unique), std::move(equality), std::move(composite), std::move(labels));
}

StorageResult<void> NodeIndexScratches::push_row(const NodeId& id, const NodeWriteRecord& record) {
  VELK_TRY(push_unique_index_pairs(unique_, &record.properties, id));
  VELK_TRY(push_equality_index_pairs(equality_, &record.properties, id));
  VELK_TRY(push_composite_index_pairs(composite_, &record.properties, id));
  VELK_TRY(push_label_pairs(labels_, record.labels, id));
  return {};
}

StorageResult<NodeIndexBuilds> NodeIndexScratches::finish(const StoreHandle& store, uint32_t level,
                                                          const Uuid& sst_id, std::string_view name_suffix) && {
  NodeIndexBuilds out;
  auto append = [&out](std::vector<PendingUpload>& uploads) {
    for (auto& u : uploads) out.uploads.push_back(std::move(u));
  };
  auto unique = VELK_TRY(build_unique_property_indexes(std::move(unique_), store, level, sst_id, name_suffix));
  out.unique = std::move(unique.descriptors);
  append(unique.uploads);
  auto equality = VELK_TRY(build_equality_property_indexes(std::move(equality_), store, level, sst_id, name_suffix));
  out.equality = std::move(equality.descriptors);
  append(equality.uploads);
  auto composite =
      VELK_TRY(build_composite_equality_indexes(std::move(composite_), store, level, sst_id, name_suffix));
  out.composite = std::move(composite.descriptors);
  append(composite.uploads);
  std::optional<LabelIndexBuild> label = VELK_TRY(LabelIndexBuilder::build(std::move(labels_), store, level, sst_id));
  if (label) {
    out.label_index = label->descriptor();
    out.uploads.push_back(PendingUpload::of(label->object_path, ObjectPayload::spooled(std::move(label->object))));
  }
  return out;
}

}  // namespace velk
