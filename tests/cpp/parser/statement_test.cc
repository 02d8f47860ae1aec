#include <gtest/gtest.h>

#include "parser/parse_helpers.h"

namespace velk::parser {
namespace {

using testing::only_clause;
using testing::stmt;
using testing::stmt_error;

struct ErrorCase {
  std::string_view text;
  std::string_view message;
  ParseErrorKind kind;
  Span span;
  std::string_view hint = "";
};

void check_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto d = stmt_error(c.text);
    EXPECT_EQ(d.message, c.message) << c.text;
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.span, c.span) << c.text;
    EXPECT_EQ(d.hint.value_or(""), c.hint) << c.text;
  }
}

using E = ParseErrorKind;

TEST(Clauses, MatchAndProjections) {
  auto m = only_clause<ast::MatchClause>("MATCH (a), (b) WHERE a.x = b.x");
  EXPECT_EQ(m.patterns.size(), 2u);
  ASSERT_TRUE(m.where_);
  EXPECT_EQ(m.span, (Span{0, 30}));

  auto opt = stmt("OPTIONAL MATCH (n) RETURN n");
  const auto* om = opt.query.clauses[0].as<ast::MatchClause>();
  ASSERT_NE(om, nullptr);
  EXPECT_TRUE(om->optional);
  EXPECT_EQ(om->span, (Span{0, 18}));

  auto r = only_clause<ast::ReturnClause>("RETURN a AS b, c ORDER BY b DESC, c SKIP 1 LIMIT 2");
  const auto& p = r.projection;
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].alias->name, "b");
  EXPECT_EQ(p.items[0].span, (Span{7, 13}));
  EXPECT_FALSE(p.items[1].alias);
  ASSERT_EQ(p.order_by.size(), 2u);
  EXPECT_TRUE(p.order_by[0].descending);
  EXPECT_EQ(p.order_by[0].span, (Span{26, 32}));
  EXPECT_FALSE(p.order_by[1].descending);
  ASSERT_TRUE(p.skip && p.limit);
  EXPECT_EQ(p.span, (Span{0, 50}));
  EXPECT_FALSE(p.where_);

  auto star = only_clause<ast::ReturnClause>("RETURN DISTINCT *");
  EXPECT_TRUE(star.projection.distinct);
  ASSERT_EQ(star.projection.items.size(), 1u);
  EXPECT_NE(star.projection.items[0].expr.as<ast::StarExpr>(), nullptr);

  auto w = stmt("WITH a ORDER BY a ASCENDING LIMIT 3 WHERE a > 1 RETURN a");
  const auto* wc = w.query.clauses[0].as<ast::WithClause>();
  ASSERT_NE(wc, nullptr);
  ASSERT_TRUE(wc->projection.where_);
  EXPECT_EQ(wc->projection.span, (Span{0, 47}));

  auto u = only_clause<ast::UnwindClause>("UNWIND [1, 2] AS x");
  EXPECT_EQ(u.alias.name, "x");
  EXPECT_EQ(u.span, (Span{0, 18}));
}

TEST(Clauses, UpdatingClauses) {
  auto set = only_clause<ast::SetClause>("SET n.a = 1, n:A:B, m = {x: 2}, n += $props, o + = $q");
  ASSERT_EQ(set.items.size(), 5u);
  const auto* sp = std::get_if<ast::SetProperty>(&set.items[0]);
  ASSERT_NE(sp, nullptr);
  EXPECT_EQ(sp->property.span, (Span{4, 7}));
  EXPECT_EQ(sp->property.object->span, (Span{4, 7}));
  EXPECT_EQ(sp->span, (Span{4, 11}));
  const auto* sl = std::get_if<ast::SetLabels>(&set.items[1]);
  ASSERT_NE(sl, nullptr);
  EXPECT_EQ(sl->labels.size(), 2u);
  EXPECT_NE(std::get_if<ast::SetAllProperties>(&set.items[2]), nullptr);
  EXPECT_NE(std::get_if<ast::MergeProperties>(&set.items[3]), nullptr);
  EXPECT_NE(std::get_if<ast::MergeProperties>(&set.items[4]), nullptr);

  auto rm = only_clause<ast::RemoveClause>("REMOVE n.a, n:A:B");
  ASSERT_EQ(rm.items.size(), 2u);
  const auto* rp = std::get_if<ast::PropertyRef>(&rm.items[0]);
  ASSERT_NE(rp, nullptr);
  EXPECT_EQ(rp->span, (Span{7, 10}));
  EXPECT_NE(rp->object->as<ast::Variable>(), nullptr);
  EXPECT_EQ(std::get<ast::RemoveLabels>(rm.items[1]).labels.size(), 2u);

  auto mg = only_clause<ast::MergeClause>(
      "MERGE (n:A) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3");
  ASSERT_EQ(mg.actions.size(), 2u);
  EXPECT_TRUE(mg.actions[0].on_create);
  EXPECT_FALSE(mg.actions[1].on_create);
  EXPECT_EQ(mg.actions[1].items.size(), 2u);
  EXPECT_EQ(mg.actions[0].span, (Span{15, 33}));
  EXPECT_EQ(mg.span, (Span{0, 63}));

  auto del = only_clause<ast::DeleteClause>("DETACH DELETE a, b");
  EXPECT_TRUE(del.detach);
  EXPECT_EQ(del.exprs.size(), 2u);
  EXPECT_EQ(del.span, (Span{0, 18}));
  EXPECT_FALSE(only_clause<ast::DeleteClause>("DELETE a").detach);

  auto cr = only_clause<ast::CreateClause>("CREATE (a:A {v: 1})-[:R]->(b), (c)");
  EXPECT_EQ(cr.patterns.size(), 2u);
  EXPECT_EQ(cr.span, (Span{0, 34}));
}

TEST(Clauses, Errors) {
  check_errors({
      {"SET n", "expected `.`, `=`, `+=`, or `:` in SET item", E::UnexpectedToken, {5, 5}},
      {"SET n.a.b = 1", "expected `=`, found `.`", E::UnexpectedToken, {7, 8}},
      {"REMOVE n", "expected `.` or `:` in REMOVE item", E::UnexpectedToken, {8, 8}},
      {"RETURN x ORDER x", "expected `BY`, found `identifier`", E::UnexpectedToken, {15, 16}},
      {"RETURN a,", "expected expression", E::UnexpectedEof, {9, 9}},
      {"RETURN x LIMIT 1 SKIP 2", "expected a clause keyword, found `SKIP`", E::UnexpectedToken,
       {17, 21}},
      {"MATCH (n) RETURN n WHERE n.x = 1", "expected a clause keyword, found `WHERE`",
       E::UnexpectedToken, {19, 24}},
      {"UNWIND [1] x", "expected `AS`, found `identifier`", E::UnexpectedToken, {11, 12}},
      {"MATCH (a), RETURN a", "expected `(`, found `RETURN`", E::UnexpectedToken, {11, 17}},
  });
}

TEST(Statements, Framing) {
  auto s = stmt("MATCH (n) RETURN n;;;");
  EXPECT_EQ(s.query.clauses.size(), 2u);
  EXPECT_EQ(s.span, (Span{0, 18}));

  auto u = stmt("RETURN 1 UNION ALL RETURN 2 UNION RETURN 3");
  ASSERT_EQ(u.unions.size(), 2u);
  EXPECT_TRUE(u.unions[0].all);
  EXPECT_FALSE(u.unions[1].all);
  EXPECT_EQ(u.unions[0].span, (Span{9, 27}));
  EXPECT_EQ(u.span, (Span{0, 42}));

  auto e = stmt("EXPLAIN RAW VERBOSE RETURN 1");
  EXPECT_TRUE(e.explain && e.explain_raw && e.explain_verbose);
  EXPECT_EQ(e.span, (Span{0, 28}));
  auto e2 = stmt("explain MATCH (n) RETURN n");
  EXPECT_TRUE(e2.explain);
  EXPECT_FALSE(e2.explain_raw || e2.explain_verbose);
  auto e3 = stmt("EXPLAIN verbose RETURN 1");
  EXPECT_TRUE(e3.explain_verbose);
  EXPECT_FALSE(e3.explain_raw);
  EXPECT_FALSE(stmt("RETURN 1").explain);

  check_errors({
      {"", "query is empty", E::UnexpectedEof, {0, 0}},
      {" /* c */ // d", "query is empty", E::UnexpectedEof, {0, 0}},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", "expected end of input, found `MATCH`",
       E::UnexpectedToken, {20, 25}},
      {";", "query has no clauses", E::UnexpectedEof, {0, 0}},
      {"UNION RETURN 1", "query has no clauses", E::UnexpectedEof, {0, 0}},
      {"RETURN 1 UNION", "query has no clauses", E::UnexpectedEof, {14, 14}},
      {"EXPLAIN", "query has no clauses", E::UnexpectedEof, {7, 7}},
      {"EXPLAIN VERBOSE RAW RETURN 1", "expected a clause keyword, found `identifier`",
       E::UnexpectedToken, {16, 19}},
      {"explain(1)", "expected a clause keyword, found `identifier`", E::UnexpectedToken,
       {0, 7}},
      {"OPTIONAL RETURN 1", "expected `MATCH` after `OPTIONAL`", E::UnexpectedToken, {9, 15}},
      {"OPTIONAL", "expected `MATCH` after `OPTIONAL`", E::UnexpectedToken, {8, 8}},
      {"WHERE n.x = 1", "expected a clause keyword, found `WHERE`", E::UnexpectedToken, {0, 5}},
      {"MERGE (n) ON DELETE", "expected `MATCH` or `CREATE` after `ON`", E::UnexpectedToken,
       {13, 19}},
      {"DETACH n", "expected `DELETE`, found `identifier`", E::UnexpectedToken, {7, 8}},
      {"`CALL` p()", "expected a clause keyword, found `identifier`", E::UnexpectedToken,
       {0, 6}},
      {"CREATE `index` ON :P(a)", "expected `(`, found `identifier`", E::UnexpectedToken,
       {7, 14}},
      {"CREATE INDEXES ON :P(a)", "expected `(`, found `identifier`", E::UnexpectedToken,
       {7, 14}},
  });
}

TEST(Statements, QueryOverATokenVectorStopsBeforeUnion) {
  auto tokens = lexer::tokenize("RETURN 1;; UNION RETURN 2");
  ASSERT_TRUE(tokens.has_value());
  size_t pos = 0;
  auto q = parse_query(*tokens, pos);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->clauses.size(), 1u);
  EXPECT_EQ((*tokens)[pos].kind, TokenKind::Union);
  pos += 1;
  EXPECT_TRUE(parse_query(*tokens, pos).has_value());
  EXPECT_EQ(pos, tokens->size());
  auto empty = parse_query(*tokens, pos);
  ASSERT_FALSE(empty.has_value());
  ASSERT_EQ(empty.error().size(), 1u);
  EXPECT_EQ(empty.error()[0].message, "query has no clauses");
}

TEST(Statements, ClauseNestingIsBounded) {
  auto nested = [](int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  auto ok = stmt(nested(64, "FOREACH (x IN [1] | ", "CREATE (n)", ")"));
  EXPECT_EQ(ok.query.clauses.size(), 1u);
  auto d = stmt_error(nested(65, "FOREACH (x IN [1] | ", "CREATE (n)", ")"));
  EXPECT_EQ(d.kind, E::RecursionLimit);
  EXPECT_EQ(d.message, "clause nesting exceeds the limit of 64");
  EXPECT_EQ(stmt_error(nested(100000, "CALL { ", "RETURN 1", " }")).kind, E::RecursionLimit);
  EXPECT_EQ(stmt_error(nested(100000, "FOREACH (x IN [1] | ", "CREATE (n)", ")")).kind,
            E::RecursionLimit);
  // Expressions inside EXISTS { } count as expression nesting.
  EXPECT_EQ(stmt_error("RETURN " + nested(200, "EXISTS { MATCH (a) WHERE ", "true", " }")).kind,
            E::RecursionLimit);
}

TEST(SchemaCommands, Show) {
  EXPECT_EQ(only_clause<ast::ShowClause>("SHOW indexes").kind, ast::ShowKind::Indexes);
  EXPECT_EQ(only_clause<ast::ShowClause>("show INDEX").kind, ast::ShowKind::Indexes);
  EXPECT_EQ(only_clause<ast::ShowClause>("SHOW Constraint").kind, ast::ShowKind::Constraints);
  auto c = only_clause<ast::ShowClause>("SHOW CONSTRAINTS");
  EXPECT_EQ(c.kind, ast::ShowKind::Constraints);
  EXPECT_EQ(c.span, (Span{0, 16}));
  check_errors({
      {"SHOW TABLES", "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `identifier`",
       E::UnexpectedToken, {5, 11}},
      {"SHOW", "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found `end of input`",
       E::UnexpectedToken, {4, 4}},
  });
}

TEST(SchemaCommands, Drop) {
  auto d = only_clause<ast::DropIndex>("DROP FULLTEXT INDEX docs IF EXISTS");
  EXPECT_EQ(d.name.name, "docs");
  EXPECT_TRUE(d.if_exists);
  EXPECT_EQ(d.span, (Span{0, 34}));
  EXPECT_FALSE(only_clause<ast::DropIndex>("drop index x").if_exists);
  auto v = only_clause<ast::DropVectorIndex>("DROP VECTOR INDEX emb");
  EXPECT_EQ(v.index.name.name, "emb");
  EXPECT_FALSE(v.index.if_exists);
  EXPECT_TRUE(only_clause<ast::DropVectorIndex>("DROP VECTOR INDEX emb IF EXISTS").index.if_exists);
  check_errors({
      {"DROP INDEX x IF", "expected `EXISTS`, found `<eof>`", E::UnexpectedEof, {15, 15}},
      {"DROP INDEXES x", "expected `INDEX`, found `identifier`", E::UnexpectedToken, {5, 12}},
      {"DROP `INDEX` x", "expected `INDEX`, found `identifier`", E::UnexpectedToken, {5, 12}},
  });
}

TEST(SchemaCommands, CreateIndexAndConstraint) {
  auto a = only_clause<ast::CreateIndex>("CREATE INDEX IF NOT EXISTS FOR (n:Person) ON (n.name, n.age)");
  EXPECT_FALSE(a.name);
  EXPECT_TRUE(a.if_not_exists);
  EXPECT_EQ(a.label.name, "Person");
  ASSERT_EQ(a.properties.size(), 2u);
  EXPECT_EQ(a.properties[1].name, "age");
  EXPECT_EQ(a.span, (Span{0, 60}));
  auto b = only_clause<ast::CreateIndex>("create index person_name ON :Person(name)");
  EXPECT_EQ(b.name->name, "person_name");
  EXPECT_FALSE(b.if_not_exists);
  EXPECT_EQ(b.properties.size(), 1u);

  auto c = only_clause<ast::CreateConstraint>("CREATE CONSTRAINT ON (p:Person) ASSERT p.email IS UNIQUE");
  EXPECT_FALSE(c.name);
  EXPECT_EQ(c.properties.size(), 1u);
  EXPECT_EQ(c.span, (Span{0, 56}));
  auto d = only_clause<ast::CreateConstraint>(
      "CREATE CONSTRAINT uniq IF NOT EXISTS FOR (p:Person) REQUIRE (p.a, q.b) IS UNIQUE");
  EXPECT_EQ(d.name->name, "uniq");
  EXPECT_TRUE(d.if_not_exists);
  EXPECT_EQ(d.properties.size(), 2u);

  check_errors({
      {"CREATE INDEX if ON :P(a)", "expected `NOT`, found `ON`", E::UnexpectedToken, {16, 18},
       "while parsing `IF NOT EXISTS`"},
      {"CREATE INDEX FOR (n:P) (n.a)", "expected `ON`, found `(`", E::UnexpectedToken, {23, 24},
       "while parsing index requires `ON (n.prop)`"},
      {"CREATE INDEX ON :P(a", "expected `)`, found `<eof>`", E::UnexpectedEof, {20, 20},
       "while parsing index target"},
      {"CREATE CONSTRAINT FOR (p:P) ASSERT p.a IS UNIQUE", "expected `REQUIRE`, found `identifier`",
       E::UnexpectedToken, {28, 34}},
      {"CREATE CONSTRAINT ON (p:P) ASSERT p.a UNIQUE", "expected `IS`, found `identifier`",
       E::UnexpectedToken, {38, 44}, "while parsing constraint requires `IS UNIQUE`"},
      {"CREATE CONSTRAINT ON (p:P) ASSERT (p.a IS UNIQUE", "expected `)`, found `IS`",
       E::UnexpectedToken, {39, 41}, "while parsing constraint property list"},
  });
}

TEST(SchemaCommands, VectorAndFulltextIndexes) {
  auto v = only_clause<ast::CreateVectorIndex>(
      "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 384 "
      "WITH {r: 32, l_build: 64, alpha: 1.2, quantization: int8}");
  EXPECT_EQ(v.name.name, "emb");
  EXPECT_TRUE(v.if_not_exists);
  EXPECT_EQ(v.label.name, "Doc");
  EXPECT_EQ(v.property.name, "embedding");
  EXPECT_EQ(v.metric, ast::VectorMetric::Cosine);
  EXPECT_EQ(v.dimension, 384u);
  EXPECT_EQ(v.options.r, 32u);
  EXPECT_EQ(v.options.l_build, 64u);
  EXPECT_FLOAT_EQ(*v.options.alpha, 1.2f);
  EXPECT_EQ(v.options.quantization, ast::VectorQuantization::Int8);
  EXPECT_EQ(v.span.end, 142u);

  auto dot = only_clause<ast::CreateVectorIndex>(
      "CREATE VECTOR INDEX e ON :D(p) METRIC DOT DIMENSION 4294967295 WITH {R: 8, Alpha: 2, r: 16}");
  EXPECT_EQ(dot.metric, ast::VectorMetric::Dot);
  EXPECT_EQ(dot.dimension, 4294967295u);
  EXPECT_EQ(dot.options.r, 16u);
  EXPECT_FLOAT_EQ(*dot.options.alpha, 2.0f);
  EXPECT_FALSE(dot.options.l_build);
  EXPECT_EQ(only_clause<ast::CreateVectorIndex>(
                "CREATE VECTOR INDEX e ON :D(p) METRIC Euclidean DIMENSION 0")
                .metric,
            ast::VectorMetric::Euclidean);

  auto ft = only_clause<ast::CreateFulltextIndex>("CREATE FULLTEXT INDEX t ON :Note(title, body)");
  EXPECT_EQ(ft.properties.size(), 2u);
  EXPECT_EQ(ft.span, (Span{0, 45}));

  const std::string head = "CREATE VECTOR INDEX e ON :D(p) METRIC ";
  check_errors({
      {"CREATE VECTOR INDEX e ON :D(p) METRIC dot DIMENSION 3 WITH {quantization: 'int8'}",
       "expected identifier, found `string literal`", E::UnexpectedToken, {74, 80}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC euclidean DIMENSION 3 WITH {quantization: INT8}",
       "int8 quantization requires METRIC cosine", E::UnexpectedToken, {0, 85}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {quantization: fp16}",
       "unknown quantization `fp16` (expected none or int8)", E::UnexpectedToken, {77, 81}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 4294967296",
       "DIMENSION must be a non-negative integer that fits in u32, got 4294967296",
       E::InvalidNumber, {55, 65}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION -1",
       "expected DIMENSION integer, found `-`", E::UnexpectedToken, {55, 56}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION",
       "expected DIMENSION integer, found end of input", E::UnexpectedEof, {54, 54}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC manhattan DIMENSION 3",
       "expected a metric (cosine, dot, or euclidean), found `identifier`", E::UnexpectedToken,
       {38, 47}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC",
       "expected a metric (cosine, dot, or euclidean), found end of input", E::UnexpectedEof,
       {37, 37}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {m: 8}",
       "unknown vector-index option `m` (expected r, l_build, alpha, or quantization)",
       E::UnexpectedToken, {63, 64}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {}",
       "expected identifier, found `}`", E::UnexpectedToken, {63, 64}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {r: 1.5}",
       "expected r integer, found `float literal`", E::UnexpectedToken, {66, 69}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {l_build:",
       "expected l_build integer, found end of input", E::UnexpectedEof, {71, 71}},
      {"CREATE VECTOR INDEX e ON :D(p) METRIC cosine DIMENSION 3 WITH {alpha: 'x'}",
       "expected alpha number, found `string literal`", E::UnexpectedToken, {70, 73}},
      {"CREATE VECTOR INDEX e ON :D() METRIC cosine DIMENSION 3", "expected identifier, found `)`",
       E::UnexpectedToken, {28, 29}, "vector-index property goes in parentheses"},
      {"CREATE VECTOR INDEX e :D(p) METRIC cosine DIMENSION 3", "expected `ON`, found `:`",
       E::UnexpectedToken, {22, 23}, "while parsing vector-index target"},
      {"CREATE FULLTEXT INDEX t ON :Note()", "expected identifier, found `)`", E::UnexpectedToken,
       {33, 34}, "fulltext-index properties go in parentheses"},
      {"CREATE FULLTEXT INDEX t IF NOT EXISTS :Note(a)", "expected `ON`, found `:`",
       E::UnexpectedToken, {38, 39}, "while parsing fulltext-index target"},
  });
}

TEST(Calls, ProceduresSubqueriesAndForeach) {
  auto a = only_clause<ast::CallProcedure>("CALL algo.wcc()");
  EXPECT_EQ(a.namespace_, "algo");
  EXPECT_EQ(a.name, "wcc");
  EXPECT_TRUE(a.args.empty());
  auto b = only_clause<ast::CallProcedure>("call algo.wcc");
  EXPECT_EQ(b.namespace_, a.namespace_);
  EXPECT_EQ(b.name, a.name);
  auto c = only_clause<ast::CallProcedure>("CALL lib.graph.rank($a, {b: 1}) YIELD node, score AS s");
  EXPECT_EQ(c.namespace_, "lib.graph");
  EXPECT_EQ(c.args.size(), 2u);
  ASSERT_EQ(c.yield_items.size(), 2u);
  EXPECT_EQ(c.yield_items[1].alias->name, "s");
  EXPECT_EQ(c.span, (Span{0, 54}));
  EXPECT_FALSE(only_clause<ast::CallProcedure>("CALL proc").namespace_);

  auto sq = only_clause<ast::CallSubquery>(
      "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m }");
  ASSERT_TRUE(sq.statement);
  EXPECT_EQ(sq.statement->query.clauses.size(), 2u);
  ASSERT_EQ(sq.statement->unions.size(), 1u);
  EXPECT_TRUE(sq.statement->unions[0].all);
  EXPECT_EQ(sq.statement->span, (Span{7, 55}));
  EXPECT_EQ(sq.span, (Span{0, 56}));

  auto fe = only_clause<ast::ForeachClause>("FOREACH (x IN [1, 2] | CREATE (:N {v: x}) SET y.a = x)");
  EXPECT_EQ(fe.variable.name, "x");
  EXPECT_EQ(fe.body.size(), 2u);
  EXPECT_EQ(fe.span, (Span{0, 54}));
  EXPECT_EQ(only_clause<ast::ForeachClause>("foreach (x IN l | FOREACH (y IN x | CREATE (n)))")
                .body.size(),
            1u);

  check_errors({
      {"CALL p() YIELD", "expected identifier, found end of input", E::UnexpectedEof, {14, 14}},
      {"CALL p() YIELD a,", "expected identifier, found end of input", E::UnexpectedEof, {17, 17}},
      {"CALL { }", "CALL subquery body must contain at least one clause", E::UnexpectedToken,
       {7, 7}},
      {"CALL { RETURN 1 UNION }", "CALL subquery body must contain at least one clause",
       E::UnexpectedToken, {22, 22}},
      {"CALL { MATCH (n) RETURN n", "unterminated CALL subquery: expected `}`", E::UnexpectedEof,
       {25, 25}},
      {"CALL { RETURN 1; }", "expected a clause keyword, found `;`", E::UnexpectedToken,
       {15, 16}},
      {"FOREACH (x IN list | )", "FOREACH body must contain at least one update clause",
       E::UnexpectedToken, {0, 22}},
      {"FOREACH (x IN list | CREATE (n)", "unterminated FOREACH: expected `)`", E::UnexpectedEof,
       {31, 31}},
      {"FOREACH (x list | CREATE (n))", "expected `IN`, found `identifier`", E::UnexpectedToken,
       {11, 15}},
      {"CALL p(1,)", "expected expression, found `)`", E::UnexpectedToken, {9, 10}},
  });
}

}  // namespace
}  // namespace velk::parser
