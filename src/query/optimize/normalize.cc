#include "query/optimize/normalize.h"

#include "core/result.h"
#include "query/optimize/walk.h"
#include "query/plan/predicates.h"

namespace velk::plan::normalize {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_true(const Expr& e) {
  const auto* l = e.as<ast::Literal>();
  const auto* b = l ? std::get_if<bool>(&l->value) : nullptr;
  return b && *b;
}

bool guaranteed_by(const Expr& e, const Expand& x) {
  const auto* f = e.as<ast::FunctionCall>();
  if (!f || f->args.size() != 2 || f->name.empty() || !ascii_iequals(f->name.front().name, "__label_eq")) return false;
  const auto* v = f->args[0].as<ast::Variable>();
  const auto* l = f->args[1].as<ast::Literal>();
  const auto* label = l ? std::get_if<std::string>(&l->value) : nullptr;
  if (!v || v->ident.name != x.to || !label) return false;
  for (const auto& t : x.to_labels) {
    if (t == *label) return true;
  }
  return false;
}

}  // namespace

LogicalPlan normalize_filters(LogicalPlan plan) {
  optimize::rewrite_children(plan, [](LogicalPlan c) { return normalize_filters(std::move(c)); });
  auto* f = plan.as<Filter>();
  if (!f) return plan;
  if (is_true(f->predicate)) return std::move(*f->input);
  if (const auto* x = f->input->as<Expand>(); x && guaranteed_by(f->predicate, *x)) return std::move(*f->input);
  if (auto* inner = f->input->as<Filter>()) {
    std::vector<Expr> terms;
    split_conjuncts(inner->predicate, terms);
    split_conjuncts(f->predicate, terms);
    auto merged = conjoin(std::move(terms));
    VELK_ASSERT(merged.has_value(), "at least one term present");
    return LogicalPlan(Filter{std::move(inner->input), std::move(*merged)});
  }
  return plan;
}

}  // namespace velk::plan::normalize
