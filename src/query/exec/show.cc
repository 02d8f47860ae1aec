#include "query/exec/show.h"

#include <fmt/format.h>

#include "query/exec/values/ordering.h"

namespace velk::exec::schema {

bool ShowEntry::less_than(const ShowEntry& a, const ShowEntry& b) {
  if (a.name != b.name) return a.name < b.name;
  if (a.type != b.type) return a.type < b.type;
  if (a.label != b.label) return a.label < b.label;
  return a.properties < b.properties;
}

const std::vector<std::string>& show_columns() {
  static const std::vector<std::string> kColumns = {"name", "type", "entityType", "labelsOrTypes", "properties"};
  return kColumns;
}

Row show_row(const ShowEntry& e) {
  std::vector<RuntimeValue> props;
  props.reserve(e.properties.size());
  for (const auto& p : e.properties) props.push_back(RuntimeValue::string(p));
  Row row;
  row.insert("name", RuntimeValue::string(e.name));
  row.insert("type", RuntimeValue::string(std::string(e.type)));
  row.insert("entityType", RuntimeValue::string("NODE"));
  row.insert("labelsOrTypes", RuntimeValue::list({RuntimeValue::string(e.label)}));
  row.insert("properties", RuntimeValue::list(std::move(props)));
  return row;
}

namespace {

std::vector<Row> finish(std::vector<ShowEntry> entries) {
  stable_merge_sort(entries, ShowEntry::less_than);
  std::vector<Row> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back(show_row(e));
  return rows;
}

}  // namespace

std::vector<Row> show_indexes(const Manifest& m) {
  std::vector<ShowEntry> entries;
  for (const auto& [label, def] : m.schema.labels) {
    for (const auto& p : def.properties) {
      if (p.indexed) entries.push_back({fmt::format("index_{}_{}", label, p.name), "RANGE", label, {p.name}});
    }
  }
  for (const auto& idx : m.schema.indexes) entries.push_back({idx.name, "RANGE", idx.label, idx.properties});
  for (const auto& v : m.vector_indexes) entries.push_back({v.name, "VECTOR", v.label, {v.property}});
  for (const auto& t : m.text_indexes) entries.push_back({t.name, "FULLTEXT", t.label, t.properties});
  return finish(std::move(entries));
}

std::vector<Row> show_constraints(const Manifest& m) {
  std::vector<ShowEntry> entries;
  for (const auto& c : m.schema.constraints) entries.push_back({c.name, "UNIQUENESS", c.label, c.properties});
  for (const auto& [label, def] : m.schema.labels) {
    for (const auto& p : def.properties) {
      if (!p.unique) continue;
      const std::vector<std::string> single{p.name};
      bool covered = false;
      for (const auto& c : m.schema.constraints) {
        if (c.matches(label, single)) {
          covered = true;
          break;
        }
      }
      if (!covered) entries.push_back({fmt::format("uniq_{}_{}", label, p.name), "UNIQUENESS", label, {p.name}});
    }
  }
  return finish(std::move(entries));
}

}  // namespace velk::exec::schema
