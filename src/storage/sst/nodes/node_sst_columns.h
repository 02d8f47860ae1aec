#pragma once

// Node table batches decoded column-wise, for scans that hand whole columns
// on and need no node per row.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "storage/record/property_columns.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace velk::node_sst {

// A run of a table's rows decoded column-wise: every row's id and LSN in
// row order, the kept rows (live, with the label) as columns.
struct TableColumnsPart {
  // While every row so far is kept, the rows' ids are kept.ids and this
  // stays empty: most parts keep every row, and the id is held once.
  std::vector<NodeId> row_ids;
  bool all_kept = true;
  std::vector<uint64_t> row_lsns;
  // Per row, its place in `kept`, UINT32_MAX when not kept.
  std::vector<uint32_t> slots;
  NodeColumns kept;

  const std::vector<NodeId>& ids() const { return all_kept ? kept.ids : row_ids; }
};

// The batch's rows appended to `out` as decode_batch_versions reads them
// (same values, same errors), kept when live and holding `label` (any label
// when none). False when a row repeats a name between a typed column and
// its overflow: only node maps say which value wins.
StorageResult<bool> decode_batch_columns(const arrow::RecordBatch& batch, const std::vector<PropertyDefRepr>& properties,
                                         const LabelDict& label_names, std::string_view fallback,
                                         std::optional<std::string_view> label, TableColumnsPart& out);

}  // namespace velk::node_sst
