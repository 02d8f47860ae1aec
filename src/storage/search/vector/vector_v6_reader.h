#pragma once

// Opening a vector delta segment: nothing in it is trusted until the footer
// matches the manifest's lineage, statistics and content digest and every
// directory entry lies where the layout puts it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/manifest/search_index_decl.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/search/vector/vector_v6_postings.h"
#include "storage/store/range_source.h"

namespace velk::vector_v6 {

struct OpenedSegment {
  Footer footer;
  uint64_t footer_start = 0;
};

// Two small reads (magic and trailer in one request), then the footer.
StorageResult<OpenedSegment> open(uint64_t object_size, RangeSource& source,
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

// Fetches, checks and decodes page `page` of an opened segment.
StorageResult<std::vector<VectorRow>> read_page(RangeSource& source, const Footer& footer, size_t page);

// The exact score of a row under the footer's metric, rounded to single
// precision: higher is better for cosine and dot product, lower for
// Euclidean distance.
float score_row(uint32_t metric, std::span<const float> stored, std::span<const float> query);

// A row passes when its value of `property` is one of `values`.
struct FilterClause {
  std::string property;
  std::vector<NativeFilterValue> values;
};

// The rows of the segment that pass every clause on a property the segment
// indexes natively: the postings of one property's accepted values joined,
// then the properties intersected. Clauses on other properties do not
// constrain here (the caller evaluates them); with none left, nothing.
StorageResult<std::optional<FilterRowSet>> query_filter_rows(RangeSource& source, const Footer& footer,
                                                             std::span<const FilterClause> clauses);

}  // namespace velk::vector_v6
