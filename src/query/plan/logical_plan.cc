#include "query/plan/logical_plan.h"

#include <algorithm>
#include <type_traits>

namespace velk::plan {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

constexpr std::string_view kNames[] = {
    "NodeScan", "NodeById", "NodeByPropertyValue", "NodeByPropertyTuple", "Expand", "Filter",
    "Project", "DiscardResult", "Aggregate", "TopN", "Distinct", "Union", "Unwind", "Empty",
    "CrossProduct", "HashJoin", "HashSemiJoin", "Argument", "SemiApply", "Apply", "PatternList",
    "Create", "Merge", "Set", "Remove", "Delete", "Foreach", "MultiwayJoin", "EdgeTypeCount",
    "VectorSearch", "CallProcedure"};
static_assert(std::size(kNames) == std::variant_size_v<PlanNode>);

template <class T>
concept HasInput = requires(T t) { t.input; };
template <class T>
concept HasLeftRight = requires(T t) {
  t.left;
  t.right;
};
template <class T>
concept HasSubplan = requires(T t) { t.subplan; };

bool is_write_variant(const LogicalPlan& p) {
  size_t v = p.variant();
  return v >= 21 && v <= 26;
}

}  // namespace

const std::string& SetItem::variable() const {
  return std::visit([](const auto& k) -> const std::string& { return k.variable; }, kind);
}

const std::string& RemoveItem::variable() const {
  return std::visit([](const auto& k) -> const std::string& { return k.variable; }, kind);
}

std::string_view LogicalPlan::name() const {
  if (auto* e = as<Expand>(); e && e->optional) return "OptionalExpand";
  if (auto* p = as<Project>(); p && p->distinct) return "ProjectDistinct";
  if (auto* u = as<Union>(); u && u->all) return "UnionAll";
  if (auto* h = as<HashSemiJoin>(); h && h->anti) return "AntiHashSemiJoin";
  if (auto* s = as<SemiApply>(); s && s->anti) return "AntiSemiApply";
  if (auto* d = as<Delete>(); d && d->detach) return "DetachDelete";
  return kNames[variant()];
}

std::vector<const LogicalPlan*> LogicalPlan::children() const {
  std::vector<const LogicalPlan*> out;
  for (LogicalPlan* c : const_cast<LogicalPlan*>(this)->children_mut()) out.push_back(c);
  return out;
}

std::vector<LogicalPlan*> LogicalPlan::children_mut() {
  std::vector<LogicalPlan*> out;
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Foreach>) {
          out.push_back(n.input.get());
          out.push_back(n.body.get());
        } else if constexpr (HasSubplan<T>) {
          out.push_back(n.input.get());
          out.push_back(n.subplan.get());
        } else if constexpr (HasLeftRight<T>) {
          out.push_back(n.left.get());
          out.push_back(n.right.get());
        } else if constexpr (HasInput<T>) {
          out.push_back(n.input.get());
        }
      },
      node);
  return out;
}

bool LogicalPlan::contains_writes() const {
  if (is_write_variant(*this)) return true;
  for (const LogicalPlan* c : children()) {
    if (c->contains_writes()) return true;
  }
  return false;
}

bool LogicalPlan::child_contains_writes(const PlanBox& child) {
  return child && child->contains_writes();
}

void LogicalPlan::bound_variables(VarSet& out) const {
  auto input_of = [&](const PlanBox& b) {
    if (b) b->bound_variables(out);
  };
  std::visit(
      overloaded{
          [&](const NodeScan& n) { out.insert(n.variable); },
          [&](const NodeById& n) {
            input_of(n.input);
            out.insert(n.variable);
          },
          [&](const NodeByPropertyValue& n) {
            input_of(n.input);
            out.insert(n.variable);
          },
          [&](const NodeByPropertyTuple& n) {
            input_of(n.input);
            out.insert(n.variable);
          },
          [&](const Expand& n) {
            input_of(n.input);
            out.insert(n.to);
            if (n.rel_variable) out.insert(*n.rel_variable);
            if (n.path_variable) out.insert(*n.path_variable);
          },
          [&](const Filter& n) { input_of(n.input); },
          [&](const TopN& n) { input_of(n.input); },
          [&](const Distinct& n) { input_of(n.input); },
          [&](const SemiApply& n) { input_of(n.input); },
          [&](const Project& n) {
            for (const auto& i : n.items) out.insert(i.alias);
            if (!n.replace) input_of(n.input);
          },
          [&](const Aggregate& n) {
            for (const auto& k : n.group_keys) out.insert(k.alias);
            for (const auto& a : n.aggregates) out.insert(a.alias);
          },
          [&](const Union& n) {
            VarSet l, r;
            if (n.left) n.left->bound_variables(l);
            if (n.right) n.right->bound_variables(r);
            std::set_intersection(l.begin(), l.end(), r.begin(), r.end(),
                                  std::inserter(out, out.end()));
          },
          [&](const Unwind& n) {
            input_of(n.input);
            out.insert(n.alias);
          },
          [&](const PatternList& n) {
            input_of(n.input);
            out.insert(n.alias);
          },
          [&](const Empty&) {},
          [&](const DiscardResult&) {},
          [&](const CrossProduct& n) {
            input_of(n.left);
            input_of(n.right);
          },
          [&](const Apply& n) {
            input_of(n.input);
            input_of(n.subplan);
          },
          [&](const HashJoin& n) {
            input_of(n.left);
            input_of(n.right);
          },
          [&](const HashSemiJoin& n) { input_of(n.left); },
          [&](const Foreach& n) { input_of(n.input); },
          [&](const Argument& n) { out.insert(n.variables.begin(), n.variables.end()); },
          [&](const Create& n) {
            input_of(n.input);
            for (const auto& item : n.items) {
              if (auto* node = std::get_if<CreateItem::Node>(&item.kind)) {
                out.insert(node->variable);
              } else if (auto* rel = std::get_if<CreateItem::Relationship>(&item.kind)) {
                if (rel->variable) out.insert(*rel->variable);
              }
            }
          },
          [&](const Merge& n) {
            input_of(n.input);
            for (const auto& item : n.pattern) {
              if (auto* node = std::get_if<CreateItem::Node>(&item.kind)) {
                out.insert(node->variable);
              } else if (auto* rel = std::get_if<CreateItem::Relationship>(&item.kind)) {
                if (rel->variable) out.insert(*rel->variable);
              }
            }
          },
          [&](const Set& n) { input_of(n.input); },
          [&](const Remove& n) { input_of(n.input); },
          [&](const Delete& n) { input_of(n.input); },
          [&](const MultiwayJoin& n) {
            for (const auto& v : n.vars) out.insert(v.variable);
          },
          [&](const EdgeTypeCount& n) { out.insert(n.alias); },
          [&](const VectorSearch& n) {
            out.insert(n.variable);
            out.insert(n.score_alias);
          },
          [&](const CallProcedure& n) {
            for (const auto& y : n.yields) out.insert(y.second);
          },
      },
      node);
}

}  // namespace velk::plan
