#include "storage/snapshot/pinned_range_adapters.h"

#include "storage/range_cache/range_cache.h"

namespace velk {

namespace {

// A range that is its whole buffer is shared; a window is copied.
Bytes bytes_of(const RangeBytes& r) {
  if (r.size() == r.buffer().size()) return r.buffer();
  return Bytes(std::string(r.view()));
}

}  // namespace

SharedBuffer shared_buffer_of(const Bytes& bytes) {
  auto keep = std::make_shared<const Bytes>(bytes);
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(keep->data()), keep->size());
  return SharedBuffer(std::move(keep), view);
}

StorageResult<std::string> PinnedByteRanges::read_range(uint64_t start, uint64_t end) {
  return std::string(VELK_TRY(source_->read_range(start, end)).view());
}

StorageResult<std::vector<std::string>> PinnedByteRanges::read_ranges(
    std::span<const std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<ByteRange> wanted;
  wanted.reserve(ranges.size());
  for (const auto& [s, e] : ranges) wanted.push_back(ByteRange{s, e});
  auto got = VELK_TRY(source_->read_ranges(wanted));
  std::vector<std::string> out;
  out.reserve(got.size());
  for (const RangeBytes& r : got) out.emplace_back(r.view());
  return out;
}

StorageResult<std::string> PinnedPagedRanges::read_range(uint64_t start, uint64_t end) {
  return std::string(VELK_TRY(source_->read_range(start, end)).view());
}

StorageResult<std::vector<std::string>> PinnedPagedRanges::read_ranges(std::span<const Range> ranges) {
  return PinnedByteRanges(source_).read_ranges(ranges);
}

StorageResult<std::string> BufferByteRanges::read_range(uint64_t start, uint64_t end) {
  if (start > end || end > bytes_.size()) {
    return std::unexpected(StorageError::invariant("range read past the end of the object"));
  }
  return std::string(bytes_.view().substr(start, end - start));
}

uint64_t PinnedPropertyRangeSource::object_size() const { return source_->meta().size; }

StorageResult<Bytes> PinnedPropertyRangeSource::read_range(uint64_t start, uint64_t end) {
  return bytes_of(VELK_TRY(source_->read_range(start, end)));
}

StorageResult<std::vector<Bytes>> PinnedPropertyRangeSource::read_ranges(
    std::span<const NodePropertyByteRange> ranges) {
  std::vector<ByteRange> wanted;
  wanted.reserve(ranges.size());
  for (const auto& r : ranges) wanted.push_back(ByteRange{r.start, r.end});
  auto got = VELK_TRY(source_->read_ranges(wanted));
  std::vector<Bytes> out;
  out.reserve(got.size());
  for (const RangeBytes& r : got) out.push_back(bytes_of(r));
  return out;
}

uint64_t PinnedPropertyRangeSource::range_reads() const {
  return source_->read_stats().range_reads.load(std::memory_order_relaxed);
}

uint64_t PinnedPropertyRangeSource::range_read_bytes() const {
  return source_->read_stats().bytes_returned.load(std::memory_order_relaxed);
}

}  // namespace velk
