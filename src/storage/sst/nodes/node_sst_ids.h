#pragma once

// The base columns of a node table alone: each row's id, LSN and whether it
// is live, with no property decoded.

#include <cstdint>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "core/schema.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk::node_sst {

struct IdVersion {
  NodeId id;
  uint64_t lsn = 0;
  bool live = false;
  // The row's label ids as stored, with `with_labels` only.
  std::vector<uint32_t> labels;
};

// Rows in file order. The deadline is tested before each record batch.
StorageResult<std::vector<IdVersion>> read_id_versions(LabelDef label, const Bytes& table,
                                                       const runtime::QueryContext* ctx, bool with_labels = false);

}  // namespace velk::node_sst
