#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "schema_fixture.h"

namespace velk::schema_test {
namespace {

using query::schema::VectorIndexRequest;

std::string pre(std::string_view m) { return "precondition failed: " + std::string(m); }

class SearchIndexCommandTest : public SchemaFixture {};

TEST_F(SearchIndexCommandTest, VectorIndexRefusalsAndDefaults) {
  EXPECT_EQ(ok("CREATE VECTOR INDEX emb ON :Doc(v) METRIC cosine DIMENSION 4"), 1u);
  const auto& d = session_->manifest().vector_indexes.at(0);
  EXPECT_EQ(d.r, 64u);
  EXPECT_EQ(d.l_build, 128u);
  EXPECT_EQ(d.alpha, 1.2f);

  // int8 needs cosine, even under IF NOT EXISTS with the name taken.
  VectorIndexRequest req{"emb", "Doc", "v", 4, VectorMetric::Dot, VectorQuantization::Int8};
  req.if_not_exists = true;
  const size_t before = pointers();
  auto r = query::schema::create_vector_index(*session_, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), pre("vector index `emb`: int8 quantization requires metric cosine"));
  // A non-finite alpha would make the manifest unreadable.
  for (float alpha : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    VectorIndexRequest bad{"other", "Doc", "w", 4};
    bad.alpha = alpha;
    auto refused_alpha = query::schema::create_vector_index(*session_, bad);
    ASSERT_FALSE(refused_alpha.has_value());
    EXPECT_EQ(refused_alpha.error().kind(), StorageError::Kind::Precondition);
  }
  EXPECT_EQ(pointers(), before);

  EXPECT_EQ(refused("CREATE VECTOR INDEX emb ON :Other(v) METRIC dot DIMENSION 4"),
            pre("a vector index named `emb` already exists"));
  EXPECT_EQ(refused("CREATE VECTOR INDEX emb2 ON :Doc(v) METRIC cosine DIMENSION 8"),
            pre("a vector index on (Doc:v) with metric `cosine_similarity` already exists: `emb`"));
  EXPECT_EQ(ok("CREATE VECTOR INDEX emb2 IF NOT EXISTS ON :Doc(v) METRIC cosine DIMENSION 8"), 0u);
  // Another metric on the same property may coexist.
  EXPECT_EQ(ok("CREATE VECTOR INDEX emb_dot ON :Doc(v) METRIC dot DIMENSION 4 WITH {r: 8, alpha: 1.5}"), 1u);
  EXPECT_EQ(session_->manifest().vector_indexes.at(1).r, 8u);
  EXPECT_EQ(session_->manifest().vector_indexes.size(), 2u);
}

TEST_F(SearchIndexCommandTest, FulltextIndexesAndDrops) {
  EXPECT_EQ(ok("CREATE FULLTEXT INDEX ft ON :Doc(title, body, title)"), 1u);
  EXPECT_EQ(session_->manifest().text_indexes.at(0).properties, (std::vector<std::string>{"body", "title"}));
  EXPECT_EQ(refused("CREATE FULLTEXT INDEX ft2 ON :Doc(body, title)"),
            pre("a text index on (Doc:body,title) already exists: `ft`"));
  EXPECT_EQ(refused("CREATE FULLTEXT INDEX ft ON :Other(x)"), pre("a text index named `ft` already exists"));
  EXPECT_EQ(ok("CREATE FULLTEXT INDEX ft IF NOT EXISTS ON :Other(x)"), 0u);

  EXPECT_EQ(refused("DROP FULLTEXT INDEX nope"), pre("no text index named `nope` exists"));
  EXPECT_EQ(refused("DROP VECTOR INDEX nope"), pre("no vector index named `nope` exists"));
  EXPECT_EQ(ok("DROP VECTOR INDEX nope IF EXISTS"), 0u);
  EXPECT_EQ(ok("DROP INDEX nope IF EXISTS"), 0u);

  // A drop removes the declaration with its build state, LSN state and
  // tables; a re-create under the name starts without stale build state.
  {
    Manifest next = session_->manifest().next_version(session_->writer_id());
    next.search_index_builds.push_back(SearchIndexBuildState{SstKind::TextIndex, "ft", "sig", 3});
    next.search_index_builds.push_back(SearchIndexBuildState{SstKind::VectorGraph, "ft", "sig", 3});
    SearchLsmState lsm;
    lsm.index_name = "ft";
    lsm.kind = SearchIndexKind::Text;
    next.search_lsm.push_back(lsm);
    SstDescriptor sst;
    sst.kind = SstKind::TextIndex;
    sst.scope = "ft";
    sst.path = "sst/level0/ft.fts";
    next.ssts.push_back(sst);
    ASSERT_TRUE(session_->apply_schema_change(std::move(next), SchemaInstall::Create).has_value());
  }
  EXPECT_EQ(ok("DROP FULLTEXT INDEX ft"), 1u);
  const Manifest& m = session_->manifest();
  EXPECT_TRUE(m.text_indexes.empty());
  EXPECT_TRUE(m.search_lsm.empty());
  EXPECT_TRUE(m.ssts.empty());
  ASSERT_EQ(m.search_index_builds.size(), 1u);  // the vector build of that name stays
  EXPECT_EQ(m.search_index_builds[0].kind, SstKind::VectorGraph);
  EXPECT_EQ(ok("CREATE FULLTEXT INDEX ft ON :Doc(body)"), 1u);
}

TEST_F(SearchIndexCommandTest, SupersededWriterPublishesNothing) {
  auto other = WriterSession::open(store_);  // claims the namespace with a newer epoch
  ASSERT_TRUE(other.has_value());
  const uint64_t mine = session_->epoch();
  auto r = query::schema::create_text_index(**other, "t", "L", std::vector<std::string>{"p"}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_GT((*other)->epoch(), mine);
  const size_t before = pointers();
  const uint64_t version = session_->manifest().version;
  auto stale = query::schema::create_text_index(*session_, "u", "L", std::vector<std::string>{"q"}, false);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind(), StorageError::Kind::Fenced) << stale.error().to_string();
  EXPECT_EQ(pointers(), before);
  EXPECT_EQ(session_->manifest().version, version);
}

class PropertyIndexCommandTest : public SchemaFixture {};

TEST_F(PropertyIndexCommandTest, SinglePropertyIndexInfersTypeAndRefusesRepeats) {
  upsert(1, "M", props({{"year", Value::null()}}));
  upsert(2, "M", props({{"year", Value::i64(3)}}));
  upsert(3, "M", props({{"year", Value::str("late")}}));
  commit_batch();
  EXPECT_EQ(ok("CREATE INDEX FOR (m:M) ON (m.year)"), 1u);
  EXPECT_EQ(ok("CREATE INDEX FOR (m:M) ON (m.title)"), 1u);
  const LabelDef* def = session_->manifest().schema.label("M");
  ASSERT_TRUE(def);
  ASSERT_EQ(def->properties.size(), 2u);
  EXPECT_EQ(def->properties[0].data_type, DataType(DataTypeKind::Int64));
  EXPECT_TRUE(def->properties[0].indexed);
  EXPECT_EQ(def->properties[1].data_type, DataType(DataTypeKind::Utf8));
  EXPECT_EQ(refused("CREATE INDEX FOR (m:M) ON (m.year)"), pre("an index on M(year) already exists"));
  EXPECT_EQ(ok("CREATE INDEX IF NOT EXISTS FOR (m:M) ON (m.year)"), 0u);

  // On a unique property: stays unique, becomes indexed.
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE"), 1u);
  EXPECT_EQ(ok("CREATE INDEX FOR (p:P) ON (p.email)"), 1u);
  const PropertyDef& email = session_->manifest().schema.label("P")->properties.at(0);
  EXPECT_TRUE(email.unique && email.indexed);
}

TEST_F(PropertyIndexCommandTest, CompositeIndexes) {
  EXPECT_EQ(refused("CREATE INDEX FOR (n:L) ON (n.a, n.b, n.a)"),
            pre(R"(duplicate property in composite index over L: ["a", "b", "a"])"));
  EXPECT_EQ(ok("CREATE INDEX FOR (n:L) ON (n.a, n.b)"), 1u);
  const IndexDef& idx = session_->manifest().schema.indexes.at(0);
  EXPECT_EQ(idx.name, Schema::index_name("L", std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(refused("CREATE INDEX other FOR (n:L) ON (n.b, n.a)"),
            pre(fmt::format("index `{}` on L(a, b) already exists", idx.name)));
  EXPECT_EQ(ok("CREATE INDEX other IF NOT EXISTS FOR (n:L) ON (n.b, n.a)"), 0u);
  // A taken name is refused even with IF NOT EXISTS.
  EXPECT_EQ(refused(fmt::format("CREATE INDEX {} IF NOT EXISTS FOR (n:L) ON (n.c, n.d)", idx.name)),
            pre(fmt::format("an index named `{}` already exists", idx.name)));
  const LabelDef* def = session_->manifest().schema.label("L");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->properties.size(), 2u);
  EXPECT_FALSE(def->properties[0].indexed);
}

TEST_F(PropertyIndexCommandTest, UniqueConstraintChecksStoredNodes) {
  upsert(1, "N", props({{"v", Value::i64(1)}, {"s", Value::str("x")}}));
  upsert(2, "N", props({{"v", Value::f64(1.0)}, {"s", Value::str("x")}}));
  upsert(3, "N", props({{"s", Value::null()}}));
  upsert(4, "N", props({{"s", Value::null()}}));
  commit_batch();
  // 1 and 1.0 differ; nodes without the value never collide.
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (n:N) REQUIRE n.v IS UNIQUE"), 1u);
  EXPECT_EQ(session_->manifest().schema.label("N")->properties.at(0).data_type, DataType(DataTypeKind::Int64));
  EXPECT_EQ(refused("CREATE CONSTRAINT FOR (n:N) REQUIRE n.s IS UNIQUE"),
            pre(R"(cannot create unique constraint on N(s): duplicate (s=Str("x")) already exists)"));
  // (x, 1) and (x, 1.0) differ; nodes lacking z are skipped.
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (n:N) REQUIRE (n.s, n.v) IS UNIQUE"), 1u);
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (n:N) REQUIRE (n.s, n.z) IS UNIQUE"), 1u);
  EXPECT_EQ(session_->manifest().schema.constraints.size(), 3u);
}

TEST_F(PropertyIndexCommandTest, ConstraintRefusals) {
  EXPECT_EQ(refused("CREATE CONSTRAINT FOR (n:N) REQUIRE (n.a, n.b, n.a) IS UNIQUE"),
            pre("property 'a' is listed twice in the same constraint"));
  EXPECT_EQ(ok("CREATE CONSTRAINT named FOR (n:N) REQUIRE (n.a, n.b) IS UNIQUE"), 1u);
  EXPECT_EQ(refused("CREATE CONSTRAINT named IF NOT EXISTS FOR (n:N) REQUIRE n.c IS UNIQUE"),
            pre("a constraint named 'named' already exists with a different definition"));
  EXPECT_EQ(refused("CREATE CONSTRAINT FOR (n:N) REQUIRE (n.b, n.a) IS UNIQUE"),
            pre("a uniqueness constraint on N(b, a) already exists"));
  EXPECT_EQ(ok("CREATE CONSTRAINT named IF NOT EXISTS FOR (n:N) REQUIRE (n.b, n.a) IS UNIQUE"), 0u);
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (n:N) REQUIRE n.c IS UNIQUE"), 1u);
  EXPECT_EQ(refused("CREATE CONSTRAINT again FOR (n:N) REQUIRE n.c IS UNIQUE"),
            pre("a uniqueness constraint on N(c) already exists"));
  auto empty = query::schema::create_unique_constraint(*session_, std::nullopt, "N", {}, false);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), pre("a uniqueness constraint requires at least one property"));
}

TEST_F(PropertyIndexCommandTest, ShowListsGeneratedNames) {
  EXPECT_EQ(ok("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE"), 1u);
  EXPECT_EQ(ok("CREATE INDEX FOR (p:Person) ON (p.email)"), 1u);
  auto idx = schema("SHOW INDEXES");
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(idx->columns, (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
  std::vector<std::string> names;
  for (const exec::Row& row : idx->rows) names.push_back(*row.get("name")->as_string());
  EXPECT_NE(std::find(names.begin(), names.end(), "index_Person_email"), names.end());
  auto cons = schema("SHOW CONSTRAINTS");
  ASSERT_TRUE(cons.has_value());
  ASSERT_EQ(cons->rows.size(), 1u);
  EXPECT_EQ(std::string(*cons->rows[0].get("name")->as_string()), "uniq_Person_email");
}

}  // namespace
}  // namespace velk::schema_test
