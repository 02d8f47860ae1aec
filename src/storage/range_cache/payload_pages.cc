#include "storage/range_cache/payload_pages.h"

namespace velk {

StorageResult<std::vector<ByteRange>> payload_page_ranges(uint64_t payload_section_offset,
                                                          std::span<const PayloadPageEntry> entries) {
  std::vector<ByteRange> ranges;
  ranges.reserve(entries.size());
  for (const auto& e : entries) {
    uint64_t start = 0;
    uint64_t end = 0;
    if (__builtin_add_overflow(payload_section_offset, e.payload_offset, &start)) {
      return std::unexpected(
          StorageError::corrupted("<node-property-pages>", "node property absolute payload offset overflows"));
    }
    if (__builtin_add_overflow(start, e.payload_length, &end)) {
      return std::unexpected(StorageError::corrupted("<node-property-pages>", "node property payload range overflows"));
    }
    ranges.push_back({start, end});
  }
  return ranges;
}

StorageResult<std::vector<RangeBytes>> read_payload_pages(const std::shared_ptr<const PinnedObjectRangeSource>& source,
                                                          uint64_t payload_section_offset,
                                                          std::span<const PayloadPageEntry> entries) {
  const std::vector<ByteRange> ranges = VELK_TRY(payload_page_ranges(payload_section_offset, entries));
  return RangeCache::read_ranges(source, ranges);
}

}  // namespace velk
