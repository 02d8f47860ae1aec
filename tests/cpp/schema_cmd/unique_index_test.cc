#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "schema_fixture.h"
#include "storage/index/unique_index.h"

namespace velk::schema_test {
namespace {

UniqueKey key_of(Value v) { return *UniqueKey::from_values(std::vector<Value>{std::move(v)}); }

const std::vector<std::string> kEmail{"email"};
using Holders = std::vector<std::optional<NodeId>>;

TEST(UniqueKeyTest, ValuesWithoutKeyAndDistinctKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Value& v : {Value::null(), Value::f64(nan), Value::list({Value::i64(1)}), Value::map(PropertyMap{}),
                         Value::vec({1.0f}), Value::vec_i8({1}, 1.0f)}) {
    EXPECT_FALSE(UniqueKeyPart::from_value(v).has_value()) << v.fmt_debug();
  }
  // Equal only within one kind; the stored equality text of "b:1" and true
  // coincide, their keys must not.
  EXPECT_NE(key_of(Value::i64(1)), key_of(Value::f64(1.0)));
  EXPECT_NE(key_of(Value::str("ab")), key_of(Value::bytes({'a', 'b'})));
  EXPECT_NE(key_of(Value::str("b:1")), key_of(Value::boolean(true)));
  EXPECT_NE(key_of(Value::date(5)), key_of(Value::i64(5)));
  EXPECT_EQ(key_of(Value::f64(0.0)), key_of(Value::f64(-0.0)));
  UniqueKeyHash h;
  EXPECT_EQ(h(key_of(Value::f64(0.0))), h(key_of(Value::f64(-0.0))));

  EXPECT_EQ(UniqueKey::from_values(std::vector<Value>{}), UniqueKey{});
  EXPECT_EQ(UniqueKey::from_properties({}, PropertyMap{}), UniqueKey{});
  const std::vector<std::string> ab{"a", "b"};
  EXPECT_FALSE(UniqueKey::from_properties(ab, props({{"a", Value::i64(1)}})).has_value());
  EXPECT_FALSE(UniqueKey::from_properties(ab, props({{"a", Value::i64(1)}, {"b", Value::null()}})).has_value());
}

class UniqueIndexTest : public ::testing::Test {
 protected:
  void insert(uint8_t n, std::vector<std::string> labels, PropertyMap p) { index_.insert_node(nid(n), labels, p); }
  UniqueProbe probe(std::string_view text, std::optional<NodeId> exclude = std::nullopt,
                    std::string_view label = "Person") {
    return index_.lookup_for_write(label, kEmail, key_of(Value::str(std::string(text))), exclude);
  }
  void insert_node_text(const NodeId& n, const std::string& text) {
    index_.insert_node(n, std::vector<std::string>{"Person"}, props({{"email", Value::str(text)}}));
  }
  void install_partial() {
    index_.install_table({"Person", kEmail}, UniqueConstraintIndex{});
    index_.commit();
  }
  UniqueIndex index_;
};

TEST_F(UniqueIndexTest, NoTableAnswersUnknownAndNodeWritesLeaveNoTrace) {
  insert(1, {"Person"}, props({{"email", Value::str("a")}}));
  EXPECT_EQ(probe("a"), UniqueProbe::unknown());
  EXPECT_FALSE(index_.lookup("Person", kEmail, key_of(Value::str("a"))).has_value());
  const std::string_view texts[] = {"a"};
  EXPECT_FALSE(index_.least_text_holders("Person", "email", texts).has_value());
  EXPECT_EQ(index_.journal_size(), 0u);
}

TEST_F(UniqueIndexTest, SeveralHoldersAreRecordedAndShrinkBackToOne) {
  index_.install_complete("Person", kEmail, {}, false);
  insert(1, {"Person"}, props({{"email", Value::str("a")}}));
  insert(2, {"Person"}, props({{"email", Value::str("a")}}));
  auto both = index_.lookup("Person", kEmail, key_of(Value::str("a")));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->size(), 2u);
  EXPECT_EQ(probe("a", nid(1)), UniqueProbe::held(nid(2)));
  EXPECT_EQ(probe("a", nid(2)), UniqueProbe::held(nid(1)));
  const std::string_view texts[] = {"a", "b"};
  EXPECT_EQ(index_.least_text_holders("Person", "email", texts), (Holders{nid(1), std::nullopt}));
  index_.remove_node(nid(1));
  EXPECT_EQ(probe("a"), UniqueProbe::held(nid(2)));
  EXPECT_EQ(probe("a", nid(2)), UniqueProbe::free());
  // A complete table knows every key: the released one is simply free.
  index_.remove_node(nid(2));
  EXPECT_EQ(probe("a"), UniqueProbe::free());
  EXPECT_EQ(index_.lookup("Person", kEmail, key_of(Value::str("a"))), std::vector<NodeId>{});
}

TEST_F(UniqueIndexTest, PartialTableLearnsFromWritesAndLookups) {
  install_partial();
  EXPECT_EQ(probe("a"), UniqueProbe::unknown());
  insert(1, {"Person"}, props({{"email", Value::str("a")}}));
  EXPECT_EQ(probe("a"), UniqueProbe::held(nid(1)));
  // Changing the value releases the old key: known free, not unknown.
  insert(1, {"Person"}, props({{"email", Value::str("b")}}));
  EXPECT_EQ(probe("a"), UniqueProbe::free());
  EXPECT_EQ(probe("b"), UniqueProbe::held(nid(1)));

  using Row = std::pair<UniqueKey, std::optional<NodeId>>;
  const std::vector<Row> rows{{key_of(Value::str("c")), std::nullopt},
                              {key_of(Value::str("d")), nid(7)},
                              // Known already: neither overridden.
                              {key_of(Value::str("a")), nid(8)},
                              {key_of(Value::str("b")), std::nullopt}};
  index_.record_lookup_results("Person", "email", rows, false);
  EXPECT_EQ(probe("c"), UniqueProbe::free());
  EXPECT_EQ(index_.lookup("Person", kEmail, key_of(Value::str("c"))), std::vector<NodeId>{});
  EXPECT_EQ(probe("d"), UniqueProbe::held(nid(7)));
  EXPECT_EQ(probe("a"), UniqueProbe::free());
  EXPECT_EQ(probe("b"), UniqueProbe::held(nid(1)));
  EXPECT_EQ(probe("zzz"), UniqueProbe::unknown());
  // Many texts at once: one the table cannot decide leaves all undecided.
  const std::string_view decided[] = {"a", "b", "d"};
  EXPECT_EQ(index_.least_text_holders("Person", "email", decided), (Holders{std::nullopt, nid(1), nid(7)}));
  const std::string_view undecided[] = {"b", "zzz"};
  EXPECT_FALSE(index_.least_text_holders("Person", "email", undecided).has_value());

  // A flush drops partial tables only.
  index_.install_complete("Person", {std::vector<std::string>{"name"}}, {}, false);
  index_.drop_incomplete();
  EXPECT_EQ(probe("b"), UniqueProbe::unknown());
  EXPECT_TRUE(index_.has_table({"Person", {"name"}}));
  index_.clear();
  EXPECT_FALSE(index_.has_table({"Person", {"name"}}));
}

TEST_F(UniqueIndexTest, RollbackRestoresKeysAndKnownFreeExactly) {
  install_partial();
  insert(2, {"Person"}, props({{"email", Value::str("k2")}}));
  const std::vector<std::pair<UniqueKey, std::optional<NodeId>>> freed{{key_of(Value::str("k")), std::nullopt}};
  index_.record_lookup_results("Person", "email", freed, false);
  index_.commit();
  const auto before = index_.table({"Person", kEmail});

  // The batch: a new node takes the free key k; node 2 is tombstoned; node
  // 2 again rewritten twice.
  insert(1, {"Person"}, props({{"email", Value::str("k")}}));
  index_.remove_node(nid(2));
  insert(2, {"Person"}, props({{"email", Value::str("x")}}));
  insert(2, {"Person"}, props({{"email", Value::str("y")}}));
  EXPECT_EQ(probe("k"), UniqueProbe::held(nid(1)));
  EXPECT_EQ(probe("k2"), UniqueProbe::free());
  index_.rollback();

  EXPECT_EQ(probe("k"), UniqueProbe::free());
  EXPECT_EQ(probe("k2"), UniqueProbe::held(nid(2)));
  EXPECT_EQ(probe("x"), UniqueProbe::unknown());
  EXPECT_EQ(probe("y"), UniqueProbe::unknown());
  auto after = index_.table({"Person", kEmail});
  ASSERT_TRUE(after && before);
  EXPECT_FALSE(after->key_of(nid(1)).has_value());
  EXPECT_EQ(after->key_of(nid(2)), before->key_of(nid(2)));
  EXPECT_EQ(after->key_count(), before->key_count());

  // Nothing to undo right after a commit.
  insert(3, {"Person"}, props({{"email", Value::str("m")}}));
  index_.commit();
  index_.rollback();
  EXPECT_EQ(probe("m"), UniqueProbe::held(nid(3)));
}

TEST_F(UniqueIndexTest, JournaledInstallIsDroppedByRollbackEvenOverAnOlderTable) {
  const PropertyMap a = props({{"email", Value::str("a")}});
  const std::vector<std::pair<NodeId, const PropertyMap*>> rows{{nid(1), &a}};
  index_.install_complete("Person", kEmail, rows, false);
  EXPECT_EQ(probe("a"), UniqueProbe::held(nid(1)));
  index_.install_complete("Person", kEmail, {}, true);
  EXPECT_EQ(probe("a"), UniqueProbe::free());
  index_.rollback();
  EXPECT_EQ(probe("a"), UniqueProbe::unknown());
  EXPECT_FALSE(index_.has_table({"Person", kEmail}));
}

TEST_F(UniqueIndexTest, LabelsDecideWhichTablesANodeEnters) {
  index_.install_complete("Person", kEmail, {}, false);
  index_.install_complete("Admin", kEmail, {}, false);
  index_.install_complete("", kEmail, {}, false);
  insert(1, {"Admin", "Person"}, props({{"email", Value::str("a")}}));
  EXPECT_EQ(probe("a", std::nullopt, "Person"), UniqueProbe::held(nid(1)));
  EXPECT_EQ(probe("a", std::nullopt, "Admin"), UniqueProbe::held(nid(1)));
  EXPECT_EQ(probe("a", std::nullopt, ""), UniqueProbe::held(nid(1)));
  // Without the Admin label the node leaves that table only.
  insert(1, {"Person"}, props({{"email", Value::str("a")}}));
  EXPECT_EQ(probe("a", std::nullopt, "Admin"), UniqueProbe::free());
  EXPECT_EQ(probe("a", std::nullopt, "Person"), UniqueProbe::held(nid(1)));
  // The empty label covers a node of any label, or none.
  insert(2, {}, props({{"email", Value::str("b")}}));
  EXPECT_EQ(probe("b", std::nullopt, ""), UniqueProbe::held(nid(2)));
  // Null and list values hold no key, any number of times.
  insert(3, {"Person"}, props({{"email", Value::null()}}));
  insert(4, {"Person"}, props({{"email", Value::list({})}}));
  auto table = index_.table({"Person", kEmail});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->key_count(), 1u);
}


// What a partial table should answer, kept as plain maps; a rollback goes
// back to the copy taken at the last commit.
struct IndexModel {
  std::map<std::string, std::set<NodeId>> owners;
  std::map<NodeId, std::string> keys;
  std::set<std::string> free;

  void move(const NodeId& n, const std::optional<std::string>& key) {
    auto cur = keys.find(n);
    if (cur != keys.end() && key && cur->second == *key) return;
    if (cur != keys.end()) {
      auto& set = owners[cur->second];
      set.erase(n);
      if (set.empty()) {
        owners.erase(cur->second);
        free.insert(cur->second);
      }
      keys.erase(cur);
    }
    if (key) {
      free.erase(*key);
      owners[*key].insert(n);
      keys[n] = *key;
    }
  }
  void learn(const std::string& key, const std::optional<NodeId>& holder) {
    if (owners.contains(key) || free.contains(key)) return;
    if (holder) {
      move(*holder, key);
    } else {
      free.insert(key);
    }
  }
  UniqueProbe probe(const std::string& key) const {
    if (auto it = owners.find(key); it != owners.end()) return UniqueProbe::held(*it->second.begin());
    return free.contains(key) ? UniqueProbe::free() : UniqueProbe::unknown();
  }
};

NodeId node_number(uint32_t n) {
  Uuid::Bytes b{};
  std::memcpy(b.data() + 12, &n, 4);
  return NodeId(Uuid(b));
}

// Random writes, lookups, commits and rollbacks against the model, with
// enough churn of keys that the table rebuilds itself between batches.
TEST_F(UniqueIndexTest, RandomBatchesAnswerAsAPlainModel) {
  install_partial();
  std::mt19937_64 rng(20261216);
  IndexModel model, committed;
  bool staged = false;
  uint32_t next_new = 100000;
  const auto text = [](uint32_t k) { return "key-" + std::to_string(k) + "-padded-past-inline-size"; };
  const auto check = [&](uint32_t key, int step) {
    const std::string t = text(key);
    ASSERT_EQ(probe(t), model.probe(t)) << "step " << step << " key " << key;
  };
  for (int step = 0; step < 40000; ++step) {
    // Phases of many distinct keys, then of few, so entries are released
    // in bulk.
    const uint32_t universe = (step / 8000) % 2 == 0 ? 9000 : 40;
    const uint32_t key = static_cast<uint32_t>(rng() % universe);
    const NodeId n = node_number(static_cast<uint32_t>(rng() % 3000));
    switch (rng() % 9) {
      case 0:
      case 1:
        insert_node_text(n, text(key));
        model.move(n, text(key));
        staged = true;
        break;
      case 2: {
        const NodeId fresh = node_number(next_new++);
        index_.insert_new_node(fresh, std::vector<std::string>{"Person"}, props({{"email", Value::str(text(key))}}));
        model.move(fresh, text(key));
        staged = true;
        break;
      }
      case 3:
        // A value that forms no key drops the node from the table.
        index_.insert_node(n, std::vector<std::string>{"Person"}, props({{"email", Value::null()}}));
        model.move(n, std::nullopt);
        staged = true;
        break;
      case 4:
        index_.remove_node(n);
        model.move(n, std::nullopt);
        staged = true;
        break;
      case 5: {
        const std::optional<NodeId> holder = rng() % 2 ? std::optional<NodeId>(n) : std::nullopt;
        const std::vector<std::string> texts{text(key)};
        const std::vector<std::optional<NodeId>> holders{holder};
        index_.record_text_lookup_results("Person", "email", texts, holders, staged);
        model.learn(text(key), holder);
        if (!staged) committed = model;
        break;
      }
      case 6:
        if (rng() % 4 == 0) {
          index_.commit();
          committed = model;
          staged = false;
        }
        break;
      case 7:
        if (rng() % 4 == 0) {
          index_.rollback();
          model = committed;
          staged = false;
        }
        break;
      default:
        break;
    }
    for (int i = 0; i < 4; ++i) check(static_cast<uint32_t>(rng() % universe), step);
    if (HasFatalFailure()) return;
  }
  index_.commit();
  for (uint32_t k = 0; k < 9000; ++k) check(k, -1);
  auto table = index_.table({"Person", kEmail});
  ASSERT_TRUE(table);
  EXPECT_EQ(table->key_count(), model.owners.size());
  for (const auto& [n, k] : model.keys) EXPECT_EQ(table->key_of(n), key_of(Value::str(k)));
}

}  // namespace
}  // namespace velk::schema_test
