#include "query/procedures/vector_query.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "core/profile.h"
#include "query/exec/eval.h"
#include "query/exec/functions/functions.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "query/plan/expr_util.h"
#include "query/procedures/bounded_search.h"
#include "query/procedures/procedure_output.h"
#include "query/procedures/vector_index_search.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

namespace {

using exec::ExecError;
using exec::ExecResult;
using exec::Row;
using exec::RuntimeValue;
using exec::Span;

struct Scored {
  // Ascending is best first: the negated similarity, or the distance.
  double key = 0.0;
  NodeId id;
  double score = 0.0;
  Row row;
};

bool scored_before(const Scored& a, const Scored& b) {
  const auto c = std::strong_order(a.key, b.key);
  if (c != 0) return c < 0;
  return a.id < b.id;
}

// Every node of the label (or of all labels) scored against the query. Only
// the best k live in a heap with the worst on top, so memory follows k, not
// the node count; the rows equal a full sort's first k.
ExecResult<std::vector<Row>> exact_scan(const VectorQueryRequest& request, Span span) {
  profile::TimedScope timed("procedure::vector_exact_scan");
  const exec::walker::ExecEnv& env = *request.env;
  const Snapshot& snapshot = env.snapshot;
  auto nodes = VELK_TRY(request.label ? snapshot.scan_label_nodes(*request.label, std::nullopt, {}, env.limits)
                                      : snapshot.scan_all_nodes(std::nullopt, {}, env.limits));
  std::vector<Scored> heap;
  for (auto& record : nodes) {
    VELK_TRY(exec::walker::check_deadline(env));
    exec::NodeValue node = exec::walker::node_from_record(std::move(record));
    const NodeId id = node.id;
    std::optional<RuntimeValue> vector;
    if (const RuntimeValue* p = node.properties.get(request.property)) vector = *p;
    Row row;
    row.insert(request.node_column, RuntimeValue::node(std::move(node)));
    if (request.filter) {
      const RuntimeValue keep = VELK_TRY(exec::expr::evaluate(*request.filter, row, env.params));
      const bool* b = keep.as_bool();
      if (!b || !*b) continue;
    }
    if (!vector) continue;
    auto scored = VELK_TRY(exec::expr::vector_similarity(request.metric, *vector, request.query, span));
    if (!scored) continue;
    const double score = scored->first;
    Scored entry{request.metric == kEuclideanMetric ? score : -score, id, score, {}};
    if (heap.size() == request.k) {
      if (!scored_before(entry, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), scored_before);
      heap.pop_back();
    }
    entry.row = std::move(row);
    heap.push_back(std::move(entry));
    std::push_heap(heap.begin(), heap.end(), scored_before);
  }
  std::sort_heap(heap.begin(), heap.end(), scored_before);
  std::vector<Row> rows;
  rows.reserve(heap.size());
  for (auto& e : heap) {
    e.row.insert(request.score_column, RuntimeValue::float_(e.score));
    rows.push_back(std::move(e.row));
  }
  return rows;
}

std::string_view similarity_function(uint8_t metric) {
  switch (metric) {
    case 0: return "cosine_similarity";
    case 1: return "dot_product";
    default: return "euclidean_distance";
  }
}

// The scan, similarity and top-k sort the optimiser replaced, run as they
// were written: null scores and non-vector values behave as in the query.
ExecResult<std::vector<Row>> ordered_scan(const VectorQueryRequest& request) {
  profile::TimedScope timed("procedure::vector_ordered_scan");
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
  top.sort_keys.push_back(SortKey{make_variable(request.score_column, span), request.metric != kEuclideanMetric});
  top.limit = RowCount::literal(request.k);
  return exec::walker::execute_plan(LogicalPlan(std::move(top)), *request.env, nullptr);
}

// The index's answer, or none when it declines; timed apart from the scans
// so that profiles (and tests) tell which road a query took.
ExecResult<std::optional<std::vector<Row>>> index_answer(const VectorQueryRequest& request) {
  profile::TimedScope timed("procedure::vector_index_search");
  return vector_index_search(request);
}

// True also for a query that is no vector at all. Floats are read in place.
bool finite_query(const VectorQueryRequest& request) {
  auto finite = [](float c) { return std::isfinite(c); };
  if (const auto* floats = request.query.as_vector()) return std::all_of(floats->begin(), floats->end(), finite);
  auto query = vector_from_value(request.query);
  return !query || std::all_of(query->begin(), query->end(), finite);
}

}  // namespace

ExecResult<std::vector<Row>> vector_query_nodes(const VectorQueryRequest& request) {
  if (request.order_by_semantics) {
    if (request.k == 0) return std::vector<Row>{};
    // A descending order puts null scores first and the index holds no node
    // without a vector, so only the scan can place them; an ascending one
    // puts them last, behind k index rows when there are k.
    if (request.metric != kEuclideanMetric || !finite_query(request)) return ordered_scan(request);
    auto answer = VELK_TRY(index_answer(request));
    if (answer && answer->size() == request.k) return std::move(*answer);
    VELK_TRY(require_bounded(request.env->context.bounded_only, false));
    return ordered_scan(request);
  }
  if (!finite_query(request)) {
    return std::unexpected(ExecError::runtime("vector query contains a non-finite component (NaN or infinity)"));
  }
  if (request.k == 0) return std::vector<Row>{};
  if (auto answer = VELK_TRY(index_answer(request))) return std::move(*answer);
  // The exact road reads every node of the label.
  VELK_TRY(require_bounded(request.env->context.bounded_only, false));
  const Span span = request.query_expr ? request.query_expr->span : Span{};
  return exact_scan(request, span);
}

}  // namespace velk::procedure
