#include "query/plan/predicates.h"

#include <algorithm>

#include "query/plan/expr_util.h"

namespace velk::plan {

namespace {

const ast::BinaryExpr* as_and(const Expr& e) {
  auto* b = e.as<ast::BinaryExpr>();
  return b && b->op == ast::BinaryOp::And ? b : nullptr;
}

}  // namespace

void collect_conjunct_refs(const Expr& predicate, std::vector<const Expr*>& out) {
  const Expr* cur = &predicate;
  while (const ast::BinaryExpr* b = as_and(*cur)) {
    collect_conjunct_refs(*b->lhs, out);
    cur = b->rhs.get();
  }
  out.push_back(cur);
}

void split_conjuncts(const Expr& predicate, std::vector<Expr>& out) {
  std::vector<const Expr*> refs;
  collect_conjunct_refs(predicate, refs);
  for (const Expr* r : refs) out.push_back(r->clone());
}

void mentioned_variables(const Expr& e, VarSet& out) {
  std::vector<std::string> names;
  if (auto* v = e.as<ast::Variable>()) {
    out.insert(v->ident.name);
  } else if (auto* lc = e.as<ast::ListComprehension>()) {
    out.insert(lc->variable.name);
  } else if (auto* q = e.as<ast::QuantifierExpr>()) {
    out.insert(q->variable.name);
  } else if (auto* r = e.as<ast::ReduceExpr>()) {
    out.insert(r->accumulator.name);
    out.insert(r->variable.name);
  } else if (auto* pp = e.as<ast::PatternPredicate>()) {
    pattern_variables(pp->chain, names);
  } else if (auto* pc = e.as<ast::PatternComprehension>()) {
    pattern_variables(pc->chain, names);
    if (pc->variable) names.push_back(pc->variable->name);
  } else if (auto* ex = e.as<ast::ExistsSubquery>()) {
    for (const auto& p : ex->match.patterns) {
      pattern_variables(p.chain, names);
      if (p.variable) names.push_back(p.variable->name);
    }
  }
  out.insert(names.begin(), names.end());
  for_each_child(e, [&](const Expr& c) { mentioned_variables(c, out); });
}

std::optional<Expr> conjoin(std::vector<Expr> conjuncts) {
  if (conjuncts.empty()) return std::nullopt;
  uint64_t start = conjuncts.front().span.start;
  Expr acc = std::move(conjuncts.front());
  for (size_t i = 1; i < conjuncts.size(); ++i) {
    Span s{start, conjuncts[i].span.end};
    acc = make_binary(ast::BinaryOp::And, std::move(acc), std::move(conjuncts[i]), s);
  }
  return acc;
}

std::pair<std::vector<Expr>, std::vector<Expr>> partition_conjuncts_by_variables(std::vector<Expr> conjuncts,
                                                                                 const VarSet& vars) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  for (auto& c : conjuncts) {
    VarSet m;
    mentioned_variables(c, m);
    bool shares = std::any_of(m.begin(), m.end(), [&](const std::string& n) { return vars.count(n) > 0; });
    (shares ? out.second : out.first).push_back(std::move(c));
  }
  return out;
}

bool is_subset(const VarSet& a, const VarSet& b) { return std::includes(b.begin(), b.end(), a.begin(), a.end()); }

}  // namespace velk::plan
