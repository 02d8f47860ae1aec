// The operators that read nodes from the snapshot: label scans, lookups by
// id and by property value or tuple, and relationship type counts.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "core/env_version.h"
#include "core/profile.h"
#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"

namespace velk::exec::walker {

namespace {

Row bind_node(const Row& input, const std::string& variable, StoredNode node) {
  Row out = input;
  out.insert(variable, node_value(std::move(node)));
  return out;
}

bool scan_matches(const StoredNode& n, std::string_view property, const RuntimeValue& value) {
  return value_map_entry_equals(n.properties, property, value);
}

// The storage form of a value the indexes can key; none for the others.
// Numbers are looked up under the query's equality, which probes both
// kinds.
std::optional<Value> index_form(const RuntimeValue& v) {
  if (auto* i = v.as_integer()) return Value::i64(*i);
  if (auto* f = v.as_float()) return Value::f64(*f);
  if (auto* b = v.as_bool()) return Value::boolean(*b);
  if (auto* d = v.as_date()) return Value::date(d->days);
  if (auto* t = v.as_datetime()) return Value::datetime(t->micros);
  if (auto* b = v.as_bytes()) return Value::bytes(*b);
  return std::nullopt;
}

// The storage form of a tuple value; none for lists, maps, graph values
// and vectors, which only the scan compares.
std::optional<Value> tuple_storage_form(const RuntimeValue& v) {
  if (auto* s = v.as_string()) return Value::str(*s);
  return index_form(v);
}

ExecResult<std::vector<StoredNode>> scan_compare(const Snapshot& snap, std::string_view label,
                                                 std::string_view property, const RuntimeValue& value, bool first) {
  // Counted always, like the cache hits: shows which lookups no index
  // answered.
  profile::record("walker::property_lookup_scan", 0);
  auto nodes = VELK_TRY(from_storage(label.empty() ? snap.scan_all_nodes(std::nullopt) : snap.scan_label(label)));
  std::vector<StoredNode> out;
  for (auto& n : nodes) {
    if (!scan_matches(n, property, value)) continue;
    out.push_back(std::move(n));
    if (first) break;
  }
  return out;
}

// The index road of a number, Bool, Date, DateTime or Bytes value; none
// when the indexes cannot answer.
ExecResult<std::optional<std::vector<StoredNode>>> indexed(const Snapshot& snap, std::string_view label,
                                                           std::string_view property, const RuntimeValue& value,
                                                           const Value& key, bool first) {
  // Under a label the lookup hands back the nodes it verified: they are
  // what a second read of its ids would give.
  auto ids = VELK_TRY(from_storage(
      snap.indexed_node_ids_query_equal(label, property, key, std::nullopt, std::nullopt, std::nullopt, true)));
  if (ids.kind != IndexedNodeIds::Kind::Ids) return std::optional<std::vector<StoredNode>>();
  std::vector<StoredNode> out;
  if (!label.empty()) {
    out = std::move(ids.nodes);
    if (first && out.size() > 1) out.erase(out.begin() + 1, out.end());
  } else {
    for (const NodeId& id : ids.ids) {
      auto n = VELK_TRY(from_storage(snap.lookup_node_by_id(id)));
      if (!n || (first && !scan_matches(*n, property, value))) continue;
      out.push_back(std::move(*n));
      if (first) break;
    }
  }
  return std::optional<std::vector<StoredNode>>(std::move(out));
}

ExecResult<std::vector<StoredNode>> lookup_by_value(const Snapshot& snap, std::string_view label,
                                                    std::string_view property, const RuntimeValue& value, bool first) {
  if (value.is_null()) return std::vector<StoredNode>{};
  if (property_lookups_scan()) return scan_compare(snap, label, property, value, first);
  if (const std::string* s = value.as_string()) {
    if (!label.empty()) {
      if (first) {
        auto n = VELK_TRY(from_storage(snap.lookup_node_by_property(label, property, *s)));
        std::vector<StoredNode> out;
        if (n) out.push_back(std::move(*n));
        return out;
      }
      return from_storage(snap.lookup_nodes_by_property(label, property, *s));
    }
    const std::string texts[1] = {*s};
    auto all = VELK_TRY(from_storage(snap.batch_lookup_nodes_by_property_any_label(property, texts)));
    std::vector<StoredNode> out = all.empty() ? std::vector<StoredNode>{} : std::move(all.front());
    if (first && out.size() > 1) out.resize(1);
    return out;
  }
  if (auto key = index_form(value)) {
    if (auto found = VELK_TRY(indexed(snap, label, property, value, *key, first))) return std::move(*found);
  }
  return scan_compare(snap, label, property, value, first);
}

}  // namespace

bool property_lookups_scan() {
  return env::per_environment([] {
    const char* v = std::getenv("VELKDB_PROPERTY_LOOKUP_SCAN");
    return v && std::string_view(v) == "1";
  });
}

ExecResult<std::optional<StoredNode>> node_by_property_value(const Snapshot& snap, std::string_view label,
                                                             std::string_view property, const RuntimeValue& value) {
  auto nodes = VELK_TRY(lookup_by_value(snap, label, property, value, true));
  if (nodes.empty()) return std::optional<StoredNode>();
  return std::optional<StoredNode>(std::move(nodes.front()));
}

ExecResult<std::vector<StoredNode>> nodes_by_property_value(const Snapshot& snap, std::string_view label,
                                                            std::string_view property, const RuntimeValue& value) {
  return lookup_by_value(snap, label, property, value, false);
}

ExecResult<Rows> execute_node_scan(const plan::NodeScan& scan, const ExecEnv& env) {
  const Snapshot& snap = env.snapshot;
  // Storage tests the predicates. A variable nothing reads is carried by id
  // (with the labels a scan reads anyway): no property is decoded.
  const bool filtered = !scan.predicates.empty();
  const bool unread = !filtered && !env.context.write_operator_flag &&
                      !env.context.referenced_variables_on.contains(scan.variable) &&
                      !env.context.result_node_variables.contains(scan.variable);
  std::optional<std::vector<std::string>> names = scan.projected_properties;
  if (unread) names.emplace();
  auto nodes = VELK_TRY(
      from_storage(scan.label ? snap.scan_label_nodes(*scan.label, names, scan.predicates, env.limits)
                              : snap.scan_all_nodes(names, scan.predicates, env.limits)));
  Rows out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    Row row;
    if (unread) {
      NodeValue v = node_from_record(std::move(n));
      v.by_id = true;
      row.insert(scan.variable, RuntimeValue::node(std::move(v)));
    } else {
      row.insert(scan.variable, node_value(std::move(n)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<Rows> execute_node_by_id(const plan::NodeById& node, Rows input, const ExecEnv& env) {
  // Every row's id first, then one batched lookup: the answers are those of
  // a lookup per row. An id that fails to evaluate is reported after the
  // lookups of the rows before it, as row by row.
  expr::EvalContext ctx;
  std::vector<NodeId> ids;
  ids.reserve(input.size());
  std::optional<ExecError> failed;
  for (const Row& row : input) {
    auto id = [&]() -> ExecResult<NodeId> {
      RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.id, row, env.params, ctx));
      return node_id_from_value(v, node.id.span);
    }();
    if (!id) {
      failed = std::move(id.error());
      break;
    }
    ids.push_back(*id);
  }
  const std::string label = node.label.value_or("");
  // A variable nothing reads (a relationship's endpoint, say) is carried by
  // id with its labels, its properties unread, as the label scan does.
  const bool unread = !env.context.write_operator_flag &&
                      !env.context.referenced_variables_on.contains(node.variable) &&
                      !env.context.result_node_variables.contains(node.variable);
  if (unread) {
    Rows out;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i % 4096 == 0 && deadline_exceeded(env)) return std::unexpected(ExecError::timeout());
      auto found = VELK_TRY(from_storage(env.snapshot.lookup_node_labels(ids[i])));
      if (!found || (!label.empty() && !found->has_label(label))) continue;
      NodeValue v = node_from_record(std::move(*found));
      v.by_id = true;
      Row& row = input[i];
      row.insert(node.variable, RuntimeValue::node(std::move(v)));
      out.push_back(std::move(row));
    }
    if (failed) return std::unexpected(std::move(*failed));
    return out;
  }
  // A write statement reads these nodes once, to change them or link them:
  // past the node caches, which it would only churn.
  auto found = VELK_TRY(from_storage(env.context.write_operator_flag
                                         ? env.snapshot.batch_read_nodes_uncached(label, ids, env.limits)
                                         : env.snapshot.batch_lookup_nodes(label, ids, env.limits)));
  if (failed) return std::unexpected(std::move(*failed));
  Rows out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!found[i]) continue;
    Row& row = input[i];
    row.insert(node.variable, node_value(std::move(*found[i])));
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<Rows> execute_node_by_property_value(const plan::NodeByPropertyValue& node, Rows input,
                                                const ExecEnv& env) {
  const Snapshot& snap = env.snapshot;
  expr::EvalContext ctx;
  Rows out;
  if (node.multiple && !node.label.empty()) {
    for (const Row& row : input) {
      RuntimeValue v = VELK_TRY(expr::evaluate_for_row(node.value, row, env.params, ctx));
      for (auto& n : VELK_TRY(nodes_by_property_value(snap, node.label, node.property, v))) {
        out.push_back(bind_node(row, node.variable, std::move(n)));
      }
    }
    return out;
  }

  std::vector<RuntimeValue> values;
  values.reserve(input.size());
  for (const Row& row : input) values.push_back(VELK_TRY(expr::evaluate_for_row(node.value, row, env.params, ctx)));
  std::vector<std::string> strings;
  for (const auto& v : values) {
    if (const std::string* s = v.as_string()) strings.push_back(*s);
  }
  // Every string value is looked up in one batched call.
  std::vector<std::vector<StoredNode>> batch;
  if (!strings.empty()) {
    if (node.multiple) {
      batch = VELK_TRY(from_storage(snap.batch_lookup_nodes_by_property_any_label(node.property, strings)));
    } else {
      auto single = VELK_TRY(from_storage(snap.batch_lookup_nodes_by_property(node.label, node.property, strings)));
      for (auto& n : single) {
        batch.emplace_back();
        if (n) batch.back().push_back(std::move(*n));
      }
    }
    if (batch.size() != strings.size()) {
      return std::unexpected(ExecError::runtime(
          fmt::format("batch property lookup returned {} results for {} values", batch.size(), strings.size())));
    }
  }
  size_t next = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    const RuntimeValue& v = values[i];
    std::vector<StoredNode> found;
    if (v.as_string()) {
      if (next >= batch.size()) return std::unexpected(ExecError::runtime("batch property lookup result alignment was lost"));
      found = std::move(batch[next++]);
    } else if (node.multiple) {
      if (v.is_null()) continue;
      found = VELK_TRY(nodes_by_property_value(snap, "", node.property, v));
    } else if (auto n = VELK_TRY(node_by_property_value(snap, node.label, node.property, v))) {
      found.push_back(std::move(*n));
    }
    for (auto& n : found) out.push_back(bind_node(input[i], node.variable, std::move(n)));
  }
  return out;
}

ExecResult<Rows> execute_node_by_property_tuple(const plan::NodeByPropertyTuple& node, Rows input,
                                                const ExecEnv& env) {
  const Snapshot& snap = env.snapshot;
  expr::EvalContext ctx;
  Rows out;
  for (const Row& row : input) {
    std::vector<RuntimeValue> values;
    for (const auto& e : node.values) values.push_back(VELK_TRY(expr::evaluate_for_row(e, row, env.params, ctx)));
    if (std::any_of(values.begin(), values.end(), [](const RuntimeValue& v) { return v.is_null(); })) continue;

    // The index road, when every value has a storage form; its ids are
    // already checked against the nodes.
    std::vector<Value> stored;
    for (const RuntimeValue& v : values) {
      auto s = tuple_storage_form(v);
      if (!s) break;
      stored.push_back(std::move(*s));
    }
    std::optional<std::vector<NodeId>> ids;
    if (stored.size() == values.size() && !property_lookups_scan()) {
      ids = VELK_TRY(from_storage(snap.indexed_node_ids_by_property_tuple(node.label, node.properties, stored)));
    }
    if (ids) {
      if (!node.label.empty()) {
        for (auto& n : VELK_TRY(from_storage(snap.batch_lookup_nodes(node.label, *ids, env.limits)))) {
          if (n) out.push_back(bind_node(row, node.variable, std::move(*n)));
        }
      } else {
        for (const NodeId& id : *ids) {
          if (auto n = VELK_TRY(from_storage(snap.lookup_node_by_id(id, env.limits)))) {
            out.push_back(bind_node(row, node.variable, std::move(*n)));
          }
        }
      }
      continue;
    }

    // The scan, compared with the query's equality (1 equals 1.0).
    profile::record("walker::property_lookup_scan", 0);
    auto nodes = VELK_TRY(from_storage(node.label.empty() ? snap.scan_all_nodes(std::nullopt, {}, env.limits)
                                                          : snap.scan_label(node.label, env.limits)));
    for (auto& n : nodes) {
      bool all = values.size() == node.properties.size();
      for (size_t i = 0; all && i < values.size(); ++i) all = scan_matches(n, node.properties[i], values[i]);
      if (all) out.push_back(bind_node(row, node.variable, std::move(n)));
    }
  }
  return out;
}

ExecResult<Rows> execute_edge_type_count(const plan::EdgeTypeCount& node, const ExecEnv& env) {
  uint64_t total = 0;
  if (env.snapshot.edge_endpoints_proven()) {
    for (const auto& t : node.edge_types) {
      total += VELK_TRY(from_storage(env.snapshot.count_edges_of_type(t, env.limits)));
    }
  } else {
    // The stored counts hold every live edge, also one whose endpoint does
    // not exist (a bulk load does not look endpoints up; a deleted node
    // leaves its edges), which no MATCH yields: the edges are counted as
    // matched. A view of committed state alone has every type walked, so
    // that finding no such edge lets later counts take the stored ones.
    std::vector<NodeId> live = VELK_TRY(from_storage(env.snapshot.live_node_ids(env.limits)));
    std::sort(live.begin(), live.end());
    auto exists = [&](const NodeId& id) { return std::binary_search(live.begin(), live.end(), id); };
    const MemtableMap* staged = env.snapshot.staged_map();
    const bool proving = !staged || staged->empty();
    const std::vector<std::string> types =
        proving ? VELK_TRY(from_storage(env.snapshot.edge_type_names())) : node.edge_types;
    std::map<std::string, uint64_t, std::less<>> matched;
    bool dangling = false;
    for (const auto& t : types) {
      const auto edges = VELK_TRY(from_storage(env.snapshot.scan_edge_type(t, env.limits)));
      uint64_t n = 0;
      for (const auto& e : edges) {
        if (exists(e.src) && exists(e.dst)) {
          ++n;
        } else {
          dangling = true;
        }
      }
      matched[t] = n;
    }
    for (const auto& t : node.edge_types) {
      if (auto it = matched.find(t); it != matched.end()) total += it->second;
    }
    if (proving && !dangling) env.snapshot.prove_edge_endpoints();
  }
  Row row;
  row.insert(node.alias, RuntimeValue::integer(static_cast<int64_t>(total)));
  return Rows{std::move(row)};
}

}  // namespace velk::exec::walker
