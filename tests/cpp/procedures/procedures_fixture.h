#pragma once

// Graph procedures run through the row executor on a committed graph, and
// projections built by hand for the algorithms' known answers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "query/procedures/algo_graph.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"
#include "walker/walker_fixture.h"

namespace velk::procedures_test {

using walker_test::Graph;
using walker_test::make_id;
using walker_test::run;

// A projection over ids make_id(0..n-1) with the listed edges.
inline procedure::AlgoGraph graph_of(uint32_t n, const std::vector<std::pair<uint32_t, uint32_t>>& edges,
                                     double weight = 1.0) {
  procedure::AlgoGraph g;
  for (uint32_t i = 0; i < n; ++i) g.add_node(make_id(i));
  for (auto [a, b] : edges) g.add_edge(make_id(a), make_id(b), weight);
  g.finish();
  return g;
}

inline procedure::AlgoGraph undirected(uint32_t n, const std::vector<std::pair<uint32_t, uint32_t>>& edges) {
  procedure::AlgoGraph g;
  for (uint32_t i = 0; i < n; ++i) g.add_node(make_id(i));
  for (auto [a, b] : edges) {
    g.add_edge(make_id(a), make_id(b), std::nullopt);
    if (a != b) g.add_edge(make_id(b), make_id(a), std::nullopt);
  }
  g.finish();
  return g;
}

struct PastDeadline {
  runtime::QueryContext ctx;
  PastDeadline() { ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1); }
  procedure::DeadlinePoll poll() const { return procedure::DeadlinePoll(&ctx); }
};

inline procedure::DeadlinePoll no_deadline() { return procedure::DeadlinePoll(nullptr); }

// The error text of a failed call, or "" when it ran.
inline std::string error_of(const exec::ExecResult<std::vector<exec::Row>>& r) {
  return r ? std::string() : r.error().to_string();
}

using test::compact_once;

inline std::string eval_text(std::string_view message) { return "EvalError: " + std::string(message) + " at [0..0)"; }

}  // namespace velk::procedures_test
