#include "storage/store/range_source.h"

namespace velk {

StorageResult<std::vector<Bytes>> RangeSource::read_ranges(std::span<const ByteRange> ranges) {
  std::vector<Bytes> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back(VELK_TRY(read_range(r.start, r.end)));
  return out;
}

StorageResult<void> RangeSource::read_ranges_into(std::span<const ByteRange> ranges,
                                                  const std::function<void(size_t, std::string_view)>& take) {
  const std::vector<Bytes> got = VELK_TRY(read_ranges(ranges));
  for (size_t i = 0; i < got.size(); ++i) take(i, got[i].view());
  return {};
}

StorageResult<Bytes> BufferRangeSource::read_range(uint64_t start, uint64_t end) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  if (start > end || end > bytes_.size()) {
    return std::unexpected(StorageError::invariant("range read past the end of the object"));
  }
  Bytes out(std::string(bytes_.view().substr(start, end - start)));
  read_bytes_.fetch_add(out.size(), std::memory_order_relaxed);
  return out;
}

StorageResult<void> BufferRangeSource::read_ranges_into(std::span<const ByteRange> ranges,
                                                        const std::function<void(size_t, std::string_view)>& take) {
  // Counted as read_range would count them one after another.
  for (const auto& r : ranges) {
    reads_.fetch_add(1, std::memory_order_relaxed);
    if (r.start > r.end || r.end > bytes_.size()) {
      return std::unexpected(StorageError::invariant("range read past the end of the object"));
    }
    read_bytes_.fetch_add(r.end - r.start, std::memory_order_relaxed);
  }
  for (size_t i = 0; i < ranges.size(); ++i) take(i, bytes_.view().substr(ranges[i].start, ranges[i].end - ranges[i].start));
  return {};
}

SharedBuffer shared_buffer_of(const Bytes& bytes) {
  auto keep = std::make_shared<const Bytes>(bytes);
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(keep->data()), keep->size());
  return SharedBuffer(std::move(keep), view);
}

}  // namespace velk
