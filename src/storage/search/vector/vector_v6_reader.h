#pragma once

// Opening a vector delta segment: nothing in it is trusted until the footer
// matches the manifest's lineage, statistics and content digest and every
// directory entry lies where the layout puts it.

#include <cstdint>

#include "storage/manifest/search_index_decl.h"
#include "storage/search/range_source.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/vector_v6_format.h"

namespace velk::vector_v6 {

struct OpenedSegment {
  Footer footer;
  uint64_t footer_start = 0;
};

// Two small reads (magic and trailer in one request), then the footer.
StorageResult<OpenedSegment> open(uint64_t object_size, search::SearchRangeSource& source,
                                  const search::SearchSegmentLineage& lineage, const SearchSegmentRef& manifest,
                                  const VectorIndexDescriptor& descriptor);

// Checks a decoded footer against the lineage, the manifest's segment and
// the index descriptor, then its directories.
StorageResult<void> decode_footer(const Footer& footer, uint64_t footer_start,
                                  const search::SearchSegmentLineage& lineage, const SearchSegmentRef& manifest,
                                  const VectorIndexDescriptor& descriptor);

// Block continuity from the end of the version table to the footer, page
// ordinals and NodeId order, and the filter directory.
StorageResult<void> check_directories(const Footer& footer, uint64_t footer_start, uint64_t live_payload_count);

}  // namespace velk::vector_v6
