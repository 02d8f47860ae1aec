#pragma once

// The flush's table build: one Nodes table with its sidecars (bloom, label
// index, node locator with exact records, property pages, index builds) and
// two edge tables per edge type. `build_flush_tables` is declared with the
// flush records; this header adds the pieces it is made of.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "core/uuid.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/manifest/sst_descriptor.h"

namespace velk {

// The property definitions a Nodes table's indexes are planned from: every
// indexed or unique definition of every label, one per name (a Bool or
// string type wins over another type met first), all marked indexed and not
// unique, in ascending name order.
std::vector<PropertyDefRepr> collect_index_property_defs(const Schema& schema);

struct NodeSstOutput;

// The descriptor fields a Nodes table's writer output settles: size, row
// count, key, LSN and schema-version ranges, column statistics (moved out of
// `table`) and the tombstone count. Shared by the flush and compaction.
void describe_nodes_table(SstDescriptor& d, NodeSstOutput& table);

inline constexpr std::string_view kFlushBuildMemoryBytesVar = "VELKDB_FLUSH_BUILD_MEMORY_BYTES";
inline constexpr std::string_view kFlushBuildSerialVar = "VELKDB_FLUSH_BUILD_SERIAL";
inline constexpr std::string_view kFlushNodesWithEdgesVar = "VELKDB_FLUSH_NODES_WITH_EDGES";
inline constexpr std::string_view kFlushNodesWriteInlineVar = "VELKDB_FLUSH_NODES_WRITE_INLINE";
inline constexpr uint64_t kDefaultFlushBuildMemoryBytes = 268435456;  // 256 MiB
inline constexpr size_t kNodesAfterEdgesMaxWorkers = 4;

// Bytes of decoded edge rows the parallel build may hold at once: an
// unsigned decimal with an optional leading "+", untrimmed; unset,
// unparsable or 0 gives 256 MiB.
uint64_t flush_build_memory_bytes_from(const std::optional<std::string>& value);

// What the build counted while it ran.
struct FlushBuildStats {
  // The most decoded edge-row bytes held at one time (an estimate made
  // before the rows are decoded: rows, their value slots and payload text).
  uint64_t peak_edge_row_bytes = 0;
  // The largest single edge type's estimate: it is built even when alone it
  // passes the budget, as a serial build would.
  uint64_t largest_edge_type_bytes = 0;
};

// How the table build runs. Serial and parallel builds of one input with
// the same table ids write the same bytes and descriptors.
struct FlushBuildSettings {
  // The Nodes table and its sidecars (four tasks, three of them reading one
  // decode of the records) and each edge type's two tables on the blocking pool of the calling thread's runtime, at most one
  // edge type per core at once; else all on the calling thread in table
  // order.
  bool parallel = true;
  // Bytes of decoded edge rows held at once; edge types wait for room.
  uint64_t memory_budget_bytes = kDefaultFlushBuildMemoryBytes;
  // Table ids in table order (Nodes, then forward and inverse per type);
  // fresh version-7 ids when unset.
  std::function<Uuid()> next_table_id;
  // Filled at the end of the build when set.
  FlushBuildStats* stats = nullptr;
  // Node rows decoded at once for the parallel build's readers of the
  // records; smaller only in tests.
  uint64_t node_decode_window_rows = 16384;
  // The parallel build starts the Nodes table's builds that read the decoded
  // records (the file, the index builds, the property pages) once every edge
  // type's tables are built, rather than beside them; the node locator starts
  // at once either way. On a few cores the edge tables (the largest objects
  // with the locator) are then handed over, and their uploads under way,
  // while the rest of the nodes is built, instead of all ending together.
  // Unset: on a runtime of at most kNodesAfterEdgesMaxWorkers workers.
  std::optional<bool> nodes_after_edges;

  // VELKDB_FLUSH_BUILD_MEMORY_BYTES, VELKDB_FLUSH_BUILD_SERIAL = "1" for a
  // serial build and VELKDB_FLUSH_NODES_WITH_EDGES = "1" for the Nodes table
  // always beside the edge types; read on every flush.
  static FlushBuildSettings from_env();
};

StorageResult<std::vector<FlushedSst>> build_flush_tables(const FlushBuildInput& input,
                                                          const FlushBuildSettings& settings);

}  // namespace velk
