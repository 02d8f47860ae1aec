#include "query/short_read.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <type_traits>
#include <variant>

namespace velk::query {

namespace {

using ast::Expr;

// Functions whose cost is at most linear in their arguments' size.
constexpr std::array<std::string_view, 24> kBoundedFunctions = {
    "id",      "elementid", "labels", "type",    "properties", "keys",  "coalesce", "tostring",
    "tointeger", "tofloat", "toboolean", "size", "abs",        "ceil",  "floor",    "round",
    "sign",    "tolower",   "toupper", "trim",   "ltrim",      "rtrim", "head",     "last"};

bool equals_lower(std::string_view name, std::string_view lower) {
  return name.size() == lower.size() &&
         std::equal(name.begin(), name.end(), lower.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool bounded_function(const ast::FunctionCall& f) {
  if (f.name.size() != 1 || f.distinct) return false;
  return std::any_of(kBoundedFunctions.begin(), kBoundedFunctions.end(),
                     [&](std::string_view known) { return equals_lower(f.name[0].name, known); });
}

bool bounded(const Expr& e);

bool bounded(const ast::Box<Expr>& e) { return !e || bounded(*e); }

bool bounded(const Expr& e) {
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ast::Literal> || std::is_same_v<K, ast::Variable> ||
                      std::is_same_v<K, ast::Parameter> || std::is_same_v<K, ast::StarExpr>) {
          return true;
        } else if constexpr (std::is_same_v<K, ast::PropertyRef>) {
          return bounded(k.object);
        } else if constexpr (std::is_same_v<K, ast::IndexExpr>) {
          return bounded(k.object) && bounded(k.index);
        } else if constexpr (std::is_same_v<K, ast::SliceExpr>) {
          return bounded(k.object) && bounded(k.from) && bounded(k.to);
        } else if constexpr (std::is_same_v<K, ast::UnaryExpr>) {
          return bounded(k.operand);
        } else if constexpr (std::is_same_v<K, ast::BinaryExpr>) {
          // A regular expression may backtrack for a long time on a short text.
          return k.op != ast::BinaryOp::RegexMatch && bounded(k.lhs) && bounded(k.rhs);
        } else if constexpr (std::is_same_v<K, ast::InExpr>) {
          return bounded(k.lhs) && bounded(k.list);
        } else if constexpr (std::is_same_v<K, ast::StringMatchExpr>) {
          return bounded(k.lhs) && bounded(k.rhs);
        } else if constexpr (std::is_same_v<K, ast::IsNullExpr>) {
          return bounded(k.operand);
        } else if constexpr (std::is_same_v<K, ast::FunctionCall>) {
          return bounded_function(k) && std::all_of(k.args.begin(), k.args.end(), [](const Expr& a) { return bounded(a); });
        } else if constexpr (std::is_same_v<K, ast::CaseExpr>) {
          return bounded(k.operand) && bounded(k.else_) &&
                 std::all_of(k.whens.begin(), k.whens.end(),
                             [](const ast::CaseBranch& b) { return bounded(b.when) && bounded(b.then); });
        } else if constexpr (std::is_same_v<K, ast::ListExpr>) {
          return std::all_of(k.items.begin(), k.items.end(), [](const Expr& a) { return bounded(a); });
        } else if constexpr (std::is_same_v<K, ast::MapLiteral>) {
          return std::all_of(k.entries.begin(), k.entries.end(),
                             [](const ast::PropertyEntry& p) { return bounded(p.value); });
        } else {
          // Patterns and subqueries expand; comprehensions, quantifiers and
          // reduce loop over lists a function may have made long.
          return false;
        }
      },
      e.kind);
}

bool unique_property(const Schema& schema, std::string_view label, std::string_view property) {
  const LabelDef* def = schema.label(label);
  if (def == nullptr) return false;
  return std::any_of(def->properties.begin(), def->properties.end(),
                     [&](const PropertyDef& p) { return p.name == property && p.unique; });
}

// A search procedure's work is bounded by its options and by what it finds
// to search, which only the call can tell: it runs with
// ExecContext::bounded_only and refuses what it cannot bound.
bool bounded_search_call(const plan::CallProcedure& call) {
  if (!call.namespace_ || *call.namespace_ != "search") return false;
  if (call.name != "vector" && call.name != "bm25" && call.name != "hybrid") return false;
  return std::all_of(call.args.begin(), call.args.end(), [](const Expr& a) { return bounded(a); });
}

bool short_input(const plan::PlanBox& input, const Schema& schema) { return !input || is_short_read(*input, schema); }

}  // namespace

bool is_short_read(const plan::LogicalPlan& plan, const Schema& schema) {
  return std::visit(
      [&](const auto& op) -> bool {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, plan::Empty> || std::is_same_v<Op, plan::Argument>) {
          return true;
        } else if constexpr (std::is_same_v<Op, plan::Project>) {
          return short_input(op.input, schema) &&
                 std::all_of(op.items.begin(), op.items.end(),
                             [](const plan::ProjectionItem& i) { return bounded(i.expr); });
        } else if constexpr (std::is_same_v<Op, plan::Filter>) {
          return short_input(op.input, schema) && bounded(op.predicate);
        } else if constexpr (std::is_same_v<Op, plan::Distinct>) {
          return short_input(op.input, schema);
        } else if constexpr (std::is_same_v<Op, plan::TopN>) {
          return short_input(op.input, schema) &&
                 std::all_of(op.sort_keys.begin(), op.sort_keys.end(),
                             [](const plan::SortKey& k) { return bounded(k.expr); });
        } else if constexpr (std::is_same_v<Op, plan::NodeById>) {
          return short_input(op.input, schema) && bounded(op.id);
        } else if constexpr (std::is_same_v<Op, plan::NodeByPropertyValue>) {
          // Only a unique property is sure to be answered by its index
          // with at most one node per value; any other falls back to a
          // label scan or may find many nodes.
          return !op.multiple && short_input(op.input, schema) && bounded(op.value) &&
                 unique_property(schema, op.label, op.property);
        } else if constexpr (std::is_same_v<Op, plan::CallProcedure>) {
          return bounded_search_call(op);
        } else {
          return false;
        }
      },
      plan.node);
}

}  // namespace velk::query
