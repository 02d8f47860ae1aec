#pragma once

// The nearest-neighbour search behind the executor's VectorSearch operator
// and the vector procedures.

#include <cstdint>
#include <optional>
#include <string>

#include "query/exec/walker/walker.h"
#include "query/parser/ast.h"
#include "storage/search_lsm/native_filters.h"

namespace velk::procedure {

struct VectorQueryRequest {
  exec::RuntimeValue query;
  // The expression `query` came from, for the exact ranking.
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
  std::vector<search_lsm::SearchFilter> filter_terms;
  const exec::walker::ExecEnv* env = nullptr;
};

// At most k rows binding the node column to a node and the score column to
// its score, best first (ties by node id). The vector index answers when it
// can be trusted for the request; otherwise every node of the label is
// scored exactly, so rows never depend on what was flushed.
exec::ExecResult<std::vector<exec::Row>> vector_query_nodes(const VectorQueryRequest& request);

}  // namespace velk::procedure
