#include "storage/memtable/memtable_bulk.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/profile.h"
#include "core/runtime/runtime.h"
#include "storage/memtable/key_image.h"
#include "storage/memtable/staged_order.h"

namespace velk {

namespace {

using namespace memtable_detail;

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
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string_view, uint32_t> ranks_;
  std::vector<std::string> names_;
};

KeyImage image_of(const MemKey& key, size_t index, const TypeRanks& ranks, TypeRanks::Memo& memo) {
  if (const auto* n = key.if_node()) return node_image(n->id, index);
  const auto* e = key.if_edge();
  return edge_image(ranks.rank(e->edge_type, memo), e->src, e->dst, index);
}

// The edge key an image of an edge stands for; `names` by rank.
MemKey edge_key_of(const KeyImage& im, const std::vector<std::string>& names) {
  return MemKey::edge(names[static_cast<uint32_t>(im.w[0])], id_of(im.w[1], im.w[2]), id_of(im.w[3], im.w[4]));
}

MemKey key_of(const KeyImage& im, const std::vector<std::string>& names) {
  if (im.w[0] & kEdgeKind) return edge_key_of(im, names);
  return MemKey::node(id_of(im.w[1], im.w[2]));
}

}  // namespace

namespace {

// Batches from this size build the inverse set on another thread while the
// map is built or merged.
constexpr size_t kParallelBatch = size_t{1} << 15;

// Threads for putting `batch` keys into a map or set of `present`: a merge
// rewrites the leaves the batch falls into, which for keys spread over a
// large map is work beyond the batch's own size.
size_t merge_threads(size_t batch, size_t present) {
  return batch >= 4096 && batch + present >= kParallelWork ? work_threads() : 1;
}

// Merges the swapped edge images of a batch, in runs, into the inverse set;
// `names` are the edge types by rank.
void merge_inverse(MemtableMap::Inverse& inverse, std::vector<std::vector<KeyImage>>&& runs,
                   const std::vector<std::string>& names) {
  std::vector<KeyImage> swapped = std::move(runs[0]);
  for (size_t p = 1; p < runs.size(); ++p) swapped.insert(swapped.end(), runs[p].begin(), runs[p].end());
  runs = {};
  if (swapped.empty()) return;
  {
    auto scratch = std::make_unique_for_overwrite<KeyImage[]>(swapped.size());
    sort_images(swapped, scratch.get());
  }
  swapped.erase(std::unique(swapped.begin(), swapped.end(),
                            [](const KeyImage& a, const KeyImage& b) { return a.same_key(b); }),
                swapped.end());
  // Keys already in the set stay as they are; into an empty set a large
  // batch fills its leaves on a few threads.
  inverse.insert_sorted(
      swapped.size(), [&](size_t i) { return edge_key_of(swapped[i], names); },
      merge_threads(swapped.size(), inverse.size()), [](size_t count, auto&& fill) { run_parts(count, fill); });
}

// Starts merge_inverse beside the caller for a large batch with edges; the
// caller then finishes it with finish_inverse.
std::optional<runtime::Future<void>> start_inverse(MemtableMap::Inverse& inverse, size_t batch,
                                                   std::vector<std::vector<KeyImage>>& runs,
                                                   const std::vector<std::string>& names) {
  const bool any_edge = std::any_of(runs.begin(), runs.end(), [](const auto& r) { return !r.empty(); });
  if (batch < kParallelBatch || !any_edge) return std::nullopt;
  return runtime::Runtime::current_or_global().spawn_blocking_or_inline(
      [&inverse, &runs, &names] { merge_inverse(inverse, std::move(runs), names); });
}

void finish_inverse(std::optional<runtime::Future<void>>& started, MemtableMap::Inverse& inverse,
                    std::vector<std::vector<KeyImage>>& runs, const std::vector<std::string>& names) {
  // A task dropped with the runtime never started and left `runs` as they
  // were.
  if (started && started->try_get()) return;
  merge_inverse(inverse, std::move(runs), names);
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

template <class T>
void prefetch(const T* p) {
  const char* c = reinterpret_cast<const char*>(p);
  __builtin_prefetch(c);
  __builtin_prefetch(c + sizeof(T) - 1);
}

// Records are visited in key order, which is no order in memory: the
// builds ask for the ones this many steps ahead early.
constexpr size_t kAhead = 16;

// Leaves of `n` entries built straight from a sorted batch, on a few
// threads when it is large.
template <class Emit>
MemtableMap::Tree build_tree(size_t n, Emit& emit) {
  const size_t parts = n >= kParallelWork ? work_threads() : 1;
  return MemtableMap::Tree::build_sorted(n, emit, parts, [](size_t count, auto&& fill) { run_parts(count, fill); });
}

}  // namespace

template <class Fetch, class KeyCharge>
void MemtableMap::place(size_t n, Fetch&& fetch, KeyCharge&& key_charge) {
  if (tree_.empty()) {
    // Nothing to merge with: the entries go straight into new leaves.
    // Each run of leaves takes entries of its own, so runs may go at once.
    auto emit = [&](size_t i, MemKey* key, MemtableEntry* entry) {
      auto [k, e] = fetch(i);
      std::construct_at(key, std::move(k));
      std::construct_at(entry, std::move(e));
    };
    tree_ = build_tree(n, emit);
  } else {
    // A large run is gathered in parts at once, as the empty map's leaves
    // are: fetching is mostly waiting for memory, and so is touching the
    // run's fresh pages. Each slot is constructed by exactly one part.
    using Slot = std::pair<MemKey, MemtableEntry>;
    std::allocator<Slot> alloc;
    Slot* slots = alloc.allocate(n);
    struct Free {
      std::allocator<Slot>& alloc;
      Slot* slots;
      size_t n;
      ~Free() {
        std::destroy_n(slots, n);
        alloc.deallocate(slots, n);
      }
    };
    const size_t parts = n < kParallelWork ? 1 : work_threads();
    run_parts(parts, [&](size_t p) {
      for (size_t i = n * p / parts, end = n * (p + 1) / parts; i < end; ++i) std::construct_at(slots + i, fetch(i));
    });
    const Free free_slots{alloc, slots, n};
    // Replacements may be met on several threads at once.
    std::atomic<uint64_t> dropped = 0;
    tree_.insert_sorted(
        std::span<Slot>(slots, n),
        [&](size_t i, const MemtableEntry& old) {
          dropped.fetch_add(key_charge(i) + (old.payload ? old.payload->size() : 0) + kEntryOverhead,
                            std::memory_order_relaxed);
        },
        merge_threads(n, tree_.size()), [](size_t count, auto&& fill) { run_parts(count, fill); });
    approx_bytes_ -= dropped.load(std::memory_order_relaxed);
  }
}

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
  const std::vector<std::string>& names = ranks.names();
  const size_t n = records.size();
  const bool keep = keep_inverse(n >= kParallelBatch);
  auto images = std::make_unique_for_overwrite<KeyImage[]>(n);
  auto charge = [](const MemtableRecord& r) {
    return key_bytes(r.key) + (r.payload ? r.payload->size() : 0) + kEntryOverhead;
  };
  // Records are read in record order, which is the order their payloads
  // were allocated in; a large batch in a few runs at once, each with the
  // swapped images of its edges and what its records would add.
  const size_t parts = n >= kParallelWork ? work_threads() : 1;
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
      if (keep && r.key.is_edge()) out.push_back(swapped_image(images[i], i));
      add += charge(r);
    }
    added_by[p] = add;
  });
  uint64_t added = 0;
  for (uint64_t a : added_by) added += a;

  // The inverse set needs only the swapped images: a large batch builds it
  // meanwhile.
  auto inverse_started = start_inverse(inverse_, n, swapped, names);

  {
    auto scratch = std::make_unique_for_overwrite<KeyImage[]>(n);
    sort_images({images.get(), n}, scratch.get());
  }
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
    key_charge.push_back(w0 == 0 ? 16 : static_cast<uint32_t>(names[static_cast<uint32_t>(w0)].size() + 32));
  }
  approx_bytes_ += added;
  images.reset();
  auto fetch = [&](size_t i) {
    if (i + kAhead < picks.size()) prefetch(&records[picks[i + kAhead]]);
    Record& r = records[picks[i]];
    return std::pair<MemKey, MemtableEntry>(take(r.key), MemtableEntry{take(r.payload), r.lsn});
  };
  place(picks.size(), fetch, [&](size_t i) -> uint64_t { return key_charge[i]; });
  if (keep) finish_inverse(inverse_started, inverse_, swapped, names);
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

MemtableMap MemtableMap::with_staged_batch(const StagedRecords& records, const StagedOrder& order) const {
  MemtableMap next = *this;
  if (order.size() != records.size() || records.size() < 8) {
    std::vector<MemtableRecord> copies;
    copies.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) copies.push_back(records.at(i));
    next.insert_batch(std::move(copies));
  } else {
    next.merge_staged(records, order);
  }
  return next;
}

void MemtableMap::merge_staged(const StagedRecords& records, const StagedOrder& order) {
  // Both merges below sort what is left unsorted first; doing it once, on
  // a few threads, keeps them from waiting for each other's runs.
  order.sort_all();
  const bool keep = keep_inverse(records.size() >= kParallelBatch);
  auto build_inverse = [this, &order] {
    profile::TimedScope timed("memtable::staged_inverse");
    const std::vector<const KeyImage*> keys = order.inverse_order();
    inverse_.insert_sorted(
        keys.size(), [&](size_t i) { return order.key_of(*keys[i]); }, merge_threads(keys.size(), inverse_.size()),
        [](size_t count, auto&& fill) { run_parts(count, fill); });
  };
  std::optional<runtime::Future<void>> inverse_started;
  struct Join {
    std::optional<runtime::Future<void>>& started;
    ~Join() {
      if (started) started->wait();
    }
  } join{inverse_started};
  if (keep && records.size() >= kParallelBatch) {
    inverse_started = runtime::Runtime::current_or_global().spawn_blocking_or_inline(build_inverse);
  }
  const StagedOrder::Newest newest = order.newest();
  // A superseded record's key is the one of the record kept: only its
  // payload is read.
  uint64_t added = order.charge() - newest.superseded_key_bytes;
  for (size_t i : newest.superseded) {
    const MemtableEntry e = records.entry(i);
    added -= (e.payload ? e.payload->size() : 0) + kEntryOverhead;
  }
  approx_bytes_ += added;
  // Keys come from the sorted images at hand, payloads from the batch.
  auto fetch = [&](size_t i) {
    if (i + kAhead < newest.picks.size()) records.prefetch(newest.picks[i + kAhead]);
    return std::pair<MemKey, MemtableEntry>(order.key_of(*newest.images[i]), records.entry(newest.picks[i]));
  };
  {
    profile::TimedScope timed("memtable::staged_map");
    place(newest.picks.size(), fetch,
          [&](size_t i) -> uint64_t { return order.key_bytes(*newest.images[i]); });
  }
  // A task dropped with the runtime never started.
  if (keep && !(inverse_started && inverse_started->try_get())) build_inverse();
}

MemtableLoad::MemtableLoad() = default;
MemtableLoad::~MemtableLoad() = default;
MemtableLoad::MemtableLoad(MemtableLoad&&) noexcept = default;
MemtableLoad& MemtableLoad::operator=(MemtableLoad&&) noexcept = default;

void MemtableLoad::reserve_more(size_t n) {
  const size_t need = images_.size() + n;
  if (need <= images_.capacity()) return;
  const size_t cap = std::max(need, 2 * images_.capacity());
  images_.reserve(cap);
  payloads_.reserve(cap);
  lsns_.reserve(cap);
  charges_.reserve(cap);
}

size_t MemtableLoad::size() const { return images_.size(); }

void MemtableLoad::push(const KeyImage& image, uint64_t key_bytes, SharedBytes payload, uint64_t lsn) {
  charges_.push_back(key_bytes + (payload ? payload->size() : 0) + MemtableMap::kEntryOverhead);
  images_.push_back(image);
  payloads_.push_back(std::move(payload));
  lsns_.push_back(lsn);
}

void MemtableLoad::add_node(const NodeId& id, SharedBytes payload, uint64_t lsn) {
  push(KeyImage{{0, high_word(id), low_word(id), 0, 0}, images_.size()}, 16, std::move(payload), lsn);
}

void MemtableLoad::add_edge(std::string_view edge_type, const NodeId& src, const NodeId& dst, SharedBytes payload,
                            uint64_t lsn) {
  // Runs of one type are common: only a change of type is looked up.
  if (types_.empty() || edge_type != last_type_) {
    auto it = types_.find(edge_type);
    if (it == types_.end()) it = types_.emplace(std::string(edge_type), static_cast<uint32_t>(types_.size())).first;
    last_type_ = it->first;
    last_seen_ = it->second;
  }
  push(KeyImage{{kEdgeKind | last_seen_, high_word(src), low_word(src), high_word(dst), low_word(dst)},
                images_.size()},
       uint64_t{edge_type.size()} + 32, std::move(payload), lsn);
}

void MemtableLoad::add(const MemKey& key, SharedBytes payload, uint64_t lsn) {
  if (const auto* e = key.if_edge()) {
    add_edge(e->edge_type, e->src, e->dst, std::move(payload), lsn);
  } else {
    add_node(key.as_node().id, std::move(payload), lsn);
  }
}

void MemtableLoad::append(MemtableLoad&& other) {
  if (other.images_.empty()) return;
  if (images_.empty()) {
    *this = std::move(other);
    other = MemtableLoad();
    return;
  }
  // The other load numbered its types as it saw them: renumber to ours.
  std::vector<uint32_t> renumber(other.types_.size());
  for (const auto& [name, seen] : other.types_) {
    auto it = types_.find(name);
    if (it == types_.end()) it = types_.emplace(name, static_cast<uint32_t>(types_.size())).first;
    renumber[seen] = it->second;
  }
  const size_t base = images_.size();
  const size_t n = other.images_.size();
  reserve_more(n);
  images_.insert(images_.end(), other.images_.begin(), other.images_.end());
  for (KeyImage* im = images_.data() + base; im != images_.data() + base + n; ++im) {
    if (im->w[0] & kEdgeKind) im->w[0] = kEdgeKind | renumber[static_cast<uint32_t>(im->w[0])];
    im->index += base;
  }
  payloads_.insert(payloads_.end(), std::make_move_iterator(other.payloads_.begin()),
                   std::make_move_iterator(other.payloads_.end()));
  lsns_.insert(lsns_.end(), other.lsns_.begin(), other.lsns_.end());
  charges_.insert(charges_.end(), other.charges_.begin(), other.charges_.end());
  // The last type seen keeps its number: later adds may go on.
  other = MemtableLoad();
}

void MemtableMap::load(MemtableLoad&& load) {
  MemtableLoad batch = std::move(load);
  std::vector<KeyImage>& images = batch.images_;
  if (images.empty()) return;
  // Rank the types bytewise, as the key order does: the map holds them in
  // that order already.
  std::vector<std::string> names;
  std::vector<uint32_t> rank_of(batch.types_.size());
  names.reserve(batch.types_.size());
  for (const auto& [name, seen] : batch.types_) {
    rank_of[seen] = static_cast<uint32_t>(names.size());
    names.push_back(name);
  }
  if (!tree_.empty() || !inverse_.empty()) {
    for (KeyImage& im : images) {
      if (im.w[0] & kEdgeKind) im.w[0] = kEdgeKind | rank_of[static_cast<uint32_t>(im.w[0])];
    }
    // Merging into entries already present is insert_batch's work.
    std::vector<MemtableRecord> records;
    records.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      records.push_back(MemtableRecord{key_of(images[i], names), std::move(batch.payloads_[i]), batch.lsns_[i]});
    }
    insert_batch(std::move(records));
    return;
  }
  // Every edge key of the batch, tombstone or not, goes into the inverse
  // set, which dedups its own: it needs neither the sort below nor the
  // choice of newest record, so it starts first and runs beside both.
  // Types are ranked and the swapped images taken in one pass, a large
  // batch in a few runs at once.
  const bool keep = keep_inverse(images.size() >= kParallelBatch);
  const size_t parts = images.size() >= kParallelWork ? work_threads() : 1;
  std::vector<std::vector<KeyImage>> swapped(parts);
  run_parts(parts, [&](size_t p) {
    const size_t begin = images.size() * p / parts, end = images.size() * (p + 1) / parts;
    std::vector<KeyImage>& out = swapped[p];
    if (keep) out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      KeyImage& im = images[i];
      if (!(im.w[0] & kEdgeKind)) continue;
      im.w[0] = kEdgeKind | rank_of[static_cast<uint32_t>(im.w[0])];
      if (keep) out.push_back(swapped_image(im, i));
    }
  });
  auto inverse_started = start_inverse(inverse_, images.size(), swapped, names);
  {
    auto scratch = std::make_unique_for_overwrite<KeyImage[]>(images.size());
    sort_images(images, scratch.get());
  }
  // Keep the newest record of each key, in place.
  size_t kept = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (i + 1 < images.size() && images[i].same_key(images[i + 1])) continue;
    const KeyImage& im = images[i];
    approx_bytes_ += batch.charges_[im.index];
    images[kept++] = im;
  }
  images.resize(kept);
  auto emit = [&](size_t i, MemKey* key, MemtableEntry* entry) {
    if (i + kAhead < kept) {
      const size_t next = images[i + kAhead].index;
      prefetch(&batch.payloads_[next]);
      prefetch(&batch.lsns_[next]);
    }
    const KeyImage& im = images[i];
    std::construct_at(key, key_of(im, names));
    std::construct_at(entry, MemtableEntry{std::move(batch.payloads_[im.index]), batch.lsns_[im.index]});
  };
  tree_ = build_tree(kept, emit);
  if (keep) finish_inverse(inverse_started, inverse_, swapped, names);
}

MemtableMap::Inverse MemtableMap::inverse_of(const Tree& tree) {
  // Edge keys follow every node key, the empty type and nil ids first;
  // types come in key order, so numbering them as met ranks them.
  std::vector<KeyImage> images;
  std::vector<std::string> names;
  for (auto it = tree.lower_bound(MemKey::edge(std::string(), NodeId(), NodeId())); it != tree.end(); ++it) {
    const MemKey::Edge& e = it.key().as_edge();
    if (names.empty() || e.edge_type != names.back()) names.push_back(e.edge_type);
    const auto rank = static_cast<uint32_t>(names.size() - 1);
    images.push_back(swapped_image(edge_image(rank, e.src, e.dst, 0), images.size()));
  }
  Inverse inverse;
  if (images.empty()) return inverse;
  {
    auto scratch = std::make_unique_for_overwrite<KeyImage[]>(images.size());
    sort_images(images, scratch.get());
  }
  // Keys of the map are distinct, and so are their swapped forms.
  inverse.insert_sorted(
      images.size(), [&](size_t i) { return edge_key_of(images[i], names); },
      images.size() >= kParallelWork ? work_threads() : 1, [](size_t count, auto&& fill) { run_parts(count, fill); });
  return inverse;
}

}  // namespace velk
