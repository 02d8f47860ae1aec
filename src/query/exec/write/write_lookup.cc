#include "query/exec/write/write_lookup.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "query/exec/walker/walker_ops.h"

namespace velk::writer {

namespace {

constexpr double kTwoPow53 = 9007199254740992.0;
constexpr size_t kMaxVariants = 256;

// Edge types of one memtable map, one seek per type.
void collect_edge_types(const MemtableMap::Tree& tree, std::set<std::string, std::less<>>& out) {
  MemKey probe = MemKey::edge("", NodeId(), NodeId());
  for (auto it = tree.lower_bound(probe); it != tree.end(); it = tree.lower_bound(probe)) {
    const MemKey::Edge* e = it.key().if_edge();
    if (!e) break;
    out.insert(e->edge_type);
    // The first key past every key of this type.
    probe = MemKey::edge(e->edge_type + std::string(1, '\0'), NodeId(), NodeId());
  }
}

}  // namespace

bool has_unique_property(const LabelDef* label, std::string_view property) {
  if (!label) return false;
  return std::any_of(label->properties.begin(), label->properties.end(),
                     [&](const PropertyDef& p) { return p.unique && p.name == property; });
}

std::optional<std::vector<KeyPairs>> numeric_key_variants(const KeyPairs& pairs) {
  std::vector<KeyPairs> variants(1);
  for (const auto& [name, value] : pairs) {
    std::vector<Value> alternatives;
    if (const int64_t* i = value.as_i64()) {
      alternatives = {value, Value::f64(static_cast<double>(*i))};
    } else if (const double* f = value.as_f64()) {
      const double x = *f;
      if (std::isnan(x)) return std::nullopt;
      if (std::isfinite(x) && x == std::trunc(x)) {
        if (std::fabs(x) >= kTwoPow53) return std::nullopt;
        alternatives = {value, Value::i64(static_cast<int64_t>(x))};
      } else {
        alternatives = {value};
      }
    } else {
      alternatives = {value};
    }
    if (variants.size() * alternatives.size() > kMaxVariants) return std::nullopt;
    std::vector<KeyPairs> next;
    next.reserve(variants.size() * alternatives.size());
    for (const KeyPairs& v : variants) {
      for (const Value& alt : alternatives) {
        KeyPairs extended = v;
        extended.emplace_back(name, alt);
        next.push_back(std::move(extended));
      }
    }
    variants = std::move(next);
  }
  return variants;
}

ExecResult<std::vector<StoredNode>> lookup_nodes_by_property(const Snapshot& snap, std::string_view label,
                                                             std::string_view property, const RuntimeValue& value) {
  return exec::walker::nodes_by_property_value(snap, label, property, value);
}

ExecResult<std::optional<StoredNode>> lookup_node_by_property(const Snapshot& snap, std::string_view label,
                                                              std::string_view property, const RuntimeValue& value) {
  return exec::walker::node_by_property_value(snap, label, property, value);
}

ExecResult<std::optional<StoredNode>> lookup_node_for_write(std::string_view label, std::string_view property,
                                                            const RuntimeValue& value, const WriterSession& session,
                                                            const Snapshot& snap, bool staged_view) {
  using Out = std::optional<StoredNode>;
  if (value.is_null()) return Out();
  auto plain = [&]() -> ExecResult<Out> { return lookup_node_by_property(snap, label, property, value); };
  if (value.as_string() && !staged_view) return plain();
  if (label.empty() || !has_unique_property(session.manifest().schema.label(label), property)) return plain();
  auto stored = to_round_trip_value(value);
  if (!stored) return plain();
  auto variants = numeric_key_variants(KeyPairs{{std::string(property), std::move(*stored)}});
  if (!variants) return plain();
  std::set<NodeId> candidates;
  for (const KeyPairs& variant : *variants) {
    UniqueProbe probe = VELK_TRY(probe_unique_key(session, label, variant, std::nullopt));
    if (probe.kind == UniqueProbe::Kind::Undecided) return plain();
    if (probe.kind == UniqueProbe::Kind::Taken) candidates.insert(probe.owner);
  }
  Out best;
  for (const NodeId& id : candidates) {
    Out node = VELK_TRY(snap.lookup_node(label, id));
    if (!node) continue;
    const Value* held = node->properties.get(property);
    if (!held || !exec::RuntimeValue::cypher_eq(exec::into_runtime(*held), value)) continue;
    if (!best || node->lsn > best->lsn) best = std::move(node);  // ascending ids: ties keep the smaller
  }
  return best;
}

bool unique_index_knows_all(const WriterSession& session, std::string_view label, std::string_view property,
                            std::span<const std::string> values) {
  const std::string names[] = {std::string(property)};
  return std::all_of(values.begin(), values.end(), [&](const std::string& v) {
    auto key = UniqueKey::from_values(std::vector<Value>{Value::str(v)});
    return key && session.unique_index()->lookup(label, names, *key).has_value();
  });
}

ExecResult<bool> unique_index_decides(const WriterSession& session, std::string_view label,
                                      std::string_view property, std::span<const std::string> values) {
  const std::string names[] = {std::string(property)};
  const auto undecided = std::find_if(values.begin(), values.end(), [&](const std::string& v) {
    auto key = UniqueKey::from_values(std::vector<Value>{Value::str(v)});
    return !key || !session.unique_index()->lookup(label, names, *key).has_value();
  });
  if (undecided == values.end()) return true;
  if (!session.node_staged()) return false;
  // The probe of a key the index cannot decide fills the table, staged
  // writes included, as a row-by-row unique check does.
  const std::pair<std::string, Value> probe[] = {{names[0], Value::str(*undecided)}};
  VELK_TRY(session.unique_owner_for_write(label, probe, std::nullopt));
  return unique_index_knows_all(session, label, property, values);
}

std::vector<std::string> edge_type_names(const WriterSession& session) {
  std::set<std::string, std::less<>> names;
  for (const SstDescriptor& sst : session.manifest().ssts) {
    if (sst.kind == SstKind::EdgesFwd || sst.kind == SstKind::EdgesInv) names.insert(sst.scope);
  }
  if (auto view = session.memtable().view()) collect_edge_types(view->map.tree(), names);
  collect_edge_types(session.memtable().live().tree(), names);
  collect_edge_types(session.staged().tree(), names);
  return {names.begin(), names.end()};
}

}  // namespace velk::writer
