#pragma once

// Bulk loading of Parquet files: every row of a node file becomes a node of
// one label, every row of an edge file an edge of one type. Rows are read
// in record batches of at most 8192 rows and committed at `commit_every`
// boundaries (never with 0); rows after the last boundary stay staged.
// Each batch is checked whole, then staged; a load that fails withdraws
// what it staged since its last commit, so a bad file leaves nothing of
// itself pending beyond that commit.
//
// Records are written straight from the Arrow columns. The per-cell road
// (a Value per cell, a PropertyMap per row) writes the same bytes; it serves
// node rows while the unique index holds tables, batches with NaN or
// infinite floats, and every batch when VELKDB_LOADER_PER_CELL=1 (for
// comparisons).
//
// Commits of edge batches (from 4096 rows) are made durable as they come
// but enter the memtable in one merge when the load returns, failed or not:
// merging each into a memtable that keeps growing rewrites most of it every
// time. VELKDB_LOADER_MERGE_EACH_COMMIT=1 merges at every commit (for
// comparisons).
//
// Batches are read, checked and written ahead on a blocking pool thread
// while the load stages and commits the ones before them (in file order,
// each failure in its batch's place); VELKDB_LOADER_SERIAL_READ=1 reads on
// the loading thread instead (for comparisons). Written ahead, the records
// are framed as the log segment holds them, so the loop only takes their
// LSNs and appends them; VELKDB_LOADER_UNFRAMED=1 frames them on the
// loading thread, one by one (for comparisons).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "storage/session/writer_session.h"

namespace velk::parquet_loader {

inline constexpr const char* kPerCellVar = "VELKDB_LOADER_PER_CELL";
inline constexpr const char* kSerialReadVar = "VELKDB_LOADER_SERIAL_READ";
inline constexpr const char* kMergeEachCommitVar = "VELKDB_LOADER_MERGE_EACH_COMMIT";
inline constexpr const char* kUnframedVar = "VELKDB_LOADER_UNFRAMED";

// A failed load: the first error (Invariant errors carry the loader's own
// messages) and how far the load had got.
struct LoadFailure {
  StorageError error;
  // Rows of this load made durable by its own commits before the failure.
  uint64_t committed_rows = 0;
  // False when the file could not be opened: nothing was read or staged.
  bool opened = false;
};

using LoadResult = std::expected<uint64_t, LoadFailure>;

// The number of rows loaded, or the failure.
LoadResult load_nodes(WriterSession& session, std::string_view label, const std::string& path,
                      uint64_t commit_every);
LoadResult load_edges(WriterSession& session, std::string_view edge_type, const std::string& path,
                      uint64_t commit_every);

}  // namespace velk::parquet_loader
