#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/parser/tokens.h"

// The syntax tree of one statement: plain owned values. Copying any record is
// a deep copy; == is structural equality, spans included.
namespace velk::ast {

using parser::Span;

// An owning, nullable pointer with value semantics: copies deep-copy the
// pointee, == compares pointees (two empty boxes are equal).
template <class T>
class Box {
 public:
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  // User-provided (not constexpr), so that clang instantiates it only once
  // T is complete, as GCC does.
  ~Box() {}

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  std::unique_ptr<T> release() { return std::move(p_); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

struct Ident {
  std::string name;
  Span span;
  bool quoted = false;
  bool operator==(const Ident&) const = default;
  void fmt(std::string& out) const;
};

struct NullValue {
  bool operator==(const NullValue&) const = default;
};

// Integer, Float, String, Bool, Null. Floats compare numerically.
struct Literal {
  std::variant<int64_t, double, std::string, bool, NullValue> value;
  bool operator==(const Literal&) const = default;
  void fmt(std::string& out) const;
};

struct Expr;
struct MatchClause;

enum class UnaryOp : uint8_t { Neg, Not };
enum class BinaryOp : uint8_t {
  Add, Sub, Mul, Div, Mod, Pow, And, Or, Xor, Eq, Ne, Lt, Gt, Le, Ge, RegexMatch,
};
enum class StringOp : uint8_t { StartsWith, EndsWith, Contains };
enum class QuantifierKind : uint8_t { All, Any, None, Single };
enum class Direction : uint8_t { Outgoing, Incoming, Undirected };
enum class PathKind : uint8_t { ShortestPath, AllShortestPaths, Plain };

struct PropertyEntry {
  Ident key;
  Box<Expr> value;
  bool operator==(const PropertyEntry&) const = default;
};

struct MapLiteral {
  std::vector<PropertyEntry> entries;
  Span span;
  bool operator==(const MapLiteral&) const = default;
  void fmt(std::string& out) const;
};

struct ParameterSource {
  std::string name;
  Span span;
  bool operator==(const ParameterSource&) const = default;
};

struct NoProperties {
  bool operator==(const NoProperties&) const = default;
};

// Map, Parameter or None.
struct PropertySource {
  std::variant<MapLiteral, ParameterSource, NoProperties> value = NoProperties{};
  bool is_none() const { return std::holds_alternative<NoProperties>(value); }
  bool operator==(const PropertySource&) const = default;
  void fmt(std::string& out) const;
};

inline constexpr uint32_t kUnboundedHops = 4294967295u;

struct VarLength {
  uint32_t min = 1;
  uint32_t max = kUnboundedHops;
  std::optional<std::string> min_param;
  std::optional<std::string> max_param;
  bool operator==(const VarLength&) const = default;
};

struct NodePattern {
  std::optional<Ident> variable;
  std::vector<Ident> labels;
  bool labels_any = false;
  PropertySource properties;
  Span span;
  bool operator==(const NodePattern&) const = default;
  NodePattern clone() const { return *this; }
  void fmt(std::string& out) const;
};

struct RelationshipPattern {
  std::optional<Ident> variable;
  std::vector<Ident> types;
  Direction direction = Direction::Outgoing;
  std::optional<VarLength> length;
  PropertySource properties;
  Span span;
  bool operator==(const RelationshipPattern&) const = default;
  RelationshipPattern clone() const { return *this; }
  void fmt(std::string& out) const;
};

struct PatternStep {
  RelationshipPattern relationship;
  NodePattern node;
  bool operator==(const PatternStep&) const = default;
};

struct PatternChain {
  NodePattern start;
  std::vector<PatternStep> steps;
  Span span;
  bool operator==(const PatternChain&) const = default;
  void fmt(std::string& out) const;
};

struct PathPattern {
  std::optional<Ident> variable;
  PathKind kind = PathKind::Plain;
  PatternChain chain;
  Span span;
  bool operator==(const PathPattern&) const = default;
  void fmt(std::string& out) const;
};

struct MatchClause {
  bool optional = false;
  std::vector<PathPattern> patterns;
  Box<Expr> where_;
  Span span;
  bool operator==(const MatchClause&) const = default;
  void fmt(std::string& out) const;
};

// ---- expression payloads ----

struct Variable {
  Ident ident;
  bool operator==(const Variable&) const = default;
};
struct Parameter {
  std::string name;
  bool operator==(const Parameter&) const = default;
};
struct PropertyRef {
  Box<Expr> object;
  Ident key;
  Span span;
  bool operator==(const PropertyRef&) const = default;
};
struct IndexExpr {
  Box<Expr> object;
  Box<Expr> index;
  bool operator==(const IndexExpr&) const = default;
};
struct SliceExpr {
  Box<Expr> object;
  Box<Expr> from;  // empty when absent
  Box<Expr> to;    // empty when absent
  bool operator==(const SliceExpr&) const = default;
};
struct UnaryExpr {
  UnaryOp op;
  Box<Expr> operand;
  bool operator==(const UnaryExpr&) const = default;
};
struct BinaryExpr {
  BinaryOp op;
  Box<Expr> lhs;
  Box<Expr> rhs;
  // An AND read from a comparison chain (`a < b < c`); renders as the chain.
  bool chain = false;
  bool operator==(const BinaryExpr&) const = default;
};
struct InExpr {
  Box<Expr> lhs;
  Box<Expr> list;
  bool operator==(const InExpr&) const = default;
};
struct StringMatchExpr {
  StringOp op;
  Box<Expr> lhs;
  Box<Expr> rhs;
  bool operator==(const StringMatchExpr&) const = default;
};
struct IsNullExpr {
  Box<Expr> operand;
  bool negated = false;
  bool operator==(const IsNullExpr&) const = default;
};
struct FunctionCall {
  std::vector<Ident> name;
  Span name_span;
  bool distinct = false;
  std::vector<Expr> args;
  bool operator==(const FunctionCall&) const;
};
struct CaseBranch {
  Box<Expr> when;
  Box<Expr> then;
  Span span;
  bool operator==(const CaseBranch&) const = default;
};
struct CaseExpr {
  Box<Expr> operand;  // empty for the searched form
  std::vector<CaseBranch> whens;
  Box<Expr> else_;
  bool operator==(const CaseExpr&) const = default;
};
struct PatternPredicate {
  PatternChain chain;
  bool operator==(const PatternPredicate&) const = default;
};
struct ExistsSubquery {
  MatchClause match;
  bool operator==(const ExistsSubquery&) const = default;
};
struct ListExpr {
  std::vector<Expr> items;
  bool operator==(const ListExpr&) const;
};
struct ListComprehension {
  Ident variable;
  Box<Expr> list;
  Box<Expr> where_;
  Box<Expr> map;
  Span span;
  bool operator==(const ListComprehension&) const = default;
};
struct PatternComprehension {
  std::optional<Ident> variable;
  PatternChain chain;
  Box<Expr> where_;
  Box<Expr> map;
  Span span;
  bool operator==(const PatternComprehension&) const = default;
};
struct QuantifierExpr {
  QuantifierKind kind;
  Ident variable;
  Box<Expr> list;
  Box<Expr> predicate;
  Span span;
  bool operator==(const QuantifierExpr&) const = default;
};
struct ReduceExpr {
  Ident accumulator;
  Box<Expr> init;
  Ident variable;
  Box<Expr> list;
  Box<Expr> expr;
  Span span;
  bool operator==(const ReduceExpr&) const = default;
};
struct StarExpr {
  bool operator==(const StarExpr&) const = default;
};

// Alternatives in the order of ExprKind.
using ExprKind =
    std::variant<Literal, Variable, Parameter, PropertyRef, IndexExpr, SliceExpr, UnaryExpr,
                 BinaryExpr, InExpr, StringMatchExpr, IsNullExpr, FunctionCall, CaseExpr,
                 PatternPredicate, ExistsSubquery, ListExpr, MapLiteral, ListComprehension,
                 PatternComprehension, QuantifierExpr, ReduceExpr, StarExpr>;

struct Expr {
  ExprKind kind;
  Span span;

  Expr() : kind(Literal{NullValue{}}) {}
  Expr(ExprKind k, Span s) : kind(std::move(k)), span(s) {}
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr&) = default;
  Expr& operator=(Expr&&) noexcept = default;
  // Releases long operand chains without recursing once per level.
  ~Expr();

  template <class T>
  const T* as() const { return std::get_if<T>(&kind); }
  template <class T>
  T* as() { return std::get_if<T>(&kind); }

  Expr clone() const { return *this; }
  bool operator==(const Expr& o) const { return span == o.span && kind == o.kind; }

  void fmt(std::string& out) const;
  std::string to_string() const;

  // Moves every directly owned child expression into `out`.
  void take_children(std::vector<Expr>& out);
};

inline bool FunctionCall::operator==(const FunctionCall& o) const {
  return name == o.name && name_span == o.name_span && distinct == o.distinct && args == o.args;
}
inline bool ListExpr::operator==(const ListExpr& o) const { return items == o.items; }

// ---- clauses ----

struct SortItem {
  Expr expr;
  bool descending = false;
  Span span;
  bool operator==(const SortItem&) const = default;
};
struct ProjectionItem {
  Expr expr;
  std::optional<Ident> alias;
  Span span;
  bool operator==(const ProjectionItem&) const = default;
};
struct Projection {
  bool distinct = false;
  std::vector<ProjectionItem> items;
  std::vector<SortItem> order_by;
  Box<Expr> skip;
  Box<Expr> limit;
  Box<Expr> where_;
  Span span;
  bool operator==(const Projection&) const = default;
};
struct ReturnClause {
  Projection projection;
  bool operator==(const ReturnClause&) const = default;
};
struct WithClause {
  Projection projection;
  bool operator==(const WithClause&) const = default;
};
struct UnwindClause {
  Expr expr;
  Ident alias;
  Span span;
  bool operator==(const UnwindClause&) const = default;
};
struct CreateClause {
  std::vector<PathPattern> patterns;
  Span span;
  bool operator==(const CreateClause&) const = default;
};

struct SetAllProperties {
  Ident variable;
  Expr value;
  Span span;
  bool operator==(const SetAllProperties&) const = default;
};
struct MergeProperties {
  Ident variable;
  Expr value;
  Span span;
  bool operator==(const MergeProperties&) const = default;
};
struct SetLabels {
  Ident variable;
  std::vector<Ident> labels;
  Span span;
  bool operator==(const SetLabels&) const = default;
};
struct SetProperty {
  PropertyRef property;
  Expr value;
  Span span;
  bool operator==(const SetProperty&) const = default;
};
using SetItem = std::variant<SetAllProperties, MergeProperties, SetLabels, SetProperty>;

struct RemoveLabels {
  Ident variable;
  std::vector<Ident> labels;
  Span span;
  bool operator==(const RemoveLabels&) const = default;
};
using RemoveItem = std::variant<PropertyRef, RemoveLabels>;

struct MergeAction {
  bool on_create = false;
  std::vector<SetItem> items;
  Span span;
  bool operator==(const MergeAction&) const = default;
};
struct MergeClause {
  PathPattern pattern;
  std::vector<MergeAction> actions;
  Span span;
  bool operator==(const MergeClause&) const = default;
};
struct SetClause {
  std::vector<SetItem> items;
  Span span;
  bool operator==(const SetClause&) const = default;
};
struct RemoveClause {
  std::vector<RemoveItem> items;
  Span span;
  bool operator==(const RemoveClause&) const = default;
};
struct DeleteClause {
  bool detach = false;
  std::vector<Expr> exprs;
  Span span;
  bool operator==(const DeleteClause&) const = default;
};

enum class VectorMetric : uint8_t { Cosine, Dot, Euclidean };
enum class VectorQuantization : uint8_t { None, Int8 };

struct VectorIndexOptions {
  std::optional<uint64_t> r;
  std::optional<uint64_t> l_build;
  std::optional<float> alpha;
  VectorQuantization quantization = VectorQuantization::None;
  bool operator==(const VectorIndexOptions&) const = default;
};
struct CreateVectorIndex {
  Ident name;
  bool if_not_exists = false;
  Ident label;
  Ident property;
  VectorMetric metric = VectorMetric::Cosine;
  uint32_t dimension = 0;
  VectorIndexOptions options;
  Span span;
  bool operator==(const CreateVectorIndex&) const = default;
};
struct CreateFulltextIndex {
  Ident name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;
  Span span;
  bool operator==(const CreateFulltextIndex&) const = default;
};
struct DropIndex {
  Ident name;
  bool if_exists = false;
  Span span;
  bool operator==(const DropIndex&) const = default;
};
struct DropVectorIndex {
  DropIndex index;
  bool operator==(const DropVectorIndex&) const = default;
};
struct CreateIndex {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;
  Span span;
  bool operator==(const CreateIndex&) const = default;
};
struct CreateConstraint {
  std::optional<Ident> name;
  bool if_not_exists = false;
  Ident label;
  std::vector<Ident> properties;
  Span span;
  bool operator==(const CreateConstraint&) const = default;
};
enum class ShowKind : uint8_t { Indexes, Constraints };
struct ShowClause {
  ShowKind kind = ShowKind::Indexes;
  Span span;
  bool operator==(const ShowClause&) const = default;
};

struct Clause;
struct Statement;

struct ForeachClause {
  Ident variable;
  Expr list;
  std::vector<Clause> body;
  Span span;
  bool operator==(const ForeachClause&) const;
};
struct CallSubquery {
  Box<Statement> statement;
  Span span;
  bool operator==(const CallSubquery&) const = default;
};
struct YieldItem {
  Ident name;
  std::optional<Ident> alias;
  Span span;
  bool operator==(const YieldItem&) const = default;
};
struct CallProcedure {
  std::optional<std::string> namespace_;
  std::string name;
  std::vector<Expr> args;
  std::vector<YieldItem> yield_items;
  Span span;
  bool operator==(const CallProcedure&) const = default;
};

// Alternatives in the order of the clause variants.
using ClauseKind =
    std::variant<MatchClause, ReturnClause, WithClause, UnwindClause, CreateClause, MergeClause,
                 SetClause, RemoveClause, DeleteClause, CreateVectorIndex, CreateFulltextIndex,
                 DropVectorIndex, DropIndex, CreateConstraint, CreateIndex, ShowClause,
                 ForeachClause, CallSubquery, CallProcedure>;

struct Clause {
  ClauseKind kind;
  Span span() const;
  template <class T>
  const T* as() const { return std::get_if<T>(&kind); }
  bool operator==(const Clause&) const = default;
};

inline bool ForeachClause::operator==(const ForeachClause& o) const {
  return variable == o.variable && list == o.list && body == o.body && span == o.span;
}

struct Query {
  std::vector<Clause> clauses;
  Span span;
  bool operator==(const Query&) const = default;
};
struct UnionPart {
  bool all = false;
  Query query;
  Span span;
  bool operator==(const UnionPart&) const = default;
};
struct Statement {
  Query query;
  std::vector<UnionPart> unions;
  Span span;
  bool explain = false;
  bool explain_raw = false;
  bool explain_verbose = false;
  bool operator==(const Statement&) const = default;
};

// Names joined with ".".
std::string join_dotted_name(const std::vector<Ident>& parts);

}  // namespace velk::ast
