#include "storage/range_cache/pinned_range_source.h"

namespace velk {

namespace {

Bytes to_bytes(const RangeBytes& r) {
  // A view that is its whole buffer is shared, not copied.
  if (r.size() == r.buffer().size()) return r.buffer();
  return Bytes(std::string(r.view()));
}

}  // namespace

StorageResult<Bytes> PinnedRangeSource::read_range(uint64_t start, uint64_t end) {
  return to_bytes(VELK_TRY(pinned_->read_range(start, end)));
}

StorageResult<std::vector<Bytes>> PinnedRangeSource::read_ranges(std::span<const ByteRange> ranges) {
  auto got = VELK_TRY(pinned_->read_ranges(ranges));
  std::vector<Bytes> out;
  out.reserve(got.size());
  for (const auto& r : got) out.push_back(to_bytes(r));
  return out;
}

StorageResult<void> PinnedRangeSource::read_ranges_into(std::span<const ByteRange> ranges,
                                                        const std::function<void(size_t, std::string_view)>& take) {
  const auto got = VELK_TRY(pinned_->read_ranges(ranges));
  for (size_t i = 0; i < got.size(); ++i) take(i, got[i].view());
  return {};
}

uint64_t PinnedRangeSource::range_reads() const {
  return pinned_->read_stats().range_reads.load(std::memory_order_relaxed);
}

uint64_t PinnedRangeSource::range_read_bytes() const {
  return pinned_->read_stats().bytes_returned.load(std::memory_order_relaxed);
}

}  // namespace velk
