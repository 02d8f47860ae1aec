#include "storage/sst/nodes/node_property_reader_cache.h"

namespace velk {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t NodePropertyReaderCache::weight(const NodePropertyPagesReader& reader) {
  uint64_t w = 0;
  for (const auto& e : reader.catalog()) w = sat_add(w, sat_add(112, e.name.size()));
  return sat_add(w, 256);
}

uint64_t NodePropertyReaderCache::tick() {
  if (next_recency_ != UINT64_MAX) ++next_recency_;
  return next_recency_;
}

std::shared_ptr<const NodePropertyPagesReader> NodePropertyReaderCache::get(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.recency = tick();
  return it->second.reader;
}

void NodePropertyReaderCache::remove(std::map<std::string, Entry>::iterator it) {
  used_ = it->second.weight > used_ ? 0 : used_ - it->second.weight;
  entries_.erase(it);
}

void NodePropertyReaderCache::insert(const std::string& key, std::shared_ptr<const NodePropertyPagesReader> reader,
                                     uint64_t weight) {
  if (weight > byte_budget_ || entry_budget_ == 0) return;
  if (auto it = entries_.find(key); it != entries_.end()) remove(it);
  while (!entries_.empty() && (entries_.size() >= entry_budget_ || sat_add(used_, weight) > byte_budget_)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.recency < oldest->second.recency) oldest = it;
    remove(oldest);
  }
  used_ = sat_add(used_, weight);
  entries_[key] = Entry{std::move(reader), weight, tick()};
}

}  // namespace velk
