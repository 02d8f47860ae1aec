#pragma once

// The parsed options of the search procedures, as the argument readers hand
// them to the vector, text and hybrid searches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/parser/ast.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/record/value.h"
#include "storage/search_lsm/native_filters.h"

namespace velk::procedure {

// The metric codes of the vector index descriptors.
using velk::VectorMetric;

// One entry of a ranked search result.
struct ScoredNode {
  NodeId id;
  double score = 0.0;
};

// An equality an index can test before scoring: the property equals one of
// the values (strings or booleans). An empty list lets nothing through.
using SearchFilterTerm = search_lsm::SearchFilter;

// The `filter` option: the full predicate over the variable `node`, the
// equality terms implied by it, and the property names it mentions.
struct SearchFilter {
  std::optional<ast::Expr> predicate;
  std::vector<SearchFilterTerm> terms;
  std::vector<std::string> properties;
};

struct VectorSearchArgs {
  std::string label;
  std::string property;
  std::vector<float> query;
  uint64_t k = 10;
  std::optional<uint64_t> ef;
  VectorMetric metric = VectorMetric::Cosine;
  SearchFilter filter;
};

struct Bm25SearchArgs {
  std::string label;
  std::string query;
  // In the caller's order; the searches sort and de-duplicate them.
  std::vector<std::string> text_properties;
  // No limit when absent.
  std::optional<uint64_t> k;
  SearchFilter filter;
};

}  // namespace velk::procedure
