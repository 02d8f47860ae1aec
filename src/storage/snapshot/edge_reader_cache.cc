#include "storage/snapshot/edge_reader_cache.h"

namespace velk {

namespace {

uint64_t add_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace

EdgeReaderCache::EdgeReaderCache(uint64_t budget_bytes, size_t max_entries)
    : budget_bytes_(budget_bytes), max_entries_(max_entries) {}

EdgeReaderCache::Reader EdgeReaderCache::lookup(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return nullptr;
  tick_ = add_sat(tick_, 1);
  it->second.last_used = tick_;
  return it->second.reader;
}

void EdgeReaderCache::admit(std::string path, Reader reader, uint64_t charge) {
  std::lock_guard lock(mu_);
  if (charge > budget_bytes_ || max_entries_ == 0) return;
  // A concurrent open of the same path may have been admitted meanwhile.
  if (auto it = entries_.find(path); it != entries_.end()) {
    used_bytes_ = used_bytes_ > it->second.charge ? used_bytes_ - it->second.charge : 0;
    entries_.erase(it);
  }
  while ((entries_.size() >= max_entries_ || add_sat(used_bytes_, charge) > budget_bytes_) && !entries_.empty()) {
    auto victim = entries_.begin();
    for (auto it = std::next(entries_.begin()); it != entries_.end(); ++it) {
      if (it->second.last_used < victim->second.last_used) victim = it;
    }
    used_bytes_ = used_bytes_ > victim->second.charge ? used_bytes_ - victim->second.charge : 0;
    entries_.erase(victim);
  }
  tick_ = add_sat(tick_, 1);
  used_bytes_ = add_sat(used_bytes_, charge);
  entries_.emplace(std::move(path), Entry{std::move(reader), charge, tick_});
}

size_t EdgeReaderCache::entry_count() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t EdgeReaderCache::used_bytes() const {
  std::lock_guard lock(mu_);
  return used_bytes_;
}

}  // namespace velk
