// Text form of expressions and patterns; it names unaliased result columns,
// so it must be exactly reproducible.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/result.h"
#include "query/parser/ast.h"

namespace velk::ast {

namespace {

std::string_view op_text(BinaryOp op) {
  static constexpr std::string_view k[] = {"+", "-", "*", "/",  "%",  "^",  "AND", "OR",
                                           "XOR", "=", "<>", "<", ">", "<=", ">=", "=~"};
  return k[static_cast<size_t>(op)];
}
std::string_view op_text(StringOp op) {
  static constexpr std::string_view k[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
  return k[static_cast<size_t>(op)];
}
std::string_view op_text(QuantifierKind q) {
  static constexpr std::string_view k[] = {"all", "any", "none", "single"};
  return k[static_cast<size_t>(q)];
}

// `a < b < c` without its outer parentheses: the first comparison whole,
// then each later operator and right operand.
void fmt_chain(const BinaryExpr& b, std::string& out) {
  auto* first = b.lhs->as<BinaryExpr>();
  if (first && first->chain) {
    fmt_chain(*first, out);
  } else if (first) {
    first->lhs->fmt(out);
    out.push_back(' ');
    out += op_text(first->op);
    out.push_back(' ');
    first->rhs->fmt(out);
  }
  auto* next = b.rhs->as<BinaryExpr>();
  out.push_back(' ');
  out += op_text(next->op);
  out.push_back(' ');
  next->rhs->fmt(out);
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  char buf[400];
  if (v == 0.0) {
    out += "0.0";
    return;
  }
  if (std::trunc(v) == v) {
    // Exact integral digits, also beyond the 64-bit integer range.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    VELK_ASSERT(r.ec == std::errc{}, "float rendering buffer too small");
    out.append(buf, r.ptr);
    out += ".0";
    return;
  }
  // Shortest digits that read back as the same double, positional notation.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  VELK_ASSERT(r.ec == std::errc{}, "float rendering buffer too small");
  out.append(buf, r.ptr);
}

void append_string(std::string& out, const std::string& s) {
  out.push_back('\'');
  for (char c : s) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\'');
}

void fmt_var_length(const VarLength& l, std::string& out) {
  out.push_back('*');
  if (l.min_param) {
    out += '$';
    out += *l.min_param;
    out += "..";
    if (l.max_param) {
      out += '$';
      out += *l.max_param;
    } else if (l.max != kUnboundedHops) {
      out += fmt::format("{}", l.max);
    }
  } else if (l.max_param) {
    out += fmt::format("{}..${}", l.min, *l.max_param);
  } else if (l.min == 1 && l.max == kUnboundedHops) {
    out += "..";
  } else {
    out += fmt::format("{}", l.min);
    if (l.min != l.max) {
      out += "..";
      if (l.max != kUnboundedHops) out += fmt::format("{}", l.max);
    }
  }
}

template <class T>
void join(const std::vector<T>& items, std::string& out) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    items[i].fmt(out);
  }
}

}  // namespace

void Literal::fmt(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          append_float(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_string(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "TRUE" : "FALSE";
        } else {
          out += "NULL";
        }
      },
      value);
}

void Ident::fmt(std::string& out) const {
  if (!quoted) {
    out += name;
    return;
  }
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
}

void MapLiteral::fmt(std::string& out) const {
  out.push_back('{');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    entries[i].key.fmt(out);
    out += ": ";
    entries[i].value->fmt(out);
  }
  out.push_back('}');
}

void PropertySource::fmt(std::string& out) const {
  if (auto* m = std::get_if<MapLiteral>(&value)) {
    m->fmt(out);
  } else if (auto* p = std::get_if<ParameterSource>(&value)) {
    out += '$';
    out += p->name;
  }
}

void NodePattern::fmt(std::string& out) const {
  out.push_back('(');
  if (variable) variable->fmt(out);
  for (size_t i = 0; i < labels.size(); ++i) {
    out.push_back(i == 0 || !labels_any ? ':' : '|');
    labels[i].fmt(out);
  }
  if (!properties.is_none()) {
    out.push_back(' ');
    properties.fmt(out);
  }
  out.push_back(')');
}

void RelationshipPattern::fmt(std::string& out) const {
  out += direction == Direction::Incoming ? "<-" : "-";
  if (variable || !types.empty() || length || !properties.is_none()) {
    out.push_back('[');
    if (variable) variable->fmt(out);
    for (size_t i = 0; i < types.size(); ++i) {
      out.push_back(i == 0 ? ':' : '|');
      types[i].fmt(out);
    }
    if (length) fmt_var_length(*length, out);
    if (!properties.is_none()) {
      out.push_back(' ');
      properties.fmt(out);
    }
    out.push_back(']');
  }
  out += direction == Direction::Outgoing ? "->" : "-";
}

void PatternChain::fmt(std::string& out) const {
  start.fmt(out);
  for (const auto& s : steps) {
    s.relationship.fmt(out);
    s.node.fmt(out);
  }
}

void PathPattern::fmt(std::string& out) const {
  if (variable) {
    variable->fmt(out);
    out += " = ";
  }
  chain.fmt(out);
}

void MatchClause::fmt(std::string& out) const {
  out += optional ? "OPTIONAL MATCH " : "MATCH ";
  join(patterns, out);
  if (where_) {
    out += " WHERE ";
    where_->fmt(out);
  }
}

void Expr::fmt(std::string& out) const {
  std::visit(
      [&](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Literal>) {
          k.fmt(out);
        } else if constexpr (std::is_same_v<T, Variable>) {
          k.ident.fmt(out);
        } else if constexpr (std::is_same_v<T, Parameter>) {
          out += '$';
          out += k.name;
        } else if constexpr (std::is_same_v<T, PropertyRef>) {
          k.object->fmt(out);
          out.push_back('.');
          k.key.fmt(out);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          k.object->fmt(out);
          out.push_back('[');
          k.index->fmt(out);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          k.object->fmt(out);
          out.push_back('[');
          if (k.from) k.from->fmt(out);
          out += "..";
          if (k.to) k.to->fmt(out);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          out += k.op == UnaryOp::Neg ? "-(" : "NOT (";
          k.operand->fmt(out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, StringMatchExpr>) {
          if constexpr (std::is_same_v<T, BinaryExpr>) {
            if (k.chain) {
              out.push_back('(');
              fmt_chain(k, out);
              out.push_back(')');
              return;
            }
          }
          out.push_back('(');
          k.lhs->fmt(out);
          out.push_back(' ');
          out += op_text(k.op);
          out.push_back(' ');
          k.rhs->fmt(out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, InExpr>) {
          out.push_back('(');
          k.lhs->fmt(out);
          out += " IN ";
          k.list->fmt(out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          out.push_back('(');
          k.operand->fmt(out);
          out += k.negated ? " IS NOT NULL)" : " IS NULL)";
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          out += join_dotted_name(k.name);
          out.push_back('(');
          if (k.distinct) out += "DISTINCT ";
          join(k.args, out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, CaseExpr>) {
          out += "CASE";
          if (k.operand) {
            out.push_back(' ');
            k.operand->fmt(out);
          }
          for (const auto& b : k.whens) {
            out += " WHEN ";
            b.when->fmt(out);
            out += " THEN ";
            b.then->fmt(out);
          }
          if (k.else_) {
            out += " ELSE ";
            k.else_->fmt(out);
          }
          out += " END";
        } else if constexpr (std::is_same_v<T, PatternPredicate>) {
          out += "exists(";
          k.chain.fmt(out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
          out += "EXISTS { ";
          k.match.fmt(out);
          out += " }";
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          out.push_back('[');
          join(k.items, out);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          k.fmt(out);
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          out.push_back('[');
          k.variable.fmt(out);
          out += " IN ";
          k.list->fmt(out);
          if (k.where_) {
            out += " WHERE ";
            k.where_->fmt(out);
          }
          if (k.map) {
            out += " | ";
            k.map->fmt(out);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, PatternComprehension>) {
          out.push_back('[');
          k.chain.fmt(out);
          if (k.where_) {
            out += " WHERE ";
            k.where_->fmt(out);
          }
          out += " | ";
          if (k.map) k.map->fmt(out);
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, QuantifierExpr>) {
          out += op_text(k.kind);
          out.push_back('(');
          k.variable.fmt(out);
          out += " IN ";
          k.list->fmt(out);
          out += " WHERE ";
          k.predicate->fmt(out);
          out.push_back(')');
        } else if constexpr (std::is_same_v<T, ReduceExpr>) {
          out += "reduce(";
          k.accumulator.fmt(out);
          out += " = ";
          k.init->fmt(out);
          out += ", ";
          k.variable.fmt(out);
          out += " IN ";
          k.list->fmt(out);
          out += " | ";
          k.expr->fmt(out);
          out.push_back(')');
        } else {
          out.push_back('*');
        }
      },
      kind);
}

std::string Expr::to_string() const {
  std::string out;
  fmt(out);
  return out;
}

}  // namespace velk::ast
