#pragma once

// Edge tables kept decoded whole in the engine's cache set, under the
// object's path and checked against the manifest entry on every use. A
// table is decoded once it has answered enough one-key reads in this
// process (VELKDB_EDGE_TABLE_DECODE_AFTER, default 16; 0 decodes it at the
// first read; a value that does not parse keeps every table on the paged
// road), so a single lookup in a large table still reads only its pages.
// Unless the variable is set, a table also waits for a read per
// kEdgeRowsPerPagedRead of its rows: one paged read costs about what
// decoding that many rows does, so a statement reading a few hundred keys
// of a million-edge table pays for their pages, not for the whole table,
// and repeated statements still end up with the table decoded
// (VELKDB_EDGE_TABLE_DECODE_AFTER=16 keeps the fixed count alone).
// A table of kEdgeRowsDecodedInline rows or more is decoded on the blocking
// pool, once per path at a time, and read by page until it is kept: its
// decode would cost the statement that crosses the count more than a few
// milliseconds (VELKDB_EDGE_TABLE_DECODE_INLINE=1 decodes every table on the
// reading thread).

#include <cstdint>
#include <functional>
#include <memory>

#include "storage/manifest/sst_descriptor.h"
#include "storage/storage_error.h"

namespace velk {

class DecodedEdgeTable;
class Snapshot;

namespace table_reads {

inline constexpr uint64_t kEdgeRowsPerPagedRead = 1024;
inline constexpr uint64_t kEdgeRowsDecodedInline = 64 * 1024;

// The decoded form of the edge table `d`; none sends the caller to the
// paged reader (no cache set, table over the budget, or not read often
// enough yet).
StorageResult<std::shared_ptr<const DecodedEdgeTable>> decoded_edge_table(const Snapshot& snap,
                                                                          const SstDescriptor& d);

// Runs `hold` (none: nothing) on the blocking pool before each background
// decode, so tests can read while one is under way.
void hold_edge_table_decodes_for_testing(std::function<void()> hold);
// Returns once no background decode is under way.
void wait_for_edge_table_decodes();

}  // namespace table_reads
}  // namespace velk
