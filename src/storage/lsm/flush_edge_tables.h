#pragma once

// The forward and inverse edge tables of one edge type at flush: rows from
// the memtable's entries (declared properties in their columns, the rest in
// the overflow object), ordered per direction, written, named and described.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/schema.h"
#include "core/uuid.h"
#include "storage/lsm_base/flush_types.h"
#include "storage/sst/edges/edge_sst_writer.h"

namespace velk {

namespace runtime {
class Runtime;
}  // namespace runtime

// Texts packed end to end in chunks; what `keep` returns stays put until
// the arena goes. Chunks grow from small to kChunkBytes, and a text too large
// to share one gets its own block, so little room is left unused: a flush
// holds one arena per decode part of every edge type at once.
class EdgeTextArena {
 public:
  std::string_view keep(std::string_view text);
  // Bytes taken from the heap, and bytes of kept texts.
  size_t reserved_bytes() const { return reserved_; }
  size_t kept_bytes() const { return kept_; }

  static constexpr size_t kFirstChunkBytes = size_t{4} << 10;
  static constexpr size_t kChunkBytes = size_t{64} << 10;
  // Texts past this get a block of their own.
  static constexpr size_t kOwnBlockBytes = kChunkBytes / 8;

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  size_t room_ = 0;
  size_t last_chunk_ = 0;
  size_t reserved_ = 0;
  size_t kept_ = 0;
};

// The forward rows of one type, in (source, destination) order. Schema
// versions span the live edges (0 and 0 when there is none). The rows'
// overflow texts live in `texts`.
struct FlushEdgeRows {
  std::vector<EdgeSstRecord> rows;
  // From flush_edge_overflows, in place of the rows: row i's overflow text
  // (a null data pointer for none).
  std::vector<std::string_view> overflow;
  std::vector<EdgeTextArena> texts;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
};

// `declared` is the schema's definition of the type, or null. With a
// runtime, a large type is decoded in parts on its blocking pool; the rows
// and the error (the first failing entry's) are the same either way.
StorageResult<FlushEdgeRows> flush_edge_rows(const EdgeTypeDef* declared, std::span<const FlushEdgeEntry> entries,
                                             runtime::Runtime* rt = nullptr);
// The same decode for a type without declared properties, keeping only the
// overflow texts: the entries hold the rest of each row.
StorageResult<FlushEdgeRows> flush_edge_overflows(std::span<const FlushEdgeEntry> entries,
                                                  runtime::Runtime* rt = nullptr);

// The inverse table's row order over forward rows: positions sorted by
// (destination, source). The rows stay where they are, so both directions
// can be written at once from one list.
std::vector<size_t> inverse_edge_order(std::span<const EdgeSstRecord> rows);
// The same order straight from a type's memtable entries (row i is entry
// i), so it can be worked out while the rows are decoded; with a runtime, a
// large type is sorted in parts on its blocking pool. `distinct_destinations`,
// when given, receives the count of distinct destinations (1 for no entries,
// as a count of runs).
std::vector<size_t> inverse_edge_order(std::span<const FlushEdgeEntry> entries, runtime::Runtime* rt = nullptr,
                                       uint64_t* distinct_destinations = nullptr);

// "edges-fwd" or "edges-inv", as object names carry the direction.
const char* edge_direction_word(EdgeSstDirection direction);

// Object names of an edge table and of its edge point sidecar: the table's
// id, the direction word and the encoded type, the table with "ep." before
// "csr" when it has the sidecar.
struct EdgeTableNames {
  std::string table;
  std::string point_sidecar;
};
EdgeTableNames edge_table_names(const Uuid& id, EdgeSstDirection direction, std::string_view edge_type,
                                bool has_point_sidecar);

// The writer settings of every edge table a flush or a compaction writes:
// labels "_" and no columns when the type is not declared.
EdgeSstWriterOptions edge_table_writer_options(std::string_view edge_type, const EdgeTypeDef* declared,
                                               uint64_t expected_keys, EdgeSstDirection direction);

// Writes one direction's rows (already in their final order; overflow texts
// as flush_edge_rows writes them). `id` names the table; a fresh id when
// absent.
StorageResult<EdgeSstOutput> build_flushed_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      EdgeSstDirection direction, std::optional<Uuid> id = {});

// Writes the inverse table of forward `rows`, taken in `order`
// (inverse_edge_order) with key and partner exchanged.
StorageResult<EdgeSstOutput> build_inverse_edge_table(std::string_view edge_type, const EdgeTypeDef* declared,
                                                      std::span<const EdgeSstRecord> rows,
                                                      std::span<const size_t> order, std::optional<Uuid> id = {});

// Both tables of one type from its memtable entries, on `rt`'s blocking
// pool: each direction's topology (keys, partners, LSNs, tombstones) is
// pushed from the entries while the rows are decoded, their values after;
// the forward table's edge point sidecar is built beside it, its records'
// payloads taken from the overflow texts where nothing merges into them.
// The same objects, and the same first error, as decoding the rows and then
// writing each table (build_flushed_edge_table, build_inverse_edge_table).
struct FlushedEdgeTypeTables {
  EdgeSstOutput forward;
  EdgeSstOutput inverse;
  uint64_t schema_version_min = 0;
  uint64_t schema_version_max = 0;
};
StorageResult<FlushedEdgeTypeTables> build_edge_type_tables(std::string_view edge_type, const EdgeTypeDef* declared,
                                                            std::span<const FlushEdgeEntry> entries,
                                                            const Uuid& forward_id, const Uuid& inverse_id,
                                                            runtime::Runtime& rt);

// The descriptor of a written table named `name` at `level`, filled from
// the writer's summary; schema versions, statistics and sidecars are the
// caller's.
SstDescriptor describe_edge_table(const EdgeSstOutput& table, std::string_view edge_type, uint32_t level,
                                  std::string_view name);

// Names the written table and its sidecars at level 0 and fills its
// descriptor. The edge type is kept verbatim as the scope; object names
// carry its encoded piece.
FlushedSst bind_flushed_edge_table(const StoreHandle& store, std::string_view edge_type, EdgeSstOutput table,
                                   uint64_t schema_version_min, uint64_t schema_version_max);

}  // namespace velk
