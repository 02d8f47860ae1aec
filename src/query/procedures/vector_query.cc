#include "query/procedures/vector_query.h"

#include "query/plan/expr_util.h"

namespace velk::procedure {

namespace {

constexpr uint8_t kEuclidean = 2;

std::string_view similarity_function(uint8_t metric) {
  switch (metric) {
    case 0: return "cosine_similarity";
    case 1: return "dot_product";
    default: return "euclidean_distance";
  }
}

}  // namespace

exec::ExecResult<std::vector<exec::Row>> vector_query_nodes(const VectorQueryRequest& request) {
  // The exact scan, similarity and top-k sort the optimiser replaced, so
  // declaring a vector index never changes what a query returns.
  using namespace plan;
  const Span span = request.query_expr->span;
  NodeScan scan;
  scan.label = request.label;
  scan.variable = request.node_column;
  LogicalPlan source(std::move(scan));
  if (request.filter) source = LogicalPlan(Filter{box(std::move(source)), *request.filter});

  Expr score = make_call(std::string(similarity_function(request.metric)),
                         {make_property(make_variable(request.node_column, span), request.property, span, span),
                          *request.query_expr},
                         span);
  Project project;
  project.input = box(std::move(source));
  project.items.push_back(ProjectionItem{std::move(score), request.score_column});
  project.replace = false;

  TopN top;
  top.input = box(LogicalPlan(std::move(project)));
  // Nearest first: the largest similarity, or the smallest distance.
  top.sort_keys.push_back(SortKey{make_variable(request.score_column, span), request.metric != kEuclidean});
  top.limit = RowCount::literal(request.k);
  return exec::walker::execute_plan(LogicalPlan(std::move(top)), *request.env, nullptr);
}

}  // namespace velk::procedure
