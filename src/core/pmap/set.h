#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/pmap/map.h"

namespace velk::pmap {

// A persistent ordered set over the same tree.
template <class K, class Compare = std::less<>, std::size_t NodeBytes = 1024>
class Set {
  struct Unit {};
  using Tree = Map<K, Unit, Compare, NodeBytes>;

 public:
  class const_iterator {
   public:
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const K& operator*() const { return it_.key(); }
    const K* operator->() const { return &it_.key(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto c = *this;
      ++it_;
      return c;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }

   private:
    friend class Set;
    explicit const_iterator(typename Tree::const_iterator it) : it_(it) {}
    typename Tree::const_iterator it_;
  };

  std::size_t size() const { return tree_.size(); }
  bool empty() const { return tree_.empty(); }
  template <class Q>
  bool contains(const Q& k) const {
    return tree_.contains(k);
  }
  // True when the key was new.
  bool insert(K k) { return !tree_.insert_or_assign(std::move(k), Unit{}).has_value(); }
  // Inserts keys sorted and each once; those already present stay as they are.
  void insert_sorted(std::vector<K>&& keys) {
    std::vector<std::pair<K, Unit>> run;
    run.reserve(keys.size());
    for (auto& k : keys) run.emplace_back(std::move(k), Unit{});
    tree_.insert_sorted(std::move(run), [](std::size_t, const Unit&) {});
  }
  // Inserts `n` keys that `key_at(i)` returns in sorted order, each once;
  // those already present stay as they are. Into an empty set the keys go
  // straight into new leaves.
  template <class KeyAt>
  void insert_sorted(std::size_t n, KeyAt&& key_at) {
    insert_sorted(n, key_at, 1, [](std::size_t, auto&& fill) { fill(0); });
  }
  // The same with the leaves of an empty set filled in `parts` runs, as
  // Map::build_sorted fills them, and a merge into a set that holds keys
  // spread as Map's parallel insert_sorted spreads it; `key_at` must then
  // allow calls at once.
  template <class KeyAt, class Spread>
  void insert_sorted(std::size_t n, KeyAt&& key_at, std::size_t parts, Spread&& spread) {
    if (tree_.empty()) {
      tree_ = Tree::build_sorted(
          n,
          [&](std::size_t i, K* k, Unit* u) {
            std::construct_at(k, key_at(i));
            std::construct_at(u);
          },
          parts, spread);
      return;
    }
    std::vector<std::pair<K, Unit>> run;
    run.reserve(n);
    for (std::size_t i = 0; i < n; ++i) run.emplace_back(key_at(i), Unit{});
    tree_.insert_sorted(std::move(run), [](std::size_t, const Unit&) {}, parts, spread);
  }
  // True when the key was present.
  template <class Q>
  bool erase(const Q& k) {
    return tree_.erase(k).has_value();
  }
  const_iterator begin() const { return const_iterator(tree_.begin()); }
  const_iterator end() const { return const_iterator(tree_.end()); }
  template <class Q>
  const_iterator lower_bound(const Q& k) const {
    return const_iterator(tree_.lower_bound(k));
  }
  bool same_root(const Set& o) const { return tree_.same_root(o.tree_); }
  bool check_invariants() const { return tree_.check_invariants(); }

  friend bool operator==(const Set& a, const Set& b) {
    if (a.size() != b.size()) return false;
    if (a.same_root(b)) return true;
    return std::equal(a.begin(), a.end(), b.begin(), [&](const K& x, const K& y) { return x == y; });
  }

 private:
  Tree tree_;
};

}  // namespace velk::pmap
