#pragma once

// Query filters in the form segments can apply natively.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/record/value.h"
#include "storage/search/text_v4_filter.h"

namespace velk::search_lsm {

// A node passes when `property` holds one of `values`; all filters must pass.
struct SearchFilter {
  std::string property;
  std::vector<Value> values;
};

// Each filter's values as native filter values, sorted and without repeats;
// none when some value cannot be a native filter value (null, a vector, a
// list, a map, a non-finite float).
std::optional<std::vector<text_v4::NativeFilterClause>> canonical_native_filters(std::span<const SearchFilter> filters);

// Whether `name` is in the strictly ascending list `names`.
bool sorted_contains(std::span<const std::string> names, const std::string& name);

}  // namespace velk::search_lsm
