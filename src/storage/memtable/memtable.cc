#include "storage/memtable/memtable.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "storage/memtable/memtable_adjacency.h"

namespace velk {

MemtableMap::MemtableMap() : adjacency_slot_(std::make_shared<MemtableAdjacencySlot>()) {}

std::shared_ptr<const MemtableAdjacency> MemtableMap::built_adjacency() const {
  return adjacency_slot_ ? adjacency_slot_->built(tree_) : nullptr;
}

std::shared_ptr<const MemtableAdjacency> MemtableMap::adjacency() const {
  // A moved-from map has no slot to share a build through.
  return adjacency_slot_ ? adjacency_slot_->get_or_build(tree_) : MemtableAdjacency::build(tree_);
}

uint64_t MemtableMap::key_bytes(const MemKey& key) {
  if (const auto* e = key.if_edge()) return uint64_t{e->edge_type.size()} + 32;
  return 16;
}

std::optional<MemtableEntry> MemtableMap::insert(MemKey key, uint64_t lsn, SharedBytes payload) {
  const uint64_t kb = key_bytes(key);
  const uint64_t new_charge = kb + (payload ? payload->size() : 0) + kEntryOverhead;
  std::optional<MemKey> swapped;
  if (const auto* e = key.if_edge()) swapped = MemKey::edge(e->edge_type, e->dst, e->src);
  auto old = tree_.insert_or_assign(std::move(key), MemtableEntry{std::move(payload), lsn});
  if (!old && swapped) inverse_.insert(std::move(*swapped));
  if (old) {
    const uint64_t old_charge = kb + (old->payload ? old->payload->size() : 0) + kEntryOverhead;
    approx_bytes_ = approx_bytes_ - old_charge + new_charge;
  } else {
    approx_bytes_ += new_charge;
  }
  return old;
}

namespace {

// A key's place in the memtable order as five words compared in turn: the
// kind with the rank of the edge type among the batch's types, then the two
// ids as big-endian halves. Sorting these is several times faster than
// sorting the keys themselves.
struct KeyImage {
  std::array<uint64_t, 5> w;
  size_t index;  // breaks ties: of equal keys the later record sorts last

  friend bool operator<(const KeyImage& a, const KeyImage& b) {
    if (a.w != b.w) return a.w < b.w;
    return a.index < b.index;
  }
};

// Ranks of the distinct edge types of `keys`, in bytewise order.
std::unordered_map<std::string_view, uint32_t> type_ranks(const std::vector<const MemKey*>& keys) {
  std::unordered_map<std::string_view, uint32_t> ranks;
  for (const MemKey* k : keys) {
    if (const auto* e = k->if_edge()) ranks.emplace(e->edge_type, 0);
  }
  std::vector<std::string_view> names;
  names.reserve(ranks.size());
  for (const auto& [name, rank] : ranks) names.push_back(name);
  // char_traits<char> compares as unsigned bytes, a proper prefix first: the
  // key order's rule for types.
  std::sort(names.begin(), names.end());
  for (uint32_t i = 0; i < names.size(); ++i) ranks[names[i]] = i;
  return ranks;
}

// Positions of `keys` in key order.
std::vector<size_t> sorted_order(const std::vector<const MemKey*>& keys) {
  const auto ranks = type_ranks(keys);
  std::vector<KeyImage> images(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyImage& im = images[i];
    im.index = i;
    if (const auto* n = keys[i]->if_node()) {
      im.w = {0, n->id.uuid().high_u64(), n->id.uuid().low_u64(), 0, 0};
    } else {
      const auto* e = keys[i]->if_edge();
      im.w = {(uint64_t{1} << 32) | ranks.at(e->edge_type), e->src.uuid().high_u64(), e->src.uuid().low_u64(),
              e->dst.uuid().high_u64(), e->dst.uuid().low_u64()};
    }
  }
  std::sort(images.begin(), images.end());
  std::vector<size_t> order(images.size());
  for (size_t i = 0; i < images.size(); ++i) order[i] = images[i].index;
  return order;
}

}  // namespace

void MemtableMap::insert_batch(std::vector<MemtableRecord>&& records) {
  if (records.empty()) return;
  std::vector<const MemKey*> keys(records.size());
  for (size_t i = 0; i < records.size(); ++i) keys[i] = &records[i].key;
  const std::vector<size_t> order = sorted_order(keys);

  std::vector<std::pair<MemKey, MemtableEntry>> run;
  run.reserve(records.size());
  std::vector<MemKey> inverse_new;
  for (size_t i = 0; i < order.size(); ++i) {
    MemtableRecord& r = records[order[i]];
    if (i + 1 < order.size() && r.key == records[order[i + 1]].key) continue;
    approx_bytes_ += key_bytes(r.key) + (r.payload ? r.payload->size() : 0) + kEntryOverhead;
    if (const auto* e = r.key.if_edge(); e && !tree_.contains(r.key)) {
      inverse_new.push_back(MemKey::edge(e->edge_type, e->dst, e->src));
    }
    run.emplace_back(std::move(r.key), MemtableEntry{std::move(r.payload), r.lsn});
  }
  tree_.insert_sorted(std::move(run), [this](const MemKey& key, const MemtableEntry& old) {
    approx_bytes_ -= key_bytes(key) + (old.payload ? old.payload->size() : 0) + kEntryOverhead;
  });

  keys.resize(inverse_new.size());
  for (size_t i = 0; i < inverse_new.size(); ++i) keys[i] = &inverse_new[i];
  std::vector<MemKey> inverse_sorted;
  inverse_sorted.reserve(inverse_new.size());
  for (size_t i : sorted_order(keys)) inverse_sorted.push_back(std::move(inverse_new[i]));
  inverse_.insert_sorted(std::move(inverse_sorted));
}

std::optional<MemtableRecord> MemtableEntries::next() {
  auto e = cursor_.next();
  if (!e) return std::nullopt;
  return MemtableRecord{e->first, e->second.payload, e->second.lsn};
}

Memtable::Memtable(uint64_t generation)
    : view_(std::make_shared<const MemtableView>()), index_state_(std::make_shared<MemtableIndexState>(generation)) {}

void Memtable::publish_view() {
  view_ = std::make_shared<const MemtableView>(MemtableView{live_, live_.entry_count()});
}

FrozenMemtable Memtable::freeze() { return FrozenMemtable(this, std::exchange(live_, MemtableMap())); }

void FrozenMemtable::merge_back() {
  if (!frozen_ || !owner_) return;
  MemtableMap frozen = std::move(*frozen_);
  frozen_.reset();
  for (auto [key, entry] : frozen.tree()) {
    const MemtableEntry* live = owner_->live_.get(key);
    if (live && live->lsn >= entry.lsn) continue;
    owner_->insert(key, entry.lsn, entry.payload);
  }
  owner_->publish_view();
}

}  // namespace velk
