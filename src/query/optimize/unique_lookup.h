#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "query/cost/planner_statistics.h"
#include "query/plan/logical_plan.h"

// Replacing a filtered full scan by a lookup through a unique or equality
// index, a composite index, or the node id.
namespace velk::plan::unique_lookup {

struct PropertyLookup {
  std::string label;  // empty: the scan had no label
  std::string property;
  Expr value;
  bool multiple = false;  // false: the property is unique for the label
  std::optional<Expr> residual;
};

struct TupleLookup {
  std::vector<std::string> properties;
  std::vector<Expr> values;
  std::optional<Expr> residual;
};

// (property, copy of the other side) for `v.p = e` or `e = v.p`.
std::optional<std::pair<std::string, Expr>> match_property_equality(const Expr& conjunct, const std::string& variable);

// The predicate without the conjuncts at `positions` (left-to-right AND
// leaves); nothing when none remains.
std::optional<Expr> remove_conjuncts(const Expr& predicate, const std::set<size_t>& positions);

// First unique candidate in conjunct order, else the first indexed one. With
// `outer`, the value may mention only those names; without, none at all.
std::optional<PropertyLookup> find_property_lookup(const Expr& predicate, const std::string& variable,
                                                   const std::optional<std::string>& label,
                                                   const PlannerStatistics& statistics, const VarSet* outer);

// Equalities covering a uniqueness constraint of the label, else a declared
// composite index definition; the one with the most properties wins, the
// earliest on ties.
std::optional<TupleLookup> find_tuple_lookup(const Expr& predicate, const std::string& variable,
                                             const std::string& label, const PlannerStatistics& statistics);

// The id expression when the whole predicate is `id(v) = e` (or elementId,
// either side) and e mentions no variable.
std::optional<Expr> find_id_lookup(const Expr& predicate, const std::string& variable);

LogicalPlan build_property_lookup(PropertyLookup lookup, const std::string& variable);

// A scan with nothing pushed into it and no projection list.
bool is_bare_scan(const LogicalPlan& plan);

LogicalPlan rewrite_unique_lookups(LogicalPlan plan, const PlannerStatistics& statistics);

}  // namespace velk::plan::unique_lookup
