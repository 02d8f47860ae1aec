#include "storage/memtable/memtable.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "core/runtime/runtime.h"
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
  uint64_t w[5];
  size_t index;  // breaks ties: of equal keys the later record sorts last

  bool same_key(const KeyImage& o) const {
    return w[0] == o.w[0] && w[1] == o.w[1] && w[2] == o.w[2] && w[3] == o.w[3] && w[4] == o.w[4];
  }
  friend bool operator<(const KeyImage& a, const KeyImage& b) {
    for (int i = 0; i < 5; ++i) {
      if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
    }
    return a.index < b.index;
  }
};

constexpr uint64_t kEdgeKind = uint64_t{1} << 32;
constexpr int kImageBytes = 40;

// The distinct edge types of a batch in bytewise order, and each type's rank.
// Read-only once built, so both halves of a batch may share it.
class TypeRanks {
 public:
  template <class Records>
  explicit TypeRanks(const Records& records) {
    std::string_view last;
    bool any = false;
    for (const MemtableRecord& r : records) {
      const auto* e = r.key.if_edge();
      if (!e || (any && e->edge_type == last)) continue;
      any = true;
      last = e->edge_type;
      ranks_.emplace(last, 0);
    }
    std::vector<std::string_view> sorted;
    sorted.reserve(ranks_.size());
    for (const auto& [name, rank] : ranks_) sorted.push_back(name);
    // char_traits<char> compares as unsigned bytes, a proper prefix first:
    // the key order's rule for types.
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < sorted.size(); ++i) {
      ranks_[sorted[i]] = i;
      names_.emplace_back(sorted[i]);
    }
  }

  // The last answer of a walk; runs of one type are common.
  struct Memo {
    const char* data = nullptr;
    size_t size = 0;
    uint32_t rank = 0;
  };

  // Valid while the records' keys are.
  uint32_t rank(std::string_view type, Memo& memo) const {
    if (type.data() != memo.data || type.size() != memo.size) {
      memo.rank = ranks_.at(type);
      memo.data = type.data();
      memo.size = type.size();
    }
    return memo.rank;
  }
  const std::string& name(uint32_t rank) const { return names_[rank]; }

 private:
  std::unordered_map<std::string_view, uint32_t> ranks_;
  std::vector<std::string> names_;
};

KeyImage image_of(const MemKey& key, size_t index, const TypeRanks& ranks, TypeRanks::Memo& memo) {
  KeyImage im;
  im.index = index;
  if (const auto* n = key.if_node()) {
    im.w[0] = 0;
    im.w[1] = n->id.uuid().high_u64();
    im.w[2] = n->id.uuid().low_u64();
    im.w[3] = 0;
    im.w[4] = 0;
  } else {
    const auto* e = key.if_edge();
    im.w[0] = kEdgeKind | ranks.rank(e->edge_type, memo);
    im.w[1] = e->src.uuid().high_u64();
    im.w[2] = e->src.uuid().low_u64();
    im.w[3] = e->dst.uuid().high_u64();
    im.w[4] = e->dst.uuid().low_u64();
  }
  return im;
}

unsigned byte_at(const uint64_t* w, int pos) { return (w[pos >> 3] >> (56 - 8 * (pos & 7))) & 0xff; }

// Below this a group is left to a comparison sort.
constexpr size_t kSmallSort = 48;

// One pass of the sort below over a group that is neither small nor of one
// key: scatters it by its first byte (from `pos` on) that differs and
// returns the position after that byte, with `count` per byte value; 0 when
// the group was sorted outright.
int radix_pass(KeyImage* a, KeyImage* tmp, size_t n, int pos, size_t (&count)[256]) {
  if (n <= kSmallSort) {
    std::sort(a, a + n);
    return 0;
  }
  uint64_t diff[5] = {};
  for (size_t i = 1; i < n; ++i) {
    for (int k = 0; k < 5; ++k) diff[k] |= a[i].w[k] ^ a[0].w[k];
  }
  while (pos < kImageBytes && byte_at(diff, pos) == 0) ++pos;
  if (pos == kImageBytes) {
    // One key throughout: order by index alone.
    std::sort(a, a + n);
    return 0;
  }
  std::fill(std::begin(count), std::end(count), 0);
  for (size_t i = 0; i < n; ++i) ++count[byte_at(a[i].w, pos)];
  size_t next[256];
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    next[b] = at;
    at += count[b];
  }
  for (size_t i = 0; i < n; ++i) tmp[next[byte_at(a[i].w, pos)]++] = a[i];
  std::copy(tmp, tmp + n, a);
  return pos + 1;
}

// Most significant byte first, skipping the leading bytes a group shares
// (ids of one kind or one prefix are common), each pass a stable counting
// scatter through `tmp`.
void radix_sort(KeyImage* a, KeyImage* tmp, size_t n, int pos) {
  size_t count[256];
  const int next = radix_pass(a, tmp, n, pos, count);
  if (next == 0) return;
  size_t at = 0;
  for (int b = 0; b < 256; ++b) {
    if (count[b] > 1) radix_sort(a + at, tmp + at, count[b], next);
    at += count[b];
  }
}

// From this size a batch is sorted, and its leaves filled, on a few threads.
constexpr size_t kParallelWork = size_t{1} << 17;
constexpr size_t kWorkThreads = 4;

// Calls fn(0) .. fn(parts - 1) on the blocking pool, at most kWorkThreads at
// once, and returns when all are done; a part dropped with the runtime
// never started and runs here.
template <class Fn>
void run_parts(size_t parts, Fn&& fn) {
  if (parts == 1) {
    fn(0);
    return;
  }
  std::vector<std::atomic<bool>> done(parts);
  {
    runtime::TaskGroup group(runtime::Runtime::global(), kWorkThreads, true);
    for (size_t i = 0; i < parts; ++i) {
      group.spawn([&, i] {
        fn(i);
        done[i].store(true, std::memory_order_release);
      });
    }
  }
  for (size_t i = 0; i < parts; ++i) {
    if (!done[i].load(std::memory_order_acquire)) fn(i);
  }
}

// Staging and replay hand records over in LSN order, often already in key
// order (ascending ids); the check is cheap next to a sort.
void sort_images(std::vector<KeyImage>& images) {
  if (std::is_sorted(images.begin(), images.end())) return;
  const size_t n = images.size();
  auto tmp = std::make_unique_for_overwrite<KeyImage[]>(n);
  KeyImage* a = images.data();
  if (n < kParallelWork) {
    radix_sort(a, tmp.get(), n, 0);
    return;
  }
  size_t count[256];
  const int next = radix_pass(a, tmp.get(), n, 0, count);
  if (next == 0) return;
  // Runs of whole groups of about n / kWorkThreads images each; the groups
  // are disjoint, so the runs need no coordination.
  struct Run {
    size_t begin;
    int first, last;
  };
  std::vector<Run> runs;
  size_t begin = 0, at = 0;
  int first = 0;
  for (int b = 0; b < 256; ++b) {
    at += count[b];
    if (at - begin < n / kWorkThreads && b != 255) continue;
    runs.push_back(Run{begin, first, b});
    begin = at;
    first = b + 1;
  }
  run_parts(runs.size(), [&](size_t i) {
    size_t off = runs[i].begin;
    for (int g = runs[i].first; g <= runs[i].last; ++g) {
      if (count[g] > 1) radix_sort(a + off, tmp.get() + off, count[g], next);
      off += count[g];
    }
  });
}

// Batches from this size build the inverse set on another thread while the
// map is merged.
constexpr size_t kParallelBatch = size_t{1} << 15;

// Merges the swapped edge keys of a batch, in runs of records, into the
// inverse set.
void merge_inverse(MemtableMap::Inverse& inverse, std::vector<std::vector<KeyImage>>&& runs, const TypeRanks& ranks) {
  std::vector<KeyImage> swapped = std::move(runs[0]);
  for (size_t p = 1; p < runs.size(); ++p) swapped.insert(swapped.end(), runs[p].begin(), runs[p].end());
  runs = {};
  if (swapped.empty()) return;
  sort_images(swapped);
  swapped.erase(std::unique(swapped.begin(), swapped.end(),
                            [](const KeyImage& a, const KeyImage& b) { return a.same_key(b); }),
                swapped.end());
  // Keys already in the set stay as they are.
  inverse.insert_sorted(swapped.size(), [&](size_t i) {
    const uint64_t* w = swapped[i].w;
    return MemKey::edge(ranks.name(static_cast<uint32_t>(w[0])), NodeId(Uuid::from_u64_pair(w[1], w[2])),
                        NodeId(Uuid::from_u64_pair(w[3], w[4])));
  });
  swapped = {};
}

// A record's key or payload, moved out of a mutable record, copied out of a
// const one.
template <class T>
auto take(T& x) -> std::conditional_t<std::is_const_v<T>, const T&, T&&> {
  if constexpr (std::is_const_v<T>) {
    return x;
  } else {
    return std::move(x);
  }
}

}  // namespace

template <class Record>
void MemtableMap::merge_batch(std::span<Record> records) {
  if (records.empty()) return;
  // A statement's overlay grows a record or two at a time: sorting would
  // cost more than it saves.
  if (records.size() < 8) {
    for (Record& r : records) insert(take(r.key), r.lsn, take(r.payload));
    return;
  }
  const TypeRanks ranks(records);
  const size_t n = records.size();
  std::vector<KeyImage> images(n);
  auto charge = [](const MemtableRecord& r) {
    return key_bytes(r.key) + (r.payload ? r.payload->size() : 0) + kEntryOverhead;
  };
  // Records are read in record order, which is the order their payloads
  // were allocated in; a large batch in a few runs at once, each with the
  // swapped images of its edges and what its records would add.
  const size_t parts = n >= kParallelWork ? kWorkThreads : 1;
  std::vector<std::vector<KeyImage>> swapped(parts);
  std::vector<uint64_t> added_by(parts);
  run_parts(parts, [&](size_t p) {
    const size_t begin = n * p / parts, end = n * (p + 1) / parts;
    std::vector<KeyImage>& out = swapped[p];
    out.reserve(end - begin);
    TypeRanks::Memo memo;
    uint64_t add = 0;
    for (size_t i = begin; i < end; ++i) {
      const MemtableRecord& r = records[i];
      images[i] = image_of(r.key, i, ranks, memo);
      if (r.key.is_edge()) {
        const uint64_t* w = images[i].w;
        out.push_back(KeyImage{{w[0], w[3], w[4], w[1], w[2]}, i});
      }
      add += charge(r);
    }
    added_by[p] = add;
  });
  uint64_t added = 0;
  bool any_edge = false;
  for (size_t p = 0; p < parts; ++p) {
    added += added_by[p];
    any_edge = any_edge || !swapped[p].empty();
  }

  // The inverse set needs only the swapped images: a large batch builds it
  // meanwhile on another thread.
  std::optional<runtime::Future<void>> inverse_done;
  if (n >= kParallelBatch && any_edge) {
    inverse_done = runtime::Runtime::global().spawn_blocking(
        [this, &ranks, &swapped] { merge_inverse(inverse_, std::move(swapped), ranks); });
  }

  sort_images(images);
  // Of equal keys the newest (last) record wins; the others charge nothing.
  std::vector<size_t> picks;
  picks.reserve(n);
  // Per pick: the key's bytes, should it replace an entry.
  std::vector<uint32_t> key_charge;
  key_charge.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && images[i].same_key(images[i + 1])) {
      added -= charge(records[images[i].index]);
      continue;
    }
    picks.push_back(images[i].index);
    const uint64_t w0 = images[i].w[0];
    key_charge.push_back(w0 == 0 ? 16 : static_cast<uint32_t>(ranks.name(static_cast<uint32_t>(w0)).size() + 32));
  }
  approx_bytes_ += added;

  // Records are read in key order, far apart: fetch a few ahead, and when
  // copying, the payloads' reference counts (beside the payload when made
  // by make_shared) once their record is at hand.
  constexpr size_t kAhead = 16;
  auto prefetch = [&](size_t i) {
    if (i + kAhead < picks.size()) {
      const char* ahead = reinterpret_cast<const char*>(&records[picks[i + kAhead]]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(MemtableRecord) - 1);
    }
    if constexpr (std::is_const_v<Record>) {
      if (i + kAhead / 2 < picks.size()) {
        if (const auto* p = records[picks[i + kAhead / 2]].payload.get()) {
          __builtin_prefetch(reinterpret_cast<const char*>(p) - 16, 1);
        }
      }
    }
  };
  if (tree_.empty()) {
    images = {};
    // Nothing to merge with: the entries go straight into new leaves.
    // Each run of leaves takes records of its own, so runs may go at once.
    auto emit = [&](size_t i, MemKey* key, MemtableEntry* entry) {
      prefetch(i);
      Record& r = records[picks[i]];
      std::construct_at(key, take(r.key));
      std::construct_at(entry, MemtableEntry{take(r.payload), r.lsn});
    };
    const size_t parts = picks.size() >= kParallelWork ? kWorkThreads : 1;
    tree_ = Tree::build_sorted(picks.size(), emit, parts, [](size_t count, auto&& fill) { run_parts(count, fill); });
  } else {
    std::vector<std::pair<MemKey, MemtableEntry>> run;
    run.reserve(picks.size());
    for (size_t i = 0; i < picks.size(); ++i) {
      prefetch(i);
      Record& r = records[picks[i]];
      run.emplace_back(take(r.key), MemtableEntry{take(r.payload), r.lsn});
    }
    images = {};
    tree_.insert_sorted(std::move(run), [&](size_t i, const MemtableEntry& old) {
      approx_bytes_ -= key_charge[i] + (old.payload ? old.payload->size() : 0) + kEntryOverhead;
    });
  }

  if (inverse_done) {
    // An abandoned task (the runtime shutting down) never started and left
    // `swapped` as it was.
    if (!inverse_done->try_get()) merge_inverse(inverse_, std::move(swapped), ranks);
  } else {
    merge_inverse(inverse_, std::move(swapped), ranks);
  }
}

void MemtableMap::insert_batch(std::vector<MemtableRecord>&& records) {
  merge_batch(std::span<MemtableRecord>(records));
  records.clear();
}

MemtableMap MemtableMap::with_batch(std::span<const MemtableRecord> records) const {
  MemtableMap next = *this;
  next.merge_batch(records);
  return next;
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
