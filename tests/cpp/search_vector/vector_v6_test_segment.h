#pragma once

// Shared by the vector delta tests: an index, its build context, and a
// reader that opens a finished segment and decodes everything in it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/search/vector/vector_v6_builder.h"
#include "storage/search/vector/vector_v6_format.h"
#include "storage/search/vector/vector_v6_postings.h"
#include "storage/search/version_table.h"
#include "storage/store/range_source.h"

namespace velk::vector_v6::testing {

NodeId node(uint32_t i);
VectorIndexDescriptor descriptor(uint32_t dim = 2, VectorMetric metric = VectorMetric::Euclidean);
SearchLsmState context();
VectorSegmentIdentity identity(std::vector<std::string> filters = {"genre", "year"});

// Everything a finished segment holds, read back through the reader.
struct DecodedSegment {
  Footer footer;
  std::vector<VectorRow> rows;  // all pages, in ordinal order
  std::vector<search_delta::SearchVersionRecord> versions;
  // property -> value (ordered key) -> ordinals
  std::map<std::string, std::map<std::string, std::vector<uint64_t>>> postings;
};

std::string read_object(VectorV6Output& out);
// Opens with the lineage of context(), the output's segment reference and
// `d`; fails the test on any error.
DecodedSegment decode_segment(VectorV6Output& out, const VectorIndexDescriptor& d);

}  // namespace velk::vector_v6::testing
