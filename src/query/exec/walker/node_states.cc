#include "query/exec/walker/node_states.h"

#include <mutex>

#include "storage/record/write_record.h"

namespace velk::exec::walker {

namespace {

// The last few adjacencies' states. An entry is found only while its
// adjacency is alive, so a later adjacency at the same address never sees
// another's states.
struct Entry {
  std::weak_ptr<const MemtableAdjacency> adjacency;
  std::shared_ptr<const NodeStates> states;
};
constexpr size_t kKept = 4;

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
std::vector<Entry>& cache() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

std::shared_ptr<const NodeStates> NodeStates::of(const std::shared_ptr<const MemtableAdjacency>& adjacency,
                                                 const LabelDict& dict) {
  {
    std::lock_guard lock(cache_mutex());
    for (const Entry& e : cache()) {
      if (e.adjacency.lock() == adjacency && e.states->dict_ == dict) return e.states;
    }
  }
  auto s = std::make_shared<NodeStates>();
  const uint32_t n = adjacency->node_count();
  s->dict_ = dict;
  s->labels_.assign(n, 0);
  s->unknown_.assign(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    if (!adjacency->node_upserted(i)) continue;
    std::optional<std::vector<uint32_t>> peeked;
    std::span<const uint32_t> ids;
    if (const auto carried = adjacency->labels(i)) {
      ids = *carried;
    } else {
      peeked = NodeWriteRecord::peek_labels(*adjacency->node_entry(i)->payload);
      if (!peeked) {
        s->unknown_[i] = 1;
        continue;
      }
      ids = *peeked;
    }
    for (const uint32_t id : ids) {
      if (id < 64) {
        s->labels_[i] |= uint64_t{1} << id;
      } else {
        s->unknown_[i] = 1;
      }
    }
  }
  std::lock_guard lock(cache_mutex());
  auto& entries = cache();
  std::erase_if(entries, [](const Entry& e) { return e.adjacency.expired(); });
  if (entries.size() == kKept) entries.erase(entries.begin());
  entries.push_back(Entry{adjacency, s});
  return s;
}

std::optional<bool> NodeStates::has_labels(uint32_t node, std::span<const uint32_t> ids) const {
  if (unknown_[node]) return std::nullopt;
  for (const uint32_t id : ids) {
    if (id >= 64 || !(labels_[node] >> id & 1)) return false;
  }
  return true;
}

}  // namespace velk::exec::walker
