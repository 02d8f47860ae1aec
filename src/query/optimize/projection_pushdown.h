#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "query/plan/logical_plan.h"

// Recording in every scan which properties of its variable the plan reads.
namespace velk::plan::optimize {

struct PropertyUse {
  struct All {
    bool operator==(const All&) const = default;
  };
  std::variant<All, std::set<std::string>> use;
  bool is_all() const { return std::holds_alternative<All>(use); }
  bool operator==(const PropertyUse&) const = default;
};

// Per variable name, with no scoping: equal names share one entry.
struct PropertyReferences {
  std::map<std::string, PropertyUse> entries;

  void add(const std::string& variable, const std::string& property);
  void mark_all(const std::string& variable);
};

void collect_expression_references(const Expr& e, PropertyReferences& refs);
void collect_set_action_references(const SetItem& action, PropertyReferences& refs);
void collect_property_references(const LogicalPlan& plan, PropertyReferences& refs);
// The names of `next` that also occur in `old`, sorted.
std::vector<std::string> intersect_property_lists(const std::vector<std::string>& old, const std::set<std::string>& next);
LogicalPlan push_down_property_projections(LogicalPlan plan, const PropertyReferences& refs);

}  // namespace velk::plan::optimize
