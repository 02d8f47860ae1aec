#include "storage/snapshot/table_caches.h"

#include <algorithm>

namespace velk {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

uint64_t SnapshotRowGroupCache::tick() {
  if (clock_ != UINT64_MAX) ++clock_;
  return clock_;
}

std::shared_ptr<const RecordBatches> SnapshotRowGroupCache::get(std::string_view path, uint64_t row_group) {
  std::lock_guard g(mu_);
  for (Entry& e : entries_) {
    if (e.row_group == row_group && e.path == path) {
      e.stamp = tick();
      return e.batches;
    }
  }
  return nullptr;
}

void SnapshotRowGroupCache::insert(std::string path, uint64_t row_group, std::shared_ptr<const RecordBatches> batches,
                                   uint64_t charge) {
  std::lock_guard g(mu_);
  if (charge > budget_) return;
  auto release = [&](std::vector<Entry>::iterator it) {
    used_ = it->charge > used_ ? 0 : used_ - it->charge;
    entries_.erase(it);
  };
  auto same = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.row_group == row_group && e.path == path; });
  if (same != entries_.end()) release(same);
  while (!entries_.empty() && (entries_.size() >= kEntries || sat_add(used_, charge) > budget_)) {
    release(std::min_element(entries_.begin(), entries_.end(),
                             [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; }));
  }
  used_ = sat_add(used_, charge);
  entries_.push_back(Entry{std::move(path), row_group, std::move(batches), charge, tick()});
}

size_t SnapshotRowGroupCache::size() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

uint64_t SnapshotRowGroupCache::used_bytes() const {
  std::lock_guard g(mu_);
  return used_;
}

}  // namespace velk
