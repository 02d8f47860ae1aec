#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "query/parser/ast.h"
#include "storage/record/value.h"
#include "storage/sst/nodes/predicate.h"

// The operator tree one statement lowers to. Nodes own their children and
// expressions; copies are deep and == is structural (expression spans count).
namespace velk::plan {

using ast::Expr;
using VarSet = std::set<std::string>;

struct LogicalPlan;
// Owned child: copying deep-copies, == compares the subtrees.
using PlanBox = ast::Box<LogicalPlan>;

// A property test pushed down into a scan: the storage layer's predicate,
// which node tables also prune row groups with.
using Predicate = ::velk::Predicate;

using VarLength = ast::VarLength;

inline constexpr uint8_t kOutgoing = 0;
inline constexpr uint8_t kIncoming = 1;
inline constexpr uint8_t kEither = 2;

inline constexpr uint8_t kNotShortest = 0;
inline constexpr uint8_t kShortest = 1;
inline constexpr uint8_t kAllShortest = 2;

inline constexpr uint64_t kNoLimit = 18446744073709551615ull;

struct ProjectionItem {
  Expr expr;
  std::string alias;
  bool operator==(const ProjectionItem&) const = default;
};
struct GroupingKey {
  Expr expr;
  std::string alias;
  bool operator==(const GroupingKey&) const = default;
};
struct SortKey {
  Expr expr;
  bool descending = false;
  bool operator==(const SortKey&) const = default;
};

struct RowCount {
  struct Literal {
    uint64_t value = 0;
    bool operator==(const Literal&) const = default;
  };
  struct Parameter {
    std::string name;
    bool operator==(const Parameter&) const = default;
  };
  std::variant<Literal, Parameter> value;

  static RowCount literal(uint64_t v) { return RowCount{Literal{v}}; }
  static RowCount parameter(std::string name) { return RowCount{Parameter{std::move(name)}}; }
  bool operator==(const RowCount&) const = default;
};

struct JoinKey {
  Expr first;
  Expr second;
  bool operator==(const JoinKey&) const = default;
};

struct AggregateCall {
  struct Count {
    std::optional<Expr> expr;  // absent: count(*)
    bool distinct = false;
    bool operator==(const Count&) const = default;
  };
  struct Sum {
    Expr expr;
    bool distinct = false;
    bool operator==(const Sum&) const = default;
  };
  struct Avg {
    Expr expr;
    bool distinct = false;
    bool operator==(const Avg&) const = default;
  };
  struct Min {
    Expr expr;
    bool operator==(const Min&) const = default;
  };
  struct Max {
    Expr expr;
    bool operator==(const Max&) const = default;
  };
  struct Collect {
    Expr expr;
    bool distinct = false;
    bool operator==(const Collect&) const = default;
  };
  struct StDev {
    Expr expr;
    bool distinct = false;
    bool population = false;
    bool operator==(const StDev&) const = default;
  };
  struct Percentile {
    Expr value;
    Expr percentile;
    bool continuous = false;
    bool operator==(const Percentile&) const = default;
  };
  std::variant<Count, Sum, Avg, Min, Max, Collect, StDev, Percentile> kind;
  bool operator==(const AggregateCall&) const = default;
};

struct AggregateItem {
  std::string alias;
  AggregateCall call;
  bool operator==(const AggregateItem&) const = default;
};

using PropertyInits = std::vector<std::pair<std::string, Expr>>;

struct CreateItem {
  struct Node {
    std::string variable;
    std::vector<std::string> labels;
    PropertyInits properties;
    std::optional<Expr> properties_param;
    bool operator==(const Node&) const = default;
  };
  struct Relationship {
    std::string edge_type;
    std::string from;
    std::string to;
    PropertyInits properties;
    std::optional<std::string> variable;
    std::optional<Expr> properties_param;
    uint8_t direction = kOutgoing;
    bool operator==(const Relationship&) const = default;
  };
  std::variant<Node, Relationship> kind;
  bool operator==(const CreateItem&) const = default;
};

struct SetItem {
  struct Property {
    std::string variable;
    std::string property;
    Expr value;
    bool operator==(const Property&) const = default;
  };
  struct ReplaceProperties {
    std::string variable;
    Expr value;
    bool operator==(const ReplaceProperties&) const = default;
  };
  struct MergeProperties {
    std::string variable;
    Expr value;
    bool operator==(const MergeProperties&) const = default;
  };
  struct Labels {
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, ReplaceProperties, MergeProperties, Labels> kind;
  const std::string& variable() const;
  bool operator==(const SetItem&) const = default;
};

struct RemoveItem {
  struct Property {
    std::string variable;
    std::string property;
    bool operator==(const Property&) const = default;
  };
  struct Labels {
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Labels&) const = default;
  };
  std::variant<Property, Labels> kind;
  const std::string& variable() const;
  bool operator==(const RemoveItem&) const = default;
};

struct JoinVar {
  std::string variable;
  std::vector<Predicate> predicates;
  std::optional<std::string> label;
  bool operator==(const JoinVar&) const = default;
};
struct JoinEdge {
  std::vector<std::string> edge_types;
  uint64_t from_idx = 0;
  uint64_t to_idx = 0;
  uint8_t direction = kOutgoing;
  // Edges (indices into the join's edges) whose relationship this one must
  // not bind too: the earlier steps of the same MATCH.
  std::vector<uint64_t> distinct_from;
  bool operator==(const JoinEdge&) const = default;
};

// ---- the 31 operators, in variant order ----

struct NodeScan {
  std::optional<std::string> label;
  std::string variable;
  std::vector<Predicate> predicates;
  std::optional<std::vector<std::string>> projected_properties;
  bool operator==(const NodeScan&) const = default;
};
struct NodeById {
  PlanBox input;
  std::optional<std::string> label;
  std::string variable;
  Expr id;
  bool operator==(const NodeById&) const = default;
};
struct NodeByPropertyValue {
  PlanBox input;
  std::string label;
  std::string variable;
  std::string property;
  Expr value;
  bool multiple = false;
  bool operator==(const NodeByPropertyValue&) const = default;
};
struct NodeByPropertyTuple {
  PlanBox input;
  std::string label;
  std::string variable;
  std::vector<std::string> properties;
  std::vector<Expr> values;
  bool operator==(const NodeByPropertyTuple&) const = default;
};
struct Expand {
  PlanBox input;
  std::string from;
  std::optional<std::vector<std::string>> edge_types;
  std::optional<std::string> rel_variable;
  std::string to;
  std::vector<std::string> to_labels;
  std::optional<VarLength> var_length;
  std::optional<std::string> path_variable;
  bool optional = false;
  bool to_bound = false;
  uint8_t direction = kOutgoing;
  uint8_t shortest = kNotShortest;
  // Relationship uniqueness within one MATCH: the hidden row entry that
  // records the relationships this step bound (a relationship, or a list for
  // a range) when a later step must avoid them, and the entries of the
  // earlier steps whose relationships this step must not bind again.
  std::optional<std::string> rel_key;
  std::vector<std::string> distinct_from;
  bool operator==(const Expand&) const = default;
};
struct Filter {
  PlanBox input;
  Expr predicate;
  bool operator==(const Filter&) const = default;
};
struct Project {
  PlanBox input;
  std::vector<ProjectionItem> items;
  bool distinct = false;
  bool replace = true;
  bool operator==(const Project&) const = default;
};
struct DiscardResult {
  PlanBox input;
  bool operator==(const DiscardResult&) const = default;
};
struct Aggregate {
  PlanBox input;
  std::vector<GroupingKey> group_keys;
  std::vector<AggregateItem> aggregates;
  bool operator==(const Aggregate&) const = default;
};
struct TopN {
  PlanBox input;
  std::vector<SortKey> sort_keys;
  RowCount skip = RowCount::literal(0);
  RowCount limit = RowCount::literal(kNoLimit);
  bool operator==(const TopN&) const = default;
};
struct Distinct {
  PlanBox input;
  bool operator==(const Distinct&) const = default;
};
struct Union {
  PlanBox left;
  PlanBox right;
  bool all = false;
  bool operator==(const Union&) const = default;
};
struct Unwind {
  PlanBox input;
  Expr expr;
  std::string alias;
  bool operator==(const Unwind&) const = default;
};
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct CrossProduct {
  PlanBox left;
  PlanBox right;
  bool operator==(const CrossProduct&) const = default;
};
struct HashJoin {
  PlanBox left;
  PlanBox right;
  std::vector<JoinKey> keys;
  std::optional<Expr> residual;
  bool operator==(const HashJoin&) const = default;
};
struct HashSemiJoin {
  PlanBox left;
  PlanBox right;
  std::vector<JoinKey> keys;
  std::optional<Expr> residual;
  bool anti = false;
  bool operator==(const HashSemiJoin&) const = default;
};
struct Argument {
  std::vector<std::string> variables;
  bool operator==(const Argument&) const = default;
};
struct SemiApply {
  PlanBox input;
  PlanBox subplan;
  bool anti = false;
  bool operator==(const SemiApply&) const = default;
};
struct Apply {
  PlanBox input;
  PlanBox subplan;
  bool operator==(const Apply&) const = default;
};
struct PatternList {
  PlanBox input;
  PlanBox subplan;
  Expr expr;
  std::string alias;
  bool operator==(const PatternList&) const = default;
};
struct Create {
  PlanBox input;
  std::vector<CreateItem> items;
  bool operator==(const Create&) const = default;
};
struct Merge {
  PlanBox input;
  std::vector<CreateItem> pattern;
  std::vector<SetItem> on_match;
  std::vector<SetItem> on_create;
  bool operator==(const Merge&) const = default;
};
struct Set {
  PlanBox input;
  std::vector<SetItem> items;
  bool operator==(const Set&) const = default;
};
struct Remove {
  PlanBox input;
  std::vector<RemoveItem> items;
  bool operator==(const Remove&) const = default;
};
struct Delete {
  PlanBox input;
  std::vector<Expr> exprs;
  bool detach = false;
  bool operator==(const Delete&) const = default;
};
struct Foreach {
  PlanBox input;
  std::string variable;
  Expr list;
  PlanBox body;
  bool operator==(const Foreach&) const = default;
};
struct MultiwayJoin {
  std::vector<JoinVar> vars;
  std::vector<JoinEdge> edges;
  std::vector<uint64_t> ordering;
  bool factorize_required = false;
  bool operator==(const MultiwayJoin&) const = default;
};
struct EdgeTypeCount {
  std::vector<std::string> edge_types;
  std::string alias;
  bool operator==(const EdgeTypeCount&) const = default;
};
struct VectorSearch {
  std::optional<std::string> label;
  std::string variable;
  std::string property;
  Expr query;
  RowCount k = RowCount::literal(0);
  uint8_t metric = 0;
  std::string score_alias = "score";
  std::optional<Expr> filter;
  bool operator==(const VectorSearch&) const = default;
};
struct CallProcedure {
  std::optional<std::string> namespace_;
  std::string name;
  std::vector<Expr> args;
  std::vector<std::pair<std::string, std::string>> yields;
  bool operator==(const CallProcedure&) const = default;
};

using PlanNode =
    std::variant<NodeScan, NodeById, NodeByPropertyValue, NodeByPropertyTuple, Expand, Filter,
                 Project, DiscardResult, Aggregate, TopN, Distinct, Union, Unwind, Empty,
                 CrossProduct, HashJoin, HashSemiJoin, Argument, SemiApply, Apply, PatternList,
                 Create, Merge, Set, Remove, Delete, Foreach, MultiwayJoin, EdgeTypeCount,
                 VectorSearch, CallProcedure>;

struct LogicalPlan {
  PlanNode node;

  LogicalPlan() : node(Empty{}) {}
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, LogicalPlan>)
  LogicalPlan(T&& n) : node(std::forward<T>(n)) {}

  template <class T>
  const T* as() const { return std::get_if<T>(&node); }
  template <class T>
  T* as() { return std::get_if<T>(&node); }
  // Variant number, 0 to 30.
  size_t variant() const { return node.index(); }

  // Operator name; a set flag selects the second name (OptionalExpand, ...).
  std::string_view name() const;
  // Child plans in their fixed order (0, 1 or 2 entries).
  std::vector<const LogicalPlan*> children() const;
  std::vector<LogicalPlan*> children_mut();

  bool contains_writes() const;
  static bool child_contains_writes(const PlanBox& child);

  LogicalPlan clone() const { return *this; }
  bool eq(const LogicalPlan& o) const { return node == o.node; }
  bool operator==(const LogicalPlan& o) const { return node == o.node; }

  // Adds every variable the plan binds, as the operator above it sees them.
  void bound_variables(VarSet& out) const;

  // A compact one-line rendering of the tree: Name{fields}(children).
  std::string debug() const;
};

inline PlanBox box(LogicalPlan p) { return PlanBox(std::move(p)); }

}  // namespace velk::plan
