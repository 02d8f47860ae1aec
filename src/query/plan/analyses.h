#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "query/plan/logical_plan.h"

// Read-only walks over a finished plan: the variable sets and write flag the
// executors receive, and the decorrelation helpers.
namespace velk::plan {

struct ExecContext {
  VarSet referenced_variables_on;
  VarSet referenced_variables_off;
  bool write_operator_flag = false;
  // Node variables whose whole values can reach the plan's result: through
  // its rows (no replacing projection or aggregate cuts them off) or inside
  // a path.
  VarSet result_node_variables;
  // Node variables yielded by a procedure call that the plan reads only for
  // their ids (id(v), elementId(v), v._id) and that a projection cuts off
  // before the result: the call need not read their properties.
  VarSet id_only_variables;
  // Variables the plan names (they are in referenced_variables_on) but
  // reads for their identity alone: ids, null tests and counts. Empty when
  // the plan writes.
  VarSet identity_only_variables;
  // Set for a run on the caller's thread, where an interrupt waits for the
  // statement: a procedure whose work the call does not bound refuses
  // (ExecError::Unbounded) instead of starting it.
  bool bounded_only = false;
};

// Variables an expression reads; no scoping (names bound inside count too).
void collect_variables(const Expr& e, VarSet& out);
void collect_referenced_variables(const LogicalPlan& plan, VarSet& out, bool include_delete_targets);
bool analyze_write_operators(const LogicalPlan& plan);
void collect_relationship_variables(const LogicalPlan& plan, VarSet& out);
void collect_node_variables(const LogicalPlan& plan, VarSet& out);
bool is_relationship_only(const std::string& name, const VarSet& relationships, const VarSet& nodes);
ExecContext build_exec_context(const LogicalPlan& plan);

namespace decorrelation {

using LabelledBindings = std::map<std::string, std::optional<std::string>>;

void collect_arguments(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out);
void collect_labelled_bindings(const LogicalPlan& plan, LabelledBindings& out);
// True only for plans `replace_argument` can rebuild.
bool is_simple_subplan(const LogicalPlan& plan);
LogicalPlan replace_argument(const LogicalPlan& plan, const std::string& variable, const std::string& label);

}  // namespace decorrelation

}  // namespace velk::plan
