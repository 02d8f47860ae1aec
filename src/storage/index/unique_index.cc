#include "storage/index/unique_index.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace velk {

namespace {

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

bool has_label(std::span<const std::string> labels, std::string_view label) {
  return label.empty() || std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

std::optional<UniqueKeyPart> UniqueKeyPart::from_value(const Value& value) {
  using K = Kind;
  switch (value.kind()) {
    case Value::Kind::Str:
      return UniqueKeyPart{K::Text, *value.as_str(), 0};
    case Value::Kind::I64:
      return UniqueKeyPart{K::Integer, {}, static_cast<uint64_t>(*value.as_i64())};
    case Value::Kind::Bool:
      return UniqueKeyPart{K::Bool, {}, *value.as_bool() ? 1u : 0u};
    case Value::Kind::F64: {
      double d = *value.as_f64();
      if (std::isnan(d)) return std::nullopt;
      if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are one key
      return UniqueKeyPart{K::Float, {}, std::bit_cast<uint64_t>(d)};
    }
    case Value::Kind::Bytes: {
      const auto& b = *value.as_bytes();
      return UniqueKeyPart{K::Bytes, std::string(b.begin(), b.end()), 0};
    }
    case Value::Kind::Date:
      return UniqueKeyPart{K::Date, {}, static_cast<uint32_t>(value.as_date()->days)};
    case Value::Kind::DateTime:
      return UniqueKeyPart{K::DateTime, {}, static_cast<uint64_t>(value.as_datetime()->micros)};
    case Value::Kind::Null:
    case Value::Kind::Vec:
    case Value::Kind::VecI8:
    case Value::Kind::List:
    case Value::Kind::Map:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<UniqueKey> UniqueKey::from_values(std::span<const Value> values) {
  UniqueKey key;
  key.parts.reserve(values.size());
  for (const Value& v : values) {
    auto part = UniqueKeyPart::from_value(v);
    if (!part) return std::nullopt;
    key.parts.push_back(std::move(*part));
  }
  return key;
}

std::optional<UniqueKey> UniqueKey::from_values(std::span<const Value* const> values) {
  UniqueKey key;
  key.parts.reserve(values.size());
  for (const Value* v : values) {
    auto part = UniqueKeyPart::from_value(*v);
    if (!part) return std::nullopt;
    key.parts.push_back(std::move(*part));
  }
  return key;
}

std::optional<UniqueKey> UniqueKey::from_properties(std::span<const std::string> names,
                                                    const PropertyMap& properties) {
  UniqueKey key;
  key.parts.reserve(names.size());
  for (const std::string& name : names) {
    const Value* v = properties.get(name);
    if (!v) return std::nullopt;
    auto part = UniqueKeyPart::from_value(*v);
    if (!part) return std::nullopt;
    key.parts.push_back(std::move(*part));
  }
  return key;
}

uint64_t UniqueKey::hash(uint64_t seed) const {
  uint64_t h = mix(seed, parts.size());
  for (const UniqueKeyPart& p : parts) {
    h = mix(h, static_cast<uint64_t>(p.kind));
    if (p.kind == UniqueKeyPart::Kind::Text || p.kind == UniqueKeyPart::Kind::Bytes) {
      h = mix(h, XXH3_64bits_withSeed(p.bytes.data(), p.bytes.size(), seed));
    } else {
      h = mix(h, XXH3_64bits_withSeed(&p.bits, sizeof p.bits, seed));
    }
  }
  return h;
}

size_t UniqueNodeIdHash::operator()(const NodeId& n) const {
  return XXH3_64bits_withSeed(n.bytes().data(), n.bytes().size(), seed);
}

size_t UniqueConstraintIdHash::operator()(const UniqueConstraintRef& id) const {
  uint64_t h = mix(seed, XXH3_64bits_withSeed(id.label.data(), id.label.size(), seed));
  for (const std::string& p : id.properties) h = mix(h, XXH3_64bits_withSeed(p.data(), p.size(), seed));
  return h;
}

// ---- one table ----------------------------------------------------------

void UniqueConstraintIndex::insert(const NodeId& node, UniqueKey key) {
  if (!known_free_.empty()) known_free_.erase(key);
  auto [it, fresh] = owners_.try_emplace(key, node);
  if (!fresh) {
    if (auto* single = std::get_if<NodeId>(&it->second)) {
      if (*single != node) {
        UniqueNodeSet set;
        set.insert(*single);
        set.insert(node);
        it->second = std::move(set);
      }
    } else {
      std::get<UniqueNodeSet>(it->second).insert(node);
    }
  }
  node_keys_.insert_or_assign(node, std::move(key));
}

void UniqueConstraintIndex::reserve(size_t more) {
  owners_.reserve(owners_.size() + more);
  node_keys_.reserve(node_keys_.size() + more);
}

void UniqueConstraintIndex::remove_node(const NodeId& node) {
  auto nk = node_keys_.find(node);
  if (nk == node_keys_.end()) return;
  UniqueKey key = std::move(nk->second);
  node_keys_.erase(nk);
  auto it = owners_.find(key);
  if (it == owners_.end()) return;
  bool gone = false;
  if (auto* single = std::get_if<NodeId>(&it->second)) {
    if (*single == node) {
      owners_.erase(it);
      gone = true;
    }
  } else {
    auto& set = std::get<UniqueNodeSet>(it->second);
    set.erase(node);
    if (set.size() == 1) {
      NodeId last = *set.begin();
      it->second = last;
    } else if (set.empty()) {
      owners_.erase(it);
      gone = true;
    }
  }
  // The persistent indexes may still name this node as the key's holder.
  if (gone && !complete_) known_free_.insert(std::move(key));
}

const KeyOwner* UniqueConstraintIndex::owner(const UniqueKey& key) const {
  auto it = owners_.find(key);
  return it == owners_.end() ? nullptr : &it->second;
}

std::vector<NodeId> UniqueConstraintIndex::holders(const UniqueKey& key) const {
  std::vector<NodeId> out;
  if (const KeyOwner* o = owner(key)) {
    if (const auto* single = std::get_if<NodeId>(o)) {
      out.push_back(*single);
    } else {
      const auto& set = std::get<UniqueNodeSet>(*o);
      out.assign(set.begin(), set.end());
    }
  }
  return out;
}

std::optional<UniqueKey> UniqueConstraintIndex::key_of(const NodeId& node) const {
  const UniqueKey* key = find_key(node);
  if (!key) return std::nullopt;
  return *key;
}

const UniqueKey* UniqueConstraintIndex::find_key(const NodeId& node) const {
  auto it = node_keys_.find(node);
  return it == node_keys_.end() ? nullptr : &it->second;
}

bool UniqueConstraintIdEq::operator()(const UniqueConstraintRef& a, const UniqueConstraintId& b) const {
  return a.label == b.label && std::equal(a.properties.begin(), a.properties.end(), b.properties.begin(),
                                          b.properties.end());
}

// ---- the index ----------------------------------------------------------

std::unique_lock<std::mutex> UniqueIndex::lock() const { return std::unique_lock(mu_); }

namespace {

// Before-images of one node's first change in the batch, and of the keys
// whose known-free membership it may move (partial tables only).
void record_before(UniqueUndoRecord& rec, const UniqueConstraintIndex& table, const NodeId& node,
                   const UniqueKey* current, const UniqueKey* next) {
  if (rec.replaced) return;
  if (current) {
    rec.node_keys_before.try_emplace(node, *current);
  } else {
    rec.node_keys_before.try_emplace(node, std::nullopt);
  }
  if (table.complete()) return;
  if (current) rec.known_free_before.try_emplace(*current, table.is_known_free(*current));
  if (next) rec.known_free_before.try_emplace(*next, table.is_known_free(*next));
}

}  // namespace

void UniqueIndex::insert_node(const NodeId& node, std::span<const std::string> labels,
                              const PropertyMap& properties) {
  auto g = lock();
  for (auto& [id, table] : tables_) {
    const UniqueKey* current = table.find_key(node);
    std::optional<UniqueKey> next;
    if (has_label(labels, id.label)) next = UniqueKey::from_properties(id.properties, properties);
    // A node that holds nothing and gains nothing, or keeps its key, leaves
    // the table as it is.
    if (!current && !next) continue;
    if (current && next && *current == *next) continue;
    UniqueUndoRecord& rec = journal_[id];
    if (rec.node_keys_before.empty() && !rec.replaced) rec.node_keys_before.reserve(journal_reserve_);
    record_before(rec, table, node, current, next ? &*next : nullptr);
    if (current) table.remove_node(node);  // `current` dies here
    if (next) table.insert(node, std::move(*next));
  }
}

void UniqueIndex::insert_new_node(const NodeId& node, std::span<const std::string> labels,
                                  const PropertyMap& properties) {
  auto g = lock();
  for (auto& [id, table] : tables_) {
    if (!has_label(labels, id.label)) continue;
    std::optional<UniqueKey> next = UniqueKey::from_properties(id.properties, properties);
    if (!next) continue;
    UniqueUndoRecord& rec = journal_[id];
    if (rec.node_keys_before.empty() && !rec.replaced) rec.node_keys_before.reserve(journal_reserve_);
    record_before(rec, table, node, nullptr, &*next);
    table.insert(node, std::move(*next));
  }
}

void UniqueIndex::reserve_node_writes(std::span<const std::string> labels, size_t nodes) {
  auto g = lock();
  bool any = false;
  for (auto& [id, table] : tables_) {
    if (!has_label(labels, id.label)) continue;
    table.reserve(nodes);
    any = true;
    if (auto rec = journal_.find(id); rec != journal_.end() && !rec->second.replaced) {
      rec->second.node_keys_before.reserve(rec->second.node_keys_before.size() + nodes);
    }
  }
  if (any) journal_reserve_ = std::max(journal_reserve_, nodes);
}

void UniqueIndex::remove_node(const NodeId& node) {
  auto g = lock();
  for (auto& [id, table] : tables_) {
    std::optional<UniqueKey> current = table.key_of(node);
    if (!current) continue;
    record_before(journal_[id], table, node, &*current, nullptr);
    table.remove_node(node);
  }
}

UniqueProbe UniqueIndex::lookup_for_write(std::string_view label, std::span<const std::string> properties,
                                          const UniqueKey& key, const std::optional<NodeId>& exclude) const {
  auto g = lock();
  auto it = tables_.find(UniqueConstraintRef{label, properties});
  if (it == tables_.end()) return UniqueProbe::unknown();
  const UniqueConstraintIndex& t = it->second;
  if (!t.knows(key)) return UniqueProbe::unknown();
  const KeyOwner* o = t.owner(key);
  if (!o) return UniqueProbe::free();
  if (const auto* single = std::get_if<NodeId>(o)) {
    if (exclude && *exclude == *single) return UniqueProbe::free();
    return UniqueProbe::held(*single);
  }
  for (const NodeId& n : std::get<UniqueNodeSet>(*o)) {
    if (!exclude || n != *exclude) return UniqueProbe::held(n);
  }
  return UniqueProbe::free();
}

std::optional<std::vector<NodeId>> UniqueIndex::lookup(std::string_view label, std::span<const std::string> properties,
                                                       const UniqueKey& key) const {
  auto g = lock();
  auto it = tables_.find(UniqueConstraintRef{label, properties});
  if (it == tables_.end() || !it->second.knows(key)) return std::nullopt;
  return it->second.holders(key);
}

std::optional<std::vector<std::optional<NodeId>>> UniqueIndex::least_text_holders(
    std::string_view label, const std::string& property, std::span<const std::string_view> texts) const {
  auto g = lock();
  auto it = tables_.find(UniqueConstraintRef{label, std::span(&property, 1)});
  if (it == tables_.end()) return std::nullopt;
  const UniqueConstraintIndex& table = it->second;
  std::vector<std::optional<NodeId>> holders;
  holders.reserve(texts.size());
  UniqueKey key;
  key.parts.resize(1);
  key.parts.front().kind = UniqueKeyPart::Kind::Text;
  for (std::string_view text : texts) {
    key.parts.front().bytes = text;
    if (const KeyOwner* o = table.owner(key)) {
      if (const auto* single = std::get_if<NodeId>(o)) {
        holders.push_back(*single);
      } else {
        const auto& set = std::get<UniqueNodeSet>(*o);
        holders.push_back(*std::min_element(set.begin(), set.end()));
      }
    } else if (table.complete() || table.is_known_free(key)) {
      holders.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  return holders;
}

void UniqueIndex::install_complete(std::string_view label, std::span<const std::string> properties,
                                   std::span<const std::pair<NodeId, const PropertyMap*>> rows, bool journaled) {
  UniqueConstraintIndex table;
  for (const auto& [node, props] : rows) {
    if (auto key = UniqueKey::from_properties(properties, *props)) {
      table.remove_node(node);
      table.insert(node, *key);
    }
  }
  table.set_complete(true);
  install_complete_table(UniqueConstraintId{std::string(label), {properties.begin(), properties.end()}},
                         std::move(table), journaled);
}

void UniqueIndex::install_complete_table(UniqueConstraintId id, UniqueConstraintIndex table, bool journaled) {
  table.set_complete(true);
  auto g = lock();
  if (journaled) {
    UniqueUndoRecord& rec = journal_[id];
    rec.replaced = true;
    rec.node_keys_before.clear();
    rec.known_free_before.clear();
  } else {
    journal_.erase(id);
  }
  tables_.insert_or_assign(std::move(id), std::move(table));
}

void UniqueIndex::install_table(const UniqueConstraintId& id, UniqueConstraintIndex table) {
  auto g = lock();
  UniqueUndoRecord& rec = journal_[id];
  rec.replaced = true;
  rec.node_keys_before.clear();
  rec.known_free_before.clear();
  tables_.insert_or_assign(id, std::move(table));
}

void UniqueIndex::record_lookup_results(std::string_view label, std::string_view property,
                                        std::span<const std::pair<UniqueKey, std::optional<NodeId>>> rows,
                                        bool journaled) {
  UniqueConstraintId id{std::string(label), {std::string(property)}};
  auto g = lock();
  auto it = tables_.find(id);
  if (it != tables_.end() && it->second.complete()) return;
  const bool created = it == tables_.end();
  if (created) it = tables_.emplace(id, UniqueConstraintIndex{}).first;
  UniqueConstraintIndex& table = it->second;
  UniqueUndoRecord* rec = nullptr;
  if (journaled) {
    rec = &journal_[id];
    if (created) rec->replaced = true;
  }
  for (const auto& [key, holder] : rows) {
    if (table.is_owned(key) || table.is_known_free(key)) continue;
    if (rec && !rec->replaced) {
      if (holder) {
        record_before(*rec, table, *holder, table.find_key(*holder), &key);
      } else {
        rec->known_free_before.try_emplace(key, false);
      }
    }
    if (holder) {
      table.remove_node(*holder);
      table.insert(*holder, key);
    } else {
      table.add_known_free(key);
    }
  }
}

void UniqueIndex::commit() {
  auto g = lock();
  journal_.clear();
  journal_reserve_ = 0;
}

void UniqueIndex::rollback() {
  auto g = lock();
  Journal journal = std::move(journal_);
  journal_ = Journal();
  journal_reserve_ = 0;
  for (auto& [id, rec] : journal) {
    auto it = tables_.find(id);
    if (rec.replaced) {
      if (it != tables_.end()) tables_.erase(it);
      continue;
    }
    if (it == tables_.end()) continue;
    UniqueConstraintIndex& table = it->second;
    // Nodes first: restoring them moves keys in and out of known_free; the
    // second pass sets every touched key's membership back.
    for (const auto& [node, before] : rec.node_keys_before) {
      table.remove_node(node);
      if (before) table.insert(node, *before);
    }
    for (const auto& [key, was_free] : rec.known_free_before) {
      if (was_free) {
        table.add_known_free(key);
      } else {
        table.remove_known_free(key);
      }
    }
  }
}

void UniqueIndex::clear() {
  auto g = lock();
  tables_ = Tables();
  journal_ = Journal();
  journal_reserve_ = 0;
}

void UniqueIndex::drop_incomplete() {
  auto g = lock();
  std::erase_if(tables_, [](const auto& kv) { return !kv.second.complete(); });
}

std::optional<UniqueConstraintIndex> UniqueIndex::table(const UniqueConstraintId& id) const {
  auto g = lock();
  auto it = tables_.find(id);
  if (it == tables_.end()) return std::nullopt;
  return it->second;
}

bool UniqueIndex::has_table(const UniqueConstraintId& id) const {
  auto g = lock();
  return tables_.contains(id);
}

bool UniqueIndex::has_tables() const {
  auto g = lock();
  return !tables_.empty();
}

size_t UniqueIndex::journal_size() const {
  auto g = lock();
  return journal_.size();
}

}  // namespace velk
