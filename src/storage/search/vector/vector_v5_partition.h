#pragma once

// Out-of-core centroid tree of a vector base build: each step scans its
// spool for per-dimension statistics, records the centroid, and either
// writes the rows as one page or splits them into child spools by k-means
// on a hash-selected sample, every row going to its nearest child centroid
// under a cap on child size. Nothing here is random, and the result does
// not depend on the number of threads.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/search/vector/vector_v5_format.h"
#include "storage/search/vector/vector_v5_spool.h"

namespace velk {

struct VectorV5ExternalSettings {
  std::filesystem::path spool_dir;
  uint64_t memory_budget = 268435456;
  uint64_t quantile_sample_rows = 16384;
};

struct VectorV5BuildParams {
  uint64_t target_rows_per_page = 512;
  uint64_t branch_factor = 8;
  int32_t zstd_level = 3;
  // Threads of the build's CPU work: 0 for the runtime's workers, 1 for the
  // calling thread alone. The object is the same whatever the count.
  uint64_t threads = 0;
};

struct VectorV5BuildStats {
  uint64_t input_rows = 0;
  uint64_t indexed_rows = 0;
  uint64_t pages = 0;
  uint64_t partitions = 0;
  uint64_t max_depth = 0;
  uint64_t max_sample_rows = 0;
  uint64_t peak_working_bytes = 0;
  uint64_t row_working_bytes = 0;
  uint64_t metadata_bytes = 0;
  uint64_t spool_bytes = 0;
  uint64_t object_bytes = 0;
  uint64_t effective_page_rows = 0;
  bool operator==(const VectorV5BuildStats&) const = default;
};

struct VectorV5BuildContext {
  std::vector<vector_v5::CentroidNode> nodes;
  std::vector<VectorV5PageRef> pages;
  VectorV5ExternalSettings settings;
  uint32_t dimension = 0;
  VectorMetric metric = VectorMetric::Cosine;
  SpoolFile* object = nullptr;
  VectorV5BuildStats stats;
  VectorV5BuildParams params;
  uint64_t page_rows = 1;
  uint64_t metadata = 0;

  // Raises the row and peak working bytes for one step.
  void note_working(uint64_t working);
};

}  // namespace velk

namespace velk::vector_v5 {

inline constexpr uint64_t kMaxDepth = 64;

StorageResult<uint32_t> partition(VectorV5Spool spool, uint64_t depth, VectorV5BuildContext& ctx);
StorageResult<std::vector<VectorV5Spool>> split_by_clusters(VectorV5Spool& spool, uint32_t split_dim, double variance,
                                                            uint64_t k, uint64_t depth, VectorV5BuildContext& ctx);
StorageResult<std::vector<VectorV5Spool>> split_by_ordinal(VectorV5Spool& spool, uint64_t k, VectorV5BuildContext& ctx);

// Runs fn(begin, end) over fixed chunks of [0, items), on the runtime's
// workers unless the build is serial.
void parallel_chunks(const VectorV5BuildContext& ctx, uint64_t items, const std::function<void(uint64_t, uint64_t)>& fn);

// One leaf's navigation and exact blocks, compressed in memory.
struct EncodedLeaf {
  uint64_t rows = 0;
  std::string nav;
  uint64_t nav_raw = 0;
  uint32_t nav_crc = 0;
  std::string exact;
  uint64_t exact_raw = 0;
  uint32_t exact_crc = 0;
  // The most it held at once.
  uint64_t working = 0;
};

// Encodes a leaf's blocks; reads `ctx` only, so leaves encode in parallel.
StorageResult<void> encode_leaf(uint64_t rows, VectorV5Spool& spool, const VectorV5BuildContext& ctx, EncodedLeaf& leaf);
// Appends an encoded leaf to the object and records its page.
StorageResult<uint32_t> append_leaf(const EncodedLeaf& leaf, VectorV5BuildContext& ctx);
// Writes one leaf's navigation and exact blocks and records the page.
StorageResult<uint32_t> write_leaf_page(uint64_t rows, VectorV5Spool& spool, VectorV5BuildContext& ctx);
StorageResult<void> check_metadata_budget(VectorV5BuildContext& ctx);

// XXH3-64 of NodeId, dimension, depth and tag (0x51 sample, 0xA7 order).
uint64_t split_hash(const NodeId& id, uint64_t dim, uint64_t depth, uint8_t tag);

}  // namespace velk::vector_v5
