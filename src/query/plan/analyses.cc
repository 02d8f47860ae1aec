#include "query/plan/analyses.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <type_traits>

#include "core/result.h"
#include "query/plan/expr_util.h"

namespace velk::plan {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Where an operator names variables: in its expressions, as the argument
// of a count, or by name alone (the targets of writes).
struct ReferenceSink {
  std::function<void(const Expr&)> expr;
  std::function<void(const Expr&)> count_arg;
  std::function<void(const std::string&)> name;
};

ReferenceSink collecting_sink(VarSet& out) {
  auto all = [&out](const Expr& e) { collect_variables(e, out); };
  return ReferenceSink{all, all, [&out](const std::string& v) { out.insert(v); }};
}

void create_items_references(const std::vector<CreateItem>& items, const ReferenceSink& sink) {
  for (const auto& item : items) {
    if (const auto* n = std::get_if<CreateItem::Node>(&item.kind)) {
      for (const auto& [k, v] : n->properties) sink.expr(v);
    } else {
      for (const auto& [k, v] : std::get<CreateItem::Relationship>(item.kind).properties) sink.expr(v);
    }
  }
}

void set_items_references(const std::vector<SetItem>& items, const ReferenceSink& sink) {
  for (const auto& item : items) {
    sink.name(item.variable());
    std::visit(overloaded{
                   [&](const SetItem::Labels&) {},
                   [&](const auto& s) { sink.expr(s.value); },
               },
               item.kind);
  }
}

void aggregate_call_refs(const AggregateCall& call, const ReferenceSink& sink) {
  std::visit(overloaded{
                 [&](const AggregateCall::Count& c) {
                   if (c.expr) sink.count_arg(*c.expr);
                 },
                 [&](const AggregateCall::Percentile& p) {
                   sink.expr(p.value);
                   sink.expr(p.percentile);
                 },
                 [&](const auto& c) { sink.expr(c.expr); },
             },
             call.kind);
}

void own_references(const LogicalPlan& plan, const ReferenceSink& sink, bool include_delete_targets) {
  std::visit(overloaded{
                 [&](const NodeById& n) { sink.expr(n.id); },
                 [&](const NodeByPropertyValue& n) { sink.expr(n.value); },
                 [&](const NodeByPropertyTuple& n) {
                   for (const auto& v : n.values) sink.expr(v);
                 },
                 [&](const Filter& n) { sink.expr(n.predicate); },
                 [&](const Project& n) {
                   for (const auto& i : n.items) sink.expr(i.expr);
                 },
                 [&](const Aggregate& n) {
                   for (const auto& k : n.group_keys) sink.expr(k.expr);
                   for (const auto& a : n.aggregates) aggregate_call_refs(a.call, sink);
                 },
                 [&](const TopN& n) {
                   for (const auto& k : n.sort_keys) sink.expr(k.expr);
                 },
                 [&](const Unwind& n) { sink.expr(n.expr); },
                 [&](const PatternList& n) { sink.expr(n.expr); },
                 [&](const Foreach& n) { sink.expr(n.list); },
                 [&](const HashJoin& n) {
                   for (const auto& k : n.keys) {
                     sink.expr(k.first);
                     sink.expr(k.second);
                   }
                   if (n.residual) sink.expr(*n.residual);
                 },
                 [&](const HashSemiJoin& n) {
                   for (const auto& k : n.keys) {
                     sink.expr(k.first);
                     sink.expr(k.second);
                   }
                   if (n.residual) sink.expr(*n.residual);
                 },
                 [&](const Create& n) { create_items_references(n.items, sink); },
                 [&](const Merge& n) {
                   create_items_references(n.pattern, sink);
                   set_items_references(n.on_match, sink);
                   set_items_references(n.on_create, sink);
                 },
                 [&](const Set& n) { set_items_references(n.items, sink); },
                 [&](const Remove& n) {
                   for (const auto& i : n.items) sink.name(i.variable());
                 },
                 [&](const Delete& n) {
                   for (const auto& e : n.exprs) {
                     if (!include_delete_targets && e.as<ast::Variable>()) continue;
                     sink.expr(e);
                   }
                 },
                 [&](const VectorSearch& n) { sink.expr(n.query); },
                 [&](const CallProcedure& n) {
                   for (const auto& a : n.args) sink.expr(a);
                 },
                 [&](const auto&) {},
             },
             plan.node);
}

void all_references(const LogicalPlan& plan, const ReferenceSink& sink, bool include_delete_targets) {
  own_references(plan, sink, include_delete_targets);
  for (const LogicalPlan* c : plan.children()) all_references(*c, sink, include_delete_targets);
}

// Node and relationship sets of an operator's input subtree.
struct InputSets {
  VarSet rels;
  VarSet nodes;
  bool names_relationship(const std::string& v) const { return is_relationship_only(v, rels, nodes); }
};

InputSets input_sets(const PlanBox& input) {
  InputSets s;
  if (input) {
    collect_relationship_variables(*input, s.rels);
    collect_node_variables(*input, s.nodes);
  }
  return s;
}

bool any_node_item(const std::vector<CreateItem>& items) {
  for (const auto& i : items) {
    if (std::holds_alternative<CreateItem::Node>(i.kind)) return true;
  }
  return false;
}

bool own_node_write(const LogicalPlan& plan) {
  auto set_touches_node = [](const SetItem& i, const InputSets& s) {
    return std::holds_alternative<SetItem::Labels>(i.kind) || !s.names_relationship(i.variable());
  };
  if (const auto* c = plan.as<Create>()) return any_node_item(c->items);
  if (const auto* m = plan.as<Merge>()) {
    if (any_node_item(m->pattern)) return true;
    InputSets s = input_sets(m->input);
    for (const auto& i : m->pattern) {
      const auto& r = std::get<CreateItem::Relationship>(i.kind);
      if (r.variable) s.rels.insert(*r.variable);
      s.nodes.insert(r.from);
      s.nodes.insert(r.to);
    }
    for (const auto& i : m->on_match) {
      if (set_touches_node(i, s)) return true;
    }
    for (const auto& i : m->on_create) {
      if (set_touches_node(i, s)) return true;
    }
    return false;
  }
  if (const auto* st = plan.as<Set>()) {
    InputSets s = input_sets(st->input);
    for (const auto& i : st->items) {
      if (set_touches_node(i, s)) return true;
    }
    return false;
  }
  if (const auto* r = plan.as<Remove>()) {
    InputSets s = input_sets(r->input);
    for (const auto& i : r->items) {
      if (std::holds_alternative<RemoveItem::Labels>(i.kind) || !s.names_relationship(i.variable())) return true;
    }
    return false;
  }
  if (const auto* d = plan.as<Delete>()) {
    if (d->detach) return true;
    InputSets s = input_sets(d->input);
    for (const auto& e : d->exprs) {
      const auto* v = e.as<ast::Variable>();
      if (!v || !s.names_relationship(v->ident.name)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

void collect_variables(const Expr& e, VarSet& out) {
  auto one = [&](const ast::Box<Expr>& b) {
    if (b) collect_variables(*b, out);
  };
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ast::Variable>) {
          out.insert(k.ident.name);
        } else if constexpr (std::is_same_v<T, ast::PropertyRef>) {
          one(k.object);
        } else if constexpr (std::is_same_v<T, ast::IndexExpr>) {
          one(k.object);
          one(k.index);
        } else if constexpr (std::is_same_v<T, ast::SliceExpr>) {
          one(k.object);
          one(k.from);
          one(k.to);
        } else if constexpr (std::is_same_v<T, ast::UnaryExpr> || std::is_same_v<T, ast::IsNullExpr>) {
          one(k.operand);
        } else if constexpr (std::is_same_v<T, ast::BinaryExpr> || std::is_same_v<T, ast::StringMatchExpr>) {
          one(k.lhs);
          one(k.rhs);
        } else if constexpr (std::is_same_v<T, ast::InExpr>) {
          one(k.lhs);
          one(k.list);
        } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
          for (const auto& a : k.args) collect_variables(a, out);
        } else if constexpr (std::is_same_v<T, ast::CaseExpr>) {
          one(k.operand);
          for (const auto& w : k.whens) {
            one(w.when);
            one(w.then);
          }
          one(k.else_);
        } else if constexpr (std::is_same_v<T, ast::ListExpr>) {
          for (const auto& a : k.items) collect_variables(a, out);
        } else if constexpr (std::is_same_v<T, ast::MapLiteral>) {
          for (const auto& en : k.entries) one(en.value);
        } else if constexpr (std::is_same_v<T, ast::ReduceExpr>) {
          one(k.init);
          one(k.list);
          one(k.expr);
        } else if constexpr (std::is_same_v<T, ast::ListComprehension>) {
          // The executors read every variable a comprehension uses.
          one(k.list);
          one(k.where_);
          one(k.map);
        } else if constexpr (std::is_same_v<T, ast::QuantifierExpr>) {
          one(k.list);
          one(k.predicate);
        }
      },
      e.kind);
}

void collect_referenced_variables(const LogicalPlan& plan, VarSet& out, bool include_delete_targets) {
  all_references(plan, collecting_sink(out), include_delete_targets);
}

bool analyze_write_operators(const LogicalPlan& plan) {
  if (own_node_write(plan)) return true;
  for (const LogicalPlan* c : plan.children()) {
    if (analyze_write_operators(*c)) return true;
  }
  return false;
}

void collect_relationship_variables(const LogicalPlan& plan, VarSet& out) {
  auto items = [&](const std::vector<CreateItem>& is) {
    for (const auto& i : is) {
      if (const auto* r = std::get_if<CreateItem::Relationship>(&i.kind); r && r->variable) out.insert(*r->variable);
    }
  };
  if (const auto* e = plan.as<Expand>(); e && e->rel_variable) out.insert(*e->rel_variable);
  if (const auto* c = plan.as<Create>()) items(c->items);
  if (const auto* m = plan.as<Merge>()) items(m->pattern);
  for (const LogicalPlan* c : plan.children()) collect_relationship_variables(*c, out);
}

void collect_node_variables(const LogicalPlan& plan, VarSet& out) {
  auto items = [&](const std::vector<CreateItem>& is) {
    for (const auto& i : is) {
      if (const auto* n = std::get_if<CreateItem::Node>(&i.kind)) {
        out.insert(n->variable);
      } else {
        const auto& r = std::get<CreateItem::Relationship>(i.kind);
        out.insert(r.from);
        out.insert(r.to);
      }
    }
  };
  std::visit(overloaded{
                 [&](const NodeScan& n) { out.insert(n.variable); },
                 [&](const NodeById& n) { out.insert(n.variable); },
                 [&](const NodeByPropertyValue& n) { out.insert(n.variable); },
                 [&](const Expand& n) { out.insert(n.to); },
                 [&](const Create& n) { items(n.items); },
                 [&](const Merge& n) { items(n.pattern); },
                 [&](const MultiwayJoin& n) {
                   for (const auto& v : n.vars) out.insert(v.variable);
                 },
                 [&](const VectorSearch& n) { out.insert(n.variable); },
                 [&](const auto&) {},
             },
             plan.node);
  for (const LogicalPlan* c : plan.children()) collect_node_variables(*c, out);
}

bool is_relationship_only(const std::string& name, const VarSet& relationships, const VarSet& nodes) {
  return relationships.count(name) && !nodes.count(name);
}

namespace {

// Paths hold whole nodes: the endpoints of a step that builds one.
void collect_path_node_variables(const LogicalPlan& plan, VarSet& out) {
  if (const auto* e = plan.as<Expand>(); e && e->path_variable) {
    out.insert(e->from);
    out.insert(e->to);
  }
  for (const LogicalPlan* c : plan.children()) collect_path_node_variables(*c, out);
}

void collect_result_node_variables(const LogicalPlan& plan, VarSet& out) {
  if (const auto* p = plan.as<Project>()) {
    if (!p->replace) collect_result_node_variables(*p->input, out);
  } else if (plan.as<Aggregate>() || plan.as<DiscardResult>()) {
  } else if (const auto* u = plan.as<Union>()) {
    collect_result_node_variables(*u->left, out);
    collect_result_node_variables(*u->right, out);
  } else if (const auto* f = plan.as<Filter>()) {
    collect_result_node_variables(*f->input, out);
  } else if (const auto* t = plan.as<TopN>()) {
    collect_result_node_variables(*t->input, out);
  } else if (const auto* d = plan.as<Distinct>()) {
    collect_result_node_variables(*d->input, out);
  } else {
    collect_node_variables(plan, out);
  }
}

bool names_variable(const ast::Box<Expr>& e, const std::string& var) {
  const auto* v = e ? e->as<ast::Variable>() : nullptr;
  return v && v->ident.name == var;
}

bool id_function(const ast::FunctionCall& f) {
  if (f.name.size() != 1 || f.distinct || f.args.size() != 1) return false;
  std::string lower = f.name[0].name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "id" || lower == "elementid";
}

// Whether `e` may read more of `var` than its id. Patterns and subqueries
// name variables outside their expressions: they count as reading.
bool reads_beyond_id(const Expr& e, const std::string& var, bool null_test_reads = true) {
  if (const auto* v = e.as<ast::Variable>()) return v->ident.name == var;
  if (const auto* f = e.as<ast::FunctionCall>(); f && id_function(*f)) {
    if (const auto* v = f->args[0].as<ast::Variable>(); v && v->ident.name == var) return false;
  }
  if (const auto* p = e.as<ast::PropertyRef>(); p && p->key.name == "_id" && names_variable(p->object, var)) return false;
  if (const auto* n = e.as<ast::IsNullExpr>(); n && !null_test_reads && names_variable(n->operand, var)) return false;
  if (e.as<ast::PatternPredicate>() || e.as<ast::ExistsSubquery>() || e.as<ast::PatternComprehension>()) return true;
  bool reads = false;
  for_each_child(e, [&](const Expr& child) { reads = reads || reads_beyond_id(child, var, null_test_reads); });
  return reads;
}

// A procedure call under filters, orderings, DISTINCT and projections, one
// of which replaces the row: the yielded nodes only its operators read.
void collect_id_only_variables(const LogicalPlan& plan, VarSet& out) {
  std::vector<const Expr*> read;
  bool replaced = false;
  const LogicalPlan* p = &plan;
  while (!p->as<CallProcedure>()) {
    if (const auto* pr = p->as<Project>()) {
      replaced = replaced || pr->replace;
      for (const auto& i : pr->items) read.push_back(&i.expr);
      p = pr->input.get();
    } else if (const auto* f = p->as<Filter>()) {
      read.push_back(&f->predicate);
      p = f->input.get();
    } else if (const auto* t = p->as<TopN>()) {
      for (const auto& k : t->sort_keys) read.push_back(&k.expr);
      p = t->input.get();
    } else if (const auto* d = p->as<Distinct>()) {
      p = d->input.get();
    } else {
      return;
    }
    if (!p) return;
  }
  if (!replaced) return;
  for (const auto& [name, alias] : p->as<CallProcedure>()->yields) {
    if (std::none_of(read.begin(), read.end(), [&](const Expr* e) { return reads_beyond_id(*e, alias); })) {
      out.insert(alias);
    }
  }
}

// Variables some operator reads beyond their identity: a count's bare
// variable is only tested for null. Any pattern or subquery in an expression
// reads every variable (it names them outside its expression).
void collect_read_beyond_identity(const LogicalPlan& plan, VarSet& out, bool& opaque) {
  auto expr = [&](const Expr& e) {
    VarSet named;
    collect_variables(e, named);
    for (const auto& v : named) {
      if (reads_beyond_id(e, v, false)) out.insert(v);
    }
    // Named by no variable of its own: a pattern inside.
    if (reads_beyond_id(e, std::string())) opaque = true;
  };
  auto count_arg = [&](const Expr& e) {
    if (!e.as<ast::Variable>()) expr(e);
  };
  all_references(plan, ReferenceSink{expr, count_arg, [&](const std::string& v) { out.insert(v); }}, true);
}

}  // namespace

ExecContext build_exec_context(const LogicalPlan& plan) {
  ExecContext ctx;
  collect_result_node_variables(plan, ctx.result_node_variables);
  collect_path_node_variables(plan, ctx.result_node_variables);
  collect_referenced_variables(plan, ctx.referenced_variables_on, true);
  collect_referenced_variables(plan, ctx.referenced_variables_off, false);
  ctx.write_operator_flag = analyze_write_operators(plan);
  if (!ctx.write_operator_flag) {
    collect_id_only_variables(plan, ctx.id_only_variables);
    VarSet read;
    bool opaque = false;
    collect_read_beyond_identity(plan, read, opaque);
    if (!opaque) {
      for (const auto& v : ctx.referenced_variables_on) {
        if (!read.contains(v)) ctx.identity_only_variables.insert(v);
      }
    }
  }
  return ctx;
}

namespace decorrelation {

void collect_arguments(const LogicalPlan& plan, std::vector<std::vector<std::string>>& out) {
  if (const auto* a = plan.as<Argument>()) {
    out.push_back(a->variables);
    return;
  }
  for (const LogicalPlan* c : plan.children()) collect_arguments(*c, out);
}

void collect_labelled_bindings(const LogicalPlan& plan, LabelledBindings& out) {
  const LogicalPlan* p = &plan;
  while (const auto* a = p->as<Apply>()) p = a->input.get();
  // An empty label name means "any label", which binds no label.
  auto label_of = [](const std::string& l) { return l.empty() ? std::nullopt : std::optional<std::string>(l); };
  if (const auto* s = p->as<NodeScan>()) {
    out.insert_or_assign(s->variable, s->label ? label_of(*s->label) : std::nullopt);
  } else if (const auto* n = p->as<NodeById>()) {
    collect_labelled_bindings(*n->input, out);
    out.insert_or_assign(n->variable, n->label ? label_of(*n->label) : std::nullopt);
  } else if (const auto* v = p->as<NodeByPropertyValue>()) {
    collect_labelled_bindings(*v->input, out);
    out.insert_or_assign(v->variable, label_of(v->label));
  } else if (const auto* e = p->as<Expand>()) {
    collect_labelled_bindings(*e->input, out);
    out.insert_or_assign(e->to, e->to_labels.empty() ? std::nullopt : label_of(e->to_labels.front()));
  } else {
    for (const LogicalPlan* c : p->children()) collect_labelled_bindings(*c, out);
  }
}

bool is_simple_subplan(const LogicalPlan& plan) {
  switch (plan.variant()) {
    case 0:   // NodeScan
    case 1:   // NodeById
    case 2:   // NodeByPropertyValue
    case 3:   // NodeByPropertyTuple
    case 4:   // Expand
    case 5:   // Filter
    case 6:   // Project
    case 13:  // Empty
    case 17:  // Argument
      break;
    default:
      return false;
  }
  for (const LogicalPlan* c : plan.children()) {
    if (!is_simple_subplan(*c)) return false;
  }
  return true;
}

LogicalPlan replace_argument(const LogicalPlan& plan, const std::string& variable, const std::string& label) {
  auto rebuilt = [&](auto node) {
    *node.input = replace_argument(*node.input, variable, label);
    return LogicalPlan(std::move(node));
  };
  if (const auto* a = plan.as<Argument>()) {
    for (const auto& v : a->variables) {
      if (v == variable) return LogicalPlan(NodeScan{label, variable, {}, std::nullopt});
    }
    return plan;
  }
  if (plan.as<NodeScan>() || plan.as<Empty>()) return plan;
  if (const auto* n = plan.as<NodeById>()) return rebuilt(*n);
  if (const auto* n = plan.as<NodeByPropertyValue>()) return rebuilt(*n);
  if (const auto* n = plan.as<NodeByPropertyTuple>()) return rebuilt(*n);
  if (const auto* n = plan.as<Expand>()) return rebuilt(*n);
  if (const auto* n = plan.as<Filter>()) return rebuilt(*n);
  if (const auto* n = plan.as<Project>()) return rebuilt(*n);
  std::string message = fmt::format("decorrelation::replace_argument: unsupported operator reached: {}", plan.name());
  VELK_ASSERT(false, message.c_str());
  return plan;
}

}  // namespace decorrelation

}  // namespace velk::plan
