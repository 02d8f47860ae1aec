// Vector search rewrite, filter pushdown and filter normalisation.
#include <gtest/gtest.h>

#include "optimize_test_util.h"
#include "query/optimize/filter_pushdown.h"
#include "query/optimize/normalize.h"
#include "query/optimize/vector_search.h"

namespace velk::plan {
namespace {

using testing::expr;
using testing::filter;
using testing::lowered;
using testing::scan;

VectorIndexDescriptor vector_index(std::string label, std::string property, VectorMetric metric) {
  VectorIndexDescriptor d;
  d.name = label + "_" + property;
  d.label = std::move(label);
  d.property = std::move(property);
  d.metric = metric;
  return d;
}

TEST(VectorSearchRewrite, PlanShapes) {
  PlannerStatistics stats;
  stats.vector_indexes = {vector_index("Doc", "emb", VectorMetric::Cosine),
                          vector_index("Doc", "pos", VectorMetric::Euclidean)};
  struct Case {
    const char* query;
    const char* plan;  // nullptr: unchanged
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 5",
            "Project{d}(VectorSearch{d:Doc.emb ~ $q k=5 AS score})"},
           {"MATCH (d:Doc) RETURN d ORDER BY COSINE_SIMILARITY($q, d.emb) DESC LIMIT $k",
            "Project{d}(VectorSearch{d:Doc.emb ~ $q k=$k AS score})"},
           {"MATCH (d:Doc) RETURN d ORDER BY euclidean_distance(d.pos, [1.0, 2.0]) LIMIT 2",
            "Project{d}(VectorSearch{d:Doc.pos ~ [1.0, 2.0] k=2 AS score})"},
           {"MATCH (d:Doc) WHERE d.year > 2000 RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 5",
            "Project{d}(VectorSearch{d:Doc.emb ~ $q k=5 AS score})"},
           // WITH ... ORDER BY: the outer projection names the score column and stays.
           {"MATCH (d:Doc) WITH d, cosine_similarity(d.emb, $q) AS sim ORDER BY cosine_similarity(d.emb, $q) DESC "
            "LIMIT 3 RETURN d, sim",
            "Project{d, sim}(Project{d, cosine_similarity(d.emb, $q) AS sim}(VectorSearch{d:Doc.emb ~ $q k=3 AS sim}))"},
           // A projection between the ordering and the scan that computes more than the
           // node and the score is kept above the search.
           {"MATCH (d:Doc) WITH d, d.title AS t RETURN t ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 3",
            "Project{t}(Project{d, d.title AS t}(VectorSearch{d:Doc.emb ~ $q k=3 AS score}))"},
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) LIMIT 5", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY euclidean_distance(d.pos, $q) DESC LIMIT 5", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY dot_product(d.emb, $q) DESC LIMIT 5", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC SKIP 2 LIMIT 5", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC, d.x LIMIT 5", nullptr},
           {"MATCH (d:Doc) RETURN d ORDER BY cosine_similarity(d.emb, d.other) DESC LIMIT 5", nullptr},
           {"MATCH (d) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 5", nullptr},
           {"MATCH (d:Other) RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 5", nullptr},
           {"MATCH (d:Doc), (m:Doc) RETURN d ORDER BY cosine_similarity(d.emb, m.emb) DESC LIMIT 5", nullptr},
       }) {
    LogicalPlan in = lowered(c.query);
    LogicalPlan out = optimize::rewrite_vector_searches(in, stats);
    EXPECT_EQ(out.debug(), c.plan ? c.plan : in.debug()) << c.query;
  }

  // The filter under the ordering moves into the search; one on another variable blocks it.
  LogicalPlan ok = optimize::rewrite_vector_searches(
      lowered("MATCH (d:Doc) WHERE d.year > 2000 RETURN d ORDER BY cosine_similarity(d.emb, $q) DESC LIMIT 5"), stats);
  const auto* vs = ok.as<Project>()->input->as<VectorSearch>();
  ASSERT_NE(vs, nullptr);
  ASSERT_TRUE(vs->filter);
  EXPECT_EQ(vs->filter->to_string(), "(d.year > 2000)");
  TopN top{box(filter(scan("d", "Doc"), "d.x = m.y")), {SortKey{expr("cosine_similarity(d.emb, $q)"), true}},
           RowCount::literal(0), RowCount::literal(5)};
  EXPECT_FALSE(optimize::vector_search_from_top_n(top, stats.vector_indexes, std::nullopt));

  // An indexed-only lookup turns back into an equality of the search filter.
  LogicalPlan lookup(NodeByPropertyValue{box(LogicalPlan(Empty{})), "Doc", "d", "lang", expr("'en'"), true});
  TopN over_lookup{box(filter(std::move(lookup), "d.year > 2000")),
                   {SortKey{expr("cosine_similarity(d.emb, $q)"), true}}, RowCount::literal(0), RowCount::literal(5)};
  auto r = optimize::vector_search_from_top_n(over_lookup, stats.vector_indexes, std::string("s"));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->as<VectorSearch>()->filter);
  EXPECT_EQ(r->as<VectorSearch>()->filter->to_string(), "((d.lang = 'en') AND (d.year > 2000))");
  EXPECT_EQ(r->as<VectorSearch>()->score_alias, "s");
}

TEST(FilterPushdown, TermsThatBecomeScanPredicates) {
  using O = Predicate::Op;
  struct Case {
    const char* term;
    std::optional<Predicate> predicate;
  };
  for (const Case& c : std::vector<Case>{
           {"n.age > 30", Predicate{O::Gt, "age", {StatScalar{StatScalar::Int64{30}}}}},
           {"30 < n.age", Predicate{O::Gt, "age", {StatScalar{StatScalar::Int64{30}}}}},
           {"3.5 >= n.x", Predicate{O::Le, "x", {StatScalar{StatScalar::Float64{3.5}}}}},
           {"n.x <= 'm'", Predicate{O::Le, "x", {StatScalar{StatScalar::Utf8{"m"}}}}},
           {"true = n.flag", Predicate{O::Eq, "flag", {StatScalar{StatScalar::Bool{true}}}}},
           {"n.kind IN ['a', 'b']", Predicate{O::In, "kind", {StatScalar{StatScalar::Utf8{"a"}}, StatScalar{StatScalar::Utf8{"b"}}}}},
           {"n.kind IN []", Predicate{O::In, "kind", {}}},
           {"n.deleted IS NULL", Predicate{O::IsNull, "deleted", {}}},
           {"n.deleted IS NOT NULL", Predicate{O::IsNotNull, "deleted", {}}},
           {"n.age <> 30", std::nullopt},
           {"n.age = $min", std::nullopt},
           {"n.age = null", std::nullopt},
           {"n.age = -1", std::nullopt},
           {"n.a = n.b", std::nullopt},
           {"m.age = 1", std::nullopt},
           {"n.kind IN [1, null]", std::nullopt},
           {"n.kind IN [1, $x]", std::nullopt},
           {"n.kind IN $xs", std::nullopt},
           {"n.name STARTS WITH 'A'", std::nullopt},
       }) {
    EXPECT_EQ(optimize::term_to_predicate(expr(c.term), "n"), c.predicate) << c.term;
  }
}

std::string pushed(LogicalPlan p) { return optimize::push_down_filters(std::move(p), {}).debug(); }

const NodeScan* find_scan(const LogicalPlan& p, const std::string& v) {
  if (const auto* s = p.as<NodeScan>(); s && s->variable == v) return s;
  for (const LogicalPlan* c : p.children()) {
    if (const auto* s = find_scan(*c, v)) return s;
  }
  return nullptr;
}

TEST(FilterPushdown, PlacesTermsAtTheirBinders) {
  LogicalPlan p = optimize::push_down_filters(
      lowered("MATCH (n:Person) WHERE n.age > 30 AND n.name STARTS WITH 'A' RETURN n"), {});
  EXPECT_EQ(p.debug(), "Project{n}(Filter{(n.name STARTS WITH 'A')}(NodeScan{n:Person}))");
  EXPECT_EQ(find_scan(p, "n")->predicates, (std::vector<Predicate>{{Predicate::Op::Gt, "age", {StatScalar{StatScalar::Int64{30}}}}}));

  struct Case {
    const char* query;
    const char* plan;
  };
  for (const Case& c : std::vector<Case>{
           // Barrier: the term stays above the ordering.
           {"MATCH (n) WITH n ORDER BY n.x LIMIT 10 WHERE n.y = 1 RETURN n",
            "Project{n}(Project{n}(Filter{(n.y = 1)}(TopN{n.x; limit 10}(NodeScan{n}))))"},
           // Aggregate output stays above, the pass-through key goes below.
           {"MATCH (n) WITH n, count(*) AS c WHERE c > 1 AND n.k = 2 RETURN n",
            "Project{n}(Filter{(c > 1)}(Project{n, __agg0 AS c}(Aggregate{keys: n; aggs: __agg0=count(*)}(NodeScan{n}))))"},
           // Without grouping keys a constant term must stay above the aggregate.
           {"WITH count(*) AS c WHERE false RETURN c",
            "Project{c}(Project{__agg0 AS c}(Filter{FALSE}(Aggregate{keys: ; aggs: __agg0=count(*)}(Empty))))"},
           // A relationship term stays above its Expand; a start-node term goes below.
           {"MATCH (a)-[r]->(b) WHERE r.w = 1 AND a.x = 2 RETURN a",
            "Project{a}(Filter{(r.w = 1)}(Expand{a-[r]->b}(NodeScan{a})))"},
           // Cross products: one-sided terms go down, relating terms stay.
           {"MATCH (a), (b) WHERE a.x = 1 AND a.id = b.ref AND b.y STARTS WITH 'q' RETURN a",
            "Project{a}(Filter{(a.id = b.ref)}(CrossProduct(NodeScan{a}, Filter{(b.y STARTS WITH 'q')}(NodeScan{b}))))"},
       }) {
    EXPECT_EQ(pushed(lowered(c.query)), c.plan) << c.query;
  }

  // Outer filter terms come before inner ones.
  LogicalPlan nested = filter(filter(scan("n"), "n.a = 1 AND n.s STARTS WITH 'x'"), "n.b = 2 AND n.t ENDS WITH 'y'");
  LogicalPlan out = optimize::push_down_filters(nested, {});
  EXPECT_EQ(out.debug(), "Filter{((n.t ENDS WITH 'y') AND (n.s STARTS WITH 'x'))}(NodeScan{n})");
  EXPECT_EQ(find_scan(out, "n")->predicates[0].property, "b");
  EXPECT_EQ(find_scan(out, "n")->predicates[1].property, "a");

  // Union: terms over variables of both branches are copied into both.
  LogicalPlan u = filter(LogicalPlan(Union{box(scan("n", "A")), box(scan("n", "B")), false}), "n.k = 1");
  EXPECT_EQ(pushed(u), "Union(NodeScan{n:A}, NodeScan{n:B})");
  LogicalPlan pu = optimize::push_down_filters(u, {});
  EXPECT_EQ(pu.as<Union>()->left->as<NodeScan>()->predicates.size(), 1u);
  EXPECT_EQ(pu.as<Union>()->right->as<NodeScan>()->predicates.size(), 1u);

  LogicalPlan none = lowered("MATCH (n)-[:R]->(m) RETURN n");
  EXPECT_EQ(optimize::push_down_filters(none, {}), none);
}

TEST(FilterNormalisation, Rules) {
  auto expand_to = [](std::vector<std::string> labels) {
    Expand e;
    e.input = box(scan("a"));
    e.from = "a";
    e.to = "b";
    e.to_labels = std::move(labels);
    return LogicalPlan(std::move(e));
  };
  struct Case {
    const char* name;
    LogicalPlan plan;
    std::string expected;
  };
  const std::string expand_b = expand_to({"Person"}).debug();
  const std::vector<Case> cases = {
      {"true filter", filter(expand_to({}), "true"), expand_to({}).debug()},
      {"guaranteed label", filter(expand_to({"Person"}), "__label_eq(b, 'Person')"), expand_b},
      {"one of the labels", filter(expand_to({"Admin", "Person"}), "__LABEL_EQ(b, 'Person')"),
       expand_to({"Admin", "Person"}).debug()},
      {"label bytes differ", filter(expand_to({"Person"}), "__label_eq(b, 'person')"),
       "Filter{__label_eq(b, 'person')}(" + expand_b + ")"},
      {"test on the start node", filter(expand_to({"Person"}), "__label_eq(a, 'Person')"),
       "Filter{__label_eq(a, 'Person')}(" + expand_b + ")"},
      {"label test over another filter merges",
       filter(filter(expand_to({"Person"}), "b.x = 1"), "__label_eq(b, 'Person')"),
       "Filter{((b.x = 1) AND __label_eq(b, 'Person'))}(" + expand_b + ")"},
      {"three stacked filters", filter(filter(filter(scan("n"), "n.a = 1 AND n.b = 2"), "n.c = 3"), "n.d = 4"),
       "Filter{((((n.a = 1) AND (n.b = 2)) AND (n.c = 3)) AND (n.d = 4))}(NodeScan{n})"},
      {"duplicates stay", filter(filter(scan("n"), "n.a = 1"), "n.a = 1"),
       "Filter{((n.a = 1) AND (n.a = 1))}(NodeScan{n})"},
      {"subqueries untouched",
       LogicalPlan(SemiApply{box(scan("n")), box(filter(filter(scan("m"), "m.a = 1"), "m.b = 2")), false}),
       "SemiApply(NodeScan{n}, Filter{(m.b = 2)}(Filter{(m.a = 1)}(NodeScan{m})))"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize::normalize_filters(c.plan).debug(), c.expected) << c.name;

  // The merged conjunction spans from its first to its last term.
  LogicalPlan merged = normalize::normalize_filters(filter(filter(scan("n"), "n.a = 1"), "n.bb = 22"));
  const Expr& p = merged.as<Filter>()->predicate;
  EXPECT_EQ(p.span.start, 0u);
  EXPECT_EQ(p.span.end, 9u);
}

}  // namespace
}  // namespace velk::plan
