#pragma once

// The secondary indexes of one Nodes table, from scratch to built objects.
// A table writer (flush or compaction) creates the scratches once, feeds
// every live row as it writes it, and finishes them after the table's id is
// known:
//
//   auto scratches = VELK_TRY(NodeIndexScratches::create(index_properties, schema.indexes));
//   for (each live row) VELK_TRY(scratches.push_row(id, record));
//   NodeIndexBuilds built = VELK_TRY(std::move(scratches).finish(store, level, sst_id, ""));
//
// The descriptors go into the table's SstDescriptor; the uploads are the
// table's sidecars in their upload order: unique indexes, equality indexes,
// composite indexes, then the label index. Memory stays within four sorter
// budgets plus the builders' current pages; everything else is spooled.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/node_id.h"
#include "core/schema.h"
#include "core/uuid.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/lsm/index_scratch.h"
#include "storage/manifest/index_descriptors.h"
#include "storage/record/write_record.h"
#include "storage/storage_error.h"

namespace velk {

struct NodeIndexBuilds {
  std::vector<UniquePropertyIndexDescriptor> unique;
  std::vector<EqualityIndexDescriptor> equality;
  std::vector<CompositeEqualityIndexDescriptor> composite;
  std::optional<LabelIndexDescriptor> label_index;
  // Unique, equality, composite, then label index objects.
  std::vector<PendingUpload> uploads;
};

class NodeIndexScratches {
 public:
  NodeIndexScratches(NodeIndexScratches&&) noexcept = default;
  NodeIndexScratches& operator=(NodeIndexScratches&&) noexcept = default;

  // `index_properties`: the property definitions the table's unique and
  // equality indexes are planned from (at flush, the index property set:
  // none marked unique); `indexes`: the schema's index definitions. Reads
  // VELKDB_SIDECAR_SORT_MEMORY_BYTES for each of the four sorters.
  static StorageResult<NodeIndexScratches> create(std::span<const PropertyDefRepr> index_properties,
                                                  std::span<const IndexDef> indexes);

  // Records one live row (never a tombstone).
  StorageResult<void> push_row(const NodeId& id, const NodeWriteRecord& record);

  // Builds every index and the label index. `name_suffix` follows "nodes-"
  // in the index object names (empty at flush). Consumes the scratches; on
  // failure every spool file is closed.
  StorageResult<NodeIndexBuilds> finish(const StoreHandle& store, uint32_t level, const Uuid& sst_id,
                                        std::string_view name_suffix) &&;

 private:
  NodeIndexScratches(PropertyIndexScratch unique, PropertyIndexScratch equality, PropertyIndexScratch composite,
                     SecondaryIndexSorter labels)
      : unique_(std::move(unique)),
        equality_(std::move(equality)),
        composite_(std::move(composite)),
        labels_(std::move(labels)) {}

  PropertyIndexScratch unique_;
  PropertyIndexScratch equality_;
  PropertyIndexScratch composite_;
  SecondaryIndexSorter labels_;
};

}  // namespace velk
