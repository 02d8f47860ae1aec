#pragma once

#include <memory>
#include <vector>

#include "storage/range_cache/range_cache.h"
#include "storage/search/range_source.h"

namespace velk::search {

// The range reads of a pinned object (through the process-wide range cache)
// behind the interface the index formats read through.
class PinnedRangeSource : public SearchRangeSource {
 public:
  explicit PinnedRangeSource(std::shared_ptr<const PinnedObjectRangeSource> pinned) : pinned_(std::move(pinned)) {}

  StorageResult<Bytes> read_range(uint64_t start, uint64_t end) override;
  // At most RangeCache::kWindow reads in flight; results in request order.
  StorageResult<std::vector<Bytes>> read_ranges(const std::vector<ByteRange>& ranges) override;

  const std::shared_ptr<const PinnedObjectRangeSource>& pinned() const { return pinned_; }

 private:
  std::shared_ptr<const PinnedObjectRangeSource> pinned_;
};

}  // namespace velk::search
