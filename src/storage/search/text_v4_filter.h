#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/search/text_v4_reader.h"

namespace velk::runtime {
struct QueryContext;
}

namespace velk::text_v4 {

// A document passes when it carries one of `values` for `property`.
struct NativeFilterClause {
  std::string property;
  std::vector<NativeFilterValue> values;
};

// The ordinals of one segment that pass every clause.
struct TextV4FilterSet {
  enum class Kind { None, Sparse, Dense };
  Kind kind = Kind::None;
  std::vector<uint64_t> ordinals;  // Sparse: strictly ascending
  std::vector<uint8_t> bitmap;     // Dense: bit k of byte k / 8

  bool passes(uint64_t ordinal) const;
  uint64_t modeled_bytes() const;
};

// Indices of the entries of `values` equal to an accepted value, in the
// order of `accepted`.
std::vector<size_t> match_filter_values(std::span<const search::FilterValueRef> values,
                                        std::span<const NativeFilterValue> accepted);

// The filter set of the clauses and the peak of its modeled bytes. A clause
// on a property without postings in this segment does not constrain.
StorageResult<std::pair<TextV4FilterSet, uint64_t>> query_filter_bitmap(const TextV4Segment& segment,
                                                                       std::span<const NativeFilterClause> clauses,
                                                                       const runtime::QueryContext* ctx);

}  // namespace velk::text_v4
