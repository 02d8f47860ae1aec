#pragma once

// The memtable: every committed mutation not yet in a level-0 table, as a
// persistent ordered map from key to the newest committed version. Readers
// only ever see published views, which never change under them.
//
// The live map, its counters and the published view are changed only by the
// holder of the client's writer mutex; they carry no lock of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pmap/map.h"
#include "core/pmap/set.h"
#include "storage/memtable/mem_key.h"
#include "storage/memtable/memtable_index_state.h"
#include "storage/record/write_record.h"

namespace velk {

// The newest version of one key: the record bytes of an upsert, or no
// payload for a tombstone.
struct MemtableEntry {
  SharedBytes payload;
  uint64_t lsn = 0;

  bool is_tombstone() const { return payload == nullptr; }
};

struct MemtableRecord;
class StagedRecords;
class MemtableLoad;
class StagedOrder;
class MemtableAdjacency;
class MemtableAdjacencySlot;

// A persistent map of entries with its entry count and approximate size.
// The memtable and the staged overlay of a pending batch both use it.
class MemtableMap {
 public:
  // Commits of a bulk load merge large batches spread over the whole key
  // range, rewriting most leaves each time: nodes of about 4 KiB make that
  // rewrite about half as costly as 1 KiB ones, while a single-key change
  // still copies only a few kilobytes.
  static constexpr std::size_t kNodeBytes = 4096;
  using Tree = pmap::Map<MemKey, MemtableEntry, std::less<>, kNodeBytes>;
  // Every edge key of the map with source and destination swapped, so the
  // incoming edges of a node are one range walk instead of a walk over
  // every edge of the type.
  using Inverse = pmap::Set<MemKey, std::less<>, kNodeBytes>;

  // Bytes charged for one entry beside its key and payload.
  static constexpr uint64_t kEntryOverhead = 24;

  MemtableMap();

  // Inserts or replaces the entry of `key` (a null payload is a tombstone)
  // and returns the replaced entry. LSNs are not compared: callers insert
  // the versions of one key in ascending LSN order.
  std::optional<MemtableEntry> insert(MemKey key, uint64_t lsn, SharedBytes payload);

  // Inserts records given in ascending LSN order and any key order, as
  // inserting them one by one would: the newest record of a key wins. A
  // large batch is sorted once and merged into the map in one pass.
  void insert_batch(std::vector<MemtableRecord>&& records);
  // The same for records gathered in a MemtableLoad (memtable_bulk.h).
  void load(MemtableLoad&& load);

  // This map with `records` inserted as insert_batch would insert them,
  // leaving this map and the records as they are: the commit builds it while
  // the batch is being made durable, and still holds the batch should that
  // fail.
  MemtableMap with_batch(std::span<const MemtableRecord> records) const;
  // The same for a batch whose key order was worked out while it was
  // staged (`order` holds the keys of `records`, in the same order); the
  // keys come from the order, payloads and LSNs from `records`, read in
  // place.
  MemtableMap with_staged_batch(const StagedRecords& records, const StagedOrder& order) const;

  const MemtableEntry* get(const MemKey& key) const { return tree_.find(key); }
  const Tree& tree() const { return tree_; }
  // Every edge key of the map, tombstones included, ends swapped. A large
  // batch that no reader of the version before it asked this of leaves the
  // set behind (a bulk load then never rewrites it); the first reader of
  // such a version builds it from the map, once for every copy of it, and
  // the next change goes on from that build.
  const Inverse& inverse() const;
  uint64_t entry_count() const { return tree_.size(); }
  uint64_t approx_bytes() const { return approx_bytes_; }
  bool empty() const { return tree_.empty(); }

  // 16 for a node key; the type's bytes + 32 for an edge key.
  static uint64_t key_bytes(const MemKey& key);

  // The dense adjacency of the map as it is now, shared by every copy of
  // the map that still holds this version: `built_adjacency` is null until
  // a reader built it, `adjacency` builds it on first use.
  std::shared_ptr<const MemtableAdjacency> built_adjacency() const;
  std::shared_ptr<const MemtableAdjacency> adjacency() const;

  // State that readers derive from the map and keep for later versions of
  // the same memtable (every copy shares it; an emptied memtable after a
  // flush starts without any), under a key of the reader's choosing. The
  // reader checks which version its state belongs to; a moved-from map
  // keeps nothing.
  std::shared_ptr<void> reader_state(const std::string& key) const;
  void set_reader_state(const std::string& key, std::shared_ptr<void> state) const;

 private:
  // insert_batch moving out of `records`, or with_batch copying them.
  template <class Record>
  void merge_batch(std::span<Record> records);
  void merge_staged(const StagedRecords& records, const StagedOrder& order);
  // Puts `n` entries (each key once, in key order) into the map: `fetch(i)`
  // gives entry i as a (key, entry) pair, from any thread; `key_charge(i)`
  // is the key bytes of entry i.
  template <class Fetch, class KeyCharge>
  void place(size_t n, Fetch&& fetch, KeyCharge&& key_charge);
  // Called before each change: whether the change must put its edge keys
  // into `inverse_` (false while the set is left behind). `large`: the
  // change is a large batch.
  bool keep_inverse(bool large);
  // The inverse set of `tree` built whole.
  static Inverse inverse_of(const Tree& tree);

  Tree tree_;
  // Valid unless `inverse_behind_`.
  Inverse inverse_;
  bool inverse_behind_ = false;
  // Shared by the copies of one version: whether a reader asked for its
  // inverse set, and the set built for it when it was left behind.
  struct InverseSlot;
  std::shared_ptr<InverseSlot> inverse_slot_;
  uint64_t approx_bytes_ = 0;
  // Shared by copies; checks the version it was built from, so changes to
  // the map need not touch it.
  std::shared_ptr<MemtableAdjacencySlot> adjacency_slot_;
  struct ReaderStates;
  std::shared_ptr<ReaderStates> reader_states_;
};

// What readers take: the map as it was at publication, with its count.
struct MemtableView {
  MemtableMap map;
  uint64_t entry_count = 0;
};

// One entry as handed out by `Memtable::entries`, owning its key.
struct MemtableRecord {
  MemKey key;
  SharedBytes payload;  // null for a tombstone
  uint64_t lsn = 0;
};

// A batch of records read by index where they are staged (the writer's
// pending WAL segment), so that no copy of each is kept beside it.
class StagedRecords {
 public:
  virtual ~StagedRecords() = default;
  virtual size_t size() const = 0;
  // Record `i`, its payload shared; any thread may read while none is added.
  virtual MemtableRecord at(size_t i) const = 0;
  // Its payload and LSN alone, for a reader that has the key.
  virtual MemtableEntry entry(size_t i) const = 0;
  // A hint that entry(i) is read soon.
  virtual void prefetch(size_t i) const {}
};

// Key-ordered walk over the memtable as it was when the walk began.
class MemtableEntries {
 public:
  explicit MemtableEntries(const MemtableMap::Tree& tree)
      : cursor_(tree.range(pmap::Bound<MemKey>::unbounded(), pmap::Bound<MemKey>::unbounded())) {}
  std::optional<MemtableRecord> next();

 private:
  MemtableMap::Tree::Cursor cursor_;
};

class FrozenMemtable;

class Memtable {
 public:
  // `generation` seeds the index state (the version of the session's
  // current manifest).
  explicit Memtable(uint64_t generation = 0);

  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;

  std::optional<MemtableEntry> insert(MemKey key, uint64_t lsn, SharedBytes payload) {
    return live_.insert(std::move(key), lsn, std::move(payload));
  }
  void insert_batch(std::vector<MemtableRecord>&& records) { live_.insert_batch(std::move(records)); }
  void load(MemtableLoad&& load) { live_.load(std::move(load)); }
  // Makes `map`, a successor of the live map (see MemtableMap::with_batch),
  // the live map.
  void replace_live(MemtableMap map) { live_ = std::move(map); }

  // Makes the current map what readers see from now on; views handed out
  // before stay valid and unchanged.
  void publish_view();
  std::shared_ptr<const MemtableView> view() const { return view_; }

  MemtableEntries entries() const { return MemtableEntries(live_.tree()); }

  const MemtableMap& live() const { return live_; }
  uint64_t entry_count() const { return live_.entry_count(); }
  uint64_t approx_bytes() const { return live_.approx_bytes(); }

  const std::shared_ptr<MemtableIndexState>& index_state() const { return index_state_; }

  // Moves the whole map out for a flush and leaves an empty one; the
  // published view is left alone.
  FrozenMemtable freeze();

  // Derived-state updates and generation-checked caches (see
  // MemtableIndexState).
  void apply(const MemtableDelta& delta) { index_state_->apply(delta); }
  void invalidate_derived() { index_state_->invalidate_derived(); }
  std::shared_ptr<const PropertyLookup> cached_property_lookup(std::string_view label, std::string_view property,
                                                               uint64_t generation) const {
    return index_state_->cached_property_lookup(label, property, generation);
  }
  void store_property_lookup(std::string_view label, std::string_view property,
                             std::shared_ptr<const PropertyLookup> result, uint64_t generation) {
    index_state_->store_property_lookup(label, property, std::move(result), generation);
  }
  void cache_property_lookup(std::string_view property, std::shared_ptr<const AnyLabelPropertyLookup> result,
                             uint64_t generation) {
    index_state_->cache_property_lookup(property, std::move(result), generation);
  }
  static CountLookup cached_count(const CountCell& cell, std::optional<std::string_view> label) {
    return MemtableIndexState::cached_count(cell, label);
  }
  static void store_count(CountCell& cell, uint64_t total, PerLabelCounts per_label) {
    MemtableIndexState::store_count(cell, total, std::move(per_label));
  }
  void cache_count(uint64_t generation, uint64_t total, PerLabelCounts per_label) {
    index_state_->cache_count(generation, total, std::move(per_label));
  }

 private:
  friend class FrozenMemtable;

  MemtableMap live_;
  std::shared_ptr<const MemtableView> view_;
  std::shared_ptr<MemtableIndexState> index_state_;
};

// The map taken out of the memtable for a flush. A flush that succeeds takes
// the map out of the guard; when the guard is dropped still holding it, the
// entries go back into the memtable (newer live versions win).
class FrozenMemtable {
 public:
  FrozenMemtable(FrozenMemtable&& o) noexcept
      : owner_(std::exchange(o.owner_, nullptr)), frozen_(std::exchange(o.frozen_, std::nullopt)) {}
  FrozenMemtable& operator=(FrozenMemtable&&) = delete;
  FrozenMemtable(const FrozenMemtable&) = delete;
  ~FrozenMemtable() { merge_back(); }

  // The frozen map; null once taken or merged back.
  const MemtableMap* map() const { return frozen_ ? &*frozen_ : nullptr; }

  // Hands the frozen map over for good (the flush succeeded).
  std::optional<MemtableMap> take() { return std::exchange(frozen_, std::nullopt); }

  // Returns every frozen entry to the memtable unless the live map holds the
  // key at the same or a higher LSN, then republishes the view. Does nothing
  // once the map was taken.
  void merge_back();

 private:
  friend class Memtable;
  FrozenMemtable(Memtable* owner, MemtableMap map) : owner_(owner), frozen_(std::move(map)) {}

  Memtable* owner_;
  std::optional<MemtableMap> frozen_;
};

}  // namespace velk
