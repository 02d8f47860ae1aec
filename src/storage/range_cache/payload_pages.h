#pragma once

// The range step of reading stored node property pages: page-index entries
// become absolute ranges of the object, checked for overflow, and are read
// as one batch.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "storage/range_cache/range_cache.h"

namespace velk {

// Where one stored page lies, relative to the payload section.
struct PayloadPageEntry {
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
};

// One absolute range per entry, or the first entry's overflow as Corrupted.
StorageResult<std::vector<ByteRange>> payload_page_ranges(uint64_t payload_section_offset,
                                                          std::span<const PayloadPageEntry> entries);

// The stored bytes of each entry's page, in entry order. Nothing is read
// unless every entry forms a range.
StorageResult<std::vector<RangeBytes>> read_payload_pages(const std::shared_ptr<const PinnedObjectRangeSource>& source,
                                                          uint64_t payload_section_offset,
                                                          std::span<const PayloadPageEntry> entries);

}  // namespace velk
