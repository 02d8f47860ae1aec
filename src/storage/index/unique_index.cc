#include "storage/index/unique_index.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/result.h"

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

// ---- key encoding ---------------------------------------------------------

namespace {

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

void encode_part(const UniqueKeyPart& p, std::string& out) {
  out.push_back(static_cast<char>(p.kind));
  if (p.kind == UniqueKeyPart::Kind::Text || p.kind == UniqueKeyPart::Kind::Bytes) {
    put_u32(out, static_cast<uint32_t>(p.bytes.size()));
    out.append(p.bytes);
  } else {
    put_u64(out, p.bits);
  }
}

// The part of one stored value without building it; false for a value that
// forms no part.
bool encode_value(const Value& value, std::string& out) {
  using K = UniqueKeyPart::Kind;
  if (const std::string* text = value.as_str()) {
    out.push_back(static_cast<char>(K::Text));
    put_u32(out, static_cast<uint32_t>(text->size()));
    out.append(*text);
    return true;
  }
  auto part = UniqueKeyPart::from_value(value);
  if (!part) return false;
  encode_part(*part, out);
  return true;
}

UniqueKey decode_key(std::string_view bytes) {
  UniqueKey key;
  size_t at = 0;
  while (at < bytes.size()) {
    UniqueKeyPart part;
    part.kind = static_cast<UniqueKeyPart::Kind>(bytes[at++]);
    if (part.kind == UniqueKeyPart::Kind::Text || part.kind == UniqueKeyPart::Kind::Bytes) {
      uint32_t n = 0;
      std::memcpy(&n, bytes.data() + at, 4);
      at += 4;
      part.bytes.assign(bytes.data() + at, n);
      at += n;
    } else {
      std::memcpy(&part.bits, bytes.data() + at, 8);
      at += 8;
    }
    key.parts.push_back(std::move(part));
  }
  return key;
}

}  // namespace

bool encode_unique_key(std::span<const std::string> names, const PropertyMap& properties, std::string& out) {
  out.clear();
  for (const std::string& name : names) {
    const Value* v = properties.get(name);
    if (!v || !encode_value(*v, out)) return false;
  }
  return true;
}

void encode_unique_key(const UniqueKey& key, std::string& out) {
  out.clear();
  for (const UniqueKeyPart& p : key.parts) encode_part(p, out);
}

void encode_unique_text_key(std::string_view text, std::string& out) {
  out.clear();
  append_unique_text_key(text, out);
}

void append_unique_text_key(std::string_view text, std::string& out) {
  out.push_back(static_cast<char>(UniqueKeyPart::Kind::Text));
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// ---- one table ----------------------------------------------------------

template <class Eq>
uint32_t UniqueConstraintIndex::Slots::find(uint64_t hash, Eq eq) const {
  if (slots.empty()) return kNoKey;
  const uint64_t tag = hash >> 32;
  const size_t mask = slots.size() - 1;
  for (size_t at = tag & mask;; at = (at + 1) & mask) {
    const uint64_t s = slots[at];
    if (s == 0) return kNoKey;
    if ((s >> 32) == tag) {
      const uint32_t entry = static_cast<uint32_t>(s) - 1;
      if (eq(entry)) return entry;
    }
  }
}

void UniqueConstraintIndex::Slots::reserve(size_t count) {
  // At most half full.
  size_t want = 16;
  while (want < count * 2) want *= 2;
  if (want <= slots.size()) return;
  std::vector<uint64_t> old = std::move(slots);
  slots.assign(want, 0);
  const size_t mask = want - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    size_t at = (s >> 32) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = s;
  }
}

void UniqueConstraintIndex::Slots::insert(uint64_t hash, uint32_t entry, size_t count) {
  if (slots.size() < count * 2) reserve(std::max<size_t>(count, slots.size()));
  const uint64_t tag = hash >> 32;
  const size_t mask = slots.size() - 1;
  size_t at = tag & mask;
  while (slots[at] != 0) at = (at + 1) & mask;
  slots[at] = (tag << 32) | (uint64_t{entry} + 1);
}

uint64_t UniqueConstraintIndex::hash_encoded(std::string_view encoded) const {
  return XXH3_64bits_withSeed(encoded.data(), encoded.size(), seed_);
}

uint32_t UniqueConstraintIndex::find_encoded(std::string_view encoded, uint64_t hash) const {
  return key_slots_.find(hash, [&](uint32_t e) { return key_bytes(keys_[e]) == encoded; });
}

uint32_t UniqueConstraintIndex::home_key_entry(uint64_t hash) const {
  const std::vector<uint64_t>& slots = key_slots_.slots;
  if (slots.empty()) return kNoKey;
  const uint64_t tag = hash >> 32;
  const uint64_t s = slots[tag & (slots.size() - 1)];
  if (s == 0 || (s >> 32) != tag) return kNoKey;
  return static_cast<uint32_t>(s) - 1;
}

void UniqueConstraintIndex::prefetch_key_entry(uint64_t hash) const {
  if (const uint32_t e = home_key_entry(hash); e != kNoKey) __builtin_prefetch(&keys_[e]);
}

void UniqueConstraintIndex::prefetch_key_bytes(uint64_t hash) const {
  if (const uint32_t e = home_key_entry(hash); e != kNoKey) __builtin_prefetch(arena_.data() + keys_[e].offset);
}

uint32_t UniqueConstraintIndex::intern_encoded(std::string_view encoded, uint64_t hash) {
  const uint32_t found = find_encoded(encoded, hash);
  if (found != kNoKey) return found;
  VELK_ASSERT(keys_.size() < kNoKey - 1, "unique table holds too many keys");
  const auto entry = static_cast<uint32_t>(keys_.size());
  keys_.push_back(KeyEntry{arena_.size(), static_cast<uint32_t>(encoded.size()), 0, {}, false});
  arena_.append(encoded);
  key_slots_.insert(hash, entry, keys_.size());
  return entry;
}

uint32_t UniqueConstraintIndex::find_key(const UniqueKey& key) const {
  std::string enc;
  encode_unique_key(key, enc);
  return find_encoded(enc, hash_encoded(enc));
}

uint32_t UniqueConstraintIndex::intern_key(const UniqueKey& key) {
  std::string enc;
  encode_unique_key(key, enc);
  return intern_encoded(enc, hash_encoded(enc));
}

uint64_t UniqueConstraintIndex::node_hash(const NodeId& node) const {
  return XXH3_64bits_withSeed(node.bytes().data(), node.bytes().size(), seed_);
}

uint32_t UniqueConstraintIndex::find_node(const NodeId& node, uint64_t hash) const {
  return node_slots_.find(hash, [&](uint32_t e) { return nodes_[e].node == node; });
}

uint32_t UniqueConstraintIndex::node_key(const NodeId& node) const {
  const uint32_t at = find_node(node, node_hash(node));
  return at == kNoKey ? kNoKey : nodes_[at].key;
}

void UniqueConstraintIndex::add_holder(uint32_t key, const NodeId& node) {
  KeyEntry& e = keys_[key];
  if (e.holders == 0) {
    e.owner = node;
    ++owned_keys_;
  } else if (e.holders == 1) {
    std::vector<NodeId>& set = multi_[key];
    set = {std::min(e.owner, node), std::max(e.owner, node)};
  } else {
    std::vector<NodeId>& set = multi_[key];
    set.insert(std::lower_bound(set.begin(), set.end(), node), node);
  }
  ++e.holders;
}

void UniqueConstraintIndex::drop_holder(uint32_t key, const NodeId& node) {
  KeyEntry& e = keys_[key];
  if (e.holders == 1) {
    e.holders = 0;
    --owned_keys_;
    return;
  }
  auto it = multi_.find(key);
  std::vector<NodeId>& set = it->second;
  set.erase(std::lower_bound(set.begin(), set.end(), node));
  if (--e.holders == 1) {
    e.owner = set.front();
    multi_.erase(it);
  }
}

void UniqueConstraintIndex::set_free(uint32_t key, bool free, UndoLog* undo) {
  KeyEntry& e = keys_[key];
  if (e.free == free) return;
  if (undo) undo->push_back(Undo{{}, key, false, e.free});
  e.free = free;
}

void UniqueConstraintIndex::move_node(const NodeId& node, uint32_t key, UndoLog* undo, bool known_new) {
  const uint64_t h = node_hash(node);
  uint32_t at = known_new ? kNoKey : find_node(node, h);
  const uint32_t old = at == kNoKey ? kNoKey : nodes_[at].key;
  if (old == key) return;
  if (undo) undo->push_back(Undo{node, old, true, false});
  if (old != kNoKey) {
    drop_holder(old, node);
    --live_nodes_;
    // The persistent indexes may still name this node as the key's holder.
    if (keys_[old].holders == 0 && !complete_) set_free(old, true, undo);
  }
  if (key != kNoKey) {
    set_free(key, false, undo);
    add_holder(key, node);
    ++live_nodes_;
  }
  if (at == kNoKey) {
    if (key == kNoKey) return;
    at = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(NodeEntry{node, key});
    node_slots_.insert(h, at, nodes_.size());
  } else {
    nodes_[at].key = key;
  }
}

void UniqueConstraintIndex::mark_free(uint32_t key, UndoLog* undo) {
  if (keys_[key].holders == 0) set_free(key, true, undo);
}

void UniqueConstraintIndex::undo(const UndoLog& log) {
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->key != kNoKey && it->key >= keys_.size()) continue;
    if (!it->node_change) {
      keys_[it->key].free = it->was_free;
      continue;
    }
    const uint64_t h = node_hash(it->node);
    uint32_t at = find_node(it->node, h);
    const uint32_t now = at == kNoKey ? kNoKey : nodes_[at].key;
    if (now == it->key) continue;
    if (now != kNoKey) {
      drop_holder(now, it->node);
      --live_nodes_;
    }
    if (it->key != kNoKey) {
      add_holder(it->key, it->node);
      ++live_nodes_;
    }
    if (at == kNoKey) {
      at = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(NodeEntry{it->node, it->key});
      node_slots_.insert(h, at, nodes_.size());
    } else {
      nodes_[at].key = it->key;
    }
  }
}

NodeId UniqueConstraintIndex::least_holder(uint32_t key) const {
  const KeyEntry& e = keys_[key];
  return e.holders == 1 ? e.owner : multi_.at(key).front();
}

std::optional<NodeId> UniqueConstraintIndex::holder_except(uint32_t key, const std::optional<NodeId>& exclude) const {
  const KeyEntry& e = keys_[key];
  if (e.holders == 0) return std::nullopt;
  if (e.holders == 1) {
    if (exclude && *exclude == e.owner) return std::nullopt;
    return e.owner;
  }
  for (const NodeId& n : multi_.at(key)) {
    if (!exclude || n != *exclude) return n;
  }
  return std::nullopt;
}

void UniqueConstraintIndex::compact_if_sparse() {
  const size_t live_keys = owned_keys_ + static_cast<size_t>(std::count_if(
                                             keys_.begin(), keys_.end(), [](const KeyEntry& e) {
                                               return e.holders == 0 && e.free;
                                             }));
  const bool sparse_keys = keys_.size() > 4096 && keys_.size() > 2 * live_keys;
  const bool sparse_nodes = nodes_.size() > 4096 && nodes_.size() > 2 * live_nodes_;
  if (!sparse_keys && !sparse_nodes) return;
  UniqueConstraintIndex next;
  next.seed_ = seed_;
  next.complete_ = complete_;
  next.reserve(std::max(live_keys, live_nodes_));
  std::vector<uint32_t> moved(keys_.size(), kNoKey);
  for (uint32_t k = 0; k < keys_.size(); ++k) {
    const KeyEntry& e = keys_[k];
    if (e.holders == 0 && !e.free) continue;
    const std::string_view bytes = key_bytes(e);
    moved[k] = next.intern_encoded(bytes, hash_encoded(bytes));
    next.keys_[moved[k]].free = e.free;
  }
  for (const NodeEntry& n : nodes_) {
    if (n.key != kNoKey) next.move_node(n.node, moved[n.key], nullptr, true);
  }
  *this = std::move(next);
}

void UniqueConstraintIndex::insert(const NodeId& node, const UniqueKey& key) {
  const uint32_t k = intern_key(key);
  const uint32_t old = node_key(node);
  if (old == k) return;
  // The node moves without releasing its old key as free.
  if (old != kNoKey) {
    const bool was_free = keys_[old].free;
    move_node(node, kNoKey, nullptr);
    keys_[old].free = was_free;
  }
  move_node(node, k, nullptr);
}

void UniqueConstraintIndex::reserve(size_t more) {
  keys_.reserve(keys_.size() + more);
  nodes_.reserve(nodes_.size() + more);
  key_slots_.reserve(keys_.size() + more);
  node_slots_.reserve(nodes_.size() + more);
}

void UniqueConstraintIndex::remove_node(const NodeId& node) { move_node(node, kNoKey, nullptr); }

void UniqueConstraintIndex::add_known_free(const UniqueKey& key) { mark_free(intern_key(key), nullptr); }

void UniqueConstraintIndex::remove_known_free(const UniqueKey& key) {
  const uint32_t k = find_key(key);
  if (k != kNoKey) set_free(k, false, nullptr);
}

bool UniqueConstraintIndex::is_known_free(const UniqueKey& key) const {
  const uint32_t k = find_key(key);
  return k != kNoKey && keys_[k].free && keys_[k].holders == 0;
}

bool UniqueConstraintIndex::is_owned(const UniqueKey& key) const {
  const uint32_t k = find_key(key);
  return k != kNoKey && keys_[k].holders != 0;
}

std::vector<NodeId> UniqueConstraintIndex::holders(const UniqueKey& key) const {
  const uint32_t k = find_key(key);
  if (k == kNoKey || keys_[k].holders == 0) return {};
  if (keys_[k].holders == 1) return {keys_[k].owner};
  return multi_.at(k);
}

std::optional<UniqueKey> UniqueConstraintIndex::key_of(const NodeId& node) const {
  const uint32_t k = node_key(node);
  if (k == kNoKey) return std::nullopt;
  return decode_key(key_bytes(keys_[k]));
}

bool UniqueConstraintIdEq::operator()(const UniqueConstraintRef& a, const UniqueConstraintId& b) const {
  return a.label == b.label && std::equal(a.properties.begin(), a.properties.end(), b.properties.begin(),
                                          b.properties.end());
}

// ---- the index ----------------------------------------------------------

std::unique_lock<std::mutex> UniqueIndex::lock() const { return std::unique_lock(mu_); }

UniqueConstraintIndex::UndoLog* UniqueIndex::journal_of(const UniqueConstraintId& id) {
  UniqueUndoRecord& rec = journal_[id];
  if (rec.replaced) return nullptr;
  if (rec.changes.empty()) rec.changes.reserve(journal_reserve_);
  return &rec.changes;
}

namespace {

// Scratch for encoded keys; the index lock serialises its users.
std::string& key_scratch() {
  thread_local std::string s;
  return s;
}

// Text keys in blocks: each block's keys are encoded and hashed and their
// slots (and whatever `fetch(j)` asks for) fetched before the first is
// used, so that the probes' cache misses overlap. `each(i, key, hash)`
// answers false to stop; the answer is whether every key was taken.
template <class TextOf, class Fetch, class Each>
bool each_text_key_in_blocks(const UniqueConstraintIndex& table, size_t n, TextOf text_of, Fetch fetch, Each each) {
  constexpr size_t kBlock = 16;
  std::string& encoded = key_scratch();
  std::array<std::pair<size_t, uint64_t>, kBlock> keys;  // end in `encoded`, hash
  for (size_t i = 0; i < n; ++i) {
    const size_t slot = i % kBlock;
    if (slot == 0) {
      encoded.clear();
      for (size_t j = i; j < std::min(n, i + kBlock); ++j) {
        const size_t begin = encoded.size();
        append_unique_text_key(text_of(j), encoded);
        const uint64_t hash = table.hash_encoded(std::string_view(encoded).substr(begin));
        keys[j - i] = {encoded.size(), hash};
        table.prefetch_slot(hash);
        fetch(j);
      }
      const size_t block = std::min(n - i, kBlock);
      for (size_t j = 0; j < block; ++j) table.prefetch_key_entry(keys[j].second);
      for (size_t j = 0; j < block; ++j) table.prefetch_key_bytes(keys[j].second);
    }
    const size_t begin = slot == 0 ? 0 : keys[slot - 1].first;
    if (!each(i, std::string_view(encoded.data() + begin, keys[slot].first - begin), keys[slot].second)) return false;
  }
  return true;
}

}  // namespace

void UniqueIndex::insert_node(const NodeId& node, std::span<const std::string> labels,
                              const PropertyMap& properties) {
  auto g = lock();
  std::string& enc = key_scratch();
  for (auto& [id, table] : tables_) {
    const uint32_t current = table.node_key(node);
    uint32_t next = UniqueConstraintIndex::kNoKey;
    uint64_t hash = 0;
    const bool keyed = has_label(labels, id.label) && encode_unique_key(id.properties, properties, enc);
    if (keyed) {
      hash = table.hash_encoded(enc);
      next = table.find_encoded(enc, hash);
    }
    // A node that holds nothing and gains nothing, or keeps its key, leaves
    // the table as it is.
    if (!keyed && current == UniqueConstraintIndex::kNoKey) continue;
    if (keyed && next != UniqueConstraintIndex::kNoKey && next == current) continue;
    if (keyed && next == UniqueConstraintIndex::kNoKey) next = table.intern_encoded(enc, hash);
    table.move_node(node, next, journal_of(id));
  }
}

void UniqueIndex::insert_new_node(const NodeId& node, std::span<const std::string> labels,
                                  const PropertyMap& properties) {
  auto g = lock();
  std::string& enc = key_scratch();
  for (auto& [id, table] : tables_) {
    if (!has_label(labels, id.label)) continue;
    if (!encode_unique_key(id.properties, properties, enc)) continue;
    const uint32_t key = table.intern_encoded(enc, table.hash_encoded(enc));
    table.move_node(node, key, journal_of(id), /*known_new=*/true);
  }
}

void UniqueIndex::insert_new_text_nodes(std::string_view label, const std::string& property,
                                        std::span<const std::pair<NodeId, std::string_view>> nodes) {
  auto g = lock();
  auto it = tables_.find(UniqueConstraintRef{label, std::span(&property, 1)});
  if (it == tables_.end()) return;
  UniqueConstraintIndex& table = it->second;
  UniqueConstraintIndex::UndoLog* undo = journal_of(it->first);
  each_text_key_in_blocks(
      table, nodes.size(), [&](size_t j) { return nodes[j].second; },
      [&](size_t j) { table.prefetch_node_slot(table.node_hash(nodes[j].first)); },
      [&](size_t i, std::string_view key, uint64_t hash) {
        table.move_node(nodes[i].first, table.intern_encoded(key, hash), undo, /*known_new=*/true);
        return true;
      });
}

void UniqueIndex::reserve_node_writes(std::span<const std::string> labels, size_t nodes) {
  auto g = lock();
  bool any = false;
  for (auto& [id, table] : tables_) {
    if (!has_label(labels, id.label)) continue;
    table.reserve(nodes);
    any = true;
    if (auto rec = journal_.find(id); rec != journal_.end() && !rec->second.replaced) {
      rec->second.changes.reserve(rec->second.changes.size() + nodes);
    }
  }
  if (any) journal_reserve_ = std::max(journal_reserve_, nodes);
}

void UniqueIndex::remove_node(const NodeId& node) {
  auto g = lock();
  for (auto& [id, table] : tables_) {
    if (table.node_key(node) == UniqueConstraintIndex::kNoKey) continue;
    table.move_node(node, UniqueConstraintIndex::kNoKey, journal_of(id));
  }
}

UniqueProbe UniqueIndex::lookup_for_write(std::string_view label, std::span<const std::string> properties,
                                          const UniqueKey& key, const std::optional<NodeId>& exclude) const {
  auto g = lock();
  auto it = tables_.find(UniqueConstraintRef{label, properties});
  if (it == tables_.end()) return UniqueProbe::unknown();
  const UniqueConstraintIndex& t = it->second;
  std::string& enc = key_scratch();
  encode_unique_key(key, enc);
  const uint32_t k = t.find_encoded(enc, t.hash_encoded(enc));
  const bool owned = k != UniqueConstraintIndex::kNoKey && t.entry_owned(k);
  if (!owned) {
    const bool free = t.complete() || (k != UniqueConstraintIndex::kNoKey && t.entry_free(k));
    return free ? UniqueProbe::free() : UniqueProbe::unknown();
  }
  const std::optional<NodeId> holder = t.holder_except(k, exclude);
  return holder ? UniqueProbe::held(*holder) : UniqueProbe::free();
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
  const bool decided = each_text_key_in_blocks(
      table, texts.size(), [&](size_t j) { return texts[j]; }, [](size_t) {},
      [&](size_t, std::string_view key, uint64_t hash) {
        const uint32_t k = table.find_encoded(key, hash);
        if (k != UniqueConstraintIndex::kNoKey && table.entry_owned(k)) {
          holders.push_back(table.least_holder(k));
        } else if (table.complete() || (k != UniqueConstraintIndex::kNoKey && table.entry_free(k))) {
          holders.emplace_back();
        } else {
          return false;
        }
        return true;
      });
  if (!decided) return std::nullopt;
  return holders;
}

void UniqueIndex::install_complete(std::string_view label, std::span<const std::string> properties,
                                   std::span<const std::pair<NodeId, const PropertyMap*>> rows, bool journaled) {
  UniqueConstraintIndex table;
  std::string enc;
  for (const auto& [node, props] : rows) {
    if (!encode_unique_key(properties, *props, enc)) continue;
    table.move_node(node, table.intern_encoded(enc, table.hash_encoded(enc)), nullptr);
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
    rec.changes = {};
  } else {
    journal_.erase(id);
  }
  tables_.insert_or_assign(std::move(id), std::move(table));
}

void UniqueIndex::install_table(const UniqueConstraintId& id, UniqueConstraintIndex table) {
  auto g = lock();
  UniqueUndoRecord& rec = journal_[id];
  rec.replaced = true;
  rec.changes = {};
  tables_.insert_or_assign(id, std::move(table));
}

namespace {

// Teaches `table` one lookup answer for the encoded key in `enc`.
void learn(UniqueConstraintIndex& table, const std::string& enc, const std::optional<NodeId>& holder,
           UniqueConstraintIndex::UndoLog* undo) {
  const uint64_t hash = table.hash_encoded(enc);
  uint32_t k = table.find_encoded(enc, hash);
  if (k != UniqueConstraintIndex::kNoKey && (table.entry_owned(k) || table.entry_free(k))) return;
  if (k == UniqueConstraintIndex::kNoKey) k = table.intern_encoded(enc, hash);
  if (holder) {
    table.move_node(*holder, k, undo);
  } else {
    table.mark_free(k, undo);
  }
}

}  // namespace

std::pair<UniqueConstraintIndex*, UniqueConstraintIndex::UndoLog*> UniqueIndex::learning_table(
    std::string_view label, std::string_view property, bool journaled) {
  UniqueConstraintId id{std::string(label), {std::string(property)}};
  auto it = tables_.find(id);
  // A complete table already knows every holder.
  if (it != tables_.end() && it->second.complete()) return {nullptr, nullptr};
  const bool created = it == tables_.end();
  if (created) it = tables_.emplace(id, UniqueConstraintIndex{}).first;
  UniqueConstraintIndex::UndoLog* undo = nullptr;
  if (journaled) {
    if (created) journal_[id] = UniqueUndoRecord{true, {}};
    undo = journal_of(id);
  } else if (created) {
    journal_.erase(id);
  }
  return {&it->second, undo};
}

void UniqueIndex::record_lookup_results(std::string_view label, std::string_view property,
                                        std::span<const std::pair<UniqueKey, std::optional<NodeId>>> rows,
                                        bool journaled) {
  auto g = lock();
  auto [table, undo] = learning_table(label, property, journaled);
  if (!table) return;
  std::string& enc = key_scratch();
  for (const auto& [key, holder] : rows) {
    encode_unique_key(key, enc);
    learn(*table, enc, holder, undo);
  }
}

void UniqueIndex::record_text_lookup_results(std::string_view label, std::string_view property,
                                             std::span<const std::string> texts,
                                             std::span<const std::optional<NodeId>> holders, bool journaled) {
  auto g = lock();
  auto [table, undo] = learning_table(label, property, journaled);
  if (!table) return;
  std::string& enc = key_scratch();
  const size_t n = std::min(texts.size(), holders.size());
  for (size_t i = 0; i < n; ++i) {
    encode_unique_text_key(texts[i], enc);
    learn(*table, enc, holders[i], undo);
  }
}

void UniqueIndex::commit() {
  auto g = lock();
  journal_.clear();
  journal_reserve_ = 0;
  for (auto& [id, table] : tables_) table.compact_if_sparse();
}

void UniqueIndex::rollback() {
  auto g = lock();
  Journal journal = std::move(journal_);
  journal_ = Journal();
  journal_reserve_ = 0;
  for (auto& [id, rec] : journal) {
    auto it = tables_.find(id);
    if (it == tables_.end()) continue;
    if (rec.replaced) {
      tables_.erase(it);
      continue;
    }
    it->second.undo(rec.changes);
  }
  for (auto& [id, table] : tables_) table.compact_if_sparse();
}

void UniqueIndex::clear() {
  auto g = lock();
  tables_ = Tables();
  journal_ = Journal();
  journal_reserve_ = 0;
}

void UniqueIndex::drop_incomplete() {
  auto g = lock();
  // A table made again under the same name must not meet the old one's
  // journal, which names its entries by number.
  std::erase_if(tables_, [&](const auto& kv) {
    if (kv.second.complete()) return false;
    journal_.erase(kv.first);
    return true;
  });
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
