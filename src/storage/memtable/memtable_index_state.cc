#include "storage/memtable/memtable_index_state.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "core/result.h"

namespace velk {

namespace {

// Applies one pair's changes in order on a private copy of its postings.
MemtableEqualityIndex apply_changes(const MemtableEqualityIndex& old, const std::vector<EqualityChange>& changes) {
  MemtableEqualityIndex p = old;
  for (const auto& c : changes) {
    if (c.old_key) {
      if (MemtablePostings* set = p.find_mut(*c.old_key)) {
        set->erase(c.node);
        if (set->empty()) p.erase(*c.old_key);
      }
    }
    if (c.new_key) {
      if (MemtablePostings* set = p.find_mut(*c.new_key)) {
        set->insert(c.node);
      } else {
        p.insert_or_assign(*c.new_key, MemtablePostings(c.node));
      }
    }
  }
  return p;
}

// Carries the counts forward by the batch's label claims; nothing when a
// change contradicts them.
std::optional<LabelCounts> apply_claims(LabelCounts counts, const std::vector<LabelClaimChange>& claims) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const auto& c : claims) {
    if (c.before && !c.after) {
      if (counts.total == 0) return std::nullopt;
      --counts.total;
    } else if (!c.before && c.after) {
      if (counts.total == kMax) return std::nullopt;
      ++counts.total;
    }
    if (c.before) {
      for (const auto& label : *c.before) {
        if (c.after && c.after->contains(label)) continue;
        auto it = counts.per_label.find(label);
        if (it == counts.per_label.end()) return std::nullopt;
        if (--it->second == 0) counts.per_label.erase(it);
      }
    }
    if (c.after) {
      for (const auto& label : *c.after) {
        if (c.before && c.before->contains(label)) continue;
        auto [it, fresh] = counts.per_label.try_emplace(label, 0);
        if (it->second == kMax) return std::nullopt;
        ++it->second;
      }
    }
  }
  for (const auto& [label, n] : counts.per_label)
    if (n > counts.total) return std::nullopt;
  return counts;
}

// A key's first 24 bytes as three big-endian words (zero past its end):
// most keys (every number's) are told apart by integer compares alone.
struct EqualitySortItem {
  uint64_t prefix[3];
  uint32_t size;
  uint32_t at;
};

uint64_t equality_prefix_word(std::string_view key, size_t from) {
  unsigned char b[8] = {};
  if (from < key.size()) std::memcpy(b, key.data() + from, std::min<size_t>(8, key.size() - from));
  uint64_t w = 0;
  for (unsigned char c : b) w = (w << 8) | c;
  return w;
}

}  // namespace

MemtableEqualityIndex build_equality_index(std::vector<std::pair<std::string, NodeId>>&& collected) {
  VELK_ASSERT(collected.size() < UINT32_MAX, "equality index positions are 32-bit");
  std::vector<EqualitySortItem> order(collected.size());
  for (size_t i = 0; i < collected.size(); ++i) {
    const std::string& k = collected[i].first;
    order[i] = EqualitySortItem{{equality_prefix_word(k, 0), equality_prefix_word(k, 8), equality_prefix_word(k, 16)},
                                static_cast<uint32_t>(std::min<size_t>(k.size(), UINT32_MAX)),
                                static_cast<uint32_t>(i)};
  }
  // Equal keys keep their gathering (node) order.
  std::sort(order.begin(), order.end(), [&](const EqualitySortItem& a, const EqualitySortItem& b) {
    for (int w = 0; w < 3; ++w) {
      if (a.prefix[w] != b.prefix[w]) return a.prefix[w] < b.prefix[w];
    }
    if (a.size <= 24 && b.size <= 24) {
      if (a.size != b.size) return a.size < b.size;
    } else if (int c = collected[a.at].first.compare(collected[b.at].first); c != 0) {
      return c < 0;
    }
    return a.at < b.at;
  });
  // Where each key's run of the order begins; keys go into the leaves in
  // place, moved out of `collected`.
  std::vector<uint32_t> starts;
  for (size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || collected[order[i].at].first != collected[order[i - 1].at].first) {
      starts.push_back(static_cast<uint32_t>(i));
    }
  }
  starts.push_back(static_cast<uint32_t>(order.size()));
  std::vector<NodeId> ids;
  auto emit = [&](size_t g, std::string* key, MemtablePostings* postings) {
    const size_t i = starts[g], j = starts[g + 1];
    std::construct_at(key, std::move(collected[order[i].at].first));
    if (j == i + 1) {
      std::construct_at(postings, collected[order[i].at].second);
      return;
    }
    ids.clear();
    for (size_t k = i; k < j; ++k) ids.push_back(collected[order[k].at].second);
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::construct_at(postings, MemtablePostings::from_sorted(std::vector<NodeId>(ids)));
  };
  MemtableEqualityIndex index = MemtableEqualityIndex::build_sorted(starts.size() - 1, emit);
  collected = {};
  return index;
}

std::size_t MemtableIndexState::KeyHash::operator()(const LabelKey& k) const {
  std::size_t a = h(k.label), b = h(k.property);
  return a ^ (b * 0x9E3779B97F4A7C15ull) ^ ((k.generation + 0x632BE59BD9B4E019ull) * 0xD6E8FEB86659FD93ull);
}

std::size_t MemtableIndexState::KeyHash::operator()(const AnyKey& k) const {
  return h(k.property) ^ ((k.generation + 0x632BE59BD9B4E019ull) * 0xD6E8FEB86659FD93ull);
}

MemtableIndexState::MemtableIndexState(uint64_t generation)
    : generation_(generation),
      count_tag_(generation),
      count_cell_(std::make_shared<CountCell>()),
      registry_(std::make_shared<MemtableEqualityRegistry>()) {}

std::shared_ptr<const PropertyLookup> MemtableIndexState::cached_property_lookup(std::string_view label,
                                                                                std::string_view property,
                                                                                uint64_t generation) const {
  LabelKey key{std::string(label), generation, std::string(property)};
  std::shared_lock g(label_mu_);
  auto it = label_cache_.find(key);
  return it == label_cache_.end() ? nullptr : it->second;
}

void MemtableIndexState::store_property_lookup(std::string_view label, std::string_view property,
                                               std::shared_ptr<const PropertyLookup> result, uint64_t generation) {
  if (generation != this->generation()) return;
  LabelKey key{std::string(label), generation, std::string(property)};
  std::shared_ptr<const PropertyLookup> replaced;
  {
    std::unique_lock g(label_mu_);
    if (generation != this->generation()) return;
    auto& slot = label_cache_[std::move(key)];
    replaced = std::exchange(slot, std::move(result));
  }
}

std::shared_ptr<const AnyLabelPropertyLookup> MemtableIndexState::cached_any_label_lookup(std::string_view property,
                                                                                         uint64_t generation) const {
  AnyKey key{generation, std::string(property)};
  std::shared_lock g(any_mu_);
  auto it = any_cache_.find(key);
  return it == any_cache_.end() ? nullptr : it->second;
}

void MemtableIndexState::cache_property_lookup(std::string_view property,
                                               std::shared_ptr<const AnyLabelPropertyLookup> result,
                                               uint64_t generation) {
  if (generation != this->generation()) return;
  AnyKey key{generation, std::string(property)};
  std::shared_ptr<const AnyLabelPropertyLookup> replaced;
  {
    std::unique_lock g(any_mu_);
    if (generation != this->generation()) return;
    auto& slot = any_cache_[std::move(key)];
    replaced = std::exchange(slot, std::move(result));
  }
}

CountLookup MemtableIndexState::cached_count(const CountCell& cell, std::optional<std::string_view> label) {
  std::shared_lock g(cell.mu_);
  if (!cell.counts_) return {};
  if (!label) return {true, cell.counts_->total};
  auto it = cell.counts_->per_label.find(*label);
  return {true, it == cell.counts_->per_label.end() ? 0 : it->second};
}

void MemtableIndexState::store_count(CountCell& cell, uint64_t total, PerLabelCounts per_label) {
  std::shared_ptr<const LabelCounts> next;
  bool valid = true;
  for (const auto& [label, n] : per_label) {
    if (n == 0 || n > total) {
      valid = false;
      break;
    }
  }
  if (valid) next = std::make_shared<const LabelCounts>(LabelCounts{std::move(per_label), total});
  std::unique_lock g(cell.mu_);
  cell.counts_.swap(next);
}

std::shared_ptr<CountCell> MemtableIndexState::current_cell_locked(uint64_t generation) {
  if (count_tag_ != generation || !count_cell_) {
    count_cell_ = std::make_shared<CountCell>();
    count_tag_ = generation;
  }
  return count_cell_;
}

void MemtableIndexState::cache_count(uint64_t generation, uint64_t total, PerLabelCounts per_label) {
  if (generation != this->generation()) return;
  std::shared_ptr<CountCell> cell;
  {
    std::unique_lock g(count_mu_);
    if (generation != this->generation()) return;
    cell = current_cell_locked(generation);
  }
  store_count(*cell, total, std::move(per_label));
}

MemtableDerivedView MemtableIndexState::attach() {
  std::lock_guard u(update_mutex_);
  MemtableDerivedView view;
  view.generation = generation();
  std::unique_lock c(count_mu_);
  view.cell = current_cell_locked(view.generation);
  {
    std::shared_lock r(registry_mu_);
    view.registry = registry_;
  }
  return view;
}

std::shared_ptr<MemtableEqualityRegistry> MemtableIndexState::registry() const {
  std::shared_lock r(registry_mu_);
  return registry_;
}

void MemtableIndexState::reset_registry() {
  auto fresh = std::make_shared<MemtableEqualityRegistry>();
  std::lock_guard u(update_mutex_);
  std::unique_lock r(registry_mu_);
  registry_.swap(fresh);
}

void MemtableIndexState::apply(const MemtableDelta& delta) {
  // Replaced structures are freed after every lock is released.
  LabelCache old_label;
  AnyCache old_any;
  std::shared_ptr<MemtableEqualityRegistry> old_registry;
  std::shared_ptr<CountCell> old_cell;

  std::lock_guard u(update_mutex_);

  std::optional<LabelCounts> working;
  std::shared_ptr<CountCell> current_cell;
  {
    std::shared_lock c(count_mu_);
    if (count_tag_ == generation()) current_cell = count_cell_;
  }
  if (current_cell) {
    if (auto counts = current_cell->counts()) working = *counts;
  }

  auto current_registry = registry();
  MemtableEqualityRegistry::Entries old_entries = current_registry->entries();
  MemtableEqualityRegistry::Entries next_entries;
  if (delta.equality && !old_entries.empty()) {
    const auto& eq = *delta.equality;
    for (auto [pair, postings] : old_entries) {
      if (!eq.tracked.contains(pair)) continue;
      auto ch = eq.changes.find(pair);
      if (ch == eq.changes.end() || ch->second.empty()) {
        next_entries.insert_or_assign(pair, postings);
      } else {
        next_entries.insert_or_assign(
            pair, std::make_shared<const MemtableEqualityIndex>(apply_changes(*postings, ch->second)));
      }
    }
  }
  auto next_registry = std::make_shared<MemtableEqualityRegistry>(std::move(next_entries));

  const uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel);

  {
    std::unique_lock l(label_mu_);
    old_label.swap(label_cache_);
    label_cache_ = LabelCache();
  }
  {
    std::unique_lock r(registry_mu_);
    old_registry = std::exchange(registry_, std::move(next_registry));
  }
  {
    std::unique_lock a(any_mu_);
    old_any.swap(any_cache_);
    any_cache_ = AnyCache();
  }

  std::optional<LabelCounts> carried;
  if (working && delta.label_claims) carried = apply_claims(std::move(*working), *delta.label_claims);
  auto cell = std::make_shared<CountCell>();
  if (carried) cell->counts_ = std::make_shared<const LabelCounts>(std::move(*carried));
  {
    std::unique_lock c(count_mu_);
    old_cell = std::exchange(count_cell_, std::move(cell));
    count_tag_ = g + 1;
  }
}

void MemtableIndexState::invalidate_derived() {
  LabelCache old_label;
  AnyCache old_any;
  std::shared_ptr<MemtableEqualityRegistry> old_registry;

  std::lock_guard u(update_mutex_);
  std::shared_ptr<CountCell> kept;
  {
    std::shared_lock c(count_mu_);
    if (count_tag_ == generation()) kept = count_cell_;
  }
  const uint64_t g = generation_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::unique_lock l(label_mu_);
    old_label.swap(label_cache_);
    label_cache_ = LabelCache();
  }
  {
    std::unique_lock r(registry_mu_);
    old_registry = std::exchange(registry_, std::make_shared<MemtableEqualityRegistry>());
  }
  {
    std::unique_lock a(any_mu_);
    old_any.swap(any_cache_);
    any_cache_ = AnyCache();
  }
  {
    std::unique_lock c(count_mu_);
    count_cell_ = kept ? std::move(kept) : std::make_shared<CountCell>();
    count_tag_ = g + 1;
  }
}

}  // namespace velk
