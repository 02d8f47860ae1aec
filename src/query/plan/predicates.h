#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "query/plan/logical_plan.h"

// Conjunct and variable helpers shared by lowering and the optimiser.
namespace velk::plan {

// Appends copies of the conjuncts (leaves of the AND tree), left to right.
void split_conjuncts(const Expr& predicate, std::vector<Expr>& out);
// The same, as references into `predicate`.
void collect_conjunct_refs(const Expr& predicate, std::vector<const Expr*>& out);

// Every variable name the expression mentions, names it introduces included.
void mentioned_variables(const Expr& e, VarSet& out);

// Left-deep AND of the conjuncts; each new AND spans from the first conjunct's
// start to its right operand's end.
std::optional<Expr> conjoin(std::vector<Expr> conjuncts);

// (conjuncts mentioning none of `vars`, conjuncts mentioning at least one).
std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts_by_variables(std::vector<Expr> conjuncts,
                                                                                 const VarSet& vars);

bool is_subset(const VarSet& a, const VarSet& b);

}  // namespace velk::plan
