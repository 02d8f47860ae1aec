#pragma once

// A persistent ordered map: a copy-on-write B+ tree with reference-counted
// nodes. Copying a map is O(1) (one reference on the root) and the copy never
// changes afterwards; a mutation copies only the nodes on its root-to-leaf
// path that are still shared with another copy and changes unshared nodes in
// place. Copies may be read from any number of threads at once; one map
// object must be mutated by one thread at a time.

#include <algorithm>
#include <array>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velk::pmap {

// How one end of a range is bounded.
enum class BoundKind : uint8_t { Unbounded, Included, Excluded };

template <class K>
struct Bound {
  BoundKind kind = BoundKind::Unbounded;
  std::optional<K> key;

  static Bound unbounded() { return {}; }
  static Bound included(K k) { return {BoundKind::Included, std::move(k)}; }
  static Bound excluded(K k) { return {BoundKind::Excluded, std::move(k)}; }
};

namespace detail {

constexpr int clamp_cap(std::size_t bytes_per_slot, std::size_t target) {
  std::size_t n = target / (bytes_per_slot == 0 ? 1 : bytes_per_slot);
  if (n < 8) n = 8;
  if (n > 64) n = 64;
  return static_cast<int>(n);
}

}  // namespace detail

// Node sizes aim at about `NodeBytes`: a kilobyte keeps few cache misses per
// level while a path copy stays cheap; maps that mostly take large sorted
// batches spread over their keys gain from larger nodes (fewer nodes to
// allocate, free and link per entry rewritten).
template <class K, class V, class Compare = std::less<>, std::size_t NodeBytes = 1024>
class Map {
 public:
  static constexpr int kLeafCap = detail::clamp_cap(sizeof(K) + sizeof(V), NodeBytes);
  static constexpr int kInnerCap = detail::clamp_cap(sizeof(K) + sizeof(void*), NodeBytes);
  static constexpr int kLeafMin = kLeafCap / 2;
  static constexpr int kInnerMin = kInnerCap / 2;
  static constexpr int kMaxDepth = 32;

 private:
  struct Node {
    std::atomic<uint32_t> refs{1};
    uint16_t count = 0;  // entries of a leaf, children of an inner node
    bool leaf = true;
  };

  struct Leaf : Node {
    alignas(K) unsigned char kraw[sizeof(K) * kLeafCap];
    alignas(V) unsigned char vraw[sizeof(V) * kLeafCap];
    K* keys() { return std::launder(reinterpret_cast<K*>(kraw)); }
    V* vals() { return std::launder(reinterpret_cast<V*>(vraw)); }
  };

  // An inner node with n children holds n - 1 separators: every key of
  // child i is below sep[i], every key of child i + 1 is at least sep[i].
  struct Inner : Node {
    alignas(K) unsigned char kraw[sizeof(K) * (kInnerCap - 1)];
    Node* child[kInnerCap];
    K* seps() { return std::launder(reinterpret_cast<K*>(kraw)); }
  };

  static Leaf* as_leaf(Node* n) { return static_cast<Leaf*>(n); }
  static Inner* as_inner(Node* n) { return static_cast<Inner*>(n); }

  struct Frame {
    Node* node = nullptr;
    int idx = 0;
  };

 public:
  // A read position: valid while the map it came from (or a copy of that
  // map's state) is alive and unchanged.
  class const_iterator {
   public:
    using value_type = std::pair<const K&, const V&>;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;

    std::pair<const K&, const V&> operator*() const { return {key(), value()}; }
    const K& key() const { return as_leaf(top().node)->keys()[top().idx]; }
    const V& value() const { return as_leaf(top().node)->vals()[top().idx]; }

    const_iterator& operator++() {
      advance();
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      advance();
      return copy;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      if (a.depth_ == 0 || b.depth_ == 0) return a.depth_ == b.depth_;
      return a.top().node == b.top().node && a.top().idx == b.top().idx;
    }

   private:
    friend class Map;

    const Frame& top() const { return stack_[depth_ - 1]; }
    Frame& top() { return stack_[depth_ - 1]; }

    void push(Node* n, int idx) {
      VELK_ASSERT(depth_ < kMaxDepth, "persistent map deeper than its cursor stack");
      stack_[depth_++] = Frame{n, idx};
    }

    void descend_leftmost(Node* n) {
      while (!n->leaf) {
        push(n, 0);
        n = as_inner(n)->child[0];
      }
      push(n, 0);
    }

    // Moves past leaves with no entry at the current index.
    void settle() {
      while (depth_ > 0 && top().idx >= top().node->count) {
        --depth_;
        while (depth_ > 0) {
          Frame& f = top();
          if (f.idx + 1 < f.node->count) {
            ++f.idx;
            descend_leftmost(as_inner(f.node)->child[f.idx]);
            break;
          }
          --depth_;
        }
      }
    }

    void advance() {
      ++top().idx;
      settle();
    }

    std::array<Frame, kMaxDepth> stack_{};
    int depth_ = 0;
  };

  // A range walk that keeps its own share of the map, so it stays valid
  // whatever happens to the map it was opened on.
  class Cursor {
   public:
    Cursor() = default;

    // The next entry inside the range, or nothing when the range is done.
    std::optional<std::pair<const K&, const V&>> next() {
      if (it_ == const_iterator()) return std::nullopt;
      if (hi_.kind != BoundKind::Unbounded) {
        const K& k = it_.key();
        bool past = hi_.kind == BoundKind::Included ? map_.cmp_(*hi_.key, k) : !map_.cmp_(k, *hi_.key);
        if (past) {
          it_ = const_iterator();
          return std::nullopt;
        }
      }
      std::pair<const K&, const V&> out{it_.key(), it_.value()};
      ++it_;
      return out;
    }

   private:
    friend class Map;
    Map map_;
    const_iterator it_;
    Bound<K> hi_;
  };

  Map() = default;
  explicit Map(Compare cmp) : cmp_(std::move(cmp)) {}
  Map(const Map& o) : root_(o.root_), size_(o.size_), cmp_(o.cmp_) {
    if (root_) retain(root_);
  }
  Map(Map&& o) noexcept : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), cmp_(o.cmp_) {}
  Map& operator=(const Map& o) {
    if (this != &o) {
      Map tmp(o);
      swap(tmp);
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      Map tmp(std::move(o));
      swap(tmp);
    }
    return *this;
  }
  ~Map() {
    if (root_) release(root_);
  }

  void swap(Map& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(cmp_, o.cmp_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    Map tmp;
    swap(tmp);
  }

  // True when both maps share the same root (one is an untouched copy of
  // the other).
  bool same_root(const Map& o) const { return root_ == o.root_; }

  template <class Q>
  const V* find(const Q& key) const {
    Node* n = root_;
    if (!n) return nullptr;
    while (!n->leaf) n = as_inner(n)->child[child_index(as_inner(n), key)];
    Leaf* l = as_leaf(n);
    int i = leaf_lower(l, key);
    if (i < l->count && !cmp_(key, l->keys()[i])) return &l->vals()[i];
    return nullptr;
  }

  // `found(i, find(keys[i]))` for every i; `keys` ascending (repeats
  // allowed). Each probe climbs from the last one's leaf only as far as the
  // subtree holding its key, so nearby keys skip the walk from the root.
  template <class Q, class Found>
  void find_ascending(std::span<const Q> keys, Found&& found) const {
    if (!root_) {
      for (std::size_t i = 0; i < keys.size(); ++i) found(i, static_cast<const V*>(nullptr));
      return;
    }
    // path[d]: the node at depth d and the key its range ends before (null:
    // unbounded).
    struct Step {
      Node* node;
      const K* hi;
    };
    std::array<Step, kMaxDepth> path;
    int depth = 1;
    path[0] = Step{root_, nullptr};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Q& key = keys[i];
      VELK_ASSERT(i == 0 || !cmp_(key, keys[i - 1]), "find_ascending keys out of order");
      while (depth > 1 && path[depth - 1].hi && !cmp_(key, *path[depth - 1].hi)) --depth;
      Node* n = path[depth - 1].node;
      while (!n->leaf) {
        Inner* in = as_inner(n);
        const int c = child_index(in, key);
        const K* hi = c + 1 < in->count ? &in->seps()[c] : path[depth - 1].hi;
        VELK_ASSERT(depth < kMaxDepth, "persistent map deeper than its probe path");
        n = in->child[c];
        path[depth++] = Step{n, hi};
      }
      Leaf* l = as_leaf(n);
      const int at = leaf_lower(l, key);
      found(i, at < l->count && !cmp_(key, l->keys()[at]) ? &l->vals()[at] : static_cast<const V*>(nullptr));
    }
  }

  template <class Q>
  bool contains(const Q& key) const {
    return find(key) != nullptr;
  }

  // The value of `key` made private to this map, for changing it in place;
  // null when absent. Valid until the next mutation of the map.
  template <class Q>
  V* find_mut(const Q& key) {
    if (!find(key)) return nullptr;
    Node** slot = &root_;
    for (;;) {
      Node* n = make_unique(*slot);
      if (n->leaf) {
        Leaf* l = as_leaf(n);
        return &l->vals()[leaf_lower(l, key)];
      }
      Inner* in = as_inner(n);
      slot = &in->child[child_index(in, key)];
    }
  }

  // Inserts or replaces; returns the replaced value.
  std::optional<V> insert_or_assign(K key, V value) {
    std::optional<V> old;
    if (!root_) {
      Leaf* l = new_leaf();
      std::construct_at(&l->keys()[0], std::move(key));
      std::construct_at(&l->vals()[0], std::move(value));
      l->count = 1;
      root_ = l;
      size_ = 1;
      return old;
    }
    Split split;
    if (insert_rec(root_, key, value, old, true, split)) {
      Inner* r = new_inner();
      r->child[0] = root_;
      r->child[1] = split.right;
      std::construct_at(&r->seps()[0], std::move(*split.sep));
      r->count = 2;
      root_ = r;
    }
    if (!old) ++size_;
    return old;
  }

  // A map of `entries`, which are sorted by key with each key once, built
  // bottom-up: every node is written once and levels are filled evenly.
  static Map from_sorted(std::vector<std::pair<K, V>>&& entries, Compare cmp = Compare()) {
    Map m(std::move(cmp));
    const std::size_t n = entries.size();
    if (n == 0) return m;
    std::vector<Piece> level;
    level.reserve((n + kLeafCap - 1) / kLeafCap);
    emit_leaves(n, [&](std::size_t i) -> std::pair<K, V>& { return entries[i]; }, level);
    m.root_ = build_up(std::move(level));
    m.size_ = n;
    return m;
  }

  // A map of `n` entries built as from_sorted builds it; `emit(i, key, value)`
  // constructs entry i (in key order, each key once) at the two uninitialised
  // addresses, so the entries need not be gathered into pairs first.
  template <class Emit>
  static Map build_sorted(std::size_t n, Emit&& emit, Compare cmp = Compare()) {
    return build_sorted(n, emit, 1, [](std::size_t, auto&& fill) { fill(0); }, std::move(cmp));
  }

  // The same with the leaves filled in `parts` runs of whole leaves that may
  // go at once: `run(parts, fill)` must call fill(0) .. fill(parts - 1), on
  // any threads, and return once all are done; `emit` must then allow calls
  // for distinct entries at once.
  template <class Emit, class Run>
  static Map build_sorted(std::size_t n, Emit&& emit, std::size_t parts, Run&& run, Compare cmp = Compare()) {
    Map m(std::move(cmp));
    if (n == 0) return m;
    const std::size_t leaves = (n + kLeafCap - 1) / kLeafCap;
    parts = std::clamp<std::size_t>(parts, 1, leaves);
    std::vector<std::vector<Piece>> runs(parts);
    run(parts, [&](std::size_t p) { emit_leaf_range(n, leaves, leaves * p / parts, leaves * (p + 1) / parts, emit, runs[p]); });
    std::vector<Piece> level;
    level.reserve(leaves);
    for (auto& r : runs) {
      for (auto& piece : r) level.push_back(std::move(piece));
    }
    m.root_ = build_up(std::move(level));
    m.size_ = n;
    return m;
  }

  // Inserts `run`, sorted by key with each key once; `replaced(i, old)` is
  // called, in run order, for each position i of the run whose key already
  // held a value, before that key takes its new one. The run is merged into
  // the tree in one pass: only the leaves it falls into and their ancestors
  // are written anew (bottom-up, split evenly where they overflow), every
  // other subtree is shared with earlier copies, which never change.
  template <class F>
  void insert_sorted(std::vector<std::pair<K, V>>&& run, F&& replaced) {
    if (run.empty()) return;
    if (!root_) {
      Map built = from_sorted(std::move(run), cmp_);
      swap(built);
      return;
    }
    merge_run(std::span<std::pair<K, V>>(run), replaced);
  }

  // The same spread over up to `parts` threads: subtrees that take
  // disjoint slices of the run are merged at once, through `spread(count,
  // fill)` as build_sorted's `run`, and joined in key order, so the tree is
  // the one the one-thread merge builds. `replaced` may then be called from
  // several threads at once and in no particular order.
  template <class F, class Spread>
  void insert_sorted(std::vector<std::pair<K, V>>&& run, F&& replaced, std::size_t parts, Spread&& spread) {
    if (run.empty()) return;
    if (!root_) {
      Map built = from_sorted(std::move(run), cmp_);
      swap(built);
      return;
    }
    insert_sorted(std::span<std::pair<K, V>>(run), replaced, parts, spread);
  }

  // The same over entries the caller holds (moved out of `run`, which the
  // caller then destroys), so that it may gather them on several threads.
  template <class F, class Spread>
  void insert_sorted(std::span<std::pair<K, V>> run, F&& replaced, std::size_t parts, Spread&& spread) {
    if (run.empty()) return;
    if (!root_) {
      Map built = build_sorted(
          run.size(),
          [&](std::size_t i, K* key, V* value) {
            std::construct_at(key, std::move(run[i].first));
            std::construct_at(value, std::move(run[i].second));
          },
          parts, spread, cmp_);
      swap(built);
      return;
    }
    if (parts <= 1 || root_->leaf || run.size() < 8) {
      merge_run(run, replaced);
      return;
    }
    std::vector<Piece> top;
    std::size_t added = 0;
    const bool owned = root_->refs.load(std::memory_order_acquire) == 1;
    // Slices below this many keys are merged by one thread.
    const std::size_t grain = std::max<std::size_t>(run.size() / (parts * 4), 1024);
    const ParallelMerge<F, Spread> ctx{run, replaced, spread, parts, grain};
    merge_par(root_, owned, nullptr, 0, run.size(), ctx, added, top);
    Node* old_root = root_;
    root_ = build_up(std::move(top));
    release(old_root);
    size_ += added;
  }

  // Removes `key`; returns its value when it was present.
  template <class Q>
  std::optional<V> erase(const Q& key) {
    std::optional<V> old;
    if (!find(key)) return old;
    erase_rec(root_, key, old);
    --size_;
    // A root left with one child hands over to it; an empty root leaf goes.
    while (root_ && !root_->leaf && root_->count == 1) {
      Node* old_root = root_;
      Node* child = as_inner(old_root)->child[0];
      retain(child);
      release(old_root);
      root_ = child;
    }
    if (root_ && root_->leaf && root_->count == 0) {
      release(root_);
      root_ = nullptr;
    }
    return old;
  }

  const_iterator begin() const {
    const_iterator it;
    if (root_) {
      it.descend_leftmost(root_);
      it.settle();
    }
    return it;
  }
  const_iterator end() const { return const_iterator(); }

  // First entry whose key is not below `key`.
  template <class Q>
  const_iterator lower_bound(const Q& key) const {
    return seek(key, false);
  }
  // First entry whose key is above `key`.
  template <class Q>
  const_iterator upper_bound(const Q& key) const {
    return seek(key, true);
  }

  // Walk of the entries between two bounds, in key order.
  Cursor range(const Bound<K>& lo, const Bound<K>& hi) const {
    Cursor c;
    c.map_ = *this;
    switch (lo.kind) {
      case BoundKind::Unbounded: c.it_ = c.map_.begin(); break;
      case BoundKind::Included: c.it_ = c.map_.lower_bound(*lo.key); break;
      case BoundKind::Excluded: c.it_ = c.map_.upper_bound(*lo.key); break;
    }
    c.hi_ = hi;
    return c;
  }

  // One leaf's entries, in key order.
  struct LeafView {
    const K* keys = nullptr;
    const V* values = nullptr;
    std::size_t count = 0;
  };
  // Every leaf holding an entry, in key order: walks that share the entries
  // out among threads split this list. Valid while the map is unchanged.
  std::vector<LeafView> leaves() const {
    std::vector<LeafView> out;
    if (root_) collect_leaves(root_, out);
    return out;
  }

  // Bytes held in nodes reachable from this map (shared nodes included).
  std::size_t node_bytes() const { return root_ ? node_bytes_rec(root_) : 0; }

  // Bytes of the nodes of this map that `other` does not share: what a
  // mutation since `other` was copied from this map has cost.
  std::size_t bytes_not_shared_with(const Map& other) const {
    std::unordered_set<const Node*> theirs;
    if (other.root_) collect_nodes(other.root_, theirs);
    return root_ ? unshared_bytes_rec(root_, theirs) : 0;
  }

  // Checks the tree's shape; returns false on the first broken rule. Meant
  // for tests.
  bool check_invariants() const {
    if (!root_) return size_ == 0;
    std::size_t count = 0;
    int leaf_depth = -1;
    if (!check_rec(root_, nullptr, nullptr, 0, leaf_depth, count, true)) return false;
    return count == size_;
  }

 private:
  struct Split {
    Node* right = nullptr;
    std::optional<K> sep;
  };

  // A node built by a bulk operation with a lower bound of its keys: the
  // separator it needs in its parent. Only the leftmost node of the whole
  // tree goes without one.
  struct Piece {
    Node* node;
    std::optional<K> low;
  };

  // Part `i` of `n` items cut into `parts` parts whose sizes differ by at
  // most one.
  static std::size_t even_share(std::size_t n, std::size_t parts, std::size_t i) {
    return n / parts + (i < n % parts ? 1 : 0);
  }

  // Moves `n` entries, handed out in order by `at(i)`, into leaves filled
  // evenly.
  template <class At>
  static void emit_leaves(std::size_t n, At&& at, std::vector<Piece>& out) {
    auto emit = [&](std::size_t i, K* key, V* value) {
      auto& e = at(i);
      std::construct_at(key, std::move(e.first));
      std::construct_at(value, std::move(e.second));
    };
    emit_leaves_with(n, emit, out);
  }

  // Leaves filled evenly with `n` entries that `emit(i, key, value)`
  // constructs in order.
  template <class Emit>
  static void emit_leaves_with(std::size_t n, Emit& emit, std::vector<Piece>& out) {
    const std::size_t leaves = (n + kLeafCap - 1) / kLeafCap;
    emit_leaf_range(n, leaves, 0, leaves, emit, out);
  }

  // Leaves [first, last) of the `leaves` that hold `n` entries evenly.
  template <class Emit>
  static void emit_leaf_range(std::size_t n, std::size_t leaves, std::size_t first, std::size_t last, Emit& emit,
                              std::vector<Piece>& out) {
    // Where leaf `first` starts: every leaf before it holds n / leaves
    // entries, the first n % leaves of them one more.
    std::size_t pos = first * (n / leaves) + std::min(first, n % leaves);
    for (std::size_t i = first; i < last; ++i) {
      const std::size_t take = even_share(n, leaves, i);
      Leaf* l = new_leaf();
      for (std::size_t j = 0; j < take; ++j) {
        emit(pos + j, &l->keys()[j], &l->vals()[j]);
        l->count = static_cast<uint16_t>(j + 1);
      }
      pos += take;
      out.push_back(Piece{l, std::optional<K>(l->keys()[0])});
    }
  }

  // Groups consecutive pieces of one height under new inner nodes, evenly,
  // appending the parents to `out`.
  static void group_pieces(std::vector<Piece>& kids, std::vector<Piece>& out) {
    const std::size_t c = kids.size();
    const std::size_t groups = (c + kInnerCap - 1) / kInnerCap;
    std::size_t at = 0;
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t take = even_share(c, groups, g);
      Inner* in = new_inner();
      for (std::size_t j = 0; j < take; ++j) {
        in->child[j] = kids[at + j].node;
        if (j > 0) std::construct_at(&in->seps()[j - 1], std::move(*kids[at + j].low));
        in->count = static_cast<uint16_t>(j + 1);
      }
      out.push_back(Piece{in, std::move(kids[at].low)});
      at += take;
    }
  }

  // The root over `level`, adding levels until one node remains.
  static Node* build_up(std::vector<Piece>&& level) {
    while (level.size() > 1) {
      std::vector<Piece> up;
      up.reserve((level.size() + kInnerCap - 1) / kInnerCap);
      group_pieces(level, up);
      level = std::move(up);
    }
    return level[0].node;
  }

  // insert_sorted of a run into a map with a root, on one thread.
  template <class F>
  void merge_run(std::span<std::pair<K, V>> run, F& replaced) {
    // A few keys go in one by one: nodes this map alone holds then change in
    // place instead of being rewritten.
    if (run.size() < 8) {
      for (std::size_t i = 0; i < run.size(); ++i) {
        if (const V* cur = find(run[i].first)) replaced(i, *cur);
        insert_or_assign(std::move(run[i].first), std::move(run[i].second));
      }
      return;
    }
    std::vector<Piece> top;
    std::size_t added = 0;
    const bool owned = root_->refs.load(std::memory_order_acquire) == 1;
    merge_rec(root_, owned, nullptr, run, 0, run.size(), replaced, added, top);
    Node* old_root = root_;
    root_ = build_up(std::move(top));
    release(old_root);
    size_ += added;
  }

  // Merges run[b, e) (all inside the key range of `n`, whose lower bound is
  // `low`, null at the far left) into the subtree `n`, appending the nodes
  // that replace it, of its height, to `out`. `n` itself is left for the
  // caller to release; untouched children gain a reference. `owned`: no other
  // map reaches `n`, so its entries may be moved out.
  template <class F>
  void merge_rec(Node* n, bool owned, const K* low, std::span<std::pair<K, V>> run, std::size_t b, std::size_t e,
                 F& replaced, std::size_t& added, std::vector<Piece>& out) const {
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      K* lk = l->keys();
      V* lv = l->vals();
      const std::size_t lc = l->count;
      // One pass of key compares settles where each merged entry comes
      // from, and so how many entries the new leaves hold; the second
      // writes the merged sequence straight into them following that plan,
      // comparing nothing. Leaves that a batch rewrites are most of its cost
      // when its keys spread over the map: each entry is compared once and
      // copied once, with no staging of its own.
      // The thread's scratch is taken, not borrowed: a `replaced` that merges
      // into another map on this thread then only allocates its own.
      std::vector<uint8_t> plan = std::move(merge_plan());
      plan.clear();
      plan.reserve(lc + (e - b));
      plan_leaf_merge(lk, lv, lc, run, b, e, replaced, added, plan);
      PlannedEmit emit{plan, run, lk, lv, owned, 0, b};
      emit_leaves_with(plan.size(), emit, out);
      merge_plan() = std::move(plan);
      return;
    }
    Inner* in = as_inner(n);
    K* seps = in->seps();
    std::vector<Piece> kids;
    kids.reserve(in->count + 4);
    std::size_t pos = b;
    for (int j = 0; j < in->count; ++j) {
      std::size_t stop = e;
      if (j + 1 < in->count) {
        stop = static_cast<std::size_t>(
            std::partition_point(run.begin() + static_cast<std::ptrdiff_t>(pos), run.begin() + static_cast<std::ptrdiff_t>(e),
                                 [&](const std::pair<K, V>& p) { return cmp_(p.first, seps[j]); }) -
            run.begin());
      }
      const K* child_low = j == 0 ? low : &seps[j - 1];
      Node* c = in->child[j];
      if (pos == stop) {
        retain(c);
        kids.push_back(Piece{c, child_low ? std::optional<K>(*child_low) : std::nullopt});
      } else {
        merge_rec(c, owned && c->refs.load(std::memory_order_acquire) == 1, child_low, run, pos, stop, replaced, added,
                  kids);
      }
      pos = stop;
    }
    group_pieces(kids, out);
  }

  // Where a leaf merge takes each entry of the leaves it writes.
  static constexpr uint8_t kFromLeaf = 0, kFromRun = 1, kRunOverLeaf = 2;

  // One pass of key compares over a leaf's entries and run[b, e): where each
  // merged entry comes from, appended to `plan`.
  template <class F>
  void plan_leaf_merge(const K* lk, const V* lv, std::size_t lc, std::span<const std::pair<K, V>> run, std::size_t b,
                       std::size_t e, F& replaced, std::size_t& added, std::vector<uint8_t>& plan) const {
    std::size_t i = 0;
    for (std::size_t r = b; r < e;) {
      const int c = i < lc ? order(lk[i], run[r].first) : 1;
      if (c < 0) {
        plan.push_back(kFromLeaf);
        ++i;
      } else if (c > 0) {
        plan.push_back(kFromRun);
        ++added;
        ++r;
      } else {
        replaced(r, lv[i]);
        plan.push_back(kRunOverLeaf);
        ++i;
        ++r;
      }
    }
    plan.insert(plan.end(), lc - i, kFromLeaf);
  }

  // Writes the merged entries a plan lays out, from the leaf entry `i` and
  // the run entry `r` on.
  struct PlannedEmit {
    const std::vector<uint8_t>& plan;
    std::span<std::pair<K, V>> run;
    K* lk;
    V* lv;
    bool owned;
    std::size_t i;
    std::size_t r;
    void operator()(std::size_t at, K* key, V* value) {
      const uint8_t from = plan[at];
      if (from != kFromLeaf) {
        // A leaf entry of the same key is the one the run replaces.
        i += from == kRunOverLeaf;
        std::construct_at(key, std::move(run[r].first));
        std::construct_at(value, std::move(run[r].second));
        ++r;
      } else if (owned) {
        std::construct_at(key, std::move(lk[i]));
        std::construct_at(value, std::move(lv[i]));
        ++i;
      } else {
        std::construct_at(key, lk[i]);
        std::construct_at(value, lv[i]);
        ++i;
      }
    }
  };

  // Scratch for the plan of one leaf merge at a time on each thread.
  static std::vector<uint8_t>& merge_plan() {
    thread_local std::vector<uint8_t> plan;
    return plan;
  }

  // Below zero, zero or above as `a` orders before, with or after `b`. One
  // three-way compare stands for the two `cmp_` calls where std::less<>
  // orders the keys, as it does by the same operator.
  template <class A, class B>
  int order(const A& a, const B& b) const {
    if constexpr (std::is_same_v<Compare, std::less<>> && std::three_way_comparable_with<A, B>) {
      const auto c = a <=> b;
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return cmp_(a, b) ? -1 : (cmp_(b, a) ? 1 : 0);
    }
  }

  template <class F, class Spread>
  struct ParallelMerge {
    std::span<std::pair<K, V>> run;
    F& replaced;
    Spread& spread;
    std::size_t parts;
    std::size_t grain;
  };

  // merge_rec of run[b, e) into `n`, with the children of a large slice
  // merged at once in groups of neighbours; each child's pieces are kept
  // apart and joined in child order, as merge_rec joins them.
  template <class F, class Spread>
  void merge_par(Node* n, bool owned, const K* low, std::size_t b, std::size_t e, const ParallelMerge<F, Spread>& ctx,
                 std::size_t& added, std::vector<Piece>& out) const {
    if (n->leaf && e - b >= ctx.grain && ctx.parts > 1) {
      merge_leaf_par(as_leaf(n), owned, b, e, ctx, added, out);
      return;
    }
    if (n->leaf || e - b < ctx.grain) {
      merge_rec(n, owned, low, ctx.run, b, e, ctx.replaced, added, out);
      return;
    }
    Inner* in = as_inner(n);
    K* seps = in->seps();
    const int count = in->count;
    std::vector<std::size_t> stop(count + 1);
    stop[0] = b;
    for (int j = 0; j < count; ++j) {
      stop[j + 1] = e;
      if (j + 1 < count) {
        stop[j + 1] = static_cast<std::size_t>(
            std::partition_point(ctx.run.begin() + static_cast<std::ptrdiff_t>(stop[j]),
                                 ctx.run.begin() + static_cast<std::ptrdiff_t>(e),
                                 [&](const std::pair<K, V>& p) { return cmp_(p.first, seps[j]); }) -
            ctx.run.begin());
      }
    }
    // Neighbouring children in groups of about an equal share of the slice.
    const std::size_t share = std::max<std::size_t>((e - b + ctx.parts - 1) / ctx.parts, 1);
    std::vector<int> group_start;
    for (int j = 0; j < count;) {
      group_start.push_back(j);
      const std::size_t from = stop[j];
      while (j < count && (j == group_start.back() || stop[j + 1] - from <= share)) ++j;
    }
    group_start.push_back(count);
    std::vector<std::vector<Piece>> kid_out(count);
    std::vector<std::size_t> kid_added(count, 0);
    ctx.spread(group_start.size() - 1, [&](std::size_t g) {
      for (int j = group_start[g]; j < group_start[g + 1]; ++j) {
        const K* child_low = j == 0 ? low : &seps[j - 1];
        Node* c = in->child[j];
        if (stop[j] == stop[j + 1]) {
          retain(c);
          kid_out[j].push_back(Piece{c, child_low ? std::optional<K>(*child_low) : std::nullopt});
        } else {
          merge_par(c, owned && c->refs.load(std::memory_order_acquire) == 1, child_low, stop[j], stop[j + 1], ctx,
                    kid_added[j], kid_out[j]);
        }
      }
    });
    std::vector<Piece> kids;
    kids.reserve(count + 4);
    for (int j = 0; j < count; ++j) {
      added += kid_added[j];
      for (Piece& p : kid_out[j]) kids.push_back(std::move(p));
    }
    group_pieces(kids, out);
  }

  // merge_rec's leaf merge for a slice large enough to share out (a batch
  // whose keys all fall past the map's last key lands in one leaf): the
  // same plan, then the same leaves emit_leaves_with fills, in runs of
  // whole leaves at once, each starting where the plan puts its first entry.
  template <class F, class Spread>
  void merge_leaf_par(Leaf* l, bool owned, std::size_t b, std::size_t e, const ParallelMerge<F, Spread>& ctx,
                      std::size_t& added, std::vector<Piece>& out) const {
    K* lk = l->keys();
    V* lv = l->vals();
    const std::size_t lc = l->count;
    std::span<std::pair<K, V>> run = ctx.run;
    std::vector<uint8_t> plan;
    plan.reserve(lc + (e - b));
    plan_leaf_merge(lk, lv, lc, run, b, e, ctx.replaced, added, plan);
    const std::size_t n = plan.size();
    const std::size_t leaves = (n + kLeafCap - 1) / kLeafCap;
    const std::size_t parts = std::min(ctx.parts, leaves);
    // Each run's first leaf, and where its first entry comes from.
    struct Start {
      std::size_t leaf = 0;
      std::size_t i = 0;
      std::size_t r = 0;
    };
    std::vector<Start> starts(parts + 1);
    std::size_t at = 0, li = 0, ri = b;
    for (std::size_t p = 0; p < parts; ++p) {
      const std::size_t first = leaves * p / parts;
      const std::size_t pos = first * (n / leaves) + std::min(first, n % leaves);
      for (; at < pos; ++at) {
        li += plan[at] != kFromRun;
        ri += plan[at] != kFromLeaf;
      }
      starts[p] = Start{first, li, ri};
    }
    starts[parts].leaf = leaves;
    std::vector<std::vector<Piece>> outs(parts);
    ctx.spread(parts, [&](std::size_t p) {
      PlannedEmit emit{plan, run, lk, lv, owned, starts[p].i, starts[p].r};
      emit_leaf_range(n, leaves, starts[p].leaf, starts[p + 1].leaf, emit, outs[p]);
    });
    for (auto& o : outs) {
      for (Piece& piece : o) out.push_back(std::move(piece));
    }
  }

  static Leaf* new_leaf() {
    std::allocator<Leaf> a;
    Leaf* l = a.allocate(1);
    std::construct_at(l);
    return l;
  }
  static Inner* new_inner() {
    std::allocator<Inner> a;
    Inner* in = a.allocate(1);
    std::construct_at(in);
    in->leaf = false;
    return in;
  }

  static void retain(Node* n) { n->refs.fetch_add(1, std::memory_order_relaxed); }

  static void release(Node* n) {
    if (n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      std::destroy_n(l->keys(), l->count);
      std::destroy_n(l->vals(), l->count);
      std::destroy_at(l);
      std::allocator<Leaf>().deallocate(l, 1);
    } else {
      Inner* in = as_inner(n);
      if (in->count > 0) std::destroy_n(in->seps(), in->count - 1);
      for (int i = 0; i < in->count; ++i) release(in->child[i]);
      std::destroy_at(in);
      std::allocator<Inner>().deallocate(in, 1);
    }
  }

  // The node in `slot`, copied first when another map or view shares it.
  static Node* make_unique(Node*& slot) {
    Node* n = slot;
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* copy;
    if (n->leaf) {
      Leaf* src = as_leaf(n);
      Leaf* l = new_leaf();
      std::uninitialized_copy_n(src->keys(), src->count, l->keys());
      std::uninitialized_copy_n(src->vals(), src->count, l->vals());
      l->count = src->count;
      copy = l;
    } else {
      Inner* src = as_inner(n);
      Inner* in = new_inner();
      if (src->count > 0) std::uninitialized_copy_n(src->seps(), src->count - 1, in->seps());
      for (int i = 0; i < src->count; ++i) {
        in->child[i] = src->child[i];
        retain(src->child[i]);
      }
      in->count = src->count;
      copy = in;
    }
    release(n);
    slot = copy;
    return copy;
  }

  template <class Q>
  int child_index(Inner* in, const Q& key) const {
    K* s = in->seps();
    int lo = 0, hi = in->count - 1;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cmp_(key, s[mid]))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  }

  template <class Q>
  int leaf_lower(Leaf* l, const Q& key) const {
    K* k = l->keys();
    int lo = 0, hi = l->count;
    while (lo < hi) {
      int mid = (lo + hi) / 2;
      if (cmp_(k[mid], key))
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  template <class Q>
  const_iterator seek(const Q& key, bool strictly_above) const {
    const_iterator it;
    Node* n = root_;
    if (!n) return it;
    while (!n->leaf) {
      int i = child_index(as_inner(n), key);
      it.push(n, i);
      n = as_inner(n)->child[i];
    }
    Leaf* l = as_leaf(n);
    int i = leaf_lower(l, key);
    if (strictly_above && i < l->count && !cmp_(key, l->keys()[i])) ++i;
    it.push(n, i);
    it.settle();
    return it;
  }

  // Moves entries [from, count) of `src` to the end of `dst`.
  static void move_leaf_tail(Leaf* src, int from, Leaf* dst) {
    int n = src->count - from;
    for (int j = 0; j < n; ++j) {
      std::construct_at(&dst->keys()[dst->count + j], std::move(src->keys()[from + j]));
      std::construct_at(&dst->vals()[dst->count + j], std::move(src->vals()[from + j]));
    }
    std::destroy_n(src->keys() + from, n);
    std::destroy_n(src->vals() + from, n);
    src->count = static_cast<uint16_t>(from);
    dst->count = static_cast<uint16_t>(dst->count + n);
  }

  template <class T>
  static void open_gap(T* a, int count, int at) {
    if (at == count) return;
    std::construct_at(&a[count], std::move(a[count - 1]));
    std::move_backward(a + at, a + count - 1, a + count);
  }

  template <class T>
  static void close_gap(T* a, int count, int at) {
    std::move(a + at + 1, a + count, a + at);
    std::destroy_at(&a[count - 1]);
  }

  static void leaf_insert_at(Leaf* l, int at, K&& key, V&& value) {
    if (at == l->count) {
      std::construct_at(&l->keys()[at], std::move(key));
      std::construct_at(&l->vals()[at], std::move(value));
    } else {
      open_gap(l->keys(), l->count, at);
      open_gap(l->vals(), l->count, at);
      l->keys()[at] = std::move(key);
      l->vals()[at] = std::move(value);
    }
    ++l->count;
  }

  static void leaf_remove_at(Leaf* l, int at) {
    close_gap(l->keys(), l->count, at);
    close_gap(l->vals(), l->count, at);
    --l->count;
  }

  // Inserts separator and right child after child `at`.
  static void inner_insert_after(Inner* in, int at, K&& sep, Node* right) {
    int nseps = in->count - 1;
    if (at == nseps) {
      std::construct_at(&in->seps()[at], std::move(sep));
    } else {
      open_gap(in->seps(), nseps, at);
      in->seps()[at] = std::move(sep);
    }
    std::move_backward(in->child + at + 1, in->child + in->count, in->child + in->count + 1);
    in->child[at + 1] = right;
    ++in->count;
  }

  // Removes separator `sep_at` and child `sep_at + 1` (the child is not
  // released).
  static void inner_remove_after(Inner* in, int sep_at) {
    close_gap(in->seps(), in->count - 1, sep_at);
    std::move(in->child + sep_at + 2, in->child + in->count, in->child + sep_at + 1);
    --in->count;
  }

  // Returns true when the node split; the new right sibling and its
  // separator are left in `split`.
  bool insert_rec(Node*& slot, K& key, V& value, std::optional<V>& old, bool rightmost, Split& split) {
    Node* n = make_unique(slot);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      int pos = leaf_lower(l, key);
      if (pos < l->count && !cmp_(key, l->keys()[pos])) {
        old.emplace(std::move(l->vals()[pos]));
        l->vals()[pos] = std::move(value);
        return false;
      }
      if (l->count < kLeafCap) {
        leaf_insert_at(l, pos, std::move(key), std::move(value));
        return false;
      }
      Leaf* r = new_leaf();
      if (rightmost && pos == l->count) {
        // Appending at the far right: keep the left leaf full, so ascending
        // loads fill their leaves.
        leaf_insert_at(r, 0, std::move(key), std::move(value));
      } else {
        int mid = kLeafCap / 2;
        move_leaf_tail(l, mid, r);
        if (pos < mid)
          leaf_insert_at(l, pos, std::move(key), std::move(value));
        else
          leaf_insert_at(r, pos - mid, std::move(key), std::move(value));
      }
      split.right = r;
      split.sep.emplace(r->keys()[0]);
      return true;
    }

    Inner* in = as_inner(n);
    int i = child_index(in, key);
    Split below;
    if (!insert_rec(in->child[i], key, value, old, rightmost && i == in->count - 1, below)) return false;
    if (in->count < kInnerCap) {
      inner_insert_after(in, i, std::move(*below.sep), below.right);
      return false;
    }
    Inner* r = new_inner();
    // Split point: children [0, m) stay, [m, cap) move right and sep[m-1]
    // goes up. At the far right only the last child moves, so both halves
    // keep at least two children.
    int m = (rightmost && i == kInnerCap - 1) ? kInnerCap - 1 : kInnerCap / 2;
    K up = std::move(in->seps()[m - 1]);
    int nseps = kInnerCap - 1;
    for (int j = m; j < nseps; ++j) std::construct_at(&r->seps()[j - m], std::move(in->seps()[j]));
    for (int j = m; j < kInnerCap; ++j) r->child[j - m] = in->child[j];
    std::destroy_n(in->seps() + (m - 1), nseps - (m - 1));
    in->count = static_cast<uint16_t>(m);
    r->count = static_cast<uint16_t>(kInnerCap - m);
    if (i < m)
      inner_insert_after(in, i, std::move(*below.sep), below.right);
    else
      inner_insert_after(r, i - m, std::move(*below.sep), below.right);
    split.right = r;
    split.sep.emplace(std::move(up));
    return true;
  }

  // Returns true when the node fell below its minimum fill.
  template <class Q>
  bool erase_rec(Node*& slot, const Q& key, std::optional<V>& old) {
    Node* n = make_unique(slot);
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      int pos = leaf_lower(l, key);
      old.emplace(std::move(l->vals()[pos]));
      leaf_remove_at(l, pos);
      return l->count < kLeafMin;
    }
    Inner* in = as_inner(n);
    int i = child_index(in, key);
    if (erase_rec(in->child[i], key, old)) rebalance(in, i);
    return in->count < kInnerMin;
  }

  // Refills the under-full child `i` of `in` from a sibling, or merges the
  // two.
  static void rebalance(Inner* in, int i) {
    if (in->count < 2) return;
    int li = i > 0 ? i - 1 : 0;
    int ri = li + 1;
    Node* ln = make_unique(in->child[li]);
    Node* rn = make_unique(in->child[ri]);
    if (ln->leaf) {
      Leaf* l = as_leaf(ln);
      Leaf* r = as_leaf(rn);
      if (ri == i && l->count > kLeafMin) {
        int last = l->count - 1;
        leaf_insert_at(r, 0, std::move(l->keys()[last]), std::move(l->vals()[last]));
        leaf_remove_at(l, last);
        in->seps()[li] = r->keys()[0];
      } else if (li == i && r->count > kLeafMin) {
        leaf_insert_at(l, l->count, std::move(r->keys()[0]), std::move(r->vals()[0]));
        leaf_remove_at(r, 0);
        in->seps()[li] = r->keys()[0];
      } else {
        move_leaf_tail(r, 0, l);
        inner_remove_after(in, li);
        release(r);
      }
      return;
    }
    Inner* l = as_inner(ln);
    Inner* r = as_inner(rn);
    K& sep = in->seps()[li];
    if (ri == i && l->count > kInnerMin) {
      // Rotate the left sibling's last child through the parent.
      int last = l->count - 1;
      int rseps = r->count - 1;
      if (rseps > 0) {
        open_gap(r->seps(), rseps, 0);
        r->seps()[0] = std::move(sep);
      } else {
        std::construct_at(&r->seps()[0], std::move(sep));
      }
      std::move_backward(r->child, r->child + r->count, r->child + r->count + 1);
      r->child[0] = l->child[last];
      ++r->count;
      sep = std::move(l->seps()[last - 1]);
      std::destroy_at(&l->seps()[last - 1]);
      --l->count;
    } else if (li == i && r->count > kInnerMin) {
      int lseps = l->count - 1;
      std::construct_at(&l->seps()[lseps], std::move(sep));
      l->child[l->count] = r->child[0];
      ++l->count;
      sep = std::move(r->seps()[0]);
      close_gap(r->seps(), r->count - 1, 0);
      std::move(r->child + 1, r->child + r->count, r->child);
      --r->count;
    } else {
      int lseps = l->count - 1;
      std::construct_at(&l->seps()[lseps], std::move(sep));
      for (int j = 0; j < r->count - 1; ++j) std::construct_at(&l->seps()[lseps + 1 + j], std::move(r->seps()[j]));
      for (int j = 0; j < r->count; ++j) l->child[l->count + j] = r->child[j];
      l->count = static_cast<uint16_t>(l->count + r->count);
      // The children now belong to the left node.
      if (r->count > 0) std::destroy_n(r->seps(), r->count - 1);
      r->count = 0;
      inner_remove_after(in, li);
      release(r);
    }
  }

  static void collect_leaves(Node* n, std::vector<LeafView>& out) {
    if (n->leaf) {
      if (n->count > 0) out.push_back(LeafView{as_leaf(n)->keys(), as_leaf(n)->vals(), n->count});
      return;
    }
    Inner* in = as_inner(n);
    for (int i = 0; i < in->count; ++i) collect_leaves(in->child[i], out);
  }

  static void collect_nodes(const Node* n, std::unordered_set<const Node*>& out) {
    out.insert(n);
    if (n->leaf) return;
    const Inner* in = static_cast<const Inner*>(n);
    for (int i = 0; i < in->count; ++i) collect_nodes(in->child[i], out);
  }

  static std::size_t unshared_bytes_rec(Node* n, const std::unordered_set<const Node*>& theirs) {
    if (theirs.count(n)) return 0;
    if (n->leaf) return sizeof(Leaf);
    std::size_t total = sizeof(Inner);
    Inner* in = as_inner(n);
    for (int i = 0; i < in->count; ++i) total += unshared_bytes_rec(in->child[i], theirs);
    return total;
  }

  static std::size_t node_bytes_rec(Node* n) {
    if (n->leaf) return sizeof(Leaf);
    std::size_t total = sizeof(Inner);
    Inner* in = as_inner(n);
    for (int i = 0; i < in->count; ++i) total += node_bytes_rec(in->child[i]);
    return total;
  }

  // lo and hi bound the node's keys: lo <= key < hi.
  bool check_rec(Node* n, const K* lo, const K* hi, int depth, int& leaf_depth, std::size_t& count,
                 bool is_root) const {
    if (n->refs.load() == 0) return false;
    if (n->leaf) {
      Leaf* l = as_leaf(n);
      if (l->count == 0 && !is_root) return false;
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return false;
      for (int i = 0; i < l->count; ++i) {
        const K& k = l->keys()[i];
        if (i > 0 && !cmp_(l->keys()[i - 1], k)) return false;
        if (lo && cmp_(k, *lo)) return false;
        if (hi && !cmp_(k, *hi)) return false;
      }
      count += l->count;
      return true;
    }
    Inner* in = as_inner(n);
    if (in->count < 2) return false;
    for (int i = 0; i + 1 < in->count - 1; ++i)
      if (!cmp_(in->seps()[i], in->seps()[i + 1])) return false;
    for (int i = 0; i < in->count; ++i) {
      const K* clo = i == 0 ? lo : &in->seps()[i - 1];
      const K* chi = i == in->count - 1 ? hi : &in->seps()[i];
      if (!check_rec(in->child[i], clo, chi, depth + 1, leaf_depth, count, false)) return false;
    }
    return true;
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare cmp_{};
};

}  // namespace velk::pmap
