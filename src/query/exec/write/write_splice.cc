#include "query/exec/write/write_splice.h"

#include <algorithm>

#include "query/exec/eval.h"
#include "query/exec/write/write_correlated.h"
#include "query/exec/write/writer.h"

namespace velk::writer {

namespace {

bool names_property(const Manifest& manifest, const std::string& property) {
  for (const auto& [name, def] : manifest.schema.labels) {
    for (const PropertyDef& p : def.properties) {
      if (p.name == property && (p.unique || !p.nullable)) return true;
    }
  }
  for (const Constraint& c : manifest.schema.constraints) {
    if (std::find(c.properties.begin(), c.properties.end(), property) != c.properties.end()) return true;
  }
  return std::any_of(manifest.vector_indexes.begin(), manifest.vector_indexes.end(),
                     [&](const VectorIndexDescriptor& v) { return v.property == property; });
}

}  // namespace

bool set_items_splice(std::span<const plan::SetItem> items, const std::string& variable, const Manifest& manifest) {
  if (set_items_read_variable(items, variable)) return false;
  return std::all_of(items.begin(), items.end(), [&](const plan::SetItem& item) {
    const auto* p = std::get_if<plan::SetItem::Property>(&item.kind);
    return p && p->variable == variable && !names_property(manifest, p->property);
  });
}

ExecResult<void> eval_set_items(std::span<const plan::SetItem> items, const std::string& alias,
                                const RuntimeValue& element, const Params& params, PropertyEdits& edits,
                                WriteContext& ctx) {
  edits.clear();
  // Bound only for a value other than `alias.name`, which is read from the
  // element in place (as evaluating it would read it) without a copy of the
  // whole element.
  std::optional<Row> row;
  for (const plan::SetItem& set_item : items) {
    const auto& item = std::get<plan::SetItem::Property>(set_item.kind);
    RuntimeValue evaluated;
    const RuntimeValue* value = &evaluated;
    if (is_variable_property(item.value, alias)) {
      const std::string& key = item.value.as<ast::PropertyRef>()->key.name;
      const ValueMap* map = element.as_map();
      const RuntimeValue* held = map ? map->get(key) : nullptr;
      if (held) {
        value = held;
      } else {
        evaluated = exec::expr::property_of(element, key);
      }
    } else {
      if (!row) row.emplace().insert(alias, element);
      auto v = exec::expr::evaluate(item.value, *row, params);
      if (!v) return std::unexpected(ExecError(std::move(v.error())));
      evaluated = std::move(*v);
    }
    auto stored = to_storable_value(*value, item.value);
    if (!stored) return std::unexpected(ExecError::runtime(std::move(stored.error())));
    auto at = std::lower_bound(edits.begin(), edits.end(), item.property,
                               [](const auto& e, const std::string& n) { return e.first < n; });
    if (at != edits.end() && at->first == item.property) {
      at->second = std::move(*stored);
    } else {
      edits.emplace(at, item.property, std::move(*stored));
    }
    ++ctx.properties_set;
  }
  return {};
}

}  // namespace velk::writer
