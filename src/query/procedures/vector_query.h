#pragma once

// The nearest-neighbour search behind the executor's VectorSearch operator
// and the vector procedures.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/walker/walker.h"
#include "query/parser/ast.h"
#include "query/procedures/search_args.h"

namespace velk::procedure {

inline constexpr uint8_t kCosineMetric = 0;
inline constexpr uint8_t kDotMetric = 1;
inline constexpr uint8_t kEuclideanMetric = 2;

struct VectorQueryRequest {
  exec::RuntimeValue query;
  // The expression `query` came from; its span marks scoring errors (none
  // from the procedures).
  const ast::Expr* query_expr = nullptr;
  uint64_t k = 0;
  std::optional<uint64_t> ef;
  std::string node_column;
  std::optional<std::string> label;
  std::string property;
  std::string score_column;
  uint8_t metric = 0;  // 0 cosine, 1 dot product, 2 Euclidean
  std::optional<ast::Expr> filter;
  // The equality part of `filter` in a form indexes can use; a pushdown
  // only, `filter` still checks every row.
  std::vector<SearchFilterTerm> filter_terms;
  const exec::walker::ExecEnv* env = nullptr;
  // When set, receives the fetch of every index pass (diagnostics).
  std::vector<uint64_t>* pass_fetches = nullptr;
  // Set by the Cypher operator: the rows must be those of the ORDER BY ...
  // LIMIT k it replaced, where a node without a usable vector scores null,
  // sorting first in a descending order and last in an ascending one.
  bool order_by_semantics = false;
  // The caller reads only the nodes' ids: the index's rows may carry them
  // by id, their properties unread.
  bool ids_only = false;
};

// At most k rows binding the node column to a node and the score column to
// its score, best first (ties by node id). The vector index answers when it
// can be trusted for the request; otherwise every node of the label is
// scored exactly, so rows never depend on what was flushed.
exec::ExecResult<std::vector<exec::Row>> vector_query_nodes(const VectorQueryRequest& request);

}  // namespace velk::procedure
