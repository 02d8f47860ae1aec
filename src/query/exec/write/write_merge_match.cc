#include "query/exec/write/write_merge_match.h"

#include <fmt/format.h>

#include <algorithm>

#include "query/exec/eval.h"
#include "query/exec/row.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/write/write_lookup.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

constexpr std::string_view kIdKey = "_id";

ExecResult<RuntimeValue> eval(const ast::Expr& expr, const Row& row, const Params& params) {
  auto v = exec::expr::evaluate(expr, row, params);
  if (!v) return std::unexpected(ExecError(std::move(v.error())));
  return std::move(*v);
}

ExecResult<void> add_entry(MergeNodeKey& out, const std::string& key, RuntimeValue value, const ast::Expr& source) {
  auto stored = to_storable_value(value, source);
  if (!stored) return std::unexpected(ExecError::runtime(std::move(stored.error())));
  out.stored.insert(key, std::move(*stored));
  out.runtime.insert(key, std::move(value));
  return {};
}

bool has_all_labels(const NodeValue& node, std::span<const std::string> labels) {
  return std::all_of(labels.begin(), labels.end(), [&](const std::string& l) {
    return std::binary_search(node.labels.begin(), node.labels.end(), l);
  });
}

}  // namespace

ExecResult<void> eval_properties_spread(const ast::Expr& expr, const Row& row, const Params& params, MergeNodeKey& out,
                                        std::optional<std::string_view> refusal) {
  RuntimeValue value = VELK_TRY(eval(expr, row, params));
  const ValueMap* map = value.as_map();
  if (!map) {
    return std::unexpected(
        ExecError::runtime(fmt::format("properties spread expects a MAP, got {}", value.type_name())));
  }
  for (const auto& [key, item] : *map) {
    if (key == kIdKey) {
      if (refusal) return std::unexpected(ExecError::runtime(std::string(*refusal)));
      out.id = VELK_TRY(exec::node_id_from_value(item, expr.span));
      continue;
    }
    VELK_TRY(add_entry(out, key, item, expr));
  }
  return {};
}

ExecResult<MergeNodeKey> eval_pattern_properties(const plan::PropertyInits& entries,
                                                 const std::optional<ast::Expr>& spread, const Row& row,
                                                 const Params& params) {
  MergeNodeKey out;
  if (spread) VELK_TRY(eval_properties_spread(*spread, row, params, out, std::nullopt));
  for (const auto& [key, expr] : entries) {
    RuntimeValue value = VELK_TRY(eval(expr, row, params));
    if (key == kIdKey) {
      out.id = VELK_TRY(exec::node_id_from_value(value, expr.span));
      continue;
    }
    VELK_TRY(add_entry(out, key, std::move(value), expr));
  }
  return out;
}

ExecResult<MergeNodeKey> eval_relationship_properties(const plan::PropertyInits& entries,
                                                      const std::optional<ast::Expr>& spread, const Row& row,
                                                      const Params& params, std::string_view refusal) {
  MergeNodeKey out;
  if (spread) VELK_TRY(eval_properties_spread(*spread, row, params, out, refusal));
  for (const auto& [key, expr] : entries) {
    if (key == kIdKey) return std::unexpected(ExecError::runtime(std::string(refusal)));
    RuntimeValue value = VELK_TRY(eval(expr, row, params));
    VELK_TRY(add_entry(out, key, std::move(value), expr));
  }
  return out;
}

std::vector<CoveredKey> covered_unique_keys(const Schema& schema, std::span<const std::string> labels,
                                            const PropertyMap& stored) {
  auto in_labels = [&](std::string_view l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  std::set<std::pair<std::string, std::vector<std::string>>> covered;
  for (const Constraint& c : schema.constraints) {
    if (c.kind != ConstraintKind::Unique || c.properties.empty() || !in_labels(c.label)) continue;
    std::vector<std::string> names = c.properties;
    std::sort(names.begin(), names.end());
    if (stored.empty() ||
        std::any_of(names.begin(), names.end(), [&](const std::string& n) { return !stored.contains(n); })) {
      continue;
    }
    covered.emplace(c.label, std::move(names));
  }
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (p.unique && stored.contains(p.name)) covered.emplace(label, std::vector<std::string>{p.name});
    }
  }
  std::vector<CoveredKey> keys;
  for (const auto& [label, names] : covered) {
    CoveredKey key{label, {}};
    for (const std::string& n : names) key.pairs.emplace_back(n, *stored.get(n));
    keys.push_back(std::move(key));
  }
  auto group = [](const CoveredKey& k) { return k.pairs.size() == 1 && k.pairs[0].second.as_str() ? 0 : 1; };
  std::stable_sort(keys.begin(), keys.end(), [&](const CoveredKey& a, const CoveredKey& b) {
    const int ga = group(a);
    const int gb = group(b);
    if (ga != gb) return ga < gb;
    if (a.pairs.size() != b.pairs.size()) return a.pairs.size() > b.pairs.size();
    return a.label < b.label;
  });
  return keys;
}

ExecResult<std::optional<ResolvedCandidates>> resolve_unique_candidates(const WriterSession& session,
                                                                        std::span<const std::string> labels,
                                                                        const PropertyMap& stored) {
  for (const CoveredKey& key : covered_unique_keys(session.manifest().schema, labels, stored)) {
    auto variants = numeric_key_variants(key.pairs);
    if (!variants) continue;
    ResolvedCandidates found{key.label, {}};
    bool decided = true;
    for (const KeyPairs& variant : *variants) {
      UniqueProbe probe = VELK_TRY(probe_unique_key(session, key.label, variant, std::nullopt));
      if (probe.kind == UniqueProbe::Kind::Undecided) {
        decided = false;
        break;
      }
      if (probe.kind == UniqueProbe::Kind::Taken) found.ids.insert(probe.owner);
    }
    if (decided) return std::optional<ResolvedCandidates>(std::move(found));
  }
  return std::optional<ResolvedCandidates>();
}

std::optional<std::tuple<std::string, std::string, std::string>> pick_indexed_string_property(
    const Schema& schema, std::span<const std::string> labels, const ValueMap& runtime) {
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (!p.indexed || p.unique) continue;
      const RuntimeValue* v = runtime.get(p.name);
      if (v && v->as_string()) return std::make_tuple(label, p.name, *v->as_string());
    }
  }
  return std::nullopt;
}

ExecResult<std::vector<NodeValue>> find_merge_candidates(const WriterSession& session,
                                                         std::span<const std::string> labels,
                                                         const MergeNodeKey& key) {
  std::vector<StoredNode> candidates;
  const std::string first_label = labels.empty() ? std::string() : labels.front();
  if (key.id) {
    Snapshot snap = Snapshot::capture_for_write(session);
    std::optional<StoredNode> node;
    if (!labels.empty()) {
      auto found = snap.lookup_node(first_label, *key.id);
      if (!found) return std::unexpected(ExecError(exec::ExecError::Payload(std::move(found.error()))));
      node = std::move(*found);
    } else {
      node = VELK_TRY(snap.lookup_node_by_id(*key.id));
    }
    if (node) candidates.push_back(std::move(*node));
  } else if (auto resolved = VELK_TRY(resolve_unique_candidates(session, labels, key.stored))) {
    if (!resolved->ids.empty()) {
      Snapshot snap = Snapshot::capture_for_write(session);
      std::vector<NodeId> ids(resolved->ids.begin(), resolved->ids.end());
      auto found = snap.batch_lookup_nodes(resolved->label, ids);
      if (!found) return std::unexpected(ExecError(exec::ExecError::Payload(std::move(found.error()))));
      for (auto& n : *found) {
        if (n) candidates.push_back(std::move(*n));
      }
    }
  } else {
    Snapshot snap = Snapshot::capture_for_write(session);
    if (auto picked = pick_indexed_string_property(session.manifest().schema, labels, key.runtime)) {
      auto& [label, property, text] = *picked;
      candidates = VELK_TRY(lookup_nodes_by_property(snap, label, property, RuntimeValue::string(text)));
    } else {
      auto found = snap.scan_label(first_label);
      if (!found) return std::unexpected(ExecError(exec::ExecError::Payload(std::move(found.error()))));
      candidates = std::move(*found);
    }
  }
  std::vector<NodeValue> out;
  for (StoredNode& stored : candidates) {
    NodeValue node = exec::walker::node_from_record(std::move(stored));
    if (!has_all_labels(node, labels)) continue;
    if (key.id && node.id != *key.id) continue;
    if (!properties_match(key.runtime, &node.properties)) continue;
    out.push_back(std::move(node));
  }
  return out;
}

ExecResult<std::vector<NodeValue>> merge_match_node(const plan::CreateItem::Node& node, const Row& row,
                                                    const Params& params, const WriterSession& session) {
  MergeNodeKey key = VELK_TRY(eval_pattern_properties(node.properties, node.properties_param, row, params));
  return find_merge_candidates(session, node.labels, key);
}

}  // namespace velk::writer
