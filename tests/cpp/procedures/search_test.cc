// The search procedures' frame: the filter map, the option checks in their
// order, queryNodes by index name, and the rows they return.

#include <set>

#include "procedures/procedures_fixture.h"
#include "query/procedures/search_filter.h"
#include "query/procedures/search_procedures.h"
#include "query/schema/schema_commands.h"

namespace velk::procedures_test {
namespace {

using exec::Row;
using exec::RuntimeValue;
using exec::ValueMap;

RuntimeValue S(std::string s) { return RuntimeValue::string(std::move(s)); }
RuntimeValue I(int64_t i) { return RuntimeValue::integer(i); }
RuntimeValue L(std::vector<RuntimeValue> v) { return RuntimeValue::list(std::move(v)); }
RuntimeValue M(std::vector<ValueMap::Entry> e) { return RuntimeValue::map(ValueMap::from_entries(std::move(e))); }

std::string show_terms(const std::vector<procedure::SearchFilterTerm>& terms) {
  std::string out;
  for (const auto& t : terms) {
    out += "(" + t.property + ",[";
    for (size_t i = 0; i < t.values.size(); ++i) {
      if (i) out += ",";
      if (const auto* s = t.values[i].as_str()) out += *s;
      else out += t.values[i].as_bool() && *t.values[i].as_bool() ? "true" : "false";
    }
    out += "])";
  }
  return out;
}

TEST(SearchFilter, PredicatesTermsAndMessages) {
  struct Case {
    std::string name;
    RuntimeValue filter;
    std::string predicate;  // or the error text
    std::string terms;
  };
  const std::vector<Case> cases = {
      {"scalar", M({{"title", S("Dune")}}), "(node.title = 'Dune')", "(title,[Dune])"},
      {"ops are case-insensitive; numbers give no term", M({{"year", M({{"GTE", I(2000)}, {"lt", I(2010)}})}}),
       "((node.year >= 2000) AND (node.year < 2010))", ""},
      {"list of strings", M({{"tags", L({S("a"), S("b")})}}), "(node.tags IN ['a', 'b'])", "(tags,[a,b])"},
      {"mixed list: predicate, no term", M({{"tags", L({S("a"), I(1)})}}), "(node.tags IN ['a', 1])", ""},
      {"condition map in key order", M({{"status", M({{"ne", S("z")}, {"eq", S("open")}, {"in", L({S("x"), S("y")})}})}}),
       "(((node.status = 'open') AND (node.status IN ['x', 'y'])) AND (node.status <> 'z'))", "(status,[open])(status,[x,y])"},
      {"empty list", M({{"tags", L({})}}), "(node.tags IN [])", "(tags,[])"},
      {"properties in key order", M({{"b", RuntimeValue::boolean(true)}, {"a", S("x")}}),
       "((node.a = 'x') AND (node.b = TRUE))", "(a,[x])(b,[true])"},
      {"empty condition map", M({{"year", M({})}}),
       "`filter` `year`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)", ""},
      {"in needs a list", M({{"year", M({{"in", I(5)}})}}), "`filter` `year.in` must be a list", ""},
      {"unknown operator, lower-cased", M({{"year", M({{"BETWEEN", I(1)}})}}),
       "`filter` `year`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)", ""},
      {"empty operator", M({{"year", M({{"", I(1)}})}}),
       "`filter` `year`: unknown operator `` (eq|ne|gt|gte|lt|lte|in)", ""},
      {"null value", M({{"year", RuntimeValue::null()}}),
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead", ""},
      {"null inside a list", M({{"year", L({I(1), RuntimeValue::null()})}}),
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead", ""},
      {"map operand", M({{"year", M({{"eq", M({{"a", I(1)}})}})}}),
       "`filter` values must be scalars (string/number/bool) or lists of them", ""},
      {"empty map", M({}), "`filter` must not be empty", ""},
      {"not a map", L({S("a")}), "`filter` must be a map of property \u2192 value or { op: value }", ""},
      {"null filter", RuntimeValue::null(), "`filter` must be a map of property \u2192 value or { op: value }", ""},
  };
  for (const auto& c : cases) {
    auto parsed = procedure::parse_filter_map(&c.filter);
    if (!parsed) {
      EXPECT_EQ(parsed.error().to_string(), eval_text(c.predicate)) << c.name;
      continue;
    }
    ASSERT_TRUE(parsed->has_value()) << c.name;
    EXPECT_EQ((*parsed)->to_string(), c.predicate) << c.name;
    EXPECT_EQ(show_terms(procedure::filter_terms_from_map(&c.filter)), c.terms) << c.name;
  }
  auto absent = procedure::parse_filter_map(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(procedure::filter_terms_from_map(nullptr).empty());
}

TEST(SearchFilter, TermsFromWherePredicate) {
  auto plan_where = [](std::string_view where) {
    auto stmt = parser::parse_text("MATCH (n) WHERE " + std::string(where) + " RETURN n");
    EXPECT_TRUE(stmt.has_value()) << where;
    const auto* match = stmt->query.clauses[0].as<ast::MatchClause>();
    return match->where_->clone();
  };
  exec::Params params;
  params.insert("p", S("bound"));
  params.insert("n", I(3));
  struct Case {
    std::string where;
    std::string terms;
  };
  const std::vector<Case> cases = {
      {"n.a = 'x' AND (n.b = 'y' OR n.c = 'z') AND 'w' = n.d AND n.e IN ['p']", "(a,[x])(d,[w])(e,[p])"},
      {"n.a = $p", "(a,[bound])"},
      {"n.a = $n", ""},
      {"m.a = 'x'", ""},
      {"n.a IN ['x', $p] AND NOT n.b = 'y'", "(a,[x,bound])"},
      {"n.a IN ['x', 1] AND n.c > 'y' AND n.d = n.e", ""},
  };
  for (const auto& c : cases) {
    std::vector<procedure::SearchFilterTerm> terms;
    procedure::filter_terms_from_predicate(plan_where(c.where), "n", params, terms);
    EXPECT_EQ(show_terms(terms), c.terms) << c.where;
  }
}

// Doc nodes with 2-component vectors and a tag; a cosine index "docs".
struct Docs {
  Graph g;
  NodeId near, mid, far;
  Docs() {
    auto doc = [&](float x, float y, std::string tag) {
      return g.node("Doc", PropertyMap{{"emb", Value::vec({x, y})}, {"tag", Value::str(std::move(tag))}});
    };
    near = doc(1.0f, 0.0f, "a");
    mid = doc(1.0f, 1.0f, "b");
    far = doc(0.0f, 1.0f, "a");
    g.commit();
    query::schema::VectorIndexRequest req;
    req.name = "docs";
    req.label = "Doc";
    req.property = "emb";
    req.dim = 2;
    auto created = query::schema::create_vector_index(*g.session, req);
    EXPECT_TRUE(created.has_value()) << created.error().to_string();
  }
};

std::vector<NodeId> ids_of(const exec::ExecResult<std::vector<Row>>& r) {
  std::vector<NodeId> out;
  if (!r) return out;
  for (const auto& row : *r) {
    const RuntimeValue* v = row.get("node");
    out.push_back(v && v->as_node() ? v->as_node()->id : NodeId());
  }
  return out;
}

TEST(SearchVector, OptionOrderAndMessages) {
  Docs d;
  const std::string q = "query: [1.0, 0.0]";
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{label: 'Doc', property: 'emb', " + q + ", zeta: 1, alpha: 2}",
       "search.vector does not recognise the option `alpha`; allowed options: label, property, query, k, ef, metric, "
       "filter"},
      // An unknown key wins over every bad value.
      {"{label: 5, zz: 1}",
       "search.vector does not recognise the option `zz`; allowed options: label, property, query, k, ef, metric, "
       "filter"},
      {"{label: null, property: 'emb', " + q + "}", "search.vector requires a `label` string"},
      {"{property: 'emb', " + q + "}", "search.vector requires a `label` string"},
      {"{label: 'Doc', property: 1, " + q + "}", "search.vector requires a `property` string"},
      {"{label: 'Doc', property: 'emb', query: [1.0, null]}",
       "search.vector requires a `query` vector (list or vector())"},
      {"{label: 'Doc', property: 'emb', query: ['a']}", "search.vector requires a `query` vector (list or vector())"},
      {"{label: 'Doc', property: 'emb', query: 'x'}", "search.vector requires a `query` vector (list or vector())"},
      {"{label: 'Doc', property: 'emb'}", "search.vector requires a `query` vector (list or vector())"},
      {"{label: 'Doc', property: 'emb', " + q + ", k: -1}", "search.vector `k` must be a non-negative integer"},
      {"{label: 'Doc', property: 'emb', " + q + ", k: 1.0}", "search.vector `k` must be a non-negative integer"},
      {"{label: 'Doc', property: 'emb', " + q + ", k: null}", "search.vector `k` must be a non-negative integer"},
      {"{label: 'Doc', property: 'emb', " + q + ", ef: -2, metric: 'bad'}",
       "search.vector `ef` must be a non-negative integer"},
      {"{label: 'Doc', property: 'emb', " + q + ", metric: null}", "`metric` must be a string"},
      {"{label: 'Doc', property: 'emb', " + q + ", metric: 'COS'}", "unknown metric `cos` (cosine|dot|euclidean)"},
      {"{label: 'Doc', property: 'emb', " + q + ", metric: 'cosine', filter: {}}", "`filter` must not be empty"},
      {"{label: 'Doc', property: 'emb', " + q + ", filter: 'a'}",
       "`filter` must be a map of property \u2192 value or { op: value }"},
  };
  for (const auto& c : cases) {
    auto r = run(d.g, "CALL search.vector(" + c.args + ") YIELD node RETURN node");
    EXPECT_EQ(error_of(r), eval_text(c.error)) << c.args;
  }
  const std::vector<Case> shape = {
      {"", "search.vector requires one map argument"},
      {"{}, {}", "search.vector requires one map argument"},
      {"'x'", "search.vector expects a single map argument"},
      {"null", "search.vector expects a single map argument"},
  };
  for (const auto& c : shape) {
    EXPECT_EQ(error_of(run(d.g, "CALL search.vector(" + c.args + ") YIELD node RETURN node")), eval_text(c.error))
        << c.args;
  }
  for (std::string name : {"Vector", "nosuch"}) {
    EXPECT_EQ(error_of(run(d.g, "CALL search." + name + "({}) YIELD node RETURN node")),
              eval_text("unknown procedure `search." + name +
                        "` (supported: search.bm25, search.vector, search.hybrid)"));
  }
}

TEST(SearchVector, RowsMetricsFilterAndYield) {
  Docs d;
  auto r = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 0]}) YIELD node, score "
                    "RETURN node, score");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(ids_of(r), (std::vector<NodeId>{d.near, d.mid, d.far}));
  EXPECT_NEAR(*(*r)[0].get("score")->as_float(), 1.0, 1e-6);

  // Metric texts after lower-casing: L2 ranks by distance, nearest first.
  auto l2 = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [0, 2], metric: 'L2', k: 2}) "
                     "YIELD node RETURN node");
  ASSERT_TRUE(l2) << error_of(l2);
  EXPECT_EQ(ids_of(l2), (std::vector<NodeId>{d.far, d.mid}));
  auto dot = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 1], metric: 'Dot_Product', "
                      "k: 1}) YIELD node RETURN node");
  ASSERT_TRUE(dot) << error_of(dot);
  EXPECT_EQ(ids_of(dot), (std::vector<NodeId>{d.mid}));

  auto filtered = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 0], filter: {tag: 'a'}}) "
                           "YIELD node RETURN node");
  ASSERT_TRUE(filtered) << error_of(filtered);
  EXPECT_EQ(ids_of(filtered), (std::vector<NodeId>{d.near, d.far}));

  auto none = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 0], k: 0}) YIELD node "
                       "RETURN node");
  ASSERT_TRUE(none) << error_of(none);
  EXPECT_TRUE(none->empty());
  auto empty_label = run(d.g, "CALL search.vector({label: 'Nobody', property: 'emb', query: [1, 0]}) YIELD node "
                              "RETURN node");
  ASSERT_TRUE(empty_label) << error_of(empty_label);
  EXPECT_TRUE(empty_label->empty());

  auto scores = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 0], k: 1}) "
                         "YIELD score AS s RETURN s");
  ASSERT_TRUE(scores) << error_of(scores);
  ASSERT_EQ(scores->size(), 1u);
  EXPECT_EQ((*scores)[0].size(), 1u);
  // An unknown column is reported once the search has run.
  EXPECT_EQ(error_of(run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [1, 0]}) YIELD nodes "
                              "RETURN nodes")),
            eval_text("procedure `search.vector` has no output column `nodes` (available: node, score)"));
}

TEST(SearchBm25, OptionOrderAndMessages) {
  Docs d;
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string usage = ", e.g. {label: 'Note', text_property: 'body', query: $q}";
  const std::vector<Case> cases = {
      {"", "search.bm25 requires one map argument" + usage},
      {"'x'", "search.bm25 expects a single map argument" + usage},
      // Unknown keys are ignored; the first bad value is named.
      {"{metric: 'x', ef: -1, query: 'q'}", "search.bm25 requires a `label` string"},
      {"{label: 'Doc', query: null}", "search.bm25 requires a `query` string"},
      {"{label: 'Doc', query: 'q'}", "search.bm25 requires `text_property` (string) or `text_properties` (list)"},
      {"{label: 'Doc', query: 'q', text_properties: []}", "search.bm25 `text_properties` must be non-empty"},
      {"{label: 'Doc', query: 'q', text_properties: ['a', 1]}",
       "search.bm25 `text_properties` must be a list of strings"},
      {"{label: 'Doc', query: 'q', text_properties: 'a'}", "search.bm25 `text_properties` must be a list of strings"},
      {"{label: 'Doc', query: 'q', text_properties: null, text_property: 'a'}",
       "search.bm25 `text_properties` must be a list of strings"},
      {"{label: 'Doc', query: 'q', text_property: null}", "search.bm25 `text_property` must be a string"},
      {"{label: 'Doc', query: 'q', text_properties: ['a'], text_property: 1, k: -1}",
       "search.bm25 `k` must be a non-negative integer"},
      {"{label: 'Doc', query: 'q', text_property: 'a', k: 2, filter: {t: null}}",
       "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(run(d.g, "CALL search.bm25(" + c.args + ") YIELD node RETURN node")), eval_text(c.error))
        << c.args;
  }
}

// The three routes of search.bm25 (text search, filtered with k, exact
// without k) rank the same documents the same way.
TEST(SearchBm25, RoutesAgree) {
  Graph g;
  auto doc = [&](std::string body, std::string tag) {
    return g.node("Doc", PropertyMap{{"body", Value::str(std::move(body))}, {"tag", Value::str(std::move(tag))},
                                     {"emb", Value::vec({1.0f, 0.0f})}});
  };
  const NodeId d1 = doc("apple apple banana", "a");
  const NodeId d2 = doc("apple", "b");
  const NodeId d3 = doc("apple cherry cherry cherry", "a");
  doc("banana", "a");
  g.commit();
  auto ids = [&](const std::string& options) {
    auto r = run(g, "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'apple'" + options +
                        "}) YIELD node, score RETURN node, score");
    EXPECT_TRUE(r) << options << ": " << error_of(r);
    return ids_of(r);
  };
  const auto all = ids(", metric: 'x', ef: -1");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::set<NodeId>(all.begin(), all.end()), (std::set<NodeId>{d1, d2, d3}));
  std::vector<NodeId> tagged;
  for (const auto& id : all) {
    if (id != d2) tagged.push_back(id);
  }
  EXPECT_EQ(ids(", filter: {tag: 'a'}"), tagged);
  EXPECT_EQ(ids(", filter: {tag: 'a'}, k: 5"), tagged);
  EXPECT_EQ(ids(", filter: {tag: 'a'}, k: 1"), std::vector<NodeId>{tagged[0]});
  EXPECT_EQ(ids(", k: 2"), (std::vector<NodeId>{all[0], all[1]}));
  EXPECT_EQ(ids(", text_properties: ['body', 'body']"), all);
  EXPECT_TRUE(ids(", k: 0").empty());

  // search.hybrid is reached through the same single map argument.
  EXPECT_EQ(error_of(run(g, "CALL search.hybrid({label: 'Doc', zz: 1, aa: 2}) YIELD node RETURN node")),
            eval_text("search.hybrid does not recognise the option `aa`; allowed options: label, query_text, "
                      "text_property, text_properties, query_vector, vector_property, k, k_dense, k_sparse, ef, "
                      "fusion, rrf_k, alpha, metric, filter"));
  auto hybrid = run(g, "CALL search.hybrid({label: 'Doc', query_text: 'apple', text_property: 'body', "
                       "query_vector: [1.0, 0.0], vector_property: 'emb', k: 2}) YIELD node, score RETURN node, score");
  ASSERT_TRUE(hybrid) << error_of(hybrid);
  EXPECT_EQ(hybrid->size(), 2u);
}

TEST(SearchRows, SkipsMissingNodesAndStopsAtTheDeadline) {
  Docs d;
  const std::vector<procedure::ScoredNode> ranked = {{make_id(999), 3.0}, {d.far, 2.0}, {d.near, 1.0}};
  auto rows = procedure::ranked_rows(ranked, "Doc", d.g.snap(), nullptr);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0][0].as_node()->id, d.far);
  EXPECT_EQ(*(*rows)[0][1].as_float(), 2.0);
  EXPECT_EQ((*rows)[1][0].as_node()->id, d.near);
  // Another label: the node is not found there.
  auto other = procedure::ranked_rows(ranked, "Other", d.g.snap(), nullptr);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());

  PastDeadline past;
  auto late = procedure::ranked_rows(ranked, "Doc", d.g.snap(), &past.ctx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), exec::ExecError::Kind::Timeout);
}

TEST(QueryNodes, ArgumentOrderAndMessages) {
  Docs d;
  struct Case {
    std::string call;
    std::string error;
  };
  const std::string usage = "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])";
  const std::vector<Case> cases = {
      // The name is checked before the count.
      {"db.index.vector.querynodes('docs')", "unknown procedure `db.index.vector.querynodes` (supported: queryNodes)"},
      {"db.index.vector.queryNodes('docs', 1)", usage},
      {"db.index.vector.queryNodes('docs', 1, [1, 0], {}, 5)", usage},
      {"db.index.vector.queryNodes(1, -1, 'x')", "queryNodes `indexName` must be a string"},
      {"db.index.vector.queryNodes(null, 1, [1, 0])", "queryNodes `indexName` must be a string"},
      {"db.index.vector.queryNodes('nosuch', -1, [1, 0])", "queryNodes `k` must be a non-negative integer"},
      {"db.index.vector.queryNodes('nosuch', 1.5, [1, 0])", "queryNodes `k` must be a non-negative integer"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, null])", "queryNodes `queryVector` must be a list or vector()"},
      {"db.index.vector.queryNodes('nosuch', 1, ['a'])", "queryNodes `queryVector` must be a list or vector()"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], null)", "queryNodes optional fourth argument must be a map"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], [])", "queryNodes optional fourth argument must be a map"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], {ef: 1.0})",
       "queryNodes option `ef` must be a non-negative integer"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], {ef: -1})",
       "queryNodes option `ef` must be a non-negative integer"},
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], {filter: {}})", "`filter` must not be empty"},
      // Every argument passed: only now is the name looked up, byte for byte.
      {"db.index.vector.queryNodes('nosuch', 1, [1, 0], {k: 'x', metric: 5})", "no vector index named `nosuch`"},
      {"db.index.vector.queryNodes('DOCS', 1, [1, 0])", "no vector index named `DOCS`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(run(d.g, "CALL " + c.call + " YIELD node RETURN node")), eval_text(c.error)) << c.call;
  }
}

TEST(QueryNodes, AnswersLikeSearchVector) {
  Docs d;
  auto by_name = run(d.g, "CALL db.index.vector.queryNodes('docs', 2, [0.0, 1.0], {filter: {tag: 'a'}, ef: 4}) "
                          "YIELD node, score RETURN node, score");
  ASSERT_TRUE(by_name) << error_of(by_name);
  auto direct = run(d.g, "CALL search.vector({label: 'Doc', property: 'emb', query: [0.0, 1.0], k: 2, "
                         "filter: {tag: 'a'}}) YIELD node, score RETURN node, score");
  ASSERT_TRUE(direct) << error_of(direct);
  EXPECT_EQ(ids_of(by_name), (std::vector<NodeId>{d.far, d.near}));
  EXPECT_EQ(ids_of(by_name), ids_of(direct));

  auto zero = run(d.g, "CALL db.index.vector.queryNodes('docs', 0, [1, 0]) YIELD node RETURN node");
  ASSERT_TRUE(zero) << error_of(zero);
  EXPECT_TRUE(zero->empty());
  EXPECT_EQ(error_of(run(d.g, "CALL db.index.vector.queryNodes('docs', 1, [1, 0]) YIELD x RETURN x")),
            eval_text("procedure `db.index.vector.queryNodes` has no output column `x` (available: node, score)"));
}

}  // namespace
}  // namespace velk::procedures_test
