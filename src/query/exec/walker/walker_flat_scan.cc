#include "query/exec/walker/walker_flat_scan.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"

namespace velk::exec::walker {

namespace {

// Nodes between deadline checks.
constexpr uint64_t kCheckEvery = 1024;

// The scan under `input` and the filters above it, bottom first; nothing
// when the rows must be whole: the scan reads every property (an expression
// may read the node itself, its labels included), a write may read them, or
// a row cap counts the scan's rows.
const plan::NodeScan* flat_scan(const plan::LogicalPlan& input, const ExecEnv& env,
                                std::vector<const plan::Filter*>& filters) {
  const plan::LogicalPlan* at = &input;
  while (const auto* f = at->as<plan::Filter>()) {
    filters.insert(filters.begin(), f);
    at = f->input.get();
  }
  const auto* scan = at->as<plan::NodeScan>();
  if (!scan || !scan->projected_properties || env.context.write_operator_flag || current_row_cap(env)) return nullptr;
  return scan;
}

// Runs the scan, hands every row that passes the filters to `consume`, with
// the node's properties, which it may take. The row is the same object each
// time, refilled in place; with `fill_row` off it stays unfilled (the caller
// reads the properties alone). `consume(row, properties)` returns
// ExecResult<void>.
template <class Consume>
ExecResult<void> visit_rows(const plan::NodeScan& scan, const std::vector<const plan::Filter*>& filters,
                            const ExecEnv& env, bool fill_row, Consume&& consume) {
  Row row;
  row.insert(scan.variable, RuntimeValue::node(NodeValue{}));
  NodeValue& node = *row.get_mut(scan.variable)->as_node_mut();
  expr::EvalContext ctx;
  uint64_t seen = 0;
  std::optional<ExecError> failed;
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  fill_row = fill_row || !filters.empty();
  auto visited = env.snapshot.visit_node_properties(
      label, scan.projected_properties, scan.predicates, env.limits,
      [&](const NodeId& id, PropertyMap& properties) -> StorageResult<bool> {
        auto step = [&]() -> ExecResult<void> {
          if (++seen % kCheckEvery == 0) VELK_TRY(check_deadline(env));
          if (fill_row) {
            node.id = id;
            refill_properties(node.properties, properties);
          }
          for (const plan::Filter* f : filters) {
            RuntimeValue v = VELK_TRY(expr::evaluate_for_row(f->predicate, row, env.params, ctx));
            const bool* b = v.as_bool();
            if (!b || !*b) return {};
          }
          return consume(row, properties);
        };
        if (auto r = step(); !r) {
          failed = std::move(r.error());
          return false;
        }
        return true;
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!visited) return std::unexpected(ExecError(std::move(visited).error()));
  return {};
}

// The items of a projection over the scan. An item that only reads one
// property of the scanned node takes it from the decoded properties (moved
// out when no later item reads it); any other is evaluated on the row.
class ScanProjection {
 public:
  ScanProjection(const plan::Project& node, const plan::NodeScan& scan, const ExecEnv& env) {
    items_.reserve(node.items.size());
    for (const auto& item : node.items) {
      Item it;
      const auto* ref = item.expr.as<ast::PropertyRef>();
      const auto* var = ref && ref->object ? ref->object->as<ast::Variable>() : nullptr;
      // `_id` is no stored property: the evaluator makes it.
      if (var && var->ident.name == scan.variable && ref->key.name != "_id") {
        it.property = ref->key.name;
      } else {
        it.eval = expr::bind_expression(item.expr, env.params);
        needs_row_ = true;
      }
      items_.push_back(std::move(it));
    }
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!items_[i].property) continue;
      items_[i].take = true;
      for (size_t j = i + 1; j < items_.size(); ++j) {
        if (items_[j].property == items_[i].property) items_[i].take = false;
      }
    }
  }

  // Whether some item reads the row rather than the properties alone.
  bool needs_row() const { return needs_row_; }

  // The items' values for one row, in item order, into `out`.
  ExecResult<void> eval(const Row& row, PropertyMap& properties, std::vector<RuntimeValue>& out) const {
    for (size_t i = 0; i < items_.size(); ++i) {
      const Item& it = items_[i];
      if (!it.property) {
        out[i] = VELK_TRY(it.eval(row));
      } else if (Value* v = properties.get_mut(*it.property)) {
        out[i] = it.take ? into_runtime(std::move(*v)) : into_runtime(*v);
      } else {
        out[i] = RuntimeValue::null();
      }
    }
    return {};
  }

 private:
  struct Item {
    std::optional<std::string> property;
    bool take = false;
    expr::RowFn eval;
  };
  std::vector<Item> items_;
  bool needs_row_ = false;
};

// A projection that replaces its input's bindings, over such a scan: each
// projected row's values go to `emit(std::vector<RuntimeValue>&)`, in item
// order. False when the plan is not of that shape.
bool streams_scan(const plan::Project& node, const ExecEnv& env) {
  if (node.distinct || !node.replace) return false;
  std::vector<const plan::Filter*> filters;
  return flat_scan(*node.input, env, filters) != nullptr;
}

template <class Emit>
ExecResult<bool> project_scan(const plan::Project& node, const ExecEnv& env, Emit&& emit) {
  if (node.distinct || !node.replace) return false;
  std::vector<const plan::Filter*> filters;
  const plan::NodeScan* scan = flat_scan(*node.input, env, filters);
  if (!scan) return false;
  const ScanProjection projection(node, *scan, env);
  std::vector<RuntimeValue> values(node.items.size());
  VELK_TRY(visit_rows(*scan, filters, env, projection.needs_row(),
                      [&](const Row& row, PropertyMap& properties) -> ExecResult<void> {
                        VELK_TRY(projection.eval(row, properties, values));
                        return emit(values);
                      }));
  return true;
}

}  // namespace

namespace {

// The property an expression reads of the scanned node, when that is all
// it does.
std::optional<std::string> scanned_property(const plan::Expr& e, const plan::NodeScan& scan) {
  const auto* ref = e.as<ast::PropertyRef>();
  const auto* var = ref && ref->object ? ref->object->as<ast::Variable>() : nullptr;
  // `_id` is no stored property: the evaluator makes it.
  if (!var || var->ident.name != scan.variable || ref->key.name == "_id") return std::nullopt;
  return ref->key.name;
}

// Each key's and aggregate's property (none for count(*)), when every one
// of them reads a property of the scanned node and nothing else; nothing
// otherwise.
std::optional<std::pair<std::vector<std::string>, std::vector<std::optional<std::string>>>> property_aggregate(
    const plan::Aggregate& node, const plan::NodeScan& scan) {
  std::vector<std::string> keys;
  for (const auto& k : node.group_keys) {
    auto name = scanned_property(k.expr, scan);
    if (!name) return std::nullopt;
    keys.push_back(std::move(*name));
  }
  std::vector<std::optional<std::string>> args;
  for (const auto& a : node.aggregates) {
    bool simple = true;
    std::optional<std::string> name;
    std::visit(
        [&](const auto& call) {
          using C = std::decay_t<decltype(call)>;
          if constexpr (std::is_same_v<C, plan::AggregateCall::Count>) {
            if (call.expr) {
              name = scanned_property(*call.expr, scan);
              simple = name.has_value();
            }
          } else if constexpr (std::is_same_v<C, plan::AggregateCall::Percentile>) {
            simple = false;
          } else {
            name = scanned_property(call.expr, scan);
            simple = name.has_value();
          }
        },
        a.call.kind);
    if (!simple) return std::nullopt;
    args.push_back(std::move(name));
  }
  return std::make_pair(std::move(keys), std::move(args));
}

// The value is moved out when no later item reads the same property.
RuntimeValue property_value(PropertyMap& properties, const std::string& name, bool take) {
  Value* v = properties.get_mut(name);
  if (!v) return RuntimeValue::null();
  return take ? into_runtime(std::move(*v)) : into_runtime(*v);
}

// Forces the row-at-a-time road for aggregates over tables.
constexpr const char* kRowAggregateVar = "VELKDB_ROW_AGGREGATE";

// Keys and arguments that each read one property, over tables alone: the
// values come column-wise from the tables' property pages and go to a
// fresh aggregation in table order, the order the row road visits them,
// so sums and ties come out the same. None when the tables cannot serve it.
ExecResult<std::optional<Rows>> aggregate_columns(const plan::NodeScan& scan, const std::vector<std::string>& key_names,
                                                  const std::vector<std::optional<std::string>>& arg_names,
                                                  const ExecEnv& env, const AggregateItems& items) {
  std::vector<std::string> names;
  auto column_of = [&](const std::string& name) {
    auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) at = names.insert(names.end(), name);
    return static_cast<size_t>(at - names.begin());
  };
  std::vector<size_t> key_columns, arg_columns(arg_names.size(), SIZE_MAX);
  for (const auto& name : key_names) key_columns.push_back(column_of(name));
  for (size_t i = 0; i < arg_names.size(); ++i) {
    if (arg_names[i]) arg_columns[i] = column_of(*arg_names[i]);
  }
  std::optional<std::string_view> label;
  if (scan.label) label = *scan.label;
  GroupedAggregation groups(items.keys, items.aggregates);
  runtime::Runtime& rt = runtime::Runtime::current_or_global();
  // The aggregates' runs go to the worker pool; a run the pool drops (it
  // is shutting down) is done here.
  const GroupedAggregation::Spread spread = [&](size_t n, const std::function<void(size_t)>& fn) {
    if (n <= 1 || rt.worker_count() <= 1) {
      for (size_t i = 0; i < n; ++i) fn(i);
      return;
    }
    auto done = runtime::fan_out(rt, n, rt.worker_count(), [&](size_t i) {
      fn(i);
      return true;
    });
    for (size_t i = 0; i < n; ++i) {
      if (!done[i]) fn(i);
    }
  };
  std::vector<const StoredColumn*> keys(key_columns.size()), args(arg_names.size());
  std::optional<ExecError> failed;
  auto served = env.snapshot.visit_node_property_columns(
      label, names, env.limits, [&](const Snapshot::NodePropertyColumns& table) -> StorageResult<bool> {
        for (size_t k = 0; k < key_columns.size(); ++k) keys[k] = table.columns[key_columns[k]];
        for (size_t i = 0; i < args.size(); ++i) {
          if (arg_columns[i] != SIZE_MAX) args[i] = table.columns[arg_columns[i]];
        }
        // The deadline is checked between slices of rows.
        constexpr size_t kSliceRows = size_t{1} << 18;
        for (size_t at = 0; at < table.rows.size(); at += kSliceRows) {
          if (auto r = check_deadline(env); !r) {
            failed = std::move(r.error());
            return false;
          }
          groups.add_stored_columns(table.rows.subspan(at, std::min(kSliceRows, table.rows.size() - at)), keys, args,
                                    spread);
        }
        return true;
      });
  if (failed) return std::unexpected(std::move(*failed));
  if (!served) return std::unexpected(ExecError(std::move(served).error()));
  if (!*served) return std::optional<Rows>();
  // Counted for the tests that check this road runs.
  if (profile::dump_enabled()) profile::record("walker::column_aggregate", 0);
  return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
}

}  // namespace

ExecResult<std::optional<Rows>> execute_flat_aggregate(const plan::Aggregate& node, const ExecEnv& env) {
  std::vector<const plan::Filter*> filters;
  const plan::NodeScan* scan = flat_scan(*node.input, env, filters);
  if (!scan) return std::optional<Rows>();
  AggregateItems items = aggregate_items(node, env);
  GroupedAggregation groups(items.keys, items.aggregates);
  // Keys and arguments that only read properties of the scanned node are
  // taken from its properties: no row is filled, nothing is evaluated.
  if (auto simple = filters.empty() ? property_aggregate(node, *scan) : std::nullopt) {
    const auto& [key_names, arg_names] = *simple;
    // Keys are read before the arguments, each list in order: an item takes
    // its value when no item after it reads the same property.
    std::vector<const std::string*> order;
    for (const auto& name : key_names) order.push_back(&name);
    for (const auto& name : arg_names) order.push_back(name ? &*name : nullptr);
    std::vector<bool> take(order.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      if (!order[i]) continue;
      take[i] = std::none_of(order.begin() + static_cast<std::ptrdiff_t>(i) + 1, order.end(),
                             [&](const std::string* later) { return later && *later == *order[i]; });
    }
    const size_t k = key_names.size();
    std::vector<RuntimeValue> key_values, args(arg_names.size());
    if (scan->predicates.empty() && !env::switch_on(kRowAggregateVar)) {
      auto columnar = VELK_TRY(aggregate_columns(*scan, key_names, arg_names, env, items));
      if (columnar) return std::optional<Rows>(std::move(*columnar));
    }
    VELK_TRY(visit_rows(*scan, filters, env, false, [&](const Row&, PropertyMap& properties) -> ExecResult<void> {
      key_values.clear();
      for (size_t i = 0; i < k; ++i) key_values.push_back(property_value(properties, key_names[i], take[i]));
      for (size_t i = 0; i < arg_names.size(); ++i) {
        if (arg_names[i]) args[i] = property_value(properties, *arg_names[i], take[k + i]);
      }
      return groups.add_values(key_values, args);
    }));
    return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
  }
  VELK_TRY(visit_rows(*scan, filters, env, true, [&](const Row& row, PropertyMap&) { return groups.add(row); }));
  return std::optional<Rows>(VELK_TRY(std::move(groups).finish()));
}

ExecResult<std::optional<Rows>> execute_flat_project(const plan::Project& node, const ExecEnv& env) {
  Rows out;
  HeldRows held(env);
  const bool ran = VELK_TRY(project_scan(node, env, [&](std::vector<RuntimeValue>& values) -> ExecResult<void> {
    Row next;
    next.reserve(values.size());
    // A later alias wins, as in any projection.
    for (size_t i = 0; i < values.size(); ++i) next.insert(node.items[i].alias, std::move(values[i]));
    out.push_back(std::move(next));
    return held.grown(out);
  }));
  if (!ran) return std::optional<Rows>();
  return std::optional<Rows>(std::move(out));
}

ExecResult<std::optional<ResultTable>> execute_flat_project_table(const plan::Project& node, const ExecEnv& env,
                                                                  std::span<const std::string> columns) {
  // Most statements are not a streamed scan: they skip the column set-up.
  if (!streams_scan(node, env)) return std::optional<ResultTable>();
  // Column c reads the last item named after it; the item's value moves to
  // the last column that reads it.
  std::unordered_map<std::string_view, size_t> last_item;
  for (size_t i = 0; i < node.items.size(); ++i) last_item[node.items[i].alias] = i;
  std::vector<size_t> item_of(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    auto it = last_item.find(columns[c]);
    if (it == last_item.end()) return std::optional<ResultTable>();
    item_of[c] = it->second;
  }
  // A column copies its item's value when a later column reads it too.
  std::vector<bool> copied(columns.size(), false);
  std::unordered_set<size_t> read_later;
  for (size_t c = columns.size(); c-- > 0;) copied[c] = !read_later.insert(item_of[c]).second;
  const bool direct = columns.size() == node.items.size() && !std::count(copied.begin(), copied.end(), true) &&
                      std::is_sorted(item_of.begin(), item_of.end());
  ResultTable table(columns.size());
  std::vector<RuntimeValue> cells(columns.size());
  HeldRows held(env);
  size_t next_charge = kChargeBatchRows;
  const bool ran = VELK_TRY(project_scan(node, env, [&](std::vector<RuntimeValue>& values) -> ExecResult<void> {
    if (direct) {
      table.append(values);
    } else {
      for (size_t c = 0; c < columns.size(); ++c) {
        cells[c] = copied[c] ? values[item_of[c]] : std::move(values[item_of[c]]);
      }
      table.append(cells);
    }
    if (table.size() < next_charge) return {};
    next_charge = table.size() + kChargeBatchRows;
    return held.update(table_bytes(table));
  }));
  if (!ran) return std::optional<ResultTable>();
  return std::optional<ResultTable>(std::move(table));
}

}  // namespace velk::exec::walker
