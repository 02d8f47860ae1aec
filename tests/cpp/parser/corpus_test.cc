// Render-then-reparse over a corpus of statements: the reparsed tree must
// equal the first one once positions are ignored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "parser/parse_helpers.h"

namespace velk::parser {
namespace {

using namespace velk::ast;

// ---- position stripping ----

void strip(Expr& e);
void strip(Ident& i) { i.span = {}; }
void strip(Box<Expr>& b) {
  if (b) strip(*b);
}
void strip(MapLiteral& m) {
  m.span = {};
  for (auto& en : m.entries) {
    strip(en.key);
    strip(en.value);
  }
}
void strip(PropertySource& s) {
  if (auto* m = std::get_if<MapLiteral>(&s.value)) strip(*m);
  if (auto* p = std::get_if<ParameterSource>(&s.value)) p->span = {};
}
void strip(NodePattern& n) {
  n.span = {};
  if (n.variable) strip(*n.variable);
  for (auto& l : n.labels) strip(l);
  strip(n.properties);
}
void strip(RelationshipPattern& r) {
  r.span = {};
  if (r.variable) strip(*r.variable);
  for (auto& t : r.types) strip(t);
  strip(r.properties);
}
void strip(PatternChain& c) {
  c.span = {};
  strip(c.start);
  for (auto& s : c.steps) {
    strip(s.relationship);
    strip(s.node);
  }
}
void strip(PathPattern& p) {
  p.span = {};
  if (p.variable) strip(*p.variable);
  strip(p.chain);
}
void strip(MatchClause& m) {
  m.span = {};
  for (auto& p : m.patterns) strip(p);
  strip(m.where_);
}
void strip(PropertyRef& r) {
  r.span = {};
  strip(r.object);
  strip(r.key);
}
void strip(Expr& e) {
  e.span = {};
  std::visit(
      [](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Variable>) {
          strip(k.ident);
        } else if constexpr (std::is_same_v<T, PropertyRef>) {
          strip(k);
        } else if constexpr (std::is_same_v<T, IndexExpr>) {
          strip(k.object), strip(k.index);
        } else if constexpr (std::is_same_v<T, SliceExpr>) {
          strip(k.object), strip(k.from), strip(k.to);
        } else if constexpr (std::is_same_v<T, UnaryExpr>) {
          strip(k.operand);
        } else if constexpr (std::is_same_v<T, BinaryExpr> || std::is_same_v<T, StringMatchExpr>) {
          strip(k.lhs), strip(k.rhs);
        } else if constexpr (std::is_same_v<T, InExpr>) {
          strip(k.lhs), strip(k.list);
        } else if constexpr (std::is_same_v<T, IsNullExpr>) {
          strip(k.operand);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          k.name_span = {};
          for (auto& n : k.name) strip(n);
          for (auto& a : k.args) strip(a);
        } else if constexpr (std::is_same_v<T, CaseExpr>) {
          strip(k.operand), strip(k.else_);
          for (auto& b : k.whens) b.span = {}, strip(b.when), strip(b.then);
        } else if constexpr (std::is_same_v<T, PatternPredicate>) {
          strip(k.chain);
        } else if constexpr (std::is_same_v<T, ExistsSubquery>) {
          strip(k.match);
        } else if constexpr (std::is_same_v<T, ListExpr>) {
          for (auto& i : k.items) strip(i);
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          strip(k);
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          k.span = {};
          strip(k.variable), strip(k.list), strip(k.where_), strip(k.map);
        } else if constexpr (std::is_same_v<T, PatternComprehension>) {
          k.span = {};
          strip(k.chain), strip(k.where_), strip(k.map);
        } else if constexpr (std::is_same_v<T, QuantifierExpr>) {
          k.span = {};
          strip(k.variable), strip(k.list), strip(k.predicate);
        } else if constexpr (std::is_same_v<T, ReduceExpr>) {
          k.span = {};
          strip(k.accumulator), strip(k.init), strip(k.variable), strip(k.list), strip(k.expr);
        }
      },
      e.kind);
}
void strip(Projection& p) {
  p.span = {};
  for (auto& i : p.items) {
    i.span = {};
    strip(i.expr);
    if (i.alias) strip(*i.alias);
  }
  for (auto& s : p.order_by) s.span = {}, strip(s.expr);
  strip(p.skip), strip(p.limit), strip(p.where_);
}
void strip(SetItem& item) {
  std::visit(
      [](auto& s) {
        s.span = {};
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SetProperty>) {
          strip(s.property), strip(s.value);
        } else if constexpr (std::is_same_v<T, SetLabels>) {
          strip(s.variable);
          for (auto& l : s.labels) strip(l);
        } else {
          strip(s.variable), strip(s.value);
        }
      },
      item);
}
void strip(Statement& s);
void strip(Clause& c) {
  std::visit(
      [](auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, ReturnClause> || std::is_same_v<T, WithClause>) {
          strip(k.projection);
        } else if constexpr (std::is_same_v<T, DropVectorIndex>) {
          k.index.span = {}, strip(k.index.name);
        } else {
          k.span = {};
          if constexpr (std::is_same_v<T, MatchClause>) {
            strip(k);
          } else if constexpr (std::is_same_v<T, UnwindClause>) {
            strip(k.expr), strip(k.alias);
          } else if constexpr (std::is_same_v<T, CreateClause>) {
            for (auto& p : k.patterns) strip(p);
          } else if constexpr (std::is_same_v<T, MergeClause>) {
            strip(k.pattern);
            for (auto& a : k.actions) {
              a.span = {};
              for (auto& i : a.items) strip(i);
            }
          } else if constexpr (std::is_same_v<T, SetClause>) {
            for (auto& i : k.items) strip(i);
          } else if constexpr (std::is_same_v<T, RemoveClause>) {
            for (auto& i : k.items) {
              if (auto* r = std::get_if<PropertyRef>(&i)) strip(*r);
              if (auto* l = std::get_if<RemoveLabels>(&i)) {
                l->span = {}, strip(l->variable);
                for (auto& x : l->labels) strip(x);
              }
            }
          } else if constexpr (std::is_same_v<T, DeleteClause>) {
            for (auto& e : k.exprs) strip(e);
          } else if constexpr (std::is_same_v<T, ForeachClause>) {
            strip(k.variable), strip(k.list);
            for (auto& b : k.body) strip(b);
          } else if constexpr (std::is_same_v<T, CallSubquery>) {
            strip(*k.statement);
          } else if constexpr (std::is_same_v<T, CallProcedure>) {
            for (auto& a : k.args) strip(a);
            for (auto& y : k.yield_items) {
              y.span = {}, strip(y.name);
              if (y.alias) strip(*y.alias);
            }
          } else if constexpr (std::is_same_v<T, CreateVectorIndex>) {
            strip(k.name), strip(k.label), strip(k.property);
          } else if constexpr (std::is_same_v<T, CreateFulltextIndex> ||
                               std::is_same_v<T, CreateIndex> ||
                               std::is_same_v<T, CreateConstraint>) {
            if constexpr (std::is_same_v<T, CreateFulltextIndex>) {
              strip(k.name);
            } else if (k.name) {
              strip(*k.name);
            }
            strip(k.label);
            for (auto& p : k.properties) strip(p);
          } else if constexpr (std::is_same_v<T, DropIndex>) {
            strip(k.name);
          }
        }
      },
      c.kind);
}
void strip(Query& q) {
  q.span = {};
  for (auto& c : q.clauses) strip(c);
}
void strip(Statement& s) {
  s.span = {};
  strip(s.query);
  for (auto& u : s.unions) u.span = {}, strip(u.query);
}

// ---- statement text, built on the expression and pattern rendering ----

std::string str(const Expr& e) { return e.to_string(); }
std::string str(const Ident& i) {
  std::string out;
  i.fmt(out);
  return out;
}
std::string str(const PathPattern& p) {
  std::string out;
  if (p.variable) out += str(*p.variable) + " = ";
  if (p.kind == PathKind::ShortestPath) out += "shortestPath(";
  if (p.kind == PathKind::AllShortestPaths) out += "allShortestPaths(";
  p.chain.fmt(out);
  if (p.kind != PathKind::Plain) out += ")";
  return out;
}
template <class T, class F>
std::string joined(const std::vector<T>& v, F f) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + f(v[i]);
  return out;
}
std::string str(const SetItem& item) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SetProperty>) {
          return str(*s.property.object) + "." + str(s.property.key) + " = " + str(s.value);
        } else if constexpr (std::is_same_v<T, SetLabels>) {
          std::string out = str(s.variable);
          for (const auto& l : s.labels) out += ":" + str(l);
          return out;
        } else if constexpr (std::is_same_v<T, MergeProperties>) {
          return str(s.variable) + " += " + str(s.value);
        } else {
          return str(s.variable) + " = " + str(s.value);
        }
      },
      item);
}
std::string str(const Projection& p) {
  std::string out = p.distinct ? "DISTINCT " : "";
  out += joined(p.items, [](const ProjectionItem& i) {
    return str(i.expr) + (i.alias ? " AS " + str(*i.alias) : "");
  });
  if (!p.order_by.empty()) {
    out += " ORDER BY " + joined(p.order_by, [](const SortItem& s) {
             return str(s.expr) + (s.descending ? " DESC" : "");
           });
  }
  if (p.skip) out += " SKIP " + str(*p.skip);
  if (p.limit) out += " LIMIT " + str(*p.limit);
  if (p.where_) out += " WHERE " + str(*p.where_);
  return out;
}
std::string str(const Statement& s);
std::string str(const Clause& c) {
  auto idents = [](const std::vector<Ident>& v) { return joined(v, [](const Ident& i) { return str(i); }); };
  return std::visit(
      [&](const auto& k) -> std::string {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, MatchClause>) {
          return std::string(k.optional ? "OPTIONAL " : "") + "MATCH " +
                 joined(k.patterns, [](const PathPattern& p) { return str(p); }) +
                 (k.where_ ? " WHERE " + str(*k.where_) : "");
        } else if constexpr (std::is_same_v<T, ReturnClause>) {
          return "RETURN " + str(k.projection);
        } else if constexpr (std::is_same_v<T, WithClause>) {
          return "WITH " + str(k.projection);
        } else if constexpr (std::is_same_v<T, UnwindClause>) {
          return "UNWIND " + str(k.expr) + " AS " + str(k.alias);
        } else if constexpr (std::is_same_v<T, CreateClause>) {
          return "CREATE " + joined(k.patterns, [](const PathPattern& p) { return str(p); });
        } else if constexpr (std::is_same_v<T, MergeClause>) {
          std::string out = "MERGE " + str(k.pattern);
          for (const auto& a : k.actions) {
            out += std::string(a.on_create ? " ON CREATE SET " : " ON MATCH SET ") +
                   joined(a.items, [](const SetItem& i) { return str(i); });
          }
          return out;
        } else if constexpr (std::is_same_v<T, SetClause>) {
          return "SET " + joined(k.items, [](const SetItem& i) { return str(i); });
        } else if constexpr (std::is_same_v<T, RemoveClause>) {
          return "REMOVE " + joined(k.items, [](const RemoveItem& i) {
                   if (auto* r = std::get_if<PropertyRef>(&i)) return str(*r->object) + "." + str(r->key);
                   const auto& l = std::get<RemoveLabels>(i);
                   std::string out = str(l.variable);
                   for (const auto& x : l.labels) out += ":" + str(x);
                   return out;
                 });
        } else if constexpr (std::is_same_v<T, DeleteClause>) {
          return std::string(k.detach ? "DETACH " : "") + "DELETE " +
                 joined(k.exprs, [](const Expr& e) { return str(e); });
        } else if constexpr (std::is_same_v<T, CreateVectorIndex>) {
          static constexpr const char* kMetric[] = {"cosine", "dot", "euclidean"};
          std::string out = fmt::format("CREATE VECTOR INDEX {}{} ON :{}({}) METRIC {} DIMENSION {}",
                                        str(k.name), k.if_not_exists ? " IF NOT EXISTS" : "",
                                        str(k.label), str(k.property),
                                        kMetric[static_cast<int>(k.metric)], k.dimension);
          std::vector<std::string> opts;
          if (k.options.r) opts.push_back(fmt::format("r: {}", *k.options.r));
          if (k.options.l_build) opts.push_back(fmt::format("l_build: {}", *k.options.l_build));
          if (k.options.alpha) opts.push_back(fmt::format("alpha: {}", *k.options.alpha));
          if (k.options.quantization == VectorQuantization::Int8) opts.push_back("quantization: int8");
          if (!opts.empty()) out += " WITH {" + joined(opts, [](const std::string& s) { return s; }) + "}";
          return out;
        } else if constexpr (std::is_same_v<T, CreateFulltextIndex>) {
          return fmt::format("CREATE FULLTEXT INDEX {}{} ON :{}({})", str(k.name),
                             k.if_not_exists ? " IF NOT EXISTS" : "", str(k.label), idents(k.properties));
        } else if constexpr (std::is_same_v<T, DropVectorIndex>) {
          return "DROP VECTOR INDEX " + str(k.index.name) + (k.index.if_exists ? " IF EXISTS" : "");
        } else if constexpr (std::is_same_v<T, DropIndex>) {
          return "DROP INDEX " + str(k.name) + (k.if_exists ? " IF EXISTS" : "");
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          return fmt::format("CREATE INDEX {}{} ON :{}({})", k.name ? str(*k.name) : "",
                             k.if_not_exists ? " IF NOT EXISTS" : "", str(k.label), idents(k.properties));
        } else if constexpr (std::is_same_v<T, CreateConstraint>) {
          return fmt::format("CREATE CONSTRAINT {}{} FOR (x:{}) REQUIRE ({}) IS UNIQUE",
                             k.name ? str(*k.name) : "", k.if_not_exists ? " IF NOT EXISTS" : "",
                             str(k.label), joined(k.properties, [](const Ident& i) { return "x." + str(i); }));
        } else if constexpr (std::is_same_v<T, ShowClause>) {
          return k.kind == ShowKind::Indexes ? "SHOW INDEXES" : "SHOW CONSTRAINTS";
        } else if constexpr (std::is_same_v<T, ForeachClause>) {
          std::string body;
          for (const auto& b : k.body) body += " " + str(b);
          return "FOREACH (" + str(k.variable) + " IN " + str(k.list) + " |" + body + ")";
        } else if constexpr (std::is_same_v<T, CallSubquery>) {
          return "CALL { " + str(*k.statement) + " }";
        } else {
          std::string out = "CALL " + (k.namespace_ ? *k.namespace_ + "." : "") + k.name + "(" +
                            joined(k.args, [](const Expr& e) { return str(e); }) + ")";
          if (!k.yield_items.empty()) {
            out += " YIELD " + joined(k.yield_items, [](const YieldItem& y) {
                     return str(y.name) + (y.alias ? " AS " + str(*y.alias) : "");
                   });
          }
          return out;
        }
      },
      c.kind);
}
std::string str(const Query& q) {
  std::string out;
  for (const auto& c : q.clauses) out += (out.empty() ? "" : " ") + str(c);
  return out;
}
std::string str(const Statement& s) {
  std::string out;
  if (s.explain) out += "EXPLAIN ";
  if (s.explain_raw) out += "RAW ";
  if (s.explain_verbose) out += "VERBOSE ";
  out += str(s.query);
  for (const auto& u : s.unions) out += (u.all ? " UNION ALL " : " UNION ") + str(u.query);
  return out;
}

// ---- the corpus ----

std::vector<std::string> corpus() {
  std::vector<std::string> out = {
      "MATCH (n) RETURN n",
      "MATCH (a:Person {name: 'Ann'})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 RETURN b.name AS name ORDER BY name DESC SKIP 1 LIMIT 10",
      "OPTIONAL MATCH (a)<-[:R|S]-(b), (c:X|Y) RETURN DISTINCT a, count(*) AS c",
      "MATCH p = shortestPath((a)-[*]-(b)) RETURN p",
      "MATCH p = allShortestPaths((a)-[:T*2..]->(b)) RETURN length(p)",
      "MATCH (a)-[*$lo..$hi]->(b)-[*$n]->(c)-[*..4]->(d)-[*0..0]-(e) RETURN e",
      "WITH 1 AS x, [1, 2.5, 'x', TRUE, NULL] AS l ORDER BY x SKIP 0 LIMIT 5 WHERE x > 0 RETURN *",
      "UNWIND range(1, 10) AS i CREATE (:N {v: i, sq: i ^ 2})",
      "CREATE (a:A {k: $p})-[:R {w: 1.5}]->(b:B $props), (c)",
      "MERGE (n:User {id: $id}) ON CREATE SET n.created = timestamp(), n:New ON MATCH SET n += $patch, n.seen = n.seen + 1",
      "MATCH (n) SET n = {a: 1}, n:X:Y, n.k = 'v' REMOVE n.old, n:Tmp",
      "MATCH (n) DETACH DELETE n",
      "MATCH (n), (m) DELETE n, m",
      "MATCH (n) WHERE n.name STARTS WITH 'A' AND n.name ENDS WITH 'z' OR n.bio CONTAINS 'x' XOR n.tag =~ '.*' RETURN n",
      "MATCH (n) WHERE n.x IS NULL OR n.y IS NOT NULL AND NOT n.z IN [1, 2] RETURN n.x[0], n.y[1..], n.z[..2], n.w[..]",
      "RETURN CASE WHEN 1 < 2 THEN 'a' ELSE 'b' END, CASE $x WHEN 1 THEN 'one' WHEN 2 THEN 'two' END",
      "RETURN [x IN range(1, 5) WHERE x % 2 = 0 | x * x], [y IN $l], [z IN $l | z.name]",
      "MATCH (a) RETURN [(a)-[:R]->(b) WHERE b.ok | b.name] AS names",
      "MATCH (a) WHERE exists((a)-->()) AND EXISTS { MATCH (a)-[:R]->(b) WHERE b.x = 1 } RETURN a",
      "MATCH (a) WHERE (a)-[:R]->(:B) RETURN a",
      "RETURN all(x IN $l WHERE x > 0), any(x IN $l WHERE x < 0), none(x IN $l WHERE x = 0), single(x IN $l WHERE x = 1)",
      "RETURN reduce(acc = 0, x IN [1, 2, 3] | acc + x) AS total",
      "RETURN {a: 1, b: {c: [1, 2]}, `odd key`: 'v'} AS m, {} AS e",
      "MATCH (n:Person:Admin) WHERE n:Active RETURN n",
      "RETURN -1, - -2, -(3 + 4), NOT TRUE, 2 ^ 3 ^ 2, 1 - 2 - 3, 10 / 2 % 3",
      "RETURN 1.0, 0.5, 1.5e-7, 2.5e3, 123.456, 'it\\'s', \"dq\\\"\", 'tab\\t'",
      "MATCH (`weird name`:`Label``x`)-[`r`:`TYPE`]->() RETURN `weird name`.`prop key`",
      "RETURN count(DISTINCT x), count(*), a.b.c(1), toUpper($s)",
      "CALL db.labels() YIELD label RETURN label",
      "CALL lib.graph.rank($a, {iterations: 5}) YIELD node, score AS s RETURN node, s",
      "CALL proc",
      "CALL { MATCH (n) RETURN n UNION ALL MATCH (m) RETURN m } RETURN count(*)",
      "CALL { WITH 1 AS x RETURN x UNION RETURN 2 AS x } RETURN x",
      "FOREACH (x IN [1, 2] | CREATE (:N {v: x}) SET y.a = x)",
      "FOREACH (x IN $l | FOREACH (y IN x | MERGE (:N {v: y})))",
      "MATCH (n) RETURN n UNION MATCH (m) RETURN m UNION ALL RETURN 1 AS n",
      "EXPLAIN MATCH (n) RETURN n",
      "EXPLAIN RAW VERBOSE RETURN 1",
      "EXPLAIN VERBOSE RETURN 1",
      "SHOW INDEXES",
      "SHOW CONSTRAINTS",
      "DROP INDEX idx",
      "DROP INDEX idx IF EXISTS",
      "DROP VECTOR INDEX emb IF EXISTS",
      "CREATE INDEX person_name IF NOT EXISTS ON :Person(name, age)",
      "CREATE INDEX FOR (n:Person) ON (n.name)",
      "CREATE CONSTRAINT uniq_email FOR (p:Person) REQUIRE p.email IS UNIQUE",
      "CREATE CONSTRAINT IF NOT EXISTS ON (p:Person) ASSERT (p.a, p.b) IS UNIQUE",
      "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 384 WITH {r: 32, l_build: 64, alpha: 1.2, quantization: int8}",
      "CREATE VECTOR INDEX emb2 ON :Doc(v) METRIC euclidean DIMENSION 3",
      "CREATE FULLTEXT INDEX notes IF NOT EXISTS ON :Note(title, body)",
      "MATCH (a)-[r]-(b) WITH a, collect(b) AS bs WHERE size(bs) > 1 RETURN a, bs",
      "MATCH (n) RETURN n.a AS a ORDER BY a ASC, n.b DESC",
      "MATCH (a {k: [1, {x: $p}]})<-[r {w: 2}]-(b) RETURN r",
      "MATCH (n) WHERE n.v <> 1 AND n.v <= 2 AND n.v >= 0 AND n.v < 3 AND n.v > -1 RETURN n",
  };

  // Combinations: each expression in each expression-bearing position.
  std::vector<std::string> exprs = {
      "1 + 2 * 3", "a.b", "f(x, y)", "[1, 2][0]", "$p", "'s'", "x IS NULL", "NOT a AND b",
      "CASE WHEN a THEN b END", "[x IN l WHERE x > 1]", "{k: 1}", "any(x IN l WHERE x)",
      "reduce(s = 0, x IN l | s + x)", "EXISTS { (a)-->(b) }", "n:L", "-x ^ 2", "a =~ 'r'",
      "l[1..2]", "count(DISTINCT n.k)", "exists((a)-[:R*2]->())",
  };
  std::vector<std::string> templates = {
      "RETURN {} AS v",
      "WITH {} AS v WHERE {} RETURN v",
      "MATCH (n) WHERE {} RETURN n ORDER BY {} SKIP {} LIMIT {}",
      "UNWIND {} AS v RETURN v",
      "MATCH (n) SET n.k = {}, n += {}",
      "MATCH (n) DELETE {}",
      "CREATE (n {{k: {}}})",
      "FOREACH (v IN {} | SET n.k = {})",
      "CALL p.q({}) YIELD r",
      "MATCH (n)-[{{w: {}}}]->(m) RETURN m",
  };
  for (const auto& t : templates) {
    for (size_t i = 0; i < exprs.size(); ++i) {
      const std::string& e = exprs[i];
      const std::string& f = exprs[(i + 7) % exprs.size()];
      std::string s = fmt::format(fmt::runtime(t), e, f, e, f);
      out.push_back(s);
    }
  }
  return out;
}

TEST(Corpus, RenderThenReparseGivesAnEqualTree) {
  auto statements = corpus();
  EXPECT_GT(statements.size(), 200u);
  for (const auto& text : statements) {
    auto first = parse_text(text);
    ASSERT_TRUE(first.has_value()) << text << ": " << first.error().to_string();
    strip(*first);
    std::string again = str(*first);
    auto second = parse_text(again);
    ASSERT_TRUE(second.has_value()) << text << "\n -> " << again << ": "
                                    << second.error().to_string();
    strip(*second);
    EXPECT_EQ(*first, *second) << text << "\n -> " << again;
    EXPECT_EQ(str(*second), again) << text;
    // A copy is equal and stays equal after the original is gone.
    ast::Statement copy = *second;
    { ast::Statement gone = std::move(*second); }
    EXPECT_EQ(copy, *first) << text;
  }
}

}  // namespace
}  // namespace velk::parser
