#include "query/exec/write/unique_node_check.h"
#include "query/exec/write/write_checks.h"
#include "query/exec/write/write_lookup.h"
#include "writer_fixture.h"

namespace velk::writer_test {
namespace {

class ChecksTest : public WriterFixture {};

TEST_F(ChecksTest, VectorDimension) {
  declare_vector("Doc", "emb", 3);
  open();
  commit("CREATE (:Doc {emb: [1, 2.5, 3]})");
  auto live = nodes("Doc");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(*live[0].properties.get("emb"), Value::vec({1.0f, 2.5f, 3.0f}));
  EXPECT_EQ(error_of("CREATE (:Doc {emb: [1, 'x', 3]})"),
            "constraint violation: Doc.emb must be a numeric vector for index `Doc_emb_vec` (dimension constraint)");
  EXPECT_EQ(error_of("CREATE (:Doc {emb: [1, 2]})"),
            "constraint violation: Doc.emb embedding has dim 2 but vector index `Doc_emb_vec` declares 3 (dimension "
            "constraint)");
  // Dimension is tested before finiteness.
  EXPECT_EQ(error_of("CREATE (:Doc {emb: [1.0, 0.0 / 0.0, 2.0]})"),
            "constraint violation: Doc.emb embedding contains a non-finite component (NaN or infinity) for vector "
            "index `Doc_emb_vec`");
  // Other labels are not checked; a SET of another property skips the index.
  commit("CREATE (:Other {emb: 'text'})");
  commit("MATCH (d:Doc) SET d.title = 'x'");
}

TEST_F(ChecksTest, SetMapRunsChecksInOrder) {
  declare("U", "email", /*unique=*/true, /*nullable=*/false);
  declare_composite("U", {"a", "b"});
  open();
  commit("CREATE (:U {email: 'x', a: 1, b: 2}), (:U {email: 'y', a: 1, b: 3})");
  struct Case {
    const char* query;
    const char* message;
  };
  const Case cases[] = {
      // Round-trip before uniqueness.
      {"MATCH (n:U {email: 'y'}) SET n += {email: 'x', t: [n]}",
       "runtime: property `t` cannot round-trip: NODE is not storable (only scalars, lists, and string-keyed maps "
       "round-trip)"},
      // Unique before composite.
      {"MATCH (n:U {email: 'y'}) SET n += {email: 'x', b: 2}",
       "constraint violation: U.email = Str(\"x\") already held by another node (unique constraint)"},
      // Composite before NOT NULL.
      {"MATCH (n:U {email: 'y'}) SET n = {a: 1, b: 2}",
       "constraint violation: (a = I64(1), b = I64(2)) already exists (composite unique constraint on U)"},
      {"MATCH (n:U {email: 'y'}) SET n = {a: 1}",
       "constraint violation: U.email is declared NOT NULL but is missing (not-null constraint)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.query), c.message) << c.query;
  // Writing a node's own unique values again is no conflict.
  commit("MATCH (n:U {email: 'x'}) SET n += {email: 'x', a: 1, b: 2}");
  // A composite with a null component does not apply.
  commit("MATCH (n:U {email: 'y'}) SET n.b = null");
  commit("CREATE (:U {email: 'z', a: 1})");
}

TEST_F(ChecksTest, ClientUpsertCheck) {
  declare("P", "email", /*unique=*/true);
  declare("P", "code", /*unique=*/true);
  declare_composite("P", {"a", "b"});
  open();
  const std::vector<std::string> labels{"P"};
  const NodeId first = NodeId::generate();
  PropertyMap props{{"email", Value::str("e")}, {"code", Value::i64(7)}, {"a", Value::i64(1)}, {"b", Value::i64(2)}};
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, props, first), std::nullopt);
  ASSERT_TRUE(session_->upsert_node("P", first, NodeWriteRecord{props, 0, {}}).has_value());
  // The same node again: no conflict with itself.
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, props, first), std::nullopt);
  // Another node: the first single-property candidate in definition order wins over the composite.
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, props, NodeId::generate()),
            "P.email = Str(\"e\") already exists (unique constraint)");
  PropertyMap only_composite{{"a", Value::i64(1)}, {"b", Value::i64(2)}};
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, only_composite),
            "(a = I64(1), b = I64(2)) already exists (composite unique constraint on P)");
  PropertyMap null_component{{"a", Value::i64(1)}, {"b", Value::null()}};
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, null_component), std::nullopt);
  // A committed holder is found as well; a label without constraints passes.
  ASSERT_TRUE(session_->commit_batch().has_value());
  PropertyMap code{{"code", Value::i64(7)}};
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, labels, code), "P.code = I64(7) already exists (unique constraint)");
  const std::vector<std::string> other{"Q"};
  EXPECT_EQ(writer::check_unique_node_upserts(*session_, other, code), std::nullopt);
}

TEST_F(ChecksTest, WriteLookupFindsStagedNodesThroughTheUniqueIndex) {
  declare("Person", "id", /*unique=*/true);
  open();
  ASSERT_TRUE(run("CREATE (:Person {id: 5.0, name: 'a'})").has_value());
  Snapshot snap = Snapshot::capture_for_write(*session_);
  auto found = writer::lookup_node_for_write("Person", "id", RuntimeValue::integer(5), *session_, snap, true);
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(*(*found)->properties.get("name"), Value::str("a"));
  auto missing = writer::lookup_node_for_write("Person", "id", RuntimeValue::integer(6), *session_, snap, true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto null = writer::lookup_node_for_write("Person", "id", RuntimeValue::null(), *session_, snap, true);
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->has_value());
}

TEST(NumericKeyVariants, Table) {
  using writer::KeyPairs;
  struct Case {
    KeyPairs key;
    std::optional<size_t> variants;
  };
  const Case cases[] = {
      {{{"k", Value::i64(3)}}, 2},
      {{{"k", Value::f64(3.5)}}, 1},
      {{{"k", Value::f64(3.0)}}, 2},
      {{{"k", Value::f64(9007199254740992.0)}}, std::nullopt},
      {{{"k", Value::f64(std::nan(""))}}, std::nullopt},
      {{{"k", Value::str("s")}, {"n", Value::i64(1)}}, 2},
  };
  for (const Case& c : cases) {
    auto v = writer::numeric_key_variants(c.key);
    EXPECT_EQ(v ? std::optional<size_t>(v->size()) : std::nullopt, c.variants) << c.key[0].second.fmt_debug();
  }
  auto three = writer::numeric_key_variants({{"k", Value::i64(3)}});
  EXPECT_EQ((*three)[1][0].second, Value::f64(3.0));
  KeyPairs eight;
  for (int i = 0; i < 8; ++i) eight.emplace_back("p" + std::to_string(i), Value::i64(i));
  EXPECT_EQ(writer::numeric_key_variants(eight)->size(), 256u);
  eight.emplace_back("p8", Value::i64(8));
  EXPECT_FALSE(writer::numeric_key_variants(eight).has_value());
}

}  // namespace
}  // namespace velk::writer_test
