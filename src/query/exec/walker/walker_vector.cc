// The VectorSearch operator: resolves the query vector, k and the beam
// width, then hands the search to the vector procedures.

#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_ops.h"
#include "query/procedures/search_filter.h"
#include "query/procedures/vector_query.h"

namespace velk::exec::walker {

ExecResult<Rows> execute_vector_search(const plan::VectorSearch& node, const ExecEnv& env, const Row* outer) {
  (void)outer;
  procedure::VectorQueryRequest request;
  auto query = expr::evaluate(node.query, Row{}, env.params);
  if (!query) return std::unexpected(ExecError(std::move(query).error()));
  request.query = std::move(*query);
  request.query_expr = &node.query;
  if (const auto* literal = std::get_if<plan::RowCount::Literal>(&node.k.value)) {
    request.k = literal->value;
  } else {
    request.k = VELK_TRY(map_get_required(std::get<plan::RowCount::Parameter>(node.k.value).name, env.params, "LIMIT"));
  }
  // Any other value than a non-negative integer leaves the width to the
  // search.
  if (const RuntimeValue* ef = env.params.get("__vector_ef")) {
    if (const int64_t* i = ef->as_integer(); i && *i >= 0) request.ef = static_cast<uint64_t>(*i);
  }
  request.node_column = node.variable;
  request.label = node.label;
  request.property = node.property;
  request.score_column = node.score_alias;
  request.metric = node.metric;
  request.filter = node.filter;
  // The equalities of WHERE an index can test; the full predicate still
  // decides every row.
  if (node.filter) procedure::filter_terms_from_predicate(*node.filter, node.variable, env.params, request.filter_terms);
  request.env = &env;
  request.order_by_semantics = true;
  return procedure::vector_query_nodes(request);
}

}  // namespace velk::exec::walker
