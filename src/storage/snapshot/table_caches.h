#pragma once

// The caches one snapshot keeps of what it read from node tables: decoded
// row groups (used when the engine has no CacheSet) and opened property
// pages readers. Each sits behind its own mutex, held only for a lookup or
// an insertion, never across a read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sst/nodes/node_property_reader_cache.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {

// At most two decoded row groups within a byte budget, least recently used
// evicted first.
class SnapshotRowGroupCache {
 public:
  static constexpr size_t kEntries = 2;

  explicit SnapshotRowGroupCache(uint64_t budget) : budget_(budget) {}

  std::shared_ptr<const RecordBatches> get(std::string_view path, uint64_t row_group);
  // A group charged above the budget is not kept.
  void insert(std::string path, uint64_t row_group, std::shared_ptr<const RecordBatches> batches, uint64_t charge);

  size_t size() const;
  uint64_t used_bytes() const;

 private:
  struct Entry {
    std::string path;
    uint64_t row_group = 0;
    std::shared_ptr<const RecordBatches> batches;
    uint64_t charge = 0;
    uint64_t stamp = 0;
  };
  uint64_t tick();

  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  uint64_t used_ = 0;
  uint64_t budget_;
  uint64_t clock_ = 0;
};

struct SnapshotTableCaches {
  SnapshotTableCaches(uint64_t row_group_budget, uint64_t reader_budget)
      : row_groups(row_group_budget), readers(reader_budget) {}

  SnapshotRowGroupCache row_groups;
  std::mutex readers_mu;
  NodePropertyReaderCache readers;
};

}  // namespace velk
