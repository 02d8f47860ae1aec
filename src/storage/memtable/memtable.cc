#include "storage/memtable/memtable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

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

namespace memtable_detail {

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

}  // namespace memtable_detail

namespace {

using memtable_detail::KeyImage;

constexpr uint64_t kEdgeKind = uint64_t{1} << 32;

// An id's halves as big-endian words and back, inline: bulk builds convert
// millions of ids.
uint64_t be_word(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
uint64_t high_word(const NodeId& id) { return be_word(id.uuid().bytes().data()); }
uint64_t low_word(const NodeId& id) { return be_word(id.uuid().bytes().data() + 8); }

NodeId id_of(uint64_t high, uint64_t low) {
  if constexpr (std::endian::native == std::endian::little) {
    high = std::byteswap(high);
    low = std::byteswap(low);
  }
  Uuid::Bytes b;
  std::memcpy(b.data(), &high, 8);
  std::memcpy(b.data() + 8, &low, 8);
  return NodeId(Uuid(b));
}

// The distinct edge types of a batch in bytewise order, and each type's rank.
class TypeRanks {
 public:
  explicit TypeRanks(const std::vector<MemtableRecord>& records) {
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

  // Valid while the records' keys are. Runs of one type are common: the
  // last answer is kept.
  uint32_t rank(std::string_view type) {
    if (type.data() != last_.data() || type.size() != last_.size()) {
      if (type != last_) last_rank_ = ranks_.at(type);
      last_ = type;
    }
    return last_rank_;
  }
  const std::string& name(uint32_t rank) const { return names_[rank]; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string_view, uint32_t> ranks_;
  std::vector<std::string> names_;
  std::string_view last_;
  uint32_t last_rank_ = 0;
};

KeyImage image_of(const MemKey& key, size_t index, TypeRanks& ranks) {
  KeyImage im;
  im.index = index;
  if (const auto* n = key.if_node()) {
    im.w[0] = 0;
    im.w[1] = high_word(n->id);
    im.w[2] = low_word(n->id);
    im.w[3] = 0;
    im.w[4] = 0;
  } else {
    const auto* e = key.if_edge();
    im.w[0] = kEdgeKind | ranks.rank(e->edge_type);
    im.w[1] = high_word(e->src);
    im.w[2] = low_word(e->src);
    im.w[3] = high_word(e->dst);
    im.w[4] = low_word(e->dst);
  }
  return im;
}

// The edge key an image of an edge stands for; `names` by rank.
MemKey edge_key_of(const KeyImage& im, const std::vector<std::string>& names) {
  return MemKey::edge(names[static_cast<uint32_t>(im.w[0])], id_of(im.w[1], im.w[2]),
                      id_of(im.w[3], im.w[4]));
}

MemKey key_of(const KeyImage& im, const std::vector<std::string>& names) {
  if (im.w[0] & kEdgeKind) return edge_key_of(im, names);
  return MemKey::node(id_of(im.w[1], im.w[2]));
}

// Byte `b` of the 40 bytes the five words make, most significant first.
unsigned image_byte(const KeyImage& im, unsigned b) {
  return static_cast<unsigned>(im.w[b >> 3] >> (56 - 8 * (b & 7))) & 0xFF;
}

// The first byte at or after `from` where the images of [a, a + n) differ,
// or 40 when their keys are all equal. One pass over all five words: ids
// often share long prefixes (one edge type, a common high half), which a
// pass per byte would walk again and again.
unsigned first_difference(const KeyImage* a, size_t n, unsigned from) {
  uint64_t diff[5] = {0, 0, 0, 0, 0};
  const unsigned w0 = from >> 3;
  for (size_t i = 1; i < n; ++i) {
    for (unsigned k = w0; k < 5; ++k) diff[k] |= a[i].w[k] ^ a[0].w[k];
  }
  for (unsigned k = w0; k < 5; ++k) {
    // Bytes before `from` are shared by the whole bucket, so a difference
    // found in this word lies at or after it.
    if (diff[k] != 0) return k * 8 + static_cast<unsigned>(std::countl_zero(diff[k])) / 8;
  }
  return 40;
}

// Most-significant-byte radix sort of the `n` images at `src`, whose bytes
// before `from` are all equal, with `dst` (as large) as the other buffer;
// the sorted images end in `dst` when `into_dst`, else in `src`. Levels
// scatter back and forth between the buffers instead of copying back.
// Scatters are stable, so records of one key keep their input order; small
// buckets fall back to a comparison sort, which orders them by index too.
void radix_sort(KeyImage* src, KeyImage* dst, size_t n, unsigned from, bool into_dst) {
  constexpr size_t kSmall = 48;
  const unsigned d = n <= kSmall ? 40 : first_difference(src, n, from);
  if (d == 40) {
    if (!std::is_sorted(src, src + n)) std::sort(src, src + n);
    if (into_dst) std::copy(src, src + n, dst);
    return;
  }
  size_t count[256] = {};
  for (size_t i = 0; i < n; ++i) ++count[image_byte(src[i], d)];
  size_t start[256];
  size_t next[256];
  size_t at = 0;
  for (unsigned b = 0; b < 256; ++b) {
    start[b] = next[b] = at;
    at += count[b];
  }
  for (size_t i = 0; i < n; ++i) dst[next[image_byte(src[i], d)]++] = src[i];
  // The buckets now sit in `dst`: sorting each from there lands it in `dst`
  // unless it is sent back.
  for (unsigned b = 0; b < 256; ++b) {
    if (count[b] != 0) radix_sort(dst + start[b], src + start[b], count[b], d + 1, !into_dst);
  }
}

// Staging and replay hand records over in LSN order, often already in key
// order (ascending ids); the check is cheap next to a sort. Otherwise a
// radix sort: images are wide and random ids make a comparison sort pay a
// cache miss for every few comparisons. `scratch` holds at least as many
// images.
void sort_images(std::span<KeyImage> images, KeyImage* scratch) {
  if (std::is_sorted(images.begin(), images.end())) return;
  radix_sort(images.data(), scratch, images.size(), 0, false);
}

// Both trees of a map that was empty, built bottom-up from a sorted batch.
struct FreshMap {
  MemtableMap::Tree tree;
  MemtableMap::Inverse inverse;
  uint64_t approx_bytes = 0;
};

// `scratch` holds as many images as `images`; both are used up. Big
// buffers are reused rather than allocated afresh: at this size every new
// one costs its page faults. `fill(i, key, entry)` constructs the entry of
// the i-th kept image; `names` are the edge types by rank.
template <class Fill>
FreshMap build_fresh(std::vector<KeyImage>& images, KeyImage* scratch, const std::vector<uint64_t>& charge,
                     const std::vector<std::string>& names, Fill&& fill) {
  FreshMap out;
  // Keep the newest record of each key, in place; edges collect their
  // swapped images on the way, in the scratch buffer.
  KeyImage* swapped = scratch;
  size_t swapped_n = 0;
  size_t kept = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    if (i + 1 < images.size() && images[i].same_key(images[i + 1])) continue;
    const KeyImage& im = images[i];
    out.approx_bytes += charge[im.index];
    if (im.w[0] & kEdgeKind) swapped[swapped_n++] = KeyImage{{im.w[0], im.w[3], im.w[4], im.w[1], im.w[2]}, kept};
    images[kept++] = im;
  }
  images.resize(kept);
  out.tree = MemtableMap::Tree::from_sorted_fill(kept, fill);
  // The images are done with: they become the scratch of this sort.
  sort_images({swapped, swapped_n}, images.data());
  out.inverse.assign_sorted(swapped_n,
                            [&](size_t i, MemKey* key) { std::construct_at(key, edge_key_of(swapped[i], names)); });
  return out;
}

// Records are visited in key order, which is no order in memory: the fill
// asks for the ones this many steps ahead early.
constexpr size_t kAhead = 8;

template <class T>
void prefetch(const T* p) {
  __builtin_prefetch(p);
  __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(T) - 1);
}

}  // namespace

void MemtableMap::insert_batch(std::vector<MemtableRecord>&& records) {
  if (records.empty()) return;
  // A statement's overlay grows a record or two at a time: sorting would
  // cost more than it saves.
  if (records.size() < 8) {
    for (MemtableRecord& r : records) insert(std::move(r.key), r.lsn, std::move(r.payload));
    records.clear();
    return;
  }
  TypeRanks ranks(records);
  std::vector<KeyImage> images;
  images.reserve(records.size());
  // What each record would add: read in record order, which is the order
  // its payload was allocated in, not in key order.
  std::vector<uint64_t> charge(records.size());
  std::vector<uint32_t> kbytes(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    images.push_back(image_of(records[i].key, i, ranks));
    const MemtableRecord& r = records[i];
    kbytes[i] = static_cast<uint32_t>(key_bytes(r.key));
    charge[i] = kbytes[i] + (r.payload ? r.payload->size() : 0) + kEntryOverhead;
  }
  auto scratch = std::make_unique_for_overwrite<KeyImage[]>(images.size());
  sort_images(images, scratch.get());
  if (tree_.empty() && inverse_.empty()) {
    FreshMap fresh = build_fresh(images, scratch.get(), charge, ranks.names(),
                                 [&](size_t i, MemKey* key, MemtableEntry* entry) {
                                   if (i + kAhead < images.size()) prefetch(&records[images[i + kAhead].index]);
                                   MemtableRecord& r = records[images[i].index];
                                   std::construct_at(key, std::move(r.key));
                                   std::construct_at(entry, MemtableEntry{std::move(r.payload), r.lsn});
                                 });
    records.clear();
    tree_ = std::move(fresh.tree);
    inverse_ = std::move(fresh.inverse);
    approx_bytes_ += fresh.approx_bytes;
    return;
  }

  // Of equal keys the newest (last) record wins.
  std::vector<std::pair<MemKey, MemtableEntry>> run;
  run.reserve(records.size());
  // Per run position: the key's bytes, and for edges the swapped image.
  std::vector<uint32_t> key_charge;
  key_charge.reserve(records.size());
  std::vector<KeyImage> swapped;
  for (size_t i = 0; i < images.size(); ++i) {
    if (i + 1 < images.size() && images[i].same_key(images[i + 1])) continue;
    MemtableRecord& r = records[images[i].index];
    approx_bytes_ += charge[images[i].index];
    key_charge.push_back(kbytes[images[i].index]);
    if (r.key.is_edge()) {
      const uint64_t* w = images[i].w;
      swapped.push_back(KeyImage{{w[0], w[3], w[4], w[1], w[2]}, run.size()});
    }
    run.emplace_back(std::move(r.key), MemtableEntry{std::move(r.payload), r.lsn});
  }
  records.clear();

  // Run positions whose key was already present: their edges are in the
  // inverse set already.
  std::vector<char> existed;
  tree_.insert_sorted(std::move(run), [&](size_t i, const MemtableEntry& old) {
    approx_bytes_ -= key_charge[i] + (old.payload ? old.payload->size() : 0) + kEntryOverhead;
    if (existed.empty()) existed.resize(key_charge.size());
    existed[i] = 1;
  });
  if (swapped.empty()) return;
  if (!existed.empty()) {
    std::erase_if(swapped, [&](const KeyImage& im) { return existed[im.index] != 0; });
  }
  sort_images(swapped, scratch.get());
  std::vector<MemKey> inverse_run;
  inverse_run.reserve(swapped.size());
  for (const KeyImage& im : swapped) inverse_run.push_back(edge_key_of(im, ranks.names()));
  inverse_.insert_sorted(std::move(inverse_run));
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
  push(KeyImage{{kEdgeKind | last_seen_, high_word(src), low_word(src), high_word(dst),
                 low_word(dst)},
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
  for (KeyImage& im : images) {
    if (im.w[0] & kEdgeKind) im.w[0] = kEdgeKind | rank_of[static_cast<uint32_t>(im.w[0])];
  }
  if (!tree_.empty() || !inverse_.empty()) {
    // Merging into entries already present is insert_batch's work.
    std::vector<MemtableRecord> records;
    records.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      records.push_back(MemtableRecord{key_of(images[i], names), std::move(batch.payloads_[i]), batch.lsns_[i]});
    }
    insert_batch(std::move(records));
    return;
  }
  auto scratch = std::make_unique_for_overwrite<KeyImage[]>(images.size());
  sort_images(images, scratch.get());
  FreshMap fresh = build_fresh(images, scratch.get(), batch.charges_, names,
                               [&](size_t i, MemKey* key, MemtableEntry* entry) {
                                 if (i + kAhead < images.size()) {
                                   const size_t ahead = images[i + kAhead].index;
                                   prefetch(&batch.payloads_[ahead]);
                                   prefetch(&batch.lsns_[ahead]);
                                 }
                                 const KeyImage& im = images[i];
                                 std::construct_at(key, key_of(im, names));
                                 std::construct_at(entry, MemtableEntry{std::move(batch.payloads_[im.index]),
                                                                        batch.lsns_[im.index]});
                               });
  tree_ = std::move(fresh.tree);
  inverse_ = std::move(fresh.inverse);
  approx_bytes_ += fresh.approx_bytes;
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
