#include "storage/memtable/memtable_index_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace velk {
namespace {

using Labels = std::set<std::string, std::less<>>;

NodeId nid(uint8_t b) {
  Uuid::Bytes bytes{};
  bytes[15] = b;
  return NodeId(bytes);
}

PerLabelCounts counts(std::initializer_list<std::pair<const char*, uint64_t>> items) {
  PerLabelCounts out;
  for (auto [k, v] : items) out.emplace(k, v);
  return out;
}

std::shared_ptr<const PropertyLookup> lookup_of(const char* key, NodeId id) {
  auto m = std::make_shared<PropertyLookup>();
  m->emplace(key, id);
  return m;
}

LabelClaimChange claim(std::optional<Labels> before, std::optional<Labels> after) {
  return LabelClaimChange{std::move(before), std::move(after)};
}

// A node-mutation delta with label claims and no equality part.
MemtableDelta claims_delta(std::vector<LabelClaimChange> claims) {
  MemtableDelta d;
  d.label_claims = std::move(claims);
  return d;
}

TEST(MemtableIndexState, LookupStoredUnderAnOldGenerationIsDropped) {
  MemtableIndexState st(5);
  EXPECT_EQ(st.generation(), 5u);
  st.store_property_lookup("L", "p", lookup_of("k", nid(1)), 5);
  ASSERT_NE(st.cached_property_lookup("L", "p", 5), nullptr);
  EXPECT_EQ(st.cached_property_lookup("L", "q", 5), nullptr);
  EXPECT_EQ(st.cached_property_lookup("M", "p", 5), nullptr);

  st.apply(MemtableDelta{});
  EXPECT_EQ(st.generation(), 6u);
  // A reader that computed at generation 5 tries to store after the commit.
  st.store_property_lookup("L", "p", lookup_of("k", nid(1)), 5);
  EXPECT_EQ(st.cached_property_lookup("L", "p", 5), nullptr);
  EXPECT_EQ(st.cached_property_lookup("L", "p", 6), nullptr);
  st.store_property_lookup("L", "p", lookup_of("k", nid(2)), 6);
  EXPECT_EQ(st.cached_property_lookup("L", "p", 6)->at("k"), nid(2));

  auto any = std::make_shared<AnyLabelPropertyLookup>();
  (*any)["k"] = {nid(1), nid(2)};
  st.cache_property_lookup("p", any, 5);
  EXPECT_EQ(st.cached_any_label_lookup("p", 5), nullptr);
  st.cache_property_lookup("p", any, 6);
  EXPECT_EQ(st.cached_any_label_lookup("p", 6), any);
  st.invalidate_derived();
  EXPECT_EQ(st.cached_any_label_lookup("p", 6), nullptr);
  EXPECT_EQ(st.cached_property_lookup("L", "p", 6), nullptr);
}

TEST(MemtableIndexState, StoreCountRefusesZeroAndCountsAboveTotal) {
  CountCell cell;
  EXPECT_FALSE(MemtableIndexState::cached_count(cell, std::nullopt).hit);
  MemtableIndexState::store_count(cell, 3, counts({{"A", 2}, {"B", 3}}));
  EXPECT_EQ(MemtableIndexState::cached_count(cell, std::nullopt), (CountLookup{true, 3}));
  EXPECT_EQ(MemtableIndexState::cached_count(cell, "A"), (CountLookup{true, 2}));
  EXPECT_EQ(MemtableIndexState::cached_count(cell, "Z"), (CountLookup{true, 0}));
  struct Case {
    const char* name;
    uint64_t total;
    PerLabelCounts per_label;
  };
  for (auto& c : std::vector<Case>{{"zero count", 3, counts({{"A", 0}})}, {"above total", 3, counts({{"A", 4}})}}) {
    SCOPED_TRACE(c.name);
    MemtableIndexState::store_count(cell, 3, counts({{"A", 1}}));
    MemtableIndexState::store_count(cell, c.total, std::move(c.per_label));
    EXPECT_FALSE(MemtableIndexState::cached_count(cell, std::nullopt).hit);
  }
}

TEST(MemtableIndexState, CacheCountIsGenerationChecked) {
  MemtableIndexState st(1);
  st.cache_count(0, 4, counts({{"A", 4}}));
  EXPECT_FALSE(MemtableIndexState::cached_count(*st.attach().cell, std::nullopt).hit);
  st.cache_count(1, 4, counts({{"A", 4}}));
  EXPECT_EQ(MemtableIndexState::cached_count(*st.attach().cell, "A"), (CountLookup{true, 4}));
}

TEST(MemtableIndexState, ApplyCarriesCountsForwardByLabelClaims) {
  MemtableIndexState st(1);
  st.cache_count(1, 3, counts({{"A", 1}, {"B", 2}}));
  auto old_view = st.attach();
  st.apply(claims_delta({
      claim(Labels{"A"}, std::nullopt),         // node of A tombstoned: A drops out
      claim(std::nullopt, Labels{"B", "C"}),    // new node
      claim(Labels{"B"}, Labels{"C"}),          // relabelled
  }));
  auto v = st.attach();
  EXPECT_EQ(v.generation, 2u);
  EXPECT_NE(v.cell, old_view.cell);
  EXPECT_EQ(MemtableIndexState::cached_count(*v.cell, std::nullopt), (CountLookup{true, 3}));
  EXPECT_EQ(MemtableIndexState::cached_count(*v.cell, "A"), (CountLookup{true, 0}));
  EXPECT_EQ(MemtableIndexState::cached_count(*v.cell, "B"), (CountLookup{true, 2}));
  EXPECT_EQ(MemtableIndexState::cached_count(*v.cell, "C"), (CountLookup{true, 2}));
  EXPECT_FALSE(v.cell->counts()->per_label.contains("A"));
  // The snapshot taken before keeps its own generation's counts.
  EXPECT_EQ(MemtableIndexState::cached_count(*old_view.cell, "A"), (CountLookup{true, 1}));
}

TEST(MemtableIndexState, ContradictingOrMissingClaimsLeaveTheNewCellEmpty) {
  struct Case {
    const char* name;
    std::optional<std::vector<LabelClaimChange>> claims;
  };
  std::vector<Case> cases = {
      {"claims absent", std::nullopt},
      {"label count above total", std::vector{claim(Labels{"A"}, Labels{"A", "B"}), claim(Labels{"B"}, Labels{"A"})}},
      {"removing a label not counted", std::vector{claim(Labels{"Z"}, Labels{})}},
      {"tombstone with total 0", std::vector{claim(Labels{}, std::nullopt), claim(Labels{}, std::nullopt),
                                             claim(Labels{}, std::nullopt)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemtableIndexState st(1);
    st.cache_count(1, 2, counts({{"A", 2}}));
    MemtableDelta d;
    d.label_claims = c.claims;
    st.apply(d);
    EXPECT_FALSE(MemtableIndexState::cached_count(*st.attach().cell, std::nullopt).hit);
  }
}

TEST(MemtableIndexState, InvalidateDerivedKeepsCountsAndClearsTheRest) {
  MemtableIndexState st(3);
  st.cache_count(3, 2, counts({{"A", 2}}));
  auto reg = st.registry();
  reg->insert({"A", "p"}, std::make_shared<const MemtableEqualityIndex>());
  st.store_property_lookup("A", "p", lookup_of("k", nid(1)), 3);

  st.invalidate_derived();
  auto v = st.attach();
  EXPECT_EQ(v.generation, 4u);
  EXPECT_EQ(MemtableIndexState::cached_count(*v.cell, "A"), (CountLookup{true, 2}));
  EXPECT_NE(v.registry, reg);
  EXPECT_TRUE(v.registry->entries().empty());
  EXPECT_EQ(st.cached_property_lookup("A", "p", 3), nullptr);
  // A cell left behind by an older generation is not revived.
  st.apply(MemtableDelta{});
  st.invalidate_derived();
  EXPECT_FALSE(MemtableIndexState::cached_count(*st.attach().cell, std::nullopt).hit);
}

TEST(MemtableIndexState, AttachInstallsAFreshCellOnlyWhenTheCurrentIsStale) {
  MemtableIndexState st(1);
  auto a = st.attach();
  auto b = st.attach();
  EXPECT_EQ(a.cell, b.cell);
  EXPECT_EQ(a.registry, b.registry);
  MemtableIndexState::store_count(*a.cell, 1, counts({{"A", 1}}));
  EXPECT_TRUE(MemtableIndexState::cached_count(*st.attach().cell, "A").hit);
}

MemtableEqualityIndex postings(std::initializer_list<std::pair<const char*, std::vector<NodeId>>> items) {
  MemtableEqualityIndex p;
  for (const auto& [k, ids] : items) {
    MemtablePostings s;
    for (const auto& id : ids) s.insert(id);
    p.insert_or_assign(k, s);
  }
  return p;
}

std::map<std::string, std::vector<NodeId>> flatten(const MemtableEqualityIndex& p) {
  std::map<std::string, std::vector<NodeId>> out;
  for (auto [k, set] : p) out[k] = std::vector<NodeId>(set.begin(), set.end());
  return out;
}

TEST(MemtablePostings, FollowsASetThroughEveryInsertAndErase) {
  // A random walk across the one-node form and the tree form and back,
  // with copies taken on the way that must not change.
  std::mt19937 rng(5);
  MemtablePostings p;
  std::set<NodeId> model;
  std::vector<std::pair<MemtablePostings, std::set<NodeId>>> kept;
  for (int step = 0; step < 4000; ++step) {
    const NodeId id = nid(static_cast<uint8_t>(rng() % (step < 2000 ? 3 : 70)));
    if (rng() % 2) {
      EXPECT_EQ(p.insert(id), model.insert(id).second);
    } else {
      EXPECT_EQ(p.erase(id), model.erase(id) == 1);
    }
    ASSERT_EQ(p.size(), model.size());
    ASSERT_EQ(p.empty(), model.empty());
    ASSERT_EQ(std::vector<NodeId>(p.begin(), p.end()), std::vector<NodeId>(model.begin(), model.end()));
    EXPECT_EQ(p.contains(id), model.contains(id));
    if (step % 97 == 0) kept.emplace_back(p, model);
  }
  for (const auto& [copy, then] : kept) {
    EXPECT_EQ(std::vector<NodeId>(copy.begin(), copy.end()), std::vector<NodeId>(then.begin(), then.end()));
  }
  EXPECT_EQ(MemtablePostings::from_sorted({nid(1), nid(4)}), MemtablePostings::from_sorted({nid(1), nid(4)}));
  EXPECT_FALSE(MemtablePostings::from_sorted({nid(1)}) == MemtablePostings::from_sorted({nid(1), nid(4)}));
  EXPECT_TRUE(MemtablePostings::from_sorted({}).empty());
}

TEST(MemtableIndexState, ApplyCarriesTheRegistryForwardByEqualityChanges) {
  MemtableIndexState st(1);
  auto reg = st.registry();
  auto untouched = std::make_shared<const MemtableEqualityIndex>(postings({{"u", {nid(1)}}}));
  auto changed = std::make_shared<const MemtableEqualityIndex>(postings({{"a", {nid(1), nid(2)}}, {"b", {nid(3)}}}));
  reg->insert({"L", "same"}, untouched);
  reg->insert({"L", "changed"}, changed);
  reg->insert({"L", "untracked"}, untouched);  // built by a reader after the delta began

  MemtableDelta d;
  d.equality.emplace();
  d.equality->tracked = {{"L", "same"}, {"L", "changed"}};
  d.equality->changes[{"L", "changed"}] = {
      {std::string("a"), nid(1), std::string("b")},  // moves 1 from a to b
      {std::string("b"), nid(3), std::nullopt},      // 3 loses its value: b keeps 1
      {std::nullopt, nid(4), std::string("c")},      // new key
      {std::string("a"), nid(2), std::string("a")},  // same key: unchanged
  };
  st.apply(d);

  auto next = st.registry();
  EXPECT_NE(next, reg);
  auto entries = next->entries();
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(next->get({"L", "same"}), untouched);  // carried over by reference
  EXPECT_EQ(next->get({"L", "untracked"}), nullptr);
  auto got = next->get({"L", "changed"});
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(flatten(*got), (std::map<std::string, std::vector<NodeId>>{
                               {"a", {nid(2)}}, {"b", {nid(1)}}, {"c", {nid(4)}}}));
  // The old postings are untouched.
  EXPECT_EQ(flatten(*changed),
            (std::map<std::string, std::vector<NodeId>>{{"a", {nid(1), nid(2)}}, {"b", {nid(3)}}}));

  // A removal emptying a key drops the key.
  MemtableDelta d2;
  d2.equality.emplace();
  d2.equality->tracked = {{"L", "changed"}};
  d2.equality->changes[{"L", "changed"}] = {{std::string("c"), nid(4), std::nullopt}};
  st.apply(d2);
  EXPECT_FALSE(st.registry()->get({"L", "changed"})->contains(std::string("c")));
  EXPECT_EQ(st.registry()->get({"L", "same"}), nullptr);  // not tracked this time

  // Without an equality part the registry starts over empty.
  st.registry()->insert({"L", "x"}, untouched);
  st.apply(MemtableDelta{});
  EXPECT_TRUE(st.registry()->entries().empty());
}

TEST(MemtableIndexState, ResetRegistryKeepsGenerationAndCaches) {
  MemtableIndexState st(9);
  st.registry()->insert({"L", "p"}, std::make_shared<const MemtableEqualityIndex>());
  st.store_property_lookup("L", "p", lookup_of("k", nid(1)), 9);
  st.reset_registry();
  EXPECT_EQ(st.generation(), 9u);
  EXPECT_TRUE(st.registry()->entries().empty());
  EXPECT_NE(st.cached_property_lookup("L", "p", 9), nullptr);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// Readers store and read results while commits advance the generation: a
// result is only ever found under the generation it was computed for.
TEST(MemtableIndexState, ConcurrentReadersNeverSeeAStaleResult) {
  MemtableIndexState st(0);
  std::atomic<bool> stop{false};
  std::atomic<int> stale{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto view = st.attach();
        uint64_t g = view.generation;
        // The result names the generation it was computed at.
        auto result = std::make_shared<PropertyLookup>();
        result->emplace(std::to_string(g), NodeId());
        st.store_property_lookup("L", "p", result, g);
        st.cache_count(g, 1, PerLabelCounts{});
        auto cur = st.generation();
        if (auto hit = st.cached_property_lookup("L", "p", cur); hit && !hit->contains(std::to_string(cur)))
          stale.fetch_add(1);
        MemtableIndexState::cached_count(*view.cell, std::nullopt);
        view.registry->insert({"L", std::to_string(g)}, std::make_shared<const MemtableEqualityIndex>());
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    MemtableDelta d;
    d.label_claims = std::vector<LabelClaimChange>{};
    d.equality.emplace();
    if (i % 10 == 0)
      st.invalidate_derived();
    else
      st.apply(d);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(st.generation(), 2000u);
}

}  // namespace
}  // namespace velk
