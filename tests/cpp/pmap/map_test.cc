#include "core/pmap/map.h"
#include "core/pmap/set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace velk::pmap {
namespace {

using IntMap = Map<uint64_t, uint64_t>;

template <class M, class Model>
void expect_same(const M& m, const Model& model) {
  ASSERT_TRUE(m.check_invariants());
  ASSERT_EQ(m.size(), model.size());
  auto it = m.begin();
  for (const auto& [k, v] : model) {
    ASSERT_NE(it, m.end());
    ASSERT_EQ(it.key(), k);
    ASSERT_EQ(it.value(), v);
    ++it;
  }
  EXPECT_EQ(it, m.end());
}

// Random inserts, replacements and deletes checked step by step against
// std::map; snapshots taken along the way must keep their contents.
template <class M>
void random_model_run() {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // Small key spaces force replacements and deletes of present keys;
    // large ones grow deep trees.
    const uint64_t key_space = seed % 2 ? 500 : 20000;
    M m;
    std::map<uint64_t, uint64_t> model;
    std::vector<std::pair<M, std::map<uint64_t, uint64_t>>> snaps;
    for (int step = 0; step < 40000; ++step) {
      uint64_t k = rng() % key_space;
      int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        uint64_t v = rng();
        auto old = m.insert_or_assign(k, v);
        auto mit = model.find(k);
        ASSERT_EQ(old.has_value(), mit != model.end());
        if (old) {
          ASSERT_EQ(*old, mit->second);
        }
        model[k] = v;
      } else {
        auto old = m.erase(k);
        auto mit = model.find(k);
        ASSERT_EQ(old.has_value(), mit != model.end());
        if (old) {
          ASSERT_EQ(*old, mit->second);
          model.erase(mit);
        }
      }
      const uint64_t* got = m.find(k);
      auto mit = model.find(k);
      ASSERT_EQ(got != nullptr, mit != model.end());
      if (got) {
        ASSERT_EQ(*got, mit->second);
      }
      if (step % 4000 == 0) snaps.emplace_back(m, model);
      if (step % 9973 == 0) expect_same(m, model);
    }
    expect_same(m, model);
    for (const auto& [snap, snap_model] : snaps) expect_same(snap, snap_model);
    // Drain everything: the tree must shrink back to empty.
    while (!model.empty()) {
      auto k = model.begin()->first;
      ASSERT_TRUE(m.erase(k).has_value());
      model.erase(model.begin());
    }
    expect_same(m, model);
    for (const auto& [snap, snap_model] : snaps) expect_same(snap, snap_model);
  }
}

// A wide key makes nodes small (eight slots), so the same run grows deep
// trees and exercises splits, rotations and merges of inner nodes.
struct WideKey {
  uint64_t k = 0;
  char pad[200] = {};
  WideKey() = default;
  WideKey(uint64_t v) : k(v) {}  // NOLINT(google-explicit-constructor)
  friend bool operator<(const WideKey& a, const WideKey& b) { return a.k < b.k; }
  friend bool operator==(const WideKey& a, const WideKey& b) { return a.k == b.k; }
};

// Owns its bytes (past the short-string buffer): a key moved out of a node
// that a copy still shares leaves that copy with an empty key.
struct TextKey {
  std::string s;
  TextKey() = default;
  TextKey(uint64_t v) : s(std::to_string(v)) { s.insert(0, 32 - s.size(), '0'); }  // NOLINT(google-explicit-constructor)
  friend bool operator<(const TextKey& a, const TextKey& b) { return a.s < b.s; }
  friend bool operator==(const TextKey& a, const TextKey& b) { return a.s == b.s; }
};

TEST(PersistentMap, MatchesStdMapUnderRandomMutationsAndKeepsSnapshots) { random_model_run<IntMap>(); }

TEST(PersistentMap, MatchesStdMapWithSmallNodes) {
  using WideMap = Map<WideKey, uint64_t, std::less<>>;
  static_assert(WideMap::kLeafCap == 8 && WideMap::kInnerCap == 8);
  random_model_run<WideMap>();
}

TEST(PersistentMap, RangesMatchStdMap) {
  std::mt19937_64 rng(7);
  IntMap m;
  std::map<uint64_t, uint64_t> model;
  for (int i = 0; i < 5000; ++i) {
    uint64_t k = rng() % 10000;
    m.insert_or_assign(k, i);
    model[k] = i;
  }
  for (int trial = 0; trial < 300; ++trial) {
    uint64_t a = rng() % 10100, b = rng() % 10100;
    if (a > b) std::swap(a, b);
    auto lo_kind = static_cast<BoundKind>(rng() % 3);
    auto hi_kind = static_cast<BoundKind>(rng() % 3);
    Bound<uint64_t> lo{lo_kind, lo_kind == BoundKind::Unbounded ? std::nullopt : std::optional(a)};
    Bound<uint64_t> hi{hi_kind, hi_kind == BoundKind::Unbounded ? std::nullopt : std::optional(b)};
    std::vector<uint64_t> want;
    for (const auto& [k, v] : model) {
      if (lo_kind == BoundKind::Included && k < a) continue;
      if (lo_kind == BoundKind::Excluded && k <= a) continue;
      if (hi_kind == BoundKind::Included && k > b) continue;
      if (hi_kind == BoundKind::Excluded && k >= b) continue;
      want.push_back(k);
    }
    auto cur = m.range(lo, hi);
    // Mutating the map after opening the cursor must not disturb it.
    m.insert_or_assign(a, 1);
    m.erase(b);
    std::vector<uint64_t> got;
    while (auto e = cur.next()) got.push_back(e->first);
    ASSERT_EQ(got, want) << "trial " << trial;
    m = IntMap();
    for (const auto& [k, v] : model) m.insert_or_assign(k, v);
  }
  // lower_bound / upper_bound on the edges of the key space.
  EXPECT_EQ(m.lower_bound(uint64_t{0}).key(), model.begin()->first);
  EXPECT_EQ(m.upper_bound(model.rbegin()->first), m.end());
  EXPECT_EQ(m.lower_bound(model.rbegin()->first).key(), model.rbegin()->first);
}

// The batched probe answers exactly as one find per key: keys absent,
// repeated, below, at and past both ends, over shallow and deep trees, and
// after erases leave holes.
uint64_t plain_key(uint64_t k) { return k; }
uint64_t plain_key(const WideKey& k) { return k.k; }

template <class M, class K>
void ascending_probe_matches_find() {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{300}, size_t{5000}}) {
      M m;
      for (size_t i = 0; i < n; ++i) m.insert_or_assign(uint64_t{10} + rng() % (4 * n + 1), i);
      for (size_t i = 0; i < n / 3; ++i) m.erase(uint64_t{10} + rng() % (4 * n + 1));
      for (size_t batch : {size_t{1}, size_t{5}, size_t{64}, size_t{2000}}) {
        std::vector<uint64_t> raw{0, 9, 10, 11, 10 + 4 * n, 11 + 4 * n, ~uint64_t{0}};
        std::vector<uint64_t> present;
        for (auto it = m.begin(); it != m.end(); ++it) present.push_back(plain_key(it.key()));
        if (!present.empty()) {
          raw.push_back(present.front());
          raw.push_back(present.back());
        }
        for (size_t i = 0; i < batch; ++i) raw.push_back(rng() % (4 * n + 24));
        for (size_t i = 0; i < batch / 4; ++i) raw.push_back(raw[rng() % raw.size()]);
        for (size_t i = 0; i < batch && !present.empty(); ++i) raw.push_back(present[rng() % present.size()]);
        std::sort(raw.begin(), raw.end());
        std::vector<K> keys(raw.begin(), raw.end());
        std::vector<const uint64_t*> got(keys.size(), reinterpret_cast<const uint64_t*>(1));
        m.find_ascending(std::span<const K>(keys), [&](size_t i, const uint64_t* v) {
          ASSERT_LT(i, got.size());
          got[i] = v;
        });
        for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(got[i], m.find(keys[i])) << "key " << raw[i];
      }
    }
  }
}

TEST(PersistentMap, AscendingProbeMatchesFind) {
  ascending_probe_matches_find<IntMap, uint64_t>();
  ascending_probe_matches_find<Map<WideKey, uint64_t, std::less<>>, WideKey>();
}

TEST(PersistentMap, CopyIsStructuralShareAndMutationCopiesOnlyThePath) {
  IntMap m;
  for (uint64_t i = 0; i < 100000; ++i) m.insert_or_assign(i, i);
  // Ascending loads keep leaves full.
  size_t total = m.node_bytes();
  EXPECT_LT(total, 100000 * sizeof(std::pair<uint64_t, uint64_t>) * 11 / 10);

  IntMap snap = m;
  EXPECT_TRUE(snap.same_root(m));
  EXPECT_EQ(m.bytes_not_shared_with(snap), 0u);

  m.insert_or_assign(50000, 7);
  size_t path = m.bytes_not_shared_with(snap);
  EXPECT_GT(path, 0u);
  EXPECT_LT(path, total / 100);  // one root-to-leaf path, not the tree
  EXPECT_EQ(*snap.find(50000), 50000u);
  EXPECT_EQ(*m.find(50000), 7u);
  // The path is now private to the live map: changing the same leaf again
  // happens in place.
  m.insert_or_assign(50001, 8);
  EXPECT_EQ(m.bytes_not_shared_with(snap), path);
  EXPECT_EQ(*snap.find(50001), 50001u);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_TRUE(snap.check_invariants());
  EXPECT_EQ(m.node_bytes(), total);
}

TEST(PersistentMap, FindMutChangesOnlyThisMap) {
  Map<std::string, std::vector<int>> m;
  for (int i = 0; i < 1000; ++i) m.insert_or_assign(std::to_string(i), {i});
  auto snap = m;
  m.find_mut(std::string("500"))->push_back(1);
  EXPECT_EQ(m.find(std::string("500"))->size(), 2u);
  EXPECT_EQ(snap.find(std::string("500"))->size(), 1u);
  EXPECT_EQ(m.find_mut(std::string("nope")), nullptr);
}

// Values with owning members must be destroyed exactly once however nodes
// are shared, split, merged and freed.
TEST(PersistentMap, OwnedValuesAreReleasedExactlyOnce) {
  auto token = std::make_shared<int>(0);
  {
    Map<int, std::shared_ptr<int>> m;
    std::vector<Map<int, std::shared_ptr<int>>> snaps;
    std::mt19937 rng(3);
    for (int i = 0; i < 20000; ++i) {
      int k = static_cast<int>(rng() % 3000);
      if (rng() % 3)
        m.insert_or_assign(k, token);
      else
        m.erase(k);
      if (i % 2500 == 0) snaps.push_back(m);
    }
    EXPECT_GT(token.use_count(), 1);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(PersistentMap, SnapshotsReadFromOtherThreadsWhileWriterMutates) {
  IntMap m;
  for (uint64_t i = 0; i < 20000; ++i) m.insert_or_assign(i * 2, i);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::mutex view_mu;
  auto view = std::make_shared<const IntMap>(m);
  auto load_view = [&] {
    std::lock_guard g(view_mu);
    return view;
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = load_view();
        uint64_t n = 0, prev = 0;
        bool first = true;
        for (auto [k, val] : *v) {
          if (!first && k <= prev) bad.fetch_add(1);
          prev = k;
          first = false;
          ++n;
        }
        if (n != v->size()) bad.fetch_add(1);
      }
    });
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 30000; ++i) {
    uint64_t k = rng() % 60000;
    if (rng() % 2)
      m.insert_or_assign(k, i);
    else
      m.erase(k);
    if (i % 100 == 0) {
      auto next = std::make_shared<const IntMap>(m);
      std::lock_guard g(view_mu);
      view.swap(next);
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(m.check_invariants());
}

// Bulk loads: sorted runs of many sizes, merged or inserted one by one,
// against std::map; copies taken before keep their contents and the
// replaced callback sees each old value.
template <class M, class K>
void sorted_run_model() {
  std::mt19937_64 rng(7);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 64u, 65u, 4096u, 5000u}) {
    std::vector<std::pair<uint64_t, uint64_t>> in;
    for (size_t i = 0; i < n; ++i) in.emplace_back(i * 3, i);
    std::vector<std::pair<K, uint64_t>> entries(in.begin(), in.end());
    M m = M::from_sorted(std::move(entries));
    const std::map<uint64_t, uint64_t> want(in.begin(), in.end());
    expect_same(m, want);
    // Built straight from the source in runs of leaves, run last to first
    // (as threads may finish): the same map.
    for (size_t parts : {1u, 3u, 1000u}) {
      SCOPED_TRACE(parts);
      auto emit = [&](size_t i, K* k, uint64_t* v) {
        std::construct_at(k, K(in[i].first));
        std::construct_at(v, in[i].second);
      };
      auto backwards = [](size_t count, auto&& fill) {
        for (size_t p = count; p-- > 0;) fill(p);
      };
      expect_same(M::build_sorted(n, emit, parts, backwards), want);
    }
  }
  M m;
  std::map<uint64_t, uint64_t> model;
  std::vector<std::pair<M, std::map<uint64_t, uint64_t>>> copies;
  for (size_t run_size : {3000u, 1u, 40u, 63u, 64u, 200u, 2500u, 10u, 9000u, 5u}) {
    SCOPED_TRACE(run_size);
    copies.emplace_back(m, model);
    std::map<uint64_t, uint64_t> run_model;
    while (run_model.size() < run_size) run_model[rng() % 20000] = rng();
    std::vector<std::pair<K, uint64_t>> run(run_model.begin(), run_model.end());
    std::vector<uint64_t> run_keys;
    for (const auto& [k, v] : run_model) run_keys.push_back(k);
    std::map<uint64_t, uint64_t> seen;
    m.insert_sorted(std::move(run), [&](size_t i, const uint64_t& old) { seen[run_keys[i]] = old; });
    std::map<uint64_t, uint64_t> want_seen;
    for (const auto& [k, v] : run_model) {
      if (auto it = model.find(k); it != model.end()) want_seen[k] = it->second;
      model[k] = v;
    }
    EXPECT_EQ(seen, want_seen);
    expect_same(m, model);
  }
  for (const auto& [copy, copy_model] : copies) expect_same(copy, copy_model);
}

TEST(PersistentMap, SortedRunsMatchStdMap) {
  sorted_run_model<IntMap, uint64_t>();
  sorted_run_model<Map<WideKey, uint64_t, std::less<>>, WideKey>();
}

// Bulk merges of one sorted run into a map, each case against std::map: the
// merged map, the replaced values reported by run position, a copy taken
// before the merge left as it was, and how much of that copy the merged map
// still shares.
struct BulkCase {
  const char* name;
  std::vector<uint64_t> base;  // keys present before, value = key
  std::vector<uint64_t> run;   // keys of the run, value = key + 1'000'000
  bool mostly_shared;          // the run touches a small part of a large map
};

std::vector<uint64_t> span_keys(uint64_t from, uint64_t to, uint64_t step) {
  std::vector<uint64_t> out;
  for (uint64_t k = from; k < to; k += step) out.push_back(k);
  return out;
}

std::vector<uint64_t> with_keys(std::vector<uint64_t> a, const std::vector<uint64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How a bulk case merges its run: with the one-thread merge, or spread
// over parts run here in reverse order (a result that depends on which part
// finishes first shows), or on threads of their own.
enum class Spread { None, Reversed, Threads };

template <class M, class Run, class F>
void merge_run(M& m, Run&& run, F&& replaced, Spread spread) {
  switch (spread) {
    case Spread::None:
      m.insert_sorted(std::move(run), replaced);
      break;
    case Spread::Reversed:
      m.insert_sorted(std::move(run), replaced, 4, [](size_t count, auto&& fill) {
        for (size_t i = count; i > 0; --i) fill(i - 1);
      });
      break;
    case Spread::Threads:
      m.insert_sorted(std::move(run), replaced, 4, [](size_t count, auto&& fill) {
        std::vector<std::thread> threads;
        for (size_t i = 1; i < count; ++i) threads.emplace_back([&fill, i] { fill(i); });
        fill(0);
        for (auto& t : threads) t.join();
      });
      break;
  }
}

template <class M, class K>
void run_bulk_cases(Spread spread) {
  const std::vector<BulkCase> cases = {
      {"empty map", {}, span_keys(0, 5000, 1), false},
      {"disjoint run above", span_keys(0, 3000, 1), span_keys(10000, 10500, 1), true},
      {"disjoint run below", span_keys(10000, 13000, 1), span_keys(0, 40, 1), true},
      {"interleaved run", span_keys(0, 6000, 2), span_keys(1, 6000, 2), false},
      {"replacements only", span_keys(0, 4000, 1), span_keys(0, 4000, 3), false},
      {"replacements and new keys", span_keys(0, 4000, 2), span_keys(0, 4000, 3), false},
      {"small run into one leaf", span_keys(0, 20000, 10), span_keys(5001, 5010, 1), true},
      {"one key past a full leaf", span_keys(0, M::kLeafCap, 1), span_keys(M::kLeafCap, M::kLeafCap + 8, 1), false},
      {"run filling one inner node", span_keys(0, 2, 1),
       span_keys(2, 2 + uint64_t(M::kLeafCap) * M::kInnerCap, 1), false},
      {"run overflowing one inner node", span_keys(0, 2, 1),
       span_keys(2, 3 + uint64_t(M::kLeafCap) * M::kInnerCap, 1), false},
      {"scattered run into a deep map", span_keys(0, 50000, 1), span_keys(7, 50000, 997), true},
      {"large scattered run into a deep map", span_keys(0, 200000, 1), span_keys(3, 200000, 7), false},
      {"large run crowded into one corner", span_keys(0, 200000, 2), span_keys(150001, 170000, 2), false},
      // One leaf takes the whole run: its entries are written in parts.
      {"large run past the last key", span_keys(0, 3000, 1), span_keys(10000, 40000, 1), false},
      {"large run around and over one leaf's keys", with_keys(span_keys(0, 3000, 1), span_keys(60000, 60040, 4)),
       span_keys(40000, 70000, 1), false},
  };
  for (const BulkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint64_t, uint64_t> model;
    std::vector<std::pair<K, uint64_t>> base;
    for (uint64_t k : c.base) {
      base.emplace_back(K(k), k);
      model[k] = k;
    }
    M m = M::from_sorted(std::move(base));
    const M before = m;
    const std::map<uint64_t, uint64_t> model_before = model;
    std::vector<std::pair<K, uint64_t>> run;
    std::map<uint64_t, uint64_t> want_replaced;
    for (uint64_t k : c.run) {
      run.emplace_back(K(k), k + 1000000);
      if (auto it = model.find(k); it != model.end()) want_replaced[k] = it->second;
      model[k] = k + 1000000;
    }
    std::map<uint64_t, uint64_t> replaced;
    std::mutex replaced_mu;
    // The one-thread merge of the same run, which a spread one must equal.
    M serial = before;
    merge_run(serial, std::vector(run), [](size_t, const uint64_t&) {}, Spread::None);
    merge_run(
        m, std::move(run),
        [&](size_t i, const uint64_t& old) {
          std::lock_guard lock(replaced_mu);
          ASSERT_LT(i, c.run.size());
          replaced[c.run[i]] = old;
        },
        spread);
    EXPECT_EQ(replaced, want_replaced);
    expect_same(m, model);
    expect_same(before, model_before);
    EXPECT_EQ(m.node_bytes(), serial.node_bytes());
    EXPECT_EQ(m.bytes_not_shared_with(before), serial.bytes_not_shared_with(before));
    for (uint64_t k : c.run) {
      ASSERT_NE(m.find(K(k)), nullptr);
      EXPECT_EQ(*m.find(K(k)), k + 1000000);
    }
    if (c.mostly_shared) {
      // Only the touched leaves and their ancestors are new.
      EXPECT_LT(m.bytes_not_shared_with(before) * 4, m.node_bytes());
    }
  }
}

TEST(PersistentMap, BulkMergeOfSortedRuns) {
  for (Spread spread : {Spread::None, Spread::Reversed, Spread::Threads}) {
    SCOPED_TRACE(static_cast<int>(spread));
    run_bulk_cases<IntMap, uint64_t>(spread);
    run_bulk_cases<Map<WideKey, uint64_t, std::less<>>, WideKey>(spread);
    run_bulk_cases<Map<TextKey, uint64_t, std::less<>>, TextKey>(spread);
    // Larger nodes, as the memtable's: other leaf and inner capacities.
    run_bulk_cases<Map<WideKey, uint64_t, std::less<>, 4096>, WideKey>(spread);
  }
}

// A random mix of sorted runs (empty, single, crowded below or above every
// key, spread over the map, overlapping present keys) and erases between
// them: the merged map equals the same keys inserted one by one, entry for
// entry and in each replaced value, whether the merge runs on one thread or
// spread, and whether a copy shares the tree or not; copies keep theirs.
template <class M, class K>
void merge_against_one_by_one(uint64_t seed) {
  std::mt19937_64 rng(seed);
  M merged;
  M single;
  std::vector<std::pair<M, std::vector<std::pair<K, uint64_t>>>> copies;
  auto contents = [](const M& m) {
    std::vector<std::pair<K, uint64_t>> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.emplace_back(it.key(), it.value());
    return out;
  };
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    const uint64_t lo = 100000, hi = 200000;  // where most keys live
    std::map<uint64_t, uint64_t> run_model;
    const size_t size = std::vector<size_t>{0, 1, 7, 8, 40, 300, 3000}[rng() % 7];
    const int where = static_cast<int>(rng() % 4);
    while (run_model.size() < size) {
      uint64_t k;
      switch (where) {
        case 0: k = lo + rng() % (hi - lo); break;               // spread
        case 1: k = rng() % lo; break;                            // below
        case 2: k = hi + rng() % lo; break;                       // above
        default: k = lo + 5000 + rng() % (size * 2 + 1); break;   // crowded
      }
      // The value names the key, so a value under the wrong key shows.
      run_model[k] = (k << 20) | (static_cast<uint64_t>(step) << 8) | 1;
    }
    std::vector<std::pair<K, uint64_t>> run;
    std::vector<uint64_t> keys;
    for (const auto& [k, v] : run_model) {
      run.emplace_back(K(k), v);
      keys.push_back(k);
    }
    std::map<uint64_t, uint64_t> want_replaced;
    for (const auto& [k, v] : run_model) {
      if (auto old = single.insert_or_assign(K(k), v)) want_replaced[k] = *old;
    }
    std::map<uint64_t, uint64_t> replaced;
    std::mutex mu;
    auto note = [&](size_t i, const uint64_t& old) {
      std::lock_guard lock(mu);
      replaced[keys[i]] = old;
    };
    // Sometimes no copy shares the tree, so the merge moves entries out.
    if (rng() % 3 == 0) copies.emplace_back(merged, contents(merged));
    merge_run(merged, std::move(run), note, static_cast<Spread>(rng() % 3));
    ASSERT_EQ(replaced, want_replaced);
    // Erases of present and absent keys between runs.
    const int erases = static_cast<int>(rng() % 50);
    for (int j = 0; j < erases && !single.empty(); ++j) {
      const uint64_t k = rng() % 2 ? rng() % (hi + lo) : (single.begin().value() >> 20);
      ASSERT_EQ(merged.erase(K(k)), single.erase(K(k)));
    }
    ASSERT_TRUE(merged.check_invariants());
    ASSERT_EQ(merged.size(), single.size());
    ASSERT_EQ(contents(merged), contents(single));
  }
  for (const auto& [copy, want] : copies) {
    ASSERT_TRUE(copy.check_invariants());
    EXPECT_EQ(contents(copy), want);
  }
}

TEST(PersistentMap, BulkMergeMatchesOneByOneInsertion) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    merge_against_one_by_one<IntMap, uint64_t>(seed);
    merge_against_one_by_one<Map<TextKey, uint64_t, std::less<>, 4096>, TextKey>(seed);
  }
}

// A map that no copy shares takes a run by moving its own entries; values
// that own memory must then be released exactly once.
TEST(PersistentMap, BulkMergeIntoUnsharedMapKeepsOwnedValues) {
  using SMap = Map<uint64_t, std::shared_ptr<int>>;
  std::vector<std::pair<uint64_t, std::shared_ptr<int>>> base;
  for (uint64_t k = 0; k < 3000; k += 2) base.emplace_back(k, std::make_shared<int>(static_cast<int>(k)));
  std::weak_ptr<int> kept = base[10].second;
  SMap m = SMap::from_sorted(std::move(base));
  std::vector<std::pair<uint64_t, std::shared_ptr<int>>> run;
  for (uint64_t k = 1; k < 3000; k += 2) run.emplace_back(k, std::make_shared<int>(static_cast<int>(k)));
  m.insert_sorted(std::move(run), [](size_t, const std::shared_ptr<int>&) { FAIL() << "nothing is replaced"; });
  ASSERT_TRUE(m.check_invariants());
  ASSERT_EQ(m.size(), 3000u);
  for (uint64_t k = 0; k < 3000; ++k) {
    ASSERT_NE(m.find(k), nullptr);
    ASSERT_EQ(**m.find(k), static_cast<int>(k));
  }
  EXPECT_EQ(kept.use_count(), 1);
  m.clear();
  EXPECT_TRUE(kept.expired());
}

TEST(PersistentSet, BehavesAsOrderedSet) {
  Set<std::string> s;
  EXPECT_TRUE(s.insert("b"));
  EXPECT_TRUE(s.insert("a"));
  EXPECT_FALSE(s.insert("a"));
  auto snap = s;
  EXPECT_TRUE(s.erase(std::string("a")));
  EXPECT_FALSE(s.erase(std::string("zz")));
  EXPECT_EQ(std::vector<std::string>(snap.begin(), snap.end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(std::vector<std::string>(s.begin(), s.end()), (std::vector<std::string>{"b"}));
  EXPECT_FALSE(s == snap);
  s.insert("a");
  EXPECT_TRUE(s == snap);
}

}  // namespace
}  // namespace velk::pmap
