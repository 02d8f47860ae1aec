#include "storage/search_lsm/native_filters.h"

#include <algorithm>

namespace velk::search_lsm {

std::optional<std::vector<text_v4::NativeFilterClause>> canonical_native_filters(std::span<const SearchFilter> filters) {
  std::vector<text_v4::NativeFilterClause> out;
  out.reserve(filters.size());
  for (const auto& f : filters) {
    text_v4::NativeFilterClause clause{f.property, {}};
    for (const auto& v : f.values) {
      auto native = NativeFilterValue::from_value(v);
      if (!native) return std::nullopt;
      clause.values.push_back(std::move(*native));
    }
    std::sort(clause.values.begin(), clause.values.end(), NativeFilterValue::less);
    clause.values.erase(std::unique(clause.values.begin(), clause.values.end(),
                                    [](const auto& a, const auto& b) { return NativeFilterValue::compare(a, b) == 0; }),
                        clause.values.end());
    out.push_back(std::move(clause));
  }
  return out;
}

bool sorted_contains(std::span<const std::string> names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

}  // namespace velk::search_lsm
