// The compact one-line rendering of a plan tree, for tests and diagnostics.
#include <fmt/format.h>

#include "query/plan/logical_plan.h"

namespace velk::plan {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
// Clang before 17 does not deduce aggregate template arguments.
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string row_count(const RowCount& r) {
  if (auto* l = std::get_if<RowCount::Literal>(&r.value)) return std::to_string(l->value);
  return "$" + std::get<RowCount::Parameter>(r.value).name;
}

std::string item(const Expr& e, const std::string& alias) {
  std::string text = e.to_string();
  return text == alias ? text : text + " AS " + alias;
}

std::string props(const PropertyInits& ps, const std::optional<Expr>& param) {
  if (param) return " " + param->to_string();
  if (ps.empty()) return "";
  std::vector<std::string> parts;
  for (const auto& [k, v] : ps) parts.push_back(k + ": " + v.to_string());
  return " {" + join(parts, ", ") + "}";
}

std::string create_item(const CreateItem& c) {
  if (auto* n = std::get_if<CreateItem::Node>(&c.kind)) {
    std::string s = "(" + n->variable;
    for (const auto& l : n->labels) s += ":" + l;
    return s + props(n->properties, n->properties_param) + ")";
  }
  const auto& r = std::get<CreateItem::Relationship>(c.kind);
  std::string inner = r.variable.value_or("") + ":" + r.edge_type + props(r.properties, r.properties_param);
  if (r.direction == kIncoming) return "(" + r.from + ")<-[" + inner + "]-(" + r.to + ")";
  return "(" + r.from + ")-[" + inner + "]->(" + r.to + ")";
}

std::string set_item(const SetItem& s) {
  return std::visit(overloaded{
                        [](const SetItem::Property& p) {
                          return p.variable + "." + p.property + " = " + p.value.to_string();
                        },
                        [](const SetItem::ReplaceProperties& p) {
                          return p.variable + " = " + p.value.to_string();
                        },
                        [](const SetItem::MergeProperties& p) {
                          return p.variable + " += " + p.value.to_string();
                        },
                        [](const SetItem::Labels& p) {
                          std::string out = p.variable;
                          for (const auto& l : p.labels) out += ":" + l;
                          return out;
                        },
                    },
                    s.kind);
}

std::string aggregate_call(const AggregateCall& c) {
  auto d = [](bool distinct) { return distinct ? std::string("DISTINCT ") : std::string(); };
  return std::visit(
      overloaded{
          [&](const AggregateCall::Count& a) {
            return "count(" + d(a.distinct) + (a.expr ? a.expr->to_string() : "*") + ")";
          },
          [&](const AggregateCall::Sum& a) { return "sum(" + d(a.distinct) + a.expr.to_string() + ")"; },
          [&](const AggregateCall::Avg& a) { return "avg(" + d(a.distinct) + a.expr.to_string() + ")"; },
          [&](const AggregateCall::Min& a) { return "min(" + a.expr.to_string() + ")"; },
          [&](const AggregateCall::Max& a) { return "max(" + a.expr.to_string() + ")"; },
          [&](const AggregateCall::Collect& a) {
            return "collect(" + d(a.distinct) + a.expr.to_string() + ")";
          },
          [&](const AggregateCall::StDev& a) {
            return std::string(a.population ? "stDevP(" : "stDev(") + d(a.distinct) + a.expr.to_string() + ")";
          },
          [&](const AggregateCall::Percentile& a) {
            return std::string(a.continuous ? "percentileCont(" : "percentileDisc(") + a.value.to_string() +
                   ", " + a.percentile.to_string() + ")";
          },
      },
      c.kind);
}

std::string expand_text(const Expand& e) {
  std::string inner = e.rel_variable.value_or("");
  if (e.edge_types) inner += ":" + join(*e.edge_types, "|");
  if (e.var_length) {
    const auto& v = *e.var_length;
    inner += "*" + (v.min_param ? "$" + *v.min_param : std::to_string(v.min)) + "..";
    if (v.max_param) {
      inner += "$" + *v.max_param;
    } else if (v.max != ast::kUnboundedHops) {
      inner += std::to_string(v.max);
    }
  }
  std::string rel = inner.empty() ? "-" : "-[" + inner + "]-";
  std::string to = e.to;
  for (const auto& l : e.to_labels) to += ":" + l;
  std::string s;
  if (e.direction == kOutgoing) {
    s = e.from + rel + ">" + to;
  } else if (e.direction == kIncoming) {
    s = e.from + "<" + rel + to;
  } else {
    s = e.from + rel + to;
  }
  if (e.to_bound) s += " bound";
  if (e.path_variable) s += " path=" + *e.path_variable;
  if (e.shortest) s += " shortest=" + std::to_string(e.shortest);
  return s;
}

std::string exprs(const std::vector<Expr>& es) {
  std::vector<std::string> parts;
  for (const auto& e : es) parts.push_back(e.to_string());
  return join(parts, ", ");
}

// The text between the braces; empty for operators without fields.
std::string fields(const LogicalPlan& p) {
  return std::visit(
      overloaded{
          [](const NodeScan& n) { return n.variable + (n.label ? ":" + *n.label : ""); },
          [](const NodeById& n) {
            return n.variable + (n.label ? ":" + *n.label : "") + " id=" + n.id.to_string();
          },
          [](const NodeByPropertyValue& n) {
            return n.variable + ":" + n.label + "." + n.property + "=" + n.value.to_string() +
                   (n.multiple ? " multiple" : "");
          },
          [](const NodeByPropertyTuple& n) {
            return n.variable + ":" + n.label + " (" + join(n.properties, ", ") + ")=(" + exprs(n.values) + ")";
          },
          [](const Expand& e) { return expand_text(e); },
          [](const Filter& f) { return f.predicate.to_string(); },
          [](const Project& pr) {
            std::vector<std::string> parts;
            for (const auto& i : pr.items) parts.push_back(item(i.expr, i.alias));
            return std::string(pr.replace ? "" : "keep ") + join(parts, ", ");
          },
          [](const DiscardResult&) { return std::string(); },
          [](const Aggregate& a) {
            std::vector<std::string> keys, aggs;
            for (const auto& k : a.group_keys) keys.push_back(item(k.expr, k.alias));
            for (const auto& g : a.aggregates) aggs.push_back(g.alias + "=" + aggregate_call(g.call));
            return "keys: " + join(keys, ", ") + "; aggs: " + join(aggs, ", ");
          },
          [](const TopN& t) {
            std::vector<std::string> parts;
            for (const auto& k : t.sort_keys) parts.push_back(k.expr.to_string() + (k.descending ? " DESC" : ""));
            std::string s = join(parts, ", ");
            if (t.skip != RowCount::literal(0)) s += "; skip " + row_count(t.skip);
            if (t.limit != RowCount::literal(kNoLimit)) s += "; limit " + row_count(t.limit);
            return s;
          },
          [](const Distinct&) { return std::string(); },
          [](const Union&) { return std::string(); },
          [](const Unwind& u) { return u.expr.to_string() + " AS " + u.alias; },
          [](const Empty&) { return std::string(); },
          [](const CrossProduct&) { return std::string(); },
          [](const HashJoin& h) {
            std::vector<std::string> parts;
            for (const auto& k : h.keys) parts.push_back(k.first.to_string() + "=" + k.second.to_string());
            return join(parts, ", ") + (h.residual ? "; " + h.residual->to_string() : "");
          },
          [](const HashSemiJoin& h) {
            std::vector<std::string> parts;
            for (const auto& k : h.keys) parts.push_back(k.first.to_string() + "=" + k.second.to_string());
            return join(parts, ", ") + (h.residual ? "; " + h.residual->to_string() : "");
          },
          [](const Argument& a) { return join(a.variables, ", "); },
          [](const SemiApply&) { return std::string(); },
          [](const Apply&) { return std::string(); },
          [](const PatternList& pl) { return pl.expr.to_string() + " AS " + pl.alias; },
          [](const Create& c) {
            std::vector<std::string> parts;
            for (const auto& i : c.items) parts.push_back(create_item(i));
            return join(parts, ", ");
          },
          [](const Merge& m) {
            std::vector<std::string> parts, on_match, on_create;
            for (const auto& i : m.pattern) parts.push_back(create_item(i));
            for (const auto& i : m.on_match) on_match.push_back(set_item(i));
            for (const auto& i : m.on_create) on_create.push_back(set_item(i));
            std::string s = join(parts, ", ");
            if (!on_match.empty()) s += "; on_match: " + join(on_match, ", ");
            if (!on_create.empty()) s += "; on_create: " + join(on_create, ", ");
            return s;
          },
          [](const Set& s) {
            std::vector<std::string> parts;
            for (const auto& i : s.items) parts.push_back(set_item(i));
            return join(parts, ", ");
          },
          [](const Remove& r) {
            std::vector<std::string> parts;
            for (const auto& i : r.items) {
              if (auto* pr = std::get_if<RemoveItem::Property>(&i.kind)) {
                parts.push_back(pr->variable + "." + pr->property);
              } else {
                const auto& l = std::get<RemoveItem::Labels>(i.kind);
                std::string s = l.variable;
                for (const auto& x : l.labels) s += ":" + x;
                parts.push_back(s);
              }
            }
            return join(parts, ", ");
          },
          [](const Delete& d) { return exprs(d.exprs); },
          [](const Foreach& f) { return f.variable + " IN " + f.list.to_string(); },
          [](const MultiwayJoin& m) {
            std::vector<std::string> parts;
            for (const auto& v : m.vars) parts.push_back(v.variable + (v.label ? ":" + *v.label : ""));
            return join(parts, ", ") + "; " + std::to_string(m.edges.size()) + " edges";
          },
          [](const EdgeTypeCount& c) { return join(c.edge_types, "|") + " AS " + c.alias; },
          [](const VectorSearch& v) {
            return v.variable + (v.label ? ":" + *v.label : "") + "." + v.property + " ~ " + v.query.to_string() +
                   " k=" + row_count(v.k) + " AS " + v.score_alias;
          },
          [](const CallProcedure& c) {
            std::vector<std::string> ys;
            for (const auto& [col, alias] : c.yields) ys.push_back(col == alias ? col : col + " AS " + alias);
            std::string s = (c.namespace_ ? *c.namespace_ + "." : "") + c.name + "(" + exprs(c.args) + ")";
            if (!ys.empty()) s += " YIELD " + join(ys, ", ");
            return s;
          },
      },
      p.node);
}

void render(const LogicalPlan& p, std::string& out) {
  out += p.name();
  std::string f = fields(p);
  if (!f.empty()) out += "{" + f + "}";
  auto kids = p.children();
  if (kids.empty()) return;
  out += "(";
  for (size_t i = 0; i < kids.size(); ++i) {
    if (i) out += ", ";
    render(*kids[i], out);
  }
  out += ")";
}

}  // namespace

std::string LogicalPlan::debug() const {
  std::string out;
  render(*this, out);
  return out;
}

}  // namespace velk::plan
