#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "query/optimize/pipeline.h"
#include "query/run_cypher.h"
#include "query/short_read.h"
#include "query/statement_cache.h"
#include "schema_fixture.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/lsm_base/compaction_settings.h"

namespace velk::schema_test {
namespace {

using query::PreparedStatement;
using query::StatementCache;

// Rows rendered in order, or the error's text.
std::string rendered(const query::CypherResult& r) {
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& c : r->columns) out += c + ",";
  for (size_t row = 0; row < r->rows.size(); ++row) {
    out += "\n";
    for (size_t col = 0; col < r->rows.width(); ++col) out += r->rows.value(row, col).debug() + ";";
  }
  return out;
}

class StatementCacheTest : public SchemaFixture {
 protected:
  query::CypherResult cypher(std::string_view text, StatementCache* statements, exec::Params params = {}) {
    return query::run_cypher(*session_, cache_, params, text, nullptr, statements);
  }

  // The plan a statement gets when everything is planned afresh now.
  plan::LogicalPlan fresh_plan(std::string_view text, bool multiway = false) {
    auto stmt = parser::parse_text(text);
    EXPECT_TRUE(stmt.has_value()) << text;
    const auto statistics = plan::PlannerStatistics::collect(session_->manifest());
    const plan::optimize::Switches switches{[=] { return multiway; }, [=] { return multiway; }};
    auto planned = plan::optimize::optimize_with_statistics(*stmt, statistics, switches);
    EXPECT_TRUE(planned.has_value()) << text;
    return std::move(*planned);
  }

  void compact() {
    const CompactionBasis basis = session_->compaction_basis();
    auto prepared = execute_compaction(basis, CompactionContext{session_->store(), nullptr}, basis.manifest().schema,
                                       compaction_base_bytes(), compaction_level_ratio());
    ASSERT_TRUE(prepared) << prepared.error().to_string();
    ASSERT_TRUE(session_->install_compaction(std::move(*prepared)));
  }

  CacheSet cache_ = client_cache_set(1 << 20);
};

// Between two runs of the same texts, every kind of manifest change: the
// kept plan must be the one planning afresh gives, and the rows those of an
// uncached run.
TEST_F(StatementCacheTest, KeptPlansFollowEveryManifestChange) {
  const std::vector<std::string> texts = {
      "MATCH (p:P {k: 2}) RETURN p.name AS name",
      "MATCH (a:A), (b:B) WHERE a.k = b.k RETURN a.k AS k, b.name AS name",
      "MATCH (p:P) WHERE p.k >= 1 RETURN count(*) AS n",
  };
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"commit", [&] { ASSERT_TRUE(cypher("CREATE (:P {k: 2, name: 'two'}), (:A {k: 2}), (:A {k: 3})", nullptr)); }},
      {"flush", [&] { ASSERT_TRUE(session_->flush(session_->manifest().schema)); }},
      {"commit after flush", [&] { ASSERT_TRUE(cypher("CREATE (:B {k: 2, name: 'b2'}), (:P {k: 1, name: 'one'})", nullptr)); }},
      {"second flush", [&] { ASSERT_TRUE(session_->flush(session_->manifest().schema)); }},
      {"compaction", [&] { compact(); }},
      {"create constraint", [&] { ok("CREATE CONSTRAINT pk FOR (p:P) REQUIRE p.k IS UNIQUE"); }},
      {"delete", [&] { ASSERT_TRUE(cypher("MATCH (p:P {k: 2}) DELETE p", nullptr)); }},
      {"create index", [&] { ok("CREATE INDEX bk FOR (b:B) ON (b.k)"); }},
      {"create text index", [&] { ok("CREATE FULLTEXT INDEX ft ON :B(name)"); }},
      {"drop text index", [&] { ok("DROP FULLTEXT INDEX ft"); }},
  };
  StatementCache statements;
  for (const auto& text : texts) ASSERT_TRUE(cypher(text, &statements)) << text;
  for (const auto& [change, apply] : changes) {
    apply();
    for (const auto& text : texts) {
      const auto cached = cypher(text, &statements);
      EXPECT_EQ(rendered(cached), rendered(cypher(text, nullptr))) << change << ": " << text;
      auto kept = statements.find(text, session_->current(), false);
      ASSERT_TRUE(kept) << change << ": " << text;
      EXPECT_TRUE(kept->plan.eq(fresh_plan(text))) << change << ": " << text;
      // A second run with nothing changed takes the kept plan.
      EXPECT_EQ(statements.find(text, session_->current(), false), kept);
      EXPECT_EQ(rendered(cypher(text, &statements)), rendered(cached)) << change << ": " << text;
    }
  }
}

// Only reads whose work the text and parameters bound may skip the
// statement thread; anything that scans, expands, calls a procedure, loops
// over a list or matches a regular expression stays interruptible. A kept
// plan carries the verdict of its own manifest.
TEST_F(StatementCacheTest, ShortReadsAreTheBoundedOnes) {
  ok("CREATE INDEX bk FOR (b:B) ON (b.k)");
  ASSERT_TRUE(cypher("CREATE (:P {k: 1, name: 'one'})-[:R]->(:B {k: 1})", nullptr));
  // Kept plans carry the verdict of their manifest: the same lookup is a
  // scan before the constraint and short after it.
  StatementCache statements;
  const std::string lookup = "MATCH (p:P {k: $k}) RETURN p.name AS name";
  exec::Params params;
  params.insert("k", exec::RuntimeValue::integer(1));
  ASSERT_TRUE(cypher(lookup, &statements, params));
  auto kept = statements.find(lookup, session_->current(), false);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->short_read);
  ok("CREATE CONSTRAINT pk FOR (p:P) REQUIRE p.k IS UNIQUE");
  ASSERT_TRUE(cypher(lookup, &statements, params));
  kept = statements.find(lookup, session_->current(), false);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->short_read);

  const std::vector<std::pair<std::string, bool>> cases = {
      {"RETURN 1 AS x", true},
      {"RETURN $x + 1 AS y, toString($x) AS s, coalesce($x, [1, 2][0]) AS c, CASE WHEN $x > 1 THEN 'a' END AS w", true},
      {"MATCH (p:P {k: $k}) RETURN p.name AS name", true},
      {"MATCH (p:P {k: $k}) WHERE p.name STARTS WITH 'o' RETURN DISTINCT p.name AS name ORDER BY name LIMIT 3", true},
      {"MATCH (p:P {k: $k}) RETURN p", true},
      // An equality index may hold many nodes per value.
      {"MATCH (b:B {k: $k}) RETURN b.k AS k", false},
      // Undeclared: a label scan.
      {"MATCH (p:P {name: $n}) RETURN p.k AS k", false},
      {"MATCH (p:P) RETURN p.name AS name", false},
      {"MATCH (p:P {k: $k})-[:R]->(b) RETURN b.k AS k", false},
      {"MATCH (p:P {k: $k}) RETURN count(*) AS n", false},
      {"UNWIND $xs AS x RETURN x", false},
      {"RETURN range(1, 100000000) AS r", false},
      {"RETURN [x IN $xs | x * 2] AS r", false},
      {"RETURN reduce(s = 0, x IN $xs | s + x) AS r", false},
      {"RETURN any(x IN $xs WHERE x > 1) AS r", false},
      {"RETURN $s =~ $re AS m", false},
      {"MATCH (p:P {k: $k}) RETURN [(p)-[:R]->(b) | b.k] AS ks", false},
      {"MATCH (p:P {k: $k}) RETURN exists((p)-[:R]->()) AS e", false},
      {"CALL db.labels() YIELD label RETURN label", false},
      // A search call bounds its own work when it runs; graph algorithms
      // read the whole graph.
      {"CALL search.vector({label: 'P', property: 'v', query: $q, k: 3}) YIELD node, score "
       "RETURN id(node) AS id, score ORDER BY score LIMIT 2",
       true},
      {"CALL search.bm25({label: 'P', text_property: 'name', query: $t, k: 3}) YIELD node RETURN node.name AS n", true},
      {"CALL search.hybrid({label: 'P', query_text: $t, text_property: 'name', k: 3}) YIELD node RETURN node", true},
      {"CALL search.vector({label: 'P', property: 'v', query: [x IN $q | x * 2], k: 3}) YIELD node RETURN node", false},
      {"CALL search.bm25({label: 'P', text_property: 'name', query: $t, k: 3}) YIELD node "
       "MATCH (node)-[:R]->(b) RETURN b.k AS k",
       false},
      {"CALL algo.pagerank({max_iterations: 10}) YIELD score RETURN score", false},
      {"MATCH (p:P {k: $k}) SET p.name = 'x'", false},
  };
  for (const auto& [text, expected] : cases) {
    const plan::LogicalPlan plan = fresh_plan(text);
    EXPECT_EQ(query::is_short_read(plan, session_->manifest().schema), expected) << text;
  }
}

// Plans do not depend on parameters: one kept plan answers values of every
// kind as planning afresh does.
TEST_F(StatementCacheTest, OnePlanForParametersOfEveryKind) {
  ok("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE");
  ASSERT_TRUE(cypher("CREATE (:P {k: 1, name: 'int'}), (:P {k: 2.5, name: 'float'}), (:P {k: '1', name: 'str'}), "
                     "(:P {k: true, name: 'bool'})",
                     nullptr));
  const std::string text = "MATCH (p:P {k: $v}) RETURN p.name AS name";
  const std::vector<exec::RuntimeValue> values = {
      exec::RuntimeValue::integer(1), exec::RuntimeValue::float_(1.0), exec::RuntimeValue::string("1"),
      exec::RuntimeValue::float_(2.5), exec::RuntimeValue::boolean(true), exec::RuntimeValue::null(),
      exec::RuntimeValue::integer(7)};
  StatementCache statements;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& v : values) {
      exec::Params params;
      params.insert("v", v);
      EXPECT_EQ(rendered(cypher(text, &statements, params)), rendered(cypher(text, nullptr, params))) << v.debug();
    }
    if (pass == 0) ASSERT_TRUE(session_->flush(session_->manifest().schema));
  }
  EXPECT_EQ(statements.size(), 1u);
}

// The multiway join switches change the plan, so they are part of the key.
TEST_F(StatementCacheTest, OptimiserSwitchesKeepPlansApart) {
  const std::string text = "MATCH (a:A)-[:X]->(b:B)-[:Y]->(a) RETURN count(*) AS n";
  ASSERT_TRUE(cypher("CREATE (a:A)-[:X]->(b:B)-[:Y]->(a), (b)-[:X]->(:A)", nullptr));
  ASSERT_FALSE(fresh_plan(text, true).eq(fresh_plan(text, false)));
  StatementCache statements;
  const auto off = cypher(text, &statements);
  ::setenv("VELKDB_WCOJ", "1", 1);
  ::setenv("VELKDB_FACTORIZE", "1", 1);
  const auto on = cypher(text, &statements);
  ::unsetenv("VELKDB_WCOJ");
  ::unsetenv("VELKDB_FACTORIZE");
  EXPECT_EQ(rendered(on), rendered(off));
  auto kept_on = statements.find(text, session_->current(), true);
  auto kept_off = statements.find(text, session_->current(), false);
  ASSERT_TRUE(kept_on && kept_off);
  EXPECT_TRUE(kept_on->plan.eq(fresh_plan(text, true)));
  EXPECT_TRUE(kept_off->plan.eq(fresh_plan(text, false)));
}

TEST_F(StatementCacheTest, LeastRecentlyUsedPlansGoFirst) {
  StatementCache statements(2);
  const auto m = session_->current();
  auto plan_of = [&](std::string_view text) {
    return std::make_shared<const PreparedStatement>(PreparedStatement{fresh_plan(text), std::nullopt});
  };
  statements.insert("RETURN 1 AS x", m, false, plan_of("RETURN 1 AS x"));
  statements.insert("RETURN 2 AS x", m, false, plan_of("RETURN 2 AS x"));
  ASSERT_TRUE(statements.find("RETURN 1 AS x", m, false));
  statements.insert("RETURN 3 AS x", m, false, plan_of("RETURN 3 AS x"));
  EXPECT_EQ(statements.size(), 2u);
  EXPECT_TRUE(statements.find("RETURN 1 AS x", m, false));
  EXPECT_FALSE(statements.find("RETURN 2 AS x", m, false));
  EXPECT_TRUE(statements.find("RETURN 3 AS x", m, false));
  // Statistics are kept per manifest as well.
  const auto statistics = statements.statistics(m);
  EXPECT_EQ(statements.statistics(m), statistics);
}

}  // namespace
}  // namespace velk::schema_test
