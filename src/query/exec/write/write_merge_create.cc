#include "query/exec/write/write_merge_create.h"

#include <algorithm>

#include "core/env.h"
#include "core/uuid_block.h"
#include "query/exec/eval.h"
#include "query/exec/write/write_correlated.h"
#include "query/exec/write/write_staging.h"
#include "query/exec/write/writer.h"
#include "storage/record/write_record.h"

namespace velk::writer {

namespace {

// Whether a node created with `labels` and only the names in `set` (the key
// among them, never null) can fail none of the schema checks a CREATE and
// its SET items run: no unique key but the target's, no composite or other
// constraint, no NOT NULL property but the key, no vector index.
bool merge_create_needs_no_checks(const Schema& schema, const Manifest& manifest, std::span<const std::string> labels,
                                  const CorrelatedMergeTarget& target) {
  auto in_labels = [&](std::string_view l) { return std::find(labels.begin(), labels.end(), l) != labels.end(); };
  for (const std::string& label : labels) {
    const LabelDef* def = schema.label(label);
    if (!def) continue;
    for (const PropertyDef& p : def->properties) {
      const bool is_key = label == target.label && p.name == target.property;
      if (p.unique && !is_key) return false;
      if (!p.nullable && p.name != target.property) return false;
    }
  }
  for (const Constraint& c : schema.constraints) {
    if (!in_labels(c.label)) continue;
    const bool is_key = c.kind == ConstraintKind::Unique && c.label == target.label && c.properties.size() == 1 &&
                        c.properties.front() == target.property;
    if (!is_key) return false;
  }
  return std::none_of(manifest.vector_indexes.begin(), manifest.vector_indexes.end(),
                      [&](const VectorIndexDescriptor& v) { return in_labels(v.label); });
}

}  // namespace

std::optional<PlainMergeCreate> PlainMergeCreate::plan(const plan::CreateItem::Node& spec,
                                                       std::span<const plan::SetItem> on_create,
                                                       std::span<const plan::SetItem> trailing,
                                                       const std::string& alias, const CorrelatedMergeTarget& target,
                                                       const WriterSession& session) {
  if (spec.properties_param || spec.properties.size() != 1 || spec.properties.front().first != target.property) {
    return std::nullopt;
  }
  if (set_items_read_variable(on_create, target.variable) || set_items_read_variable(trailing, target.variable)) {
    return std::nullopt;
  }
  PlainMergeCreate out;
  out.simple_ = env::exactly_one(kPlainMergeSimpleVar);
  out.alias_ = alias;
  out.labels_ = spec.labels;
  std::sort(out.labels_.begin(), out.labels_.end());
  out.labels_.erase(std::unique(out.labels_.begin(), out.labels_.end()), out.labels_.end());
  if (!merge_create_needs_no_checks(session.manifest().schema, session.manifest(), out.labels_, target)) {
    return std::nullopt;
  }
  std::vector<const plan::SetItem::Property*> items;
  for (auto list : {on_create, trailing}) {
    for (const plan::SetItem& item : list) {
      const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
      if (!p || p->variable != target.variable || p->property == target.property) return std::nullopt;
      items.push_back(p);
    }
  }
  out.properties_.insert(target.property, Value::null());
  for (const auto* p : items) out.properties_.insert(p->property, Value::null());
  // No insert follows: the slots stay where they are.
  out.key_slot_ = out.properties_.get_mut(target.property);
  for (const auto* p : items) {
    Item item{&p->value, out.properties_.get_mut(p->property), {}};
    if (const auto* ref = p->value.as<ast::PropertyRef>()) {
      const auto* base = ref->object ? ref->object->as<ast::Variable>() : nullptr;
      if (base && base->ident.name == alias) item.alias_field = ref->key.name;
    }
    out.items_.push_back(item);
  }
  return out;
}

ExecResult<NodeId> PlainMergeCreate::stage(std::string_view key, const RuntimeValue& element, WriterSession& session,
                                           const Params& params, WriteContext& ctx) {
  if (!simple_ && next_id_ == ids_.size()) {
    ids_.resize(std::clamp<size_t>(ids_.size() * 2, 8, 256));
    new_v7_ids(ids_);
    next_id_ = 0;
  }
  const NodeId id = simple_ ? NodeId::generate() : NodeId(ids_[next_id_++]);
  *key_slot_ = Value::str(std::string(key));
  std::optional<Row> row;  // built only for an item that is not a plain field read
  for (const Item& item : items_) {
    std::optional<Value> stored;
    if (!item.alias_field.empty()) {
      // What evaluating `alias.field` gives, read in place.
      const ValueMap* map = element.as_map();
      const RuntimeValue* held = map ? map->get(item.alias_field) : nullptr;
      if (map && !held) {
        stored = Value::null();
      } else {
        auto v = held ? to_storable_value(*held, *item.value)
                      : to_storable_value(exec::expr::property_of(element, item.alias_field), *item.value);
        if (!v) return std::unexpected(ExecError::runtime(std::move(v.error())));
        stored = std::move(*v);
      }
    } else {
      if (!row) {
        row.emplace();
        row->insert(alias_, element);
      }
      auto evaluated = exec::expr::evaluate(*item.value, *row, params);
      if (!evaluated) return std::unexpected(ExecError(std::move(evaluated.error())));
      auto v = to_storable_value(*evaluated, *item.value);
      if (!v) return std::unexpected(ExecError::runtime(std::move(v.error())));
      stored = std::move(*v);
    }
    *item.slot = std::move(*stored);
    ++ctx.properties_set;
  }
  const uint64_t lsn = VELK_TRY(session.take_lsn());
  // The general road interns the labels on every node; after the first
  // they are known, and their ids do not change.
  if (!label_ids_) {
    std::vector<uint32_t> ids;
    for (const std::string& label : labels_) ids.push_back(VELK_TRY(intern_label(session, label)));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    label_ids_ = std::move(ids);
    std::vector<std::string> names;
    for (const auto& [name, value] : properties_) names.push_back(name);
    layout_.emplace(names, 1, *label_ids_);
  }
  if (simple_) {
    VELK_TRY(write_node_record(properties_, 1, *label_ids_, record_));
  } else {
    VELK_TRY(layout_->write(properties_, record_));
  }
  auto staged = session.stage(MemKey::node(id), std::optional<std::string_view>(record_), lsn);
  release_large_scratch(record_);
  VELK_TRY(std::move(staged));
  ++ctx.nodes_created;
  return id;
}

}  // namespace velk::writer
