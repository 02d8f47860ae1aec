// A vector search answered without an index: the exact scan, similarity and
// top-k sort the optimiser replaced, so declaring a vector index never
// changes what a query returns.

#include "query/exec/walker/walker_ops.h"
#include "query/plan/expr_util.h"

namespace velk::exec::walker {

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

ExecResult<Rows> execute_vector_search(const plan::VectorSearch& node, const ExecEnv& env, const Row* outer) {
  using namespace plan;
  const Span span = node.query.span;
  NodeScan scan;
  scan.label = node.label;
  scan.variable = node.variable;
  LogicalPlan source(std::move(scan));
  if (node.filter) source = LogicalPlan(Filter{box(std::move(source)), *node.filter});

  Expr score = make_call(std::string(similarity_function(node.metric)),
                         {make_property(make_variable(node.variable, span), node.property, span, span), node.query}, span);
  Project project;
  project.input = box(std::move(source));
  project.items.push_back(ProjectionItem{std::move(score), node.score_alias});
  project.replace = false;

  TopN top;
  top.input = box(LogicalPlan(std::move(project)));
  // Nearest first: the largest similarity, or the smallest distance.
  top.sort_keys.push_back(SortKey{make_variable(node.score_alias, span), node.metric != kEuclidean});
  top.limit = node.k;
  return execute_plan(LogicalPlan(std::move(top)), env, outer);
}

}  // namespace velk::exec::walker
