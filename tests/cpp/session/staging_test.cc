#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "session_fixture.h"
#include "storage/session/schema_declaration.h"
#include "storage/session/staged_withdraw.h"

namespace velk::session_test {
namespace {

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = StoreHandle{InMemoryStore::create(), "", "ns"};
    s_ = open_ok(handle_);
    ASSERT_TRUE(s_);
  }
  StoreHandle handle_;
  std::unique_ptr<WriterSession> s_;
};

TEST_F(StagingTest, RepeatedKeyKeepsBothRecordsAndOverlayShowsLatest) {
  stage_node(*s_, 1, 10);
  stage_node(*s_, 1, 20);
  ASSERT_EQ(s_->pending_wal().size(), 2u);
  ASSERT_EQ(s_->pending_records().size(), 2u);
  EXPECT_LT(s_->pending_wal()[0].lsn, s_->pending_wal()[1].lsn);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(s_->pending_wal()[i].lsn, s_->pending_records()[i].lsn);
  EXPECT_EQ(s_->staged().entry_count(), 1u);
  // The WAL record is the encoded entry of the staged mutation.
  auto entry = WalEntry::decode(s_->pending_wal()[1].payload.span());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->key, MemKey::node(node(1)));
  EXPECT_EQ(entry->lsn, s_->pending_wal()[1].lsn);

  auto got = s_->staged_node(node(1));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->present());
  EXPECT_EQ(*got->value->properties.get("n")->as_i64(), 20);
  EXPECT_EQ(got->value->lsn, s_->pending_wal()[1].lsn);
  EXPECT_EQ(got->value->labels, (std::set<std::string, std::less<>>{"Item"}));
  EXPECT_TRUE(s_->node_staged());

  ASSERT_TRUE(s_->tombstone_node(node(1)).has_value());
  EXPECT_TRUE(s_->staged_node(node(1))->deleted());
  EXPECT_TRUE(s_->staged_node(node(2))->absent());
}

TEST_F(StagingTest, DiscardAfterKeepsTheFirstRecordsAndTheirUniqueKeys) {
  const UniqueConstraintId uid{"Item", {"n"}};
  s_->unique_index()->install_table(uid, UniqueTable{});
  s_->unique_index()->commit_staged();
  auto probe = [&](int64_t n) {
    const UniqueKey k = *UniqueKey::from_values(std::vector<Value>{Value::i64(n)});
    return s_->unique_index()->lookup_for_write("Item", uid.properties, k, std::nullopt);
  };
  stage_node(*s_, 1, 10);
  stage_node(*s_, 2, 20);
  ASSERT_TRUE(s_->upsert_edge("R", node(1), node(2), PropertyMap{}, 0).has_value());
  ASSERT_TRUE(s_->tombstone_node(node(2)).has_value());
  const size_t keep = pending_record_count(*s_);
  const std::vector<WalRecord> before = s_->pending_wal();
  const UniqueLookup released = probe(20);
  // Enough further records for the key order to start its runs.
  for (uint64_t i = 0; i < 5000; ++i) stage_node(*s_, 100 + i, 1000 + static_cast<int64_t>(i));
  stage_node(*s_, 1, 30);  // a later version of a kept node
  const uint64_t lsn_before = s_->next_lsn();

  withdraw_staged_after(*s_, keep);
  EXPECT_EQ(s_->next_lsn(), lsn_before);
  const std::vector<WalRecord> after = s_->pending_wal();
  ASSERT_EQ(after.size(), keep);
  for (size_t i = 0; i < keep; ++i) {
    EXPECT_EQ(after[i].lsn, before[i].lsn);
    EXPECT_EQ(after[i].payload.view(), before[i].payload.view());
  }
  EXPECT_EQ(*s_->staged_node(node(1))->value->properties.get("n")->as_i64(), 10);
  EXPECT_TRUE(s_->staged_node(node(2))->deleted());
  EXPECT_TRUE(s_->staged_node(node(100))->absent());
  EXPECT_TRUE(s_->node_staged());
  // The kept writes hold their keys again; the withdrawn ones do not.
  EXPECT_EQ(probe(10), UniqueLookup::owned(node(1)));
  EXPECT_EQ(probe(20), released);
  EXPECT_EQ(probe(30), UniqueLookup::unknown());
  EXPECT_EQ(probe(1000), UniqueLookup::unknown());

  auto c = s_->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)->record_count, keep);
  EXPECT_EQ(committed_nodes(*s_), (std::map<NodeId, int64_t>{{node(1), 10}}));
}

TEST_F(StagingTest, LabelsAreInternedOnceAndRecordLabelsReplaced) {
  NodeWriteRecord rec{{}, 3, {7, 8}};
  ASSERT_TRUE(s_->upsert_node(std::nullopt, node(1), rec).has_value());
  ASSERT_TRUE(s_->upsert_node("A", node(2), rec).has_value());
  ASSERT_TRUE(s_->upsert_node("B", node(3), rec).has_value());
  ASSERT_TRUE(s_->upsert_node("A", node(4), rec).has_value());
  EXPECT_EQ(s_->label_dict().names(), (std::vector<std::string>{"A", "B"}));
  auto rec_of = [&](uint64_t id) {
    return *NodeWriteRecord::from_json(*s_->staged().get(MemKey::node(node(id)))->payload);
  };
  EXPECT_TRUE(rec_of(1).labels.empty());
  EXPECT_EQ(rec_of(2).labels, std::vector<uint32_t>{0});
  EXPECT_EQ(rec_of(3).labels, std::vector<uint32_t>{1});
  EXPECT_EQ(rec_of(4).labels, std::vector<uint32_t>{0});
  EXPECT_EQ(rec_of(4).schema_version, 3u);
}

TEST_F(StagingTest, EdgesStageAndReadBack) {
  ASSERT_TRUE(s_->upsert_edge("KNOWS", node(1), node(2), PropertyMap{{"w", Value::i64(5)}}, 2).has_value());
  ASSERT_TRUE(s_->tombstone_edge("KNOWS", node(2), node(1)).has_value());
  auto e = s_->staged_edge("KNOWS", node(1), node(2));
  ASSERT_TRUE(e.has_value() && e->present());
  EXPECT_EQ(*e->value->properties.get("w")->as_i64(), 5);
  EXPECT_EQ(e->value->schema_version, 2u);
  EXPECT_TRUE(s_->staged_edge("KNOWS", node(2), node(1))->deleted());
  EXPECT_TRUE(s_->staged_edge("LIKES", node(1), node(2))->absent());
  EXPECT_FALSE(s_->node_staged());
}

TEST_F(StagingTest, UnknownLabelIdInStagedNodeIsInvariant) {
  const uint64_t lsn = *s_->take_lsn();
  NodeWriteRecord rec{{}, 0, {5}};
  ASSERT_TRUE(s_->stage(MemKey::node(node(9)), WalOp::upsert(*rec.to_json()), lsn).has_value());
  auto got = s_->staged_node(node(9));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), StorageError::Kind::Invariant);
  EXPECT_EQ(got.error().to_string(),
            "invariant violation: staged node " + node(9).to_string() + " references unknown label id 5");
}

TEST_F(StagingTest, LsnExhaustionRefusesInsteadOfReusing) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  s_->set_next_lsn_for_testing(kMax - 1);
  EXPECT_EQ(*s_->tombstone_node(node(1)), kMax - 1);
  EXPECT_EQ(*s_->tombstone_node(node(2)), kMax);
  auto third = s_->tombstone_node(node(3));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind(), StorageError::Kind::Invariant);
  EXPECT_EQ(s_->pending_wal().size(), 2u);
  EXPECT_TRUE(s_->staged_node(node(3))->absent());
  // The batch staged before exhaustion still commits.
  auto c = s_->commit_batch();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ((*c)->last_lsn, kMax);
}

TEST_F(StagingTest, UniqueIndexFollowsStagingAndRollsBackOnDiscard) {
  const UniqueConstraintId uid{"Item", {"n"}};
  s_->unique_index()->install_table(uid, UniqueTable{});
  s_->unique_index()->commit_staged();
  const UniqueKey k10 = *UniqueKey::from_values(std::vector<Value>{Value::i64(10)});

  stage_node(*s_, 1, 10);
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, std::nullopt),
            UniqueLookup::owned(node(1)));
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, node(1)), UniqueLookup::free());
  // A node of another label does not touch the Item table.
  stage_node(*s_, 2, 10, "Other");
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, std::nullopt),
            UniqueLookup::owned(node(1)));

  const uint64_t lsn_before = s_->next_lsn();
  StagedWrites::discard(*s_);
  EXPECT_TRUE(s_->pending_wal().empty());
  EXPECT_TRUE(s_->staged().empty());
  EXPECT_FALSE(s_->node_staged());
  EXPECT_EQ(s_->next_lsn(), lsn_before);
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, std::nullopt),
            UniqueLookup::unknown());

  // Committed keys survive a later discard; a staged tombstone releases it,
  // and a released key is known to be free.
  stage_node(*s_, 1, 10);
  ASSERT_TRUE(s_->commit_batch().has_value());
  ASSERT_TRUE(s_->tombstone_node(node(1)).has_value());
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, std::nullopt),
            UniqueLookup::free());
  s_->discard_staged();
  EXPECT_EQ(s_->unique_index()->lookup_for_write("Item", uid.properties, k10, std::nullopt),
            UniqueLookup::owned(node(1)));
}

TEST(SnapshotEveryTest, ParsesOnlyPlainUnsignedDecimals) {
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 0}, {"", 0},     {"+", 0},  {"3", 3},        {"+10", 10},
      {" 10", 0},        {"10a", 0},  {"-1", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(WriterSession::parse_snapshot_every(in), want) << (in ? *in : "<unset>");
  }
}

TEST(DeclarePropertyTest, DeclaresAndMergesFlags) {
  Schema s;
  ASSERT_TRUE(declare_property(s, "Person", "email", DataType(DataTypeKind::Utf8), false, true).has_value());
  ASSERT_EQ(s.labels.size(), 1u);
  const auto& props = s.labels.at("Person").properties;
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0], (PropertyDefRepr{"email", DataType(DataTypeKind::Utf8), true, false, true}));

  // Flags only ever turn on; type and nullability stay.
  ASSERT_TRUE(declare_property(s, "Person", "email", DataType(DataTypeKind::Int64), true, false).has_value());
  ASSERT_TRUE(declare_property(s, "Person", "email", DataType(DataTypeKind::Int64), false, false).has_value());
  EXPECT_EQ(s.labels.at("Person").properties,
            (std::vector<PropertyDefRepr>{{"email", DataType(DataTypeKind::Utf8), true, true, true}}));

  const std::vector<std::string> names = {"nope", "email"};
  EXPECT_EQ(label_property(s.label("Person"), names), nullptr);
  EXPECT_EQ(label_property(s.label("Person"), std::vector<std::string>{"email", "nope"})->name, "email");
  EXPECT_EQ(label_property(nullptr, names), nullptr);
}

TEST(DeclarePropertyTest, RejectsBadNamesBeforeAppending) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "core error: schema error: property name must be non-empty"},
      {"__x", "core error: schema error: property name '__x' uses the reserved '__' prefix"},
      {"lsn", "core error: schema error: property name 'lsn' collides with an engine-managed column"},
  };
  for (const auto& [name, text] : cases) {
    Schema s;
    auto r = declare_property(s, "L", name, DataType(DataTypeKind::Utf8), false, false);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().to_string(), text);
    EXPECT_TRUE(s.labels.at("L").properties.empty());
  }
}

// Stored edge counts stand for MATCH only while no edge can lack an endpoint:
// an edge upsert or a node tombstone staged outside a checked scope ends
// that until a reader proves the state again; checked writes keep it.
TEST_F(StagingTest, EdgeEndpointProofFollowsUncheckedWrites) {
  EdgeEndpointProof& proof = *s_->endpoint_proof();
  auto proven = [&] { return proof.proven(proof.generation()); };
  auto commit = [&] { ASSERT_TRUE(s_->commit_batch().has_value()); };
  EXPECT_TRUE(proven());  // an empty namespace

  stage_node(*s_, 1, 1);
  stage_node(*s_, 2, 2);
  {
    const WriterSession::CheckedEndpoints checked(*s_);
    ASSERT_TRUE(s_->upsert_edge("R", node(1), node(2), {}, 1).has_value());
    ASSERT_TRUE(s_->tombstone_node(node(2)).has_value());
  }
  EXPECT_FALSE(s_->staged_unchecked());
  commit();
  EXPECT_TRUE(proven());

  struct Case {
    const char* name;
    std::function<void()> stage;
  };
  const Case unchecked[] = {
      {"edge upsert", [&] { ASSERT_TRUE(s_->upsert_edge("R", node(1), node(9), {}, 0).has_value()); }},
      {"node tombstone", [&] { ASSERT_TRUE(s_->tombstone_node(node(1)).has_value()); }},
  };
  for (const Case& c : unchecked) {
    c.stage();
    EXPECT_TRUE(s_->staged_unchecked()) << c.name;
    commit();
    EXPECT_FALSE(proven()) << c.name;
    // Checked writes over an unproven state prove nothing.
    stage_node(*s_, 3, 3);
    commit();
    EXPECT_FALSE(proven()) << c.name;
    // A reader's proof holds for the state it read, not for a later one.
    const uint64_t read = proof.generation();
    stage_node(*s_, 4, 4);
    commit();
    proof.prove(read);
    EXPECT_FALSE(proven()) << c.name;
    proof.prove(proof.generation());
    EXPECT_TRUE(proven()) << c.name;
  }

  // What the batch held is forgotten with it; a node upsert and an edge
  // tombstone never lose an endpoint.
  ASSERT_TRUE(s_->upsert_edge("R", node(1), node(9), {}, 0).has_value());
  s_->discard_staged();
  EXPECT_FALSE(s_->staged_unchecked());
  stage_node(*s_, 5, 5);
  ASSERT_TRUE(s_->tombstone_edge("R", node(1), node(2)).has_value());
  EXPECT_FALSE(s_->staged_unchecked());
  commit();
  EXPECT_TRUE(proven());
}

}  // namespace
}  // namespace velk::session_test
