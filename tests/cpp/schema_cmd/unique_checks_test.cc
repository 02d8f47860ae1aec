#include <gtest/gtest.h>

#include "schema_fixture.h"

namespace velk::schema_test {
namespace {

using Pairs = std::vector<std::pair<std::string, Value>>;

class UniqueChecksTest : public SchemaFixture {
 protected:
  UniqueOwner owner(std::string_view label, Pairs pairs, std::optional<NodeId> writer = std::nullopt) {
    auto r = session_->unique_owner_for_write(label, pairs, writer);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : UniqueOwner::unindexable();
  }
};

TEST_F(UniqueChecksTest, OwnerAcrossCommittedAndStagedWrites) {
  upsert(1, "P", props({{"a", Value::i64(1)}, {"b", Value::str("x")}, {"email", Value::str("b:1")}}));
  commit_batch();
  upsert(2, "P", props({{"a", Value::i64(2)}, {"b", Value::str("x")}}));

  // The first question scans once and installs a complete table.
  EXPECT_EQ(owner("P", {{"b", Value::str("x")}, {"a", Value::i64(1)}}), UniqueOwner::owned(nid(1)));
  auto table = session_->unique_index()->table({"P", {"a", "b"}});
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE(table->complete());
  EXPECT_EQ(owner("P", {{"a", Value::i64(1)}, {"b", Value::str("x")}}), UniqueOwner::owned(nid(1)));
  EXPECT_EQ(owner("P", {{"a", Value::i64(2)}, {"b", Value::str("x")}}), UniqueOwner::owned(nid(2)));
  EXPECT_EQ(owner("P", {{"a", Value::i64(2)}, {"b", Value::str("x")}}, nid(2)), UniqueOwner::free());
  // 1.0 is not the integer 1.
  EXPECT_EQ(owner("P", {{"a", Value::f64(1.0)}, {"b", Value::str("x")}}), UniqueOwner::free());
  EXPECT_EQ(owner("P", {{"a", Value::null()}, {"b", Value::str("x")}}), UniqueOwner::unindexable());

  // The text "b:1" shares its stored equality text with true; not its key.
  EXPECT_EQ(owner("P", {{"email", Value::boolean(true)}}), UniqueOwner::free());
  EXPECT_EQ(owner("P", {{"email", Value::str("b:1")}}), UniqueOwner::owned(nid(1)));

  // Built while node 2 was staged, the table goes with the batch.
  session_->discard_staged();
  EXPECT_FALSE(session_->unique_index()->has_table({"P", {"a", "b"}}));
  EXPECT_EQ(owner("P", {{"a", Value::i64(2)}, {"b", Value::str("x")}}), UniqueOwner::free());
  // Built with nothing staged, it outlives a discard.
  upsert(3, "P", props({{"a", Value::i64(3)}, {"b", Value::str("x")}}));
  session_->discard_staged();
  EXPECT_TRUE(session_->unique_index()->has_table({"P", {"a", "b"}}));
}

TEST_F(UniqueChecksTest, ReopenedSessionStillFindsOwners) {
  upsert(1, "P", props({{"email", Value::str("e")}}));
  commit_batch();
  reopen();
  EXPECT_EQ(owner("P", {{"email", Value::str("e")}}), UniqueOwner::owned(nid(1)));
}

TEST_F(UniqueChecksTest, MergeBatchPrefersNewerStagedNodes) {
  upsert(1, "P", props({{"k", Value::str("x")}}));  // M
  upsert(2, "P", props({{"k", Value::str("y")}}));
  upsert(3, "P", props({{"k", Value::str("z")}}));
  commit_batch();
  upsert(9, "P", props({{"k", Value::str("x")}}));  // N, newer than M
  ASSERT_TRUE(session_->tombstone_node(nid(2)).has_value());
  upsert(4, "Q", props({{"k", Value::str("z")}}));  // another label: no candidate
  upsert(5, "P", props({{"k", Value::str("new")}}));

  const std::vector<std::string> values{"x", "y", "z", "new", "none", "x"};
  auto got = session_->resolve_merge_batch("P", "k", values);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  ASSERT_EQ(got->size(), values.size());
  auto id_of = [&](size_t i) { return (*got)[i] ? std::optional<NodeId>((*got)[i]->id) : std::nullopt; };
  EXPECT_EQ(id_of(0), nid(9));
  EXPECT_EQ(id_of(1), std::nullopt);
  EXPECT_EQ(id_of(2), nid(3));
  EXPECT_EQ(id_of(3), nid(5));
  EXPECT_EQ(id_of(4), std::nullopt);
  EXPECT_EQ(id_of(5), nid(9));
  EXPECT_TRUE((*got)[0]->has_label("P"));

  // The answers were taught: these checks need no scan.
  const std::vector<std::string> k{"k"};
  auto probe = [&](const char* v) {
    return session_->unique_index()->lookup_for_write("P", k, *UniqueKey::from_values(std::vector{Value::str(v)}),
                                                      std::nullopt);
  };
  EXPECT_EQ(probe("x"), UniqueProbe::held(nid(9)));
  EXPECT_EQ(probe("none"), UniqueProbe::free());
  EXPECT_EQ(probe("unasked"), UniqueProbe::unknown());
  // Taught inside a batch with staged nodes: gone with the batch.
  session_->discard_staged();
  EXPECT_EQ(probe("x"), UniqueProbe::unknown());

  auto empty = session_->resolve_merge_batch("P", "k", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace velk::schema_test
