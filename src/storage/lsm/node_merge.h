#pragma once

// The node merge of compaction: several Nodes tables of one scope, read
// whole, merged by node id into one new Nodes table (newest version wins,
// winning tombstones dropped when the merge is authoritative) with
// everything its sidecars need; and the access-bundle rebuild, which gives
// one table a fresh node locator and property pages without rewriting it.
//
// Both run to completion on the calling thread (the caller puts them on the
// blocking pool, and the merge hands its row batches to more of its threads)
// and write nothing to the store: every output lies in memory or in
// anonymous spool files until the caller names and uploads it.
// On failure everything made so far is released.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/schema.h"
#include "core/uuid.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/lsm/node_index_builds.h"
#include "storage/lsm/node_merge_rebuilds.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/stats.h"
#include "storage/sst/nodes/node_property_pages_writer.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/shared_buffer.h"
#include "storage/storage_error.h"

namespace velk {

// One input table: the whole object and the min_key its descriptor records.
struct NodeMergeSource {
  SharedBuffer bytes;
  NodeIdBytes min_key{};
  // The table's node locator sidecar, when it has exact records (empty
  // otherwise): a winner the merge writes unchanged keeps its stored record
  // instead of encoding it again.
  SharedBuffer records{};
  // The records lie in a shared read-only file mapping (as a fetched
  // input's do): the pages the merge has passed and consumed are unmapped
  // as it goes. Never for bytes on the heap.
  bool records_mapped = false;
};

struct NodeMergeInput {
  // In pick order: between equal node ids and LSNs the earlier input wins.
  std::vector<NodeMergeSource> inputs;
  // The declared schema of every input and of the new table: the scope's
  // label, or a label named by the scope without properties.
  LabelDef scope_label;
  // The definitions the unique and equality index scratches are planned from.
  std::vector<PropertyDefRepr> selection_properties;
  // The captured schema: its `indexes` plan the composite scratch (only for
  // the empty scope), its labels the per-label statistics and the vector
  // rebuilds' filter properties.
  Schema schema;
  LabelDict label_dict;
  std::string scope;
  // Indexes whose whole-corpus artifacts the merge rebuilds; empty unless
  // the caller asks for rebuilds.
  std::vector<VectorIndexDescriptor> vector_rebuilds;
  std::vector<TextIndexDescriptor> text_rebuilds;
  // The new table's id; the property pages are bound to it.
  Uuid output_id;
  // Nothing older can hide below the output: winning tombstones are dropped.
  bool authoritative = false;
  // The table writer, the index scratches, the access bundle and the
  // rebuilds take each batch of merged rows at once on the blocking pool;
  // else one after the other here. Both write the same bytes.
  bool parallel = true;
  // Take unchanged winners' exact records from the inputs' sidecars; else
  // every record is encoded again (the same bytes).
  bool reuse_stored_records = true;
};

// Seconds spent in each stage, for benchmarks: the merge until its last
// batch is consumed (reading, picking and waiting included), each
// consumer's own work over all batches, and each output's finish.
struct NodeMergeStages {
  double merge_s = 0;
  double indexes_s = 0, locator_s = 0, pages_s = 0, rebuilds_s = 0, table_s = 0;
  double finish_table_s = 0, finish_locator_s = 0, finish_pages_s = 0;
  // Of merge_s, on the merging thread: turning picked rows into batches,
  // and waiting for the consumers of the batch before.
  double materialise_s = 0, wait_s = 0;
};

struct NodeMergeResult {
  // row_count 0: every row was dropped (only an authoritative merge may end
  // so). max_lsn is that of the rows written, not of the inputs.
  NodeSstOutput table;
  // Node locator and exact node records, one entry per row of the table.
  NodeLocatorSidecar locator;
  // None when the pages writer refused a row (a property past its limits):
  // the table then goes without pages and projected reads use the Parquet
  // file, as after a flush.
  std::optional<NodePropertyPagesOutput> property_pages;
  std::vector<PerLabelPropertyStat> per_label_stats;
  // Filled; the caller finishes them once the table is named.
  NodeIndexScratches indexes;
  // Filled, one per definition in definition order; the caller finishes them.
  std::vector<VectorRebuild> vector_rebuilds;
  std::vector<TextRebuild> text_rebuilds;
  // Most inputs holding a decoded batch at once: inputs are read only from
  // their first key on, so disjoint inputs are decoded one after the other.
  uint64_t peak_active_inputs = 0;
  NodeMergeStages stages;
  // Most bytes of decoded rows held at once (an estimate: the batch being
  // decoded and the one the consumers hold), and how often the merge waited
  // for its consumers to stay within VELKDB_COMPACTION_NODE_MERGE_AHEAD_BYTES.
  uint64_t peak_ahead_bytes = 0;
  uint64_t ahead_waits = 0;
  // Exact records taken from the inputs' sidecars rather than encoded.
  uint64_t reused_records = 0;
};

StorageResult<NodeMergeResult> merge_node_tables(NodeMergeInput input);

// A fresh node locator (with exact records) and property pages for one
// table, one entry per row, tombstones included; nothing is merged or
// dropped. The caller compares both counts with the table's row_count.
struct NodeAccessBundle {
  NodeLocatorSidecar locator;
  // None when the pages writer refused a row (see NodeMergeResult).
  std::optional<NodePropertyPagesOutput> property_pages;
  uint64_t row_count = 0;
};

StorageResult<NodeAccessBundle> rebuild_node_access_bundle(const std::vector<PropertyDefRepr>& properties,
                                                           SharedBuffer table, const Uuid& table_id);

}  // namespace velk
