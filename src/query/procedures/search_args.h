#pragma once

// The parsed options of the search procedures, as the argument readers hand
// them to the vector, text and hybrid searches.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "query/parser/ast.h"
#include "storage/record/value.h"

namespace velk::procedure {

// One byte shared with the vector index descriptors.
enum class VectorMetric : uint8_t { Cosine = 0, Dot = 1, Euclidean = 2 };

// One entry of a ranked search result.
struct ScoredNode {
  NodeId id;
  double score = 0.0;
};

// An equality an index can test before scoring: the property equals one of
// the values (strings or booleans). An empty list lets nothing through.
struct SearchFilterTerm {
  std::string property;
  std::vector<Value> values;
};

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
