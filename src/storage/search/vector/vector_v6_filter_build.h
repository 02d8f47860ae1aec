#pragma once

// Turns the sorted filter observations of a vector delta segment into its
// filter directory: one posting block per distinct (property, value), written
// behind the page blocks in directory order.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/index/secondary_index_sorter.h"
#include "storage/search/segment_footer.h"
#include "storage/search/vector/vector_v6_settings.h"

namespace velk::vector_v6 {

// The row id an observation carries: eight zero bytes, then the live
// ordinal big-endian.
IndexNodeKey observation_row_id(uint64_t ordinal);

struct FilterPostingsResult {
  // One entry per kept property, in name order, with its values ascending.
  std::vector<search::FilterPropertyEntry> entries;
  // Properties with more distinct values than the settings allow: left out
  // of the directory (and so of the segment's complete filter properties);
  // queries check the filter expression on their rows instead.
  std::vector<std::string> dropped;
  uint64_t value_count = 0;
  uint64_t largest_raw_posting = 0;
};

// Consumes the sorter. `properties` are the complete filter property names
// (sorted, unique; an observation's ordinal indexes them); `rows` is the live
// row count. Blocks are appended at `fd`'s position; a dropped property's
// blocks are cut off the file again.
StorageResult<FilterPostingsResult> build_filter_postings(SecondaryIndexSorter sorter, uint64_t rows,
                                                          std::span<const std::string> properties,
                                                          const BuildSettings& settings, int fd);

}  // namespace velk::vector_v6
