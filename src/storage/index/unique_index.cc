#include "storage/index/unique_index.h"

#include <algorithm>
#include <utility>

#include "storage/memtable_claims.h"

namespace velk {

std::optional<UniqueKey> UniqueKey::from_values(std::span<const Value> values) {
  UniqueKey key;
  key.parts.reserve(values.size());
  for (const Value& v : values) {
    auto part = property_equality_key(v);
    if (!part) return std::nullopt;
    key.parts.push_back(std::move(*part));
  }
  return key;
}

void UniqueTable::record_owner(const NodeId& node, const UniqueKey& key) {
  remove_node(node);
  free_.erase(key);
  owners_[key].insert(node);
  keys_[node] = key;
}

void UniqueTable::remove_node(const NodeId& node) {
  auto it = keys_.find(node);
  if (it == keys_.end()) return;
  auto o = owners_.find(it->second);
  if (o != owners_.end()) {
    o->second.erase(node);
    if (o->second.empty()) owners_.erase(o);
  }
  keys_.erase(it);
}

void UniqueTable::mark_free(const UniqueKey& key) {
  if (!owners_.contains(key)) free_.insert(key);
}

const std::set<NodeId>* UniqueTable::owners(const UniqueKey& key) const {
  auto it = owners_.find(key);
  return it == owners_.end() ? nullptr : &it->second;
}

std::optional<UniqueKey> UniqueTable::key_of(const NodeId& node) const {
  auto it = keys_.find(node);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

UniqueLookup UniqueIndex::lookup_for_write(std::string_view label, std::span<const std::string> sorted_properties,
                                           const UniqueKey& key, const std::optional<NodeId>& writer) const {
  std::lock_guard g(mu_);
  UniqueConstraintId id{std::string(label), {sorted_properties.begin(), sorted_properties.end()}};
  auto it = tables_.find(id);
  if (it == tables_.end()) return UniqueLookup::unknown();
  const UniqueTable& t = it->second;
  if (!t.populated() && !t.knows(key)) return UniqueLookup::unknown();
  const auto* owners = t.owners(key);
  if (!owners) return UniqueLookup::free();
  for (const NodeId& o : *owners) {
    if (!writer || o != *writer) return UniqueLookup::owned(o);
  }
  return UniqueLookup::free();
}

void UniqueIndex::journal_locked(const UniqueConstraintId& id) {
  if (journal_.contains(id)) return;
  auto it = tables_.find(id);
  journal_.emplace(id, it == tables_.end() ? std::nullopt : std::optional<UniqueTable>(it->second));
}

void UniqueIndex::insert_node(const NodeId& node, std::span<const std::string> labels, const PropertyMap& properties) {
  std::lock_guard g(mu_);
  for (auto& [id, table] : tables_) {
    if (std::find(labels.begin(), labels.end(), id.label) == labels.end()) continue;
    std::vector<Value> values;
    values.reserve(id.properties.size());
    for (const auto& p : id.properties) {
      const Value* v = properties.get(p);
      values.push_back(v ? *v : Value());
    }
    journal_locked(id);
    if (auto key = UniqueKey::from_values(values)) {
      table.record_owner(node, *key);
    } else {
      table.remove_node(node);
    }
  }
}

void UniqueIndex::remove_node(const NodeId& node) {
  std::lock_guard g(mu_);
  for (auto& [id, table] : tables_) {
    if (!table.key_of(node)) continue;
    journal_locked(id);
    table.remove_node(node);
  }
}

void UniqueIndex::install_table(const UniqueConstraintId& id, UniqueTable table) {
  std::lock_guard g(mu_);
  journal_locked(id);
  tables_[id] = std::move(table);
}

void UniqueIndex::commit_staged() {
  std::lock_guard g(mu_);
  journal_.clear();
}

void UniqueIndex::rollback_staged() {
  std::lock_guard g(mu_);
  for (auto& [id, before] : journal_) {
    if (before) {
      tables_[id] = std::move(*before);
    } else {
      tables_.erase(id);
    }
  }
  journal_.clear();
}

void UniqueIndex::clear() {
  std::lock_guard g(mu_);
  tables_.clear();
  journal_.clear();
}

void UniqueIndex::retain_populated() {
  std::lock_guard g(mu_);
  std::erase_if(tables_, [](const auto& kv) { return !kv.second.populated(); });
}

std::optional<UniqueTable> UniqueIndex::table(const UniqueConstraintId& id) const {
  std::lock_guard g(mu_);
  auto it = tables_.find(id);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

}  // namespace velk
