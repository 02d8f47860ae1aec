#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "parser/parse_helpers.h"

namespace velk::parser {
namespace {

using testing::only_clause;
using testing::rendered;

std::string literal_text(ast::Literal lit) {
  std::string out;
  lit.fmt(out);
  return out;
}

TEST(Render, Expressions) {
  std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"count(*)", "count(*)"},
      {"count(DISTINCT x)", "count(DISTINCT x)"},
      {"a.b(x)", "a.b(x)"},
      {"NOT a = b", "NOT ((a = b))"},
      {"-x", "-(x)"},
      {"x IS NOT NULL", "(x IS NOT NULL)"},
      {"x is null", "(x IS NULL)"},
      {"a + b * c", "(a + (b * c))"},
      {"'it\\'s'", "'it\\'s'"},
      {"\"a\\\\b\\\"c\"", "'a\\\\b\"c'"},
      {"'tab\\tnl\\ncr\\r'", "'tab\\tnl\\ncr\\r'"},
      {"1.0", "1.0"},
      {"1e3", "1000.0"},
      {"0.5", "0.5"},
      {"0.1", "0.1"},
      {"1.5e-7", "0.00000015"},
      {"2.5e3", "2500.0"},
      {"`a``b`", "`a``b`"},
      {"`plain`", "`plain`"},
      {"plain", "plain"},
      {"$param", "$param"},
      {"{k: 1, `odd key`: 'v'}", "{k: 1, `odd key`: 'v'}"},
      {"EXISTS { MATCH (a)-->(b) WHERE a.x > 1 }", "EXISTS { MATCH (a)-->(b) WHERE (a.x > 1) }"},
      {"[x IN list WHERE x > 1 | x * 2]", "[x IN list WHERE (x > 1) | (x * 2)]"},
      {"all(x IN l WHERE x > 0)", "all(x IN l WHERE (x > 0))"},
      {"x IN [1] AND y STARTS WITH 'a'", "((x IN [1]) AND (y STARTS WITH 'a'))"},
      {"Count(X)", "Count(X)"},
      {"CASE WHEN true THEN 1 ELSE 2 END", "CASE WHEN TRUE THEN 1 ELSE 2 END"},
  };
  for (const auto& [text, expect] : cases) EXPECT_EQ(rendered(text), expect) << text;
}

TEST(Render, FloatsAndIntegers) {
  EXPECT_EQ(literal_text({int64_t{-5}}), "-5");
  EXPECT_EQ(literal_text({std::numeric_limits<int64_t>::min()}), "-9223372036854775808");
  EXPECT_EQ(literal_text({3.0}), "3.0");
  EXPECT_EQ(literal_text({-0.0}), "0.0");
  EXPECT_EQ(literal_text({-2.5}), "-2.5");
  EXPECT_EQ(literal_text({std::nan("")}), "NaN");
  EXPECT_EQ(literal_text({std::numeric_limits<double>::infinity()}), "inf");
  EXPECT_EQ(literal_text({-std::numeric_limits<double>::infinity()}), "-inf");
  // At and beyond 2^63 the exact integral digits are written, not a clamp.
  EXPECT_EQ(literal_text({9223372036854775808.0}), "9223372036854775808.0");
  EXPECT_EQ(literal_text({-9223372036854775808.0}), "-9223372036854775808.0");
  EXPECT_EQ(literal_text({1e20}), "100000000000000000000.0");
  EXPECT_EQ(literal_text({std::ldexp(1.0, 70)}), "1180591620717411303424.0");
  std::string max = literal_text({std::numeric_limits<double>::max()});
  EXPECT_EQ(max.size(), 311u);  // 309 digits and ".0"
  EXPECT_EQ(max.substr(0, 6), "179769");
  // Shortest round-trip digits in positional notation.
  EXPECT_EQ(literal_text({1e-10}), "0.0000000001");
  EXPECT_EQ(literal_text({0.30000000000000004}), "0.30000000000000004");
  EXPECT_EQ(literal_text({123.456}), "123.456");
  EXPECT_EQ(literal_text({true}), "TRUE");
  EXPECT_EQ(literal_text({ast::NullValue{}}), "NULL");
  // Other control characters and double quotes pass through unchanged.
  EXPECT_EQ(literal_text({std::string("a\"\x01")}), "'a\"\x01'");
}

TEST(Render, Patterns) {
  std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"MATCH (a)-[r:A|B*1..3 {w: 1}]->(b)", "MATCH (a)-[r:A|B*1..3 {w: 1}]->(b)"},
      {"MATCH (a)-->(b)<--(c)--(d)", "MATCH (a)-->(b)<--(c)--(d)"},
      {"MATCH (n:A|B), (n:A:B)", "MATCH (n:A|B), (n:A:B)"},
      {"MATCH ()-[*]-()", "MATCH ()-[*..]-()"},
      {"MATCH ({w: 1})-[{w: 1}]->()", "MATCH ( {w: 1})-[ {w: 1}]->()"},
      {"MATCH ()-[*3]->()-[*2..]->()-[*2..5]->()", "MATCH ()-[*3]->()-[*2..]->()-[*2..5]->()"},
      {"MATCH ()-[*$lo..$hi]->()-[*$n]->()-[*..$m]->()-[*$a..7]->()",
       "MATCH ()-[*$lo..$hi]->()-[*$n..$n]->()-[*1..$m]->()-[*$a..7]->()"},
      {"MATCH ()-[*0..0]->()", "MATCH ()-[*0]->()"},
      {"MATCH (`a b`:`L``x`)-[`r`]->()", "MATCH (`a b`:`L``x`)-[`r`]->()"},
      {"OPTIONAL MATCH p = allShortestPaths((a)-[:T*]->(b)) WHERE a.x = 1",
       "OPTIONAL MATCH p = (a)-[:T*..]->(b) WHERE (a.x = 1)"},
  };
  for (const auto& [text, expect] : cases) {
    auto m = only_clause<ast::MatchClause>(text);
    std::string out;
    m.fmt(out);
    EXPECT_EQ(out, expect) << text;
  }
  EXPECT_EQ(ast::join_dotted_name({ast::Ident{"a", {}, false}, ast::Ident{"b c", {}, true}}),
            "a.b c");
}

}  // namespace
}  // namespace velk::parser
