#include "query/statement_cache.h"

#include <utility>

#include "core/profile.h"

namespace velk::query {

void StatementCache::follow(const std::shared_ptr<const ResolvedManifest>& manifest) {
  if (manifest_.lock() == manifest) return;
  manifest_ = manifest;
  statistics_.reset();
  plans_.clear();
  recency_.clear();
}

std::string StatementCache::key(std::string_view text, bool multiway) {
  std::string k;
  k.reserve(text.size() + 1);
  k.push_back(multiway ? 'm' : '-');
  k.append(text);
  return k;
}

std::shared_ptr<const plan::PlannerStatistics> StatementCache::statistics(
    const std::shared_ptr<const ResolvedManifest>& manifest) {
  follow(manifest);
  if (!statistics_) {
    profile::record("query::planner_statistics", 0);
    statistics_ = std::make_shared<const plan::PlannerStatistics>(plan::PlannerStatistics::collect(manifest->manifest));
  }
  return statistics_;
}

std::shared_ptr<const PreparedStatement> StatementCache::find(std::string_view text,
                                                              const std::shared_ptr<const ResolvedManifest>& manifest,
                                                              bool multiway) {
  follow(manifest);
  if (plans_.empty() || text.size() > kMaxTextBytes) return nullptr;
  auto it = plans_.find(key(text, multiway));
  if (it == plans_.end()) return nullptr;
  recency_.splice(recency_.begin(), recency_, it->second.recency);
  return it->second.prepared;
}

void StatementCache::insert(std::string_view text, const std::shared_ptr<const ResolvedManifest>& manifest,
                            bool multiway, std::shared_ptr<const PreparedStatement> prepared) {
  follow(manifest);
  if (capacity_ == 0 || text.size() > kMaxTextBytes) return;
  std::string k = key(text, multiway);
  if (auto it = plans_.find(k); it != plans_.end()) {
    it->second.prepared = std::move(prepared);
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return;
  }
  while (plans_.size() >= capacity_) {
    plans_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(k);
  plans_.emplace(std::move(k), Entry{std::move(prepared), recency_.begin()});
}

}  // namespace velk::query
