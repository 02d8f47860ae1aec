#include "storage/memtable/memtable.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "storage/memtable/memtable_adjacency.h"

namespace velk {

struct MemtableMap::ReaderStates {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<void>, std::less<>> states;
};

struct MemtableMap::InverseSlot {
  std::atomic<bool> read{false};
  std::mutex mu;
  std::optional<Inverse> built;  // under mu
};

MemtableMap::MemtableMap()
    : inverse_slot_(std::make_shared<InverseSlot>()),
      adjacency_slot_(std::make_shared<MemtableAdjacencySlot>()),
      reader_states_(std::make_shared<ReaderStates>()) {}

const MemtableMap::Inverse& MemtableMap::inverse() const {
  InverseSlot* slot = inverse_slot_.get();
  // A moved-from map holds nothing.
  if (!slot) return inverse_;
  if (!slot->read.load(std::memory_order_relaxed)) slot->read.store(true, std::memory_order_relaxed);
  if (!inverse_behind_) return inverse_;
  std::lock_guard g(slot->mu);
  if (!slot->built) slot->built.emplace(inverse_of(tree_));
  return *slot->built;
}

bool MemtableMap::keep_inverse(bool large) {
  bool read = false;
  if (inverse_slot_) {
    read = inverse_slot_->read.load(std::memory_order_relaxed);
    if (inverse_behind_) {
      std::lock_guard g(inverse_slot_->mu);
      if (inverse_slot_->built) {
        // A reader built the set for the version this change starts from.
        inverse_ = *inverse_slot_->built;
        inverse_behind_ = false;
      }
    }
  }
  // The changed map is a version of its own; a slot no copy shares (and
  // that holds no build) may stay.
  if (!inverse_slot_ || inverse_slot_.use_count() > 1 || inverse_slot_->built) {
    inverse_slot_ = std::make_shared<InverseSlot>();
  }
  if (inverse_behind_) return false;
  if (large && !read) {
    inverse_ = Inverse();
    inverse_behind_ = true;
    return false;
  }
  return true;
}

std::shared_ptr<void> MemtableMap::reader_state(const std::string& key) const {
  if (!reader_states_) return nullptr;
  std::lock_guard g(reader_states_->mu);
  auto it = reader_states_->states.find(key);
  return it == reader_states_->states.end() ? nullptr : it->second;
}

void MemtableMap::set_reader_state(const std::string& key, std::shared_ptr<void> state) const {
  if (!reader_states_) return;
  std::lock_guard g(reader_states_->mu);
  reader_states_->states[key] = std::move(state);
}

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
  const bool keep = keep_inverse(false);
  std::optional<MemKey> swapped;
  if (const auto* e = key.if_edge(); e && keep) swapped = MemKey::edge(e->edge_type, e->dst, e->src);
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
