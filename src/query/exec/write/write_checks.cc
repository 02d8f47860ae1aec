#include "query/exec/write/write_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "storage/snapshot/snapshot.h"

namespace velk::writer {

namespace {

const Schema& schema_of(const WriterSession& session) { return session.manifest().schema; }

bool contains(std::span<const std::string> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A live node of the label other than `own` holding every pair's value.
StorageResult<bool> scan_for_holder(const WriterSession& session, std::string_view label,
                                    std::span<const std::pair<std::string, Value>> pairs,
                                    const std::optional<NodeId>& own, std::optional<NodeId>* holder = nullptr) {
  Snapshot snap = Snapshot::capture_for_write(session);
  std::vector<StoredNode> nodes = VELK_TRY(snap.scan_label(label));
  for (const StoredNode& node : nodes) {
    if (own && node.id == *own) continue;
    bool all = true;
    for (const auto& [name, value] : pairs) {
      const Value* held = node.properties.get(name);
      if (!held || !(*held == value)) {
        all = false;
        break;
      }
    }
    if (all) {
      if (holder) *holder = node.id;
      return true;
    }
  }
  return false;
}

}  // namespace

StorageResult<UniqueProbe> probe_unique_key(const WriterSession& session, std::string_view label,
                                            std::span<const std::pair<std::string, Value>> pairs,
                                            const std::optional<NodeId>& exclude) {
  const UniqueOwner owner = VELK_TRY(session.unique_owner_for_write(label, pairs, exclude));
  switch (owner.kind) {
    case UniqueOwner::Kind::Free:
      return UniqueProbe{UniqueProbe::Kind::Free, {}};
    case UniqueOwner::Kind::Owned:
      return UniqueProbe{UniqueProbe::Kind::Taken, owner.owner};
    case UniqueOwner::Kind::Unindexable:
      break;
  }
  return UniqueProbe{};
}

StorageResult<std::optional<NodeId>> find_unique_holder(const WriterSession& session, std::string_view label,
                                                        std::string_view property, const Value& value,
                                                        const std::optional<NodeId>& exclude) {
  // Null holds no key and never conflicts.
  if (value.is_null()) return std::optional<NodeId>();
  const std::pair<std::string, Value> pair{std::string(property), value};
  UniqueProbe probe = VELK_TRY(probe_unique_key(session, label, std::span(&pair, 1), exclude));
  if (probe.kind == UniqueProbe::Kind::Taken) return std::optional<NodeId>(probe.owner);
  if (probe.kind == UniqueProbe::Kind::Free) return std::optional<NodeId>();
  std::optional<NodeId> holder;
  VELK_TRY(scan_for_holder(session, label, std::span(&pair, 1), exclude, &holder));
  return holder;
}

StorageResult<bool> unique_value_taken(const WriterSession& session, std::string_view label, std::string_view property,
                                       const Value& value, const std::optional<NodeId>& own) {
  auto holder = VELK_TRY(find_unique_holder(session, label, property, value, own));
  return holder.has_value();
}

ExecResult<void> check_unique_property(const WriterSession& session, std::span<const std::string> labels,
                                       std::string_view property, const Value& value,
                                       const std::optional<NodeId>& own) {
  const Schema& schema = schema_of(session);
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    bool unique = std::any_of(def->properties.begin(), def->properties.end(),
                              [&](const PropertyDef& p) { return p.unique && p.name == property; });
    if (!unique) continue;
    if (VELK_TRY(unique_value_taken(session, label, property, value, own))) {
      return std::unexpected(ExecError::constraint_violation(fmt::format(
          "{}.{} = {} already held by another node (unique constraint)", label, property,
          text::clip_input(value.fmt_debug()))));
    }
  }
  return {};
}

std::string composite_message(std::string_view label, const KeyPairs& pairs) {
  std::string shown;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) shown += ", ";
    shown += fmt::format("{} = {}", pairs[i].first, text::clip_input(pairs[i].second.fmt_debug()));
  }
  return fmt::format("({}) already exists (composite unique constraint on {})", shown, label);
}

ExecResult<void> check_composite_unique(const WriterSession& session, std::span<const std::string> labels,
                                        const PropertyMap& properties, const std::optional<NodeId>& own,
                                        std::optional<std::span<const std::string>> changed) {
  for (const Constraint& c : schema_of(session).constraints) {
    if (c.kind != ConstraintKind::Unique || c.properties.size() < 2 || !contains(labels, c.label)) continue;
    if (changed && std::none_of(c.properties.begin(), c.properties.end(),
                                [&](const std::string& p) { return contains(*changed, p); })) {
      continue;
    }
    KeyPairs pairs;
    for (const std::string& p : c.properties) {
      const Value* v = properties.get(p);
      if (!v || v->is_null()) break;
      pairs.emplace_back(p, *v);
    }
    if (pairs.size() != c.properties.size()) continue;
    UniqueProbe probe = VELK_TRY(probe_unique_key(session, c.label, pairs, own));
    bool taken = probe.kind == UniqueProbe::Kind::Taken;
    if (probe.kind == UniqueProbe::Kind::Undecided) taken = VELK_TRY(scan_for_holder(session, c.label, pairs, own));
    if (taken) return std::unexpected(ExecError::constraint_violation(composite_message(c.label, pairs)));
  }
  return {};
}

ExecResult<void> check_label_names(std::span<const std::string> labels) {
  for (const std::string& label : labels) {
    if (label.empty()) return std::unexpected(ExecError::runtime("a node label cannot be empty"));
  }
  return {};
}

ExecResult<void> check_edge_type_name(std::string_view edge_type) {
  if (edge_type.empty()) return std::unexpected(ExecError::runtime("a relationship type cannot be empty"));
  return {};
}

ExecResult<void> check_not_null(const WriterSession& session, std::span<const std::string> labels,
                                const PropertyMap& properties) {
  const Schema& schema = schema_of(session);
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (p.nullable) continue;
      const Value* v = properties.get(p.name);
      if (!v) {
        return std::unexpected(ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but is missing (not-null constraint)", label, p.name)));
      }
      if (v->is_null()) {
        return std::unexpected(ExecError::constraint_violation(
            fmt::format("{}.{} is declared NOT NULL but was set to null (not-null constraint)", label, p.name)));
      }
    }
  }
  return {};
}

ExecResult<void> check_vector_dimension(const WriterSession& session, std::span<const std::string> labels,
                                        PropertyMap& properties, std::optional<std::span<const std::string>> changed) {
  for (const VectorIndexDescriptor& index : session.manifest().vector_indexes) {
    if (!contains(labels, index.label)) continue;
    if (changed && !contains(*changed, index.property)) continue;
    Value* v = properties.get_mut(index.property);
    if (!v || v->is_null()) continue;
    auto fail = [&](std::string message) { return std::unexpected(ExecError::constraint_violation(std::move(message))); };
    uint64_t dim = 0;
    bool finite = true;
    bool is_list = false;
    if (const auto* vec = v->as_vec()) {
      dim = vec->size();
      finite = std::all_of(vec->begin(), vec->end(), [](float f) { return std::isfinite(f); });
    } else if (const auto* q = v->as_vec_i8()) {
      dim = q->codes.size();
    } else if (const auto* list = v->as_list()) {
      for (const Value& item : *list) {
        if (const double* d = item.as_f64()) {
          finite = finite && std::isfinite(*d);
        } else if (!item.as_i64()) {
          return fail(fmt::format("{}.{} must be a numeric vector for index `{}` (dimension constraint)", index.label,
                                  index.property, index.name));
        }
      }
      dim = list->size();
      is_list = true;
    } else {
      return fail(fmt::format("{}.{} must be a numeric vector for index `{}` (dimension constraint)", index.label,
                              index.property, index.name));
    }
    if (dim != index.dim) {
      return fail(fmt::format("{}.{} embedding has dim {} but vector index `{}` declares {} (dimension constraint)",
                              index.label, index.property, dim, index.name, index.dim));
    }
    if (!finite) {
      return fail(fmt::format("{}.{} embedding contains a non-finite component (NaN or infinity) for vector index `{}`",
                              index.label, index.property, index.name));
    }
    if (is_list) {
      std::vector<float> out;
      out.reserve(dim);
      for (const Value& item : *v->as_list()) {
        out.push_back(item.as_f64() ? static_cast<float>(*item.as_f64()) : static_cast<float>(*item.as_i64()));
      }
      *v = Value::vec(std::move(out));
    }
  }
  return {};
}

std::optional<std::string> not_null_label_for(const WriterSession& session, std::span<const std::string> labels,
                                              std::string_view property) {
  const Schema& schema = schema_of(session);
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      if (p.name == property && !p.nullable) return label;
    }
  }
  return std::nullopt;
}

}  // namespace velk::writer
