#include "storage/search/range_source.h"

#include <algorithm>

namespace velk::search {

Bytes MemoryRangeSource::slice(uint64_t start, uint64_t end) const {
  const uint64_t size = bytes_.size();
  const uint64_t s = std::min(start, size);
  const uint64_t e = std::min(std::max(end, s), size);
  return Bytes(bytes_.substr(s, e - s));
}

StorageResult<Bytes> MemoryRangeSource::read_range(uint64_t start, uint64_t end) {
  ++range_calls_;
  requested_.push_back({start, end});
  return slice(start, end);
}

StorageResult<std::vector<Bytes>> MemoryRangeSource::read_ranges(const std::vector<ByteRange>& ranges) {
  ++ranges_calls_;
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    requested_.push_back(r);
    out.push_back(slice(r.start, r.end));
  }
  return out;
}

void MemoryRangeSource::reset_counts() {
  range_calls_ = 0;
  ranges_calls_ = 0;
  requested_.clear();
}

}  // namespace velk::search
