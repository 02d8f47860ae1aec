#pragma once

#include <memory>
#include <span>
#include <vector>

#include "storage/range_cache/range_cache.h"
#include "storage/store/range_source.h"

namespace velk {

// The range reads of a pinned object (through the process-wide range cache)
// behind the interface the table, index and search formats read through.
// Its counters are the pinned object's, shared by all its readers.
class PinnedRangeSource final : public RangeSource {
 public:
  explicit PinnedRangeSource(std::shared_ptr<const PinnedObjectRangeSource> pinned) : pinned_(std::move(pinned)) {}

  uint64_t object_size() const override { return pinned_->meta().size; }
  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  // At most RangeCache::kWindow reads in flight; results in request order.
  StorageResult<std::vector<Bytes>> read_ranges(std::span<const ByteRange> ranges) override;
  // Lends the cache's own buffers: no copy per range.
  StorageResult<void> read_ranges_into(std::span<const ByteRange> ranges,
                                       const std::function<void(size_t, std::string_view)>& take) override;
  uint64_t range_reads() const override;
  uint64_t range_read_bytes() const override;

  const std::shared_ptr<const PinnedObjectRangeSource>& pinned() const { return pinned_; }

 private:
  std::shared_ptr<const PinnedObjectRangeSource> pinned_;
};

}  // namespace velk
