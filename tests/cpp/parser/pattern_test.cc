#include <gtest/gtest.h>

#include "parser/parse_helpers.h"

namespace velk::parser {
namespace {

using testing::only_clause;
using testing::stmt_error;

// The first path pattern of `MATCH <text>`.
ast::PathPattern path(std::string_view text) {
  auto m = only_clause<ast::MatchClause>("MATCH " + std::string(text));
  if (m.patterns.empty()) return {};
  return m.patterns.front();
}

std::string path_text(std::string_view text) {
  std::string out;
  path(text).fmt(out);
  return out;
}

TEST(Pattern, ShapesRenderBack) {
  std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"()", "()"},
      {"()--()", "()--()"},
      {"(a)-->(b)", "(a)-->(b)"},
      {"(a)<--(b)", "(a)<--(b)"},
      {"(a)--(b)", "(a)--(b)"},
      {"(n:A:B)", "(n:A:B)"},
      {"(n:A|B|C)", "(n:A|B|C)"},
      {"(n:Person {name: 'x', age: 3})", "(n:Person {name: 'x', age: 3})"},
      {"(n $props)", "(n $props)"},
      {"($props)", "( $props)"},
      {"(n {})", "(n {})"},
      {"(`MATCH`:`WHERE`)", "(`MATCH`:`WHERE`)"},
      {"(a)-[r:KNOWS|:LIKES*1..2 {since: 2020}]->(b)", "(a)-[r:KNOWS|LIKES*1..2 {since: 2020}]->(b)"},
      {"(a)-[:T]-(b)-[:U]->(c)", "(a)-[:T]-(b)-[:U]->(c)"},
      {"(a)-[*]-(b)", "(a)-[*..]-(b)"},
      {"p = (a)-->(b)", "p = (a)-->(b)"},
      {"p = shortestPath((a)-[*]-(b))", "p = (a)-[*..]-(b)"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(path_text(text), expect) << text;
}

TEST(Pattern, Fields) {
  auto p = path("(n:A|B)<-[r:X]-(m:C:D)");
  EXPECT_TRUE(p.chain.start.labels_any);
  ASSERT_EQ(p.chain.steps.size(), 1u);
  EXPECT_EQ(p.chain.steps[0].relationship.direction, ast::Direction::Incoming);
  EXPECT_EQ(p.chain.steps[0].relationship.span, (Span{13, 21}));
  EXPECT_FALSE(p.chain.steps[0].node.labels_any);
  EXPECT_EQ(p.chain.span, (Span{6, 28}));
  EXPECT_FALSE(path("(n:A)").chain.start.labels_any);

  auto sp = path("p = SHORTESTPATH((a)-[*]-(b))");
  EXPECT_EQ(sp.kind, ast::PathKind::ShortestPath);
  EXPECT_EQ(sp.variable->name, "p");
  EXPECT_EQ(sp.span, (Span{6, 34}));  // the wrapper's `)` is outside
  EXPECT_EQ(path("allshortestpaths((a)--(b))").kind, ast::PathKind::AllShortestPaths);
  EXPECT_EQ(path("(a)").kind, ast::PathKind::Plain);
  EXPECT_FALSE(path("(a)").variable.has_value());
}

TEST(Pattern, VariableLength) {
  constexpr uint32_t U = ast::kUnboundedHops;
  struct Case {
    std::string_view rel;
    uint32_t min, max;
    std::optional<std::string> min_param, max_param;
  };
  std::vector<Case> cases = {
      {"-[*]->", 1, U, {}, {}},
      {"-[*3]->", 3, 3, {}, {}},
      {"-[*2..]->", 2, U, {}, {}},
      {"-[*..4]->", 1, 4, {}, {}},
      {"-[*0..0]->", 0, 0, {}, {}},
      {"-[*1..4294967295]->", 1, U, {}, {}},
      {"-[*$lo..$hi]->", U, U, "lo", "hi"},
      {"-[*$n]->", U, U, "n", "n"},
      {"-[*2..$m]->", 2, U, {}, "m"},
  };
  for (const auto& c : cases) {
    auto p = path("(a)" + std::string(c.rel) + "(b)");
    ASSERT_EQ(p.chain.steps.size(), 1u) << c.rel;
    const auto& len = p.chain.steps[0].relationship.length;
    ASSERT_TRUE(len.has_value()) << c.rel;
    EXPECT_EQ(len->min, c.min) << c.rel;
    EXPECT_EQ(len->max, c.max) << c.rel;
    EXPECT_EQ(len->min_param, c.min_param) << c.rel;
    EXPECT_EQ(len->max_param, c.max_param) << c.rel;
  }
  EXPECT_FALSE(path("(a)-[r]->(b)").chain.steps[0].relationship.length.has_value());
}

TEST(Pattern, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
    ParseErrorKind kind;
    Span span;
    std::string_view hint;
  };
  using E = ParseErrorKind;
  std::vector<Case> cases = {
      {"MATCH (a)<-->(b)", "relationship cannot be both `<-` and `->`", E::UnexpectedToken,
       {9, 13}, ""},
      {"MATCH (a)<-[r]->(b)", "relationship cannot be both `<-` and `->`", E::UnexpectedToken,
       {9, 16}, ""},
      {"MATCH (n:A|B:C)", "cannot mix '|' (any-of) and ':' (all-of) label separators",
       E::UnexpectedToken, {12, 13}, ""},
      {"MATCH (n:A:B|C)", "cannot mix ':' (all-of) and '|' (any-of) label separators",
       E::UnexpectedToken, {12, 13}, ""},
      {"MATCH (n:A|:B)", "expected identifier, found `:`", E::UnexpectedToken, {11, 12}, ""},
      {"MATCH (MATCH)",
       "`MATCH` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {7, 12},
       "quote it as `` `MATCH` `` to use it as a label or variable name"},
      {"MATCH (n:WHERE)",
       "`WHERE` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {9, 14},
       "quote it as `` `WHERE` `` to use it as a label or variable name"},
      {"MATCH ()-[:RETURN]->()",
       "`RETURN` is a reserved Cypher keyword and cannot be used as an identifier here",
       E::ReservedKeyword, {11, 17},
       "quote it as `` `RETURN` `` to use it as a label or variable name"},
      {"MATCH ()-[*3..2]->()", "invalid variable-length range *3..2", E::InvalidNumber, {10, 11},
       ""},
      {"MATCH ()-[*..0]->()", "invalid variable-length range *1..0", E::InvalidNumber, {10, 11},
       ""},
      {"MATCH ()-[*4294967296]->()", "variable-length bound 4294967296 does not fit in u32",
       E::InvalidNumber, {11, 21}, ""},
      {"MATCH ()-[*1..9999999999]->()", "variable-length bound 9999999999 does not fit in u32",
       E::InvalidNumber, {14, 24}, ""},
      {"MATCH ()-[:A:B]->()", "expected `]`, found `:`", E::UnexpectedToken, {12, 13},
       "while parsing relationship pattern"},
      {"MATCH ()-[*2:T]->()", "expected `]`, found `:`", E::UnexpectedToken, {12, 13},
       "while parsing relationship pattern"},
      {"MATCH ({k: 1}:Label)", "expected `)`, found `:`", E::UnexpectedToken, {13, 14},
       "while parsing node pattern"},
      {"MATCH ()-[*(1)]->()", "expected `]`, found `(`", E::UnexpectedToken, {11, 12},
       "while parsing relationship pattern"},
      {"MATCH p = shortestPath((a)-->(b)", "expected `)`, found `<eof>`", E::UnexpectedEof,
       {32, 32}, ""},
      {"MATCH (a)-", "expected `-`, found `<eof>`", E::UnexpectedEof, {10, 10}, ""},
  };
  for (const auto& c : cases) {
    auto d = stmt_error(c.text);
    EXPECT_EQ(d.message, c.message) << c.text;
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.span, c.span) << c.text;
    EXPECT_EQ(d.hint.value_or(""), c.hint) << c.text;
  }
  // A back-quoted wrapper name is a function call, not a pattern wrapper.
  EXPECT_EQ(stmt_error("MATCH `shortestPath`((a)--(b))").message,
            "expected `(`, found `identifier`");
}

}  // namespace
}  // namespace velk::parser
