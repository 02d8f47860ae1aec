#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "query/cost/planner_statistics.h"
#include "query/plan/logical_plan.h"

// Predicate selectivity and row-count estimation over the planner statistics.
// Everything here is infallible: missing statistics select fixed defaults.
namespace velk::plan {

// What the estimator knows of one bound variable.
struct VariableBinding {
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> edge_types;
  bool operator==(const VariableBinding&) const = default;
};
using BindingMap = std::map<std::string, VariableBinding, std::less<>>;

struct SelectivityContext {
  std::map<std::string, const LabelStatistics*, std::less<>> variables;
  const PlannerStatistics* statistics = nullptr;

  static SelectivityContext from_bindings(const BindingMap& bindings, const PlannerStatistics& statistics);
};

struct PlanEstimate {
  std::string_view op;
  double rows = 0.0;
  std::vector<PlanEstimate> children;
  BindingMap bindings;
};

namespace cardinality {

inline constexpr double kDefaultEq = 0.1;
inline constexpr double kDefaultNe = 0.9;
inline constexpr double kDefaultRange = 0.33;

// The unclamped fraction of rows the predicate keeps.
double selectivity(const Expr& predicate, const SelectivityContext& ctx);
const PropertyStatistics* property_statistics(const SelectivityContext& ctx, std::string_view variable,
                                              std::string_view property);
// (variable, property, literal) for `v.p` compared with a literal.
std::optional<std::tuple<std::string, std::string, ast::Literal>> property_comparison(const Expr& side,
                                                                                     const Expr& other);
double comparison_selectivity(ast::BinaryOp op, const PropertyStatistics& stats, const ast::Literal& literal);
// Clamped to [0, 1]; not-a-number counts as 0.5.
double clamp_selectivity(double s);

PlanEstimate estimate_plan(const LogicalPlan& plan, const PlannerStatistics& statistics);
double lookup_rows(const PlannerStatistics& statistics, std::string_view label, std::string_view property);
double rows_per_value(const PlannerStatistics& statistics, std::string_view label, std::string_view property);
std::optional<double> distinct_values(const Expr& key, const PlannerStatistics& statistics, const BindingMap& bindings);
double distinct_projection_rows(double rows, const std::vector<ProjectionItem>& columns,
                                const PlannerStatistics& statistics, const BindingMap& bindings);

}  // namespace cardinality

}  // namespace velk::plan
