#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "query/cost/planner_statistics.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"

namespace velk::plan::testing {

inline LogicalPlan lowered(std::string_view text) {
  auto stmt = parser::parse_text(text);
  EXPECT_TRUE(stmt) << text;
  if (!stmt) return LogicalPlan();
  auto plan = lower::lower_union(*stmt, true);
  EXPECT_TRUE(plan) << text << ": " << (plan ? "" : plan.error().to_string());
  return plan ? std::move(*plan) : LogicalPlan();
}

inline Expr expr(std::string_view text) {
  auto e = parser::parse_expression_text(text);
  EXPECT_TRUE(e) << text;
  return e ? std::move(*e) : Expr();
}

inline LogicalPlan scan(const std::string& v, std::optional<std::string> label = std::nullopt) {
  return LogicalPlan(NodeScan{std::move(label), v, {}, std::nullopt});
}

inline LogicalPlan filter(LogicalPlan input, std::string_view predicate) {
  return LogicalPlan(Filter{box(std::move(input)), expr(predicate)});
}

// Statistics builder for tests.
struct StatsBuilder {
  PlannerStatistics s;

  StatsBuilder& nodes(uint64_t n) {
    s.node_count = n;
    return *this;
  }
  StatsBuilder& label(const std::string& l, uint64_t count) {
    s.labels[l].label = l;
    s.labels[l].node_count = count;
    return *this;
  }
  PropertyStatistics& prop(const std::string& l, const std::string& p) {
    s.labels[l].label = l;
    return s.labels[l].properties[p];
  }
  StatsBuilder& unique(const std::string& l, const std::string& p) {
    prop(l, p).unique = true;
    return *this;
  }
  StatsBuilder& indexed(const std::string& l, const std::string& p) {
    prop(l, p).indexed = true;
    return *this;
  }
  StatsBuilder& edge(const std::string& t, uint64_t count, double out, double in) {
    auto& e = s.edge_types[t];
    e.edge_type = t;
    e.edge_count = count;
    e.out_degree = out;
    e.in_degree = in;
    return *this;
  }
  PlannerStatistics build() const { return s; }
};

}  // namespace velk::plan::testing
