#include "query/exec/unique_node_check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "storage/index/unique_index.h"

namespace velk::writer {

namespace {

// The unique constraints declared on `label`: single-property ones from the
// label's unique property flags, then the declared constraints; each as a
// sorted property list, without repeats.
std::vector<std::vector<std::string>> unique_constraints_of(const Schema& schema, std::string_view label) {
  std::vector<std::vector<std::string>> out;
  auto add = [&](std::vector<std::string> props) {
    std::sort(props.begin(), props.end());
    if (std::find(out.begin(), out.end(), props) == out.end()) out.push_back(std::move(props));
  };
  if (const LabelDef* def = schema.label(label)) {
    for (const PropertyDef& p : def->properties) {
      if (p.unique) add({p.name});
    }
  }
  for (const Constraint& c : schema.constraints) {
    if (c.kind == ConstraintKind::Unique && c.label == label && !c.properties.empty()) add(c.properties);
  }
  return out;
}

}  // namespace

std::optional<std::string> check_unique_node_upserts(const WriterSession& session,
                                                     std::span<const std::string> labels,
                                                     const PropertyMap& properties) {
  const Schema& schema = session.manifest().schema;
  if (schema.constraints.empty() && schema.labels.empty()) return std::nullopt;
  const UniqueIndex& index = *session.unique_index();
  for (const std::string& label : labels) {
    for (const auto& props : unique_constraints_of(schema, label)) {
      std::vector<Value> values;
      for (const std::string& p : props) {
        const Value* v = properties.get(p);
        if (v == nullptr) break;
        values.push_back(*v);
      }
      if (values.size() != props.size()) continue;
      auto key = UniqueKey::from_values(values);
      if (!key) continue;
      // A table that was never filled from a scan answers Unknown; that
      // scan belongs to the snapshot reads, so until a table exists the key
      // counts as free.
      UniqueLookup found = index.lookup_for_write(label, props, *key, std::nullopt);
      if (found.kind != UniqueLookup::Kind::Owned) continue;
      if (props.size() == 1) {
        return fmt::format("{}.{} = {} already exists (unique constraint)", label, props[0],
                           values[0].fmt_debug());
      }
      std::string shown;
      for (size_t i = 0; i < props.size(); ++i) {
        if (i > 0) shown += ", ";
        shown += fmt::format("{} = {}", props[i], values[i].fmt_debug());
      }
      return fmt::format("({}) already exists (composite unique constraint on {}({}))", shown, label,
                         fmt::join(props, ", "));
    }
  }
  return std::nullopt;
}

}  // namespace velk::writer
