#include "query/procedures/kept_liveness.h"

#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "storage/memtable/memtable_index_state.h"
#include "storage/search_lsm/version_memo.h"
#include "storage/snapshot/node_liveness.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

namespace {

// Open addressing over ids, at most half full: the answers of a busy
// label are read by every call, and a flat table keeps them close.
class KeptIdAnswers {
 public:
  // 1 live with the label, 0 not; none when the id is not kept.
  std::optional<uint8_t> find(const NodeId& id) const {
    if (slots_.empty()) return std::nullopt;
    for (size_t at = home(id);; at = (at + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[at];
      if (s.state == kFree) return std::nullopt;
      if (s.id == id) return s.state == kLive ? 1 : 0;
    }
  }
  // False once full.
  bool insert(const NodeId& id, uint8_t live) {
    if (2 * (count_ + 1) > slots_.size()) {
      if (slots_.size() >= kMaxSlots) return false;
      grow();
    }
    size_t at = home(id);
    while (slots_[at].state != kFree) {
      if (slots_[at].id == id) return true;
      at = (at + 1) & (slots_.size() - 1);
    }
    slots_[at] = Slot{id, live ? kLive : kDead};
    ++count_;
    return true;
  }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  static constexpr uint8_t kFree = 0, kDead = 1, kLive = 2;
  // 16k answers, about half a megabyte: the hits of a thousand or more
  // calls, small enough that the versions the memo holds stay cheap. Past
  // it the answers kept serve on and new ones are not kept.
  static constexpr size_t kMaxSlots = size_t{1} << 15;
  struct Slot {
    NodeId id;
    uint8_t state = kFree;
  };
  size_t home(const NodeId& id) const {
    return XXH3_64bits_withSeed(id.bytes().data(), id.bytes().size(), seed_) & (slots_.size() - 1);
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<size_t>(64, 2 * slots_.size())));
    count_ = 0;
    for (const Slot& s : old) {
      if (s.state != kFree) insert(s.id, s.state == kLive);
    }
  }

  uint64_t seed_ = pmap::random_seed();
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

// One label's answers for one manifest version, valid for one memtable
// generation: a commit that writes nodes starts them afresh.
struct KeptLiveAnswers {
  std::mutex mu;
  std::weak_ptr<MemtableIndexState> memtable;
  uint64_t generation = 0;
  KeptIdAnswers answers;
};

bool same_memtable(const std::weak_ptr<MemtableIndexState>& a, const std::shared_ptr<MemtableIndexState>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::shared_ptr<KeptLiveAnswers> kept_answers(const Snapshot& snap, std::string_view label) {
  if (!snap.memtable() || !snap.memtable_generation() || snap.has_staged_writes() ||
      (snap.staged_map() && !snap.staged_map()->empty())) {
    return nullptr;
  }
  std::string key = "live/";
  key += label;
  const ResolvedManifest& version = snap.manifest_state();
  auto kept = search_lsm::version_memo(version, key);
  if (!kept) {
    if (!version.sst_index) return nullptr;
    kept = search_lsm::keep_version_memo(version, key, std::make_shared<KeptLiveAnswers>());
  }
  // Kept as const by the memo; only this file keeps these, under their mutex.
  return std::const_pointer_cast<KeptLiveAnswers>(std::static_pointer_cast<const KeptLiveAnswers>(kept));
}

}  // namespace

StorageResult<std::vector<uint8_t>> kept_nodes_live_with_label(const Snapshot& snap, std::span<const NodeId> ids,
                                                               std::string_view label) {
  const auto kept = kept_answers(snap, label);
  if (!kept) return table_reads::nodes_live_with_label(snap, ids, label);
  const uint64_t generation = *snap.memtable_generation();
  std::vector<uint8_t> out(ids.size(), 0);
  std::vector<NodeId> missed;
  std::vector<size_t> missed_at;
  {
    std::lock_guard g(kept->mu);
    if (!same_memtable(kept->memtable, snap.memtable()) || kept->generation != generation) {
      kept->answers.clear();
      kept->memtable = snap.memtable();
      kept->generation = generation;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      if (auto live = kept->answers.find(ids[i])) {
        out[i] = *live;
      } else {
        missed.push_back(ids[i]);
        missed_at.push_back(i);
      }
    }
  }
  if (missed.empty()) return out;
  auto read = VELK_TRY(table_reads::nodes_live_with_label(snap, missed, label));
  for (size_t j = 0; j < missed.size(); ++j) out[missed_at[j]] = read[j];
  std::lock_guard g(kept->mu);
  // Another snapshot may have started the answers afresh meanwhile.
  if (!same_memtable(kept->memtable, snap.memtable()) || kept->generation != generation) return out;
  for (size_t j = 0; j < missed.size(); ++j) {
    if (!kept->answers.insert(missed[j], read[j])) break;
  }
  return out;
}

}  // namespace velk::procedure
