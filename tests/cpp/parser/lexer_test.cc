#include <cmath>

#include <gtest/gtest.h>

#include "query/parser/lexer.h"

namespace velk::parser {
namespace {

using K = TokenKind;

std::vector<K> kinds(std::string_view text) {
  auto r = lexer::tokenize(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  std::vector<K> out;
  if (r) {
    for (const auto& t : *r) out.push_back(t.kind);
  }
  return out;
}

ParseDiagnostic lex_error(std::string_view text) {
  auto r = lexer::tokenize(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? ParseDiagnostic{} : r.error();
}

TEST(Lexer, ThirteenTokensWithPayloadsAndSpans) {
  auto r = lexer::tokenize("MATCH (n:Person {name: 'Ann'}) RETURN n");
  ASSERT_TRUE(r.has_value());
  std::vector<K> expect = {K::Match,  K::LParen,     K::Identifier, K::Colon,  K::Identifier,
                           K::LBrace, K::Identifier, K::Colon,      K::String, K::RBrace,
                           K::RParen, K::Return,     K::Identifier};
  ASSERT_EQ(r->size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ((*r)[i].kind, expect[i]) << i;
  EXPECT_EQ((*r)[4].text, "Person");
  EXPECT_EQ((*r)[8].text, "Ann");
  EXPECT_EQ((*r)[8].span, (Span{23, 28}));  // quotes included
}

TEST(Lexer, KeywordsFoldCaseAndCommandWordsStayIdentifiers) {
  EXPECT_EQ(kinds("match MaTcH MATCH"), (std::vector<K>{K::Match, K::Match, K::Match}));
  EXPECT_EQ(kinds("order By desc descending ASCENDING true False NULL"),
            (std::vector<K>{K::Order, K::By, K::Desc, K::Desc, K::Asc, K::True, K::False,
                            K::Null}));
  auto r = lexer::tokenize("Call yield FOREACH `match` n.end");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].kind, K::Identifier);
  EXPECT_EQ((*r)[0].text, "Call");
  EXPECT_EQ((*r)[1].text, "yield");
  EXPECT_EQ((*r)[2].kind, K::Identifier);
  EXPECT_EQ((*r)[3].kind, K::QuotedIdentifier);
  EXPECT_EQ((*r)[3].text, "match");
  EXPECT_EQ((*r)[6].kind, K::End);
}

TEST(Lexer, StringEscapes) {
  struct Case {
    std::string_view text;
    std::string value;
  };
  std::vector<Case> cases = {
      {R"('it\'s')", "it's"},
      {R"("a'b")", "a'b"},
      {R"('\\ \` \" \' \n \r \t')", std::string("\\ ` \" ' \n \r \t")},
      {R"('a\0b')", std::string("a\0b", 3)},
      {"'caf\xC3\xA9'", "caf\xC3\xA9"},
      {"'line\nbreak'", "line\nbreak"},
  };
  for (const auto& c : cases) {
    auto r = lexer::tokenize(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    ASSERT_EQ(r->size(), 1u) << c.text;
    EXPECT_EQ((*r)[0].kind, K::String);
    EXPECT_EQ((*r)[0].text, c.value) << c.text;
  }
  // A doubled quote is no escape: two strings.
  EXPECT_EQ(kinds("'it''s'"), (std::vector<K>{K::String, K::String}));
}

TEST(Lexer, QuotedIdentifiersAndParameters) {
  auto r = lexer::tokenize("`a``b` $name $1abc $0");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0].kind, K::QuotedIdentifier);
  EXPECT_EQ((*r)[0].text, "a`b");
  EXPECT_EQ((*r)[1].kind, K::Parameter);
  EXPECT_EQ((*r)[1].text, "name");
  EXPECT_EQ((*r)[1].span, (Span{7, 12}));
  EXPECT_EQ((*r)[2].text, "1abc");
  EXPECT_EQ((*r)[3].text, "0");
}

TEST(Lexer, Numbers) {
  auto r = lexer::tokenize("1..3 .5 1.5e3 2E-2 007 9223372036854775807 1.x 0x1F");
  ASSERT_TRUE(r.has_value());
  std::vector<K> expect = {K::Integer, K::DotDot, K::Integer, K::Float, K::Float,
                           K::Float,   K::Integer, K::Integer, K::Integer, K::Dot,
                           K::Identifier, K::Integer, K::Identifier};
  ASSERT_EQ(r->size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ((*r)[i].kind, expect[i]) << i;
  EXPECT_EQ((*r)[0].integer, 1);
  EXPECT_EQ((*r)[2].integer, 3);
  EXPECT_DOUBLE_EQ((*r)[3].number, 0.5);
  EXPECT_DOUBLE_EQ((*r)[4].number, 1500.0);
  EXPECT_DOUBLE_EQ((*r)[5].number, 0.02);
  EXPECT_EQ((*r)[6].integer, 7);
  EXPECT_EQ((*r)[7].integer, INT64_MAX);
  EXPECT_EQ((*r)[12].text, "x1F");
  // After a minus, the smallest integer's magnitude is that integer; the
  // parser takes it only as the operand of a prefix minus.
  auto least = lexer::tokenize("- 9223372036854775808");
  ASSERT_TRUE(least.has_value());
  ASSERT_EQ(least->size(), 2u);
  EXPECT_EQ((*least)[1].kind, K::Integer);
  EXPECT_EQ((*least)[1].integer, INT64_MIN);
  EXPECT_EQ((*least)[1].text, "9223372036854775808");
  // Beyond the double range: infinity, not an error.
  auto big = lexer::tokenize("1e400");
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(std::isinf((*big)[0].number));
}

TEST(Lexer, OperatorsTakeTheLongestMatch) {
  EXPECT_EQ(kinds("a<-1"), (std::vector<K>{K::Identifier, K::ArrowLeft, K::Integer}));
  EXPECT_EQ(kinds("a< -b"), (std::vector<K>{K::Identifier, K::Lt, K::Minus, K::Identifier}));
  EXPECT_EQ(kinds("<->"), (std::vector<K>{K::ArrowLeft, K::Gt}));
  EXPECT_EQ(kinds("-->"), (std::vector<K>{K::Minus, K::ArrowRight}));
  EXPECT_EQ(kinds("x=~'a.*'"), (std::vector<K>{K::Identifier, K::RegexMatch, K::String}));
  EXPECT_EQ(kinds("<> <= >= == :: += a.b..c"),
            (std::vector<K>{K::NotEq, K::Le, K::Ge, K::Eq, K::Eq, K::DoubleColon, K::Plus, K::Eq,
                            K::Identifier, K::Dot, K::Identifier, K::DotDot, K::Identifier}));
  EXPECT_EQ(kinds("% ( ) * , / ; [ ] ^ { | }"),
            (std::vector<K>{K::Percent, K::LParen, K::RParen, K::Star, K::Comma, K::Slash,
                            K::Semicolon, K::LBracket, K::RBracket, K::Caret, K::LBrace, K::Pipe,
                            K::RBrace}));
}

TEST(Lexer, CommentsAndWhitespace) {
  EXPECT_TRUE(kinds("").empty());
  EXPECT_TRUE(kinds(" \t\r\n\f // only a comment").empty());
  EXPECT_EQ(kinds("/* a */ MATCH /* b ** */ RETURN // tail"),
            (std::vector<K>{K::Match, K::Return}));
  EXPECT_EQ(kinds("a // x\nb"), (std::vector<K>{K::Identifier, K::Identifier}));
}

TEST(Lexer, Errors) {
  struct Case {
    std::string_view text;
    std::string message;
    ParseErrorKind kind;
    Span span;
  };
  std::vector<Case> cases = {
      {"RETURN caf\xC3\xA9", "unexpected character `\xC3\x83`", ParseErrorKind::UnexpectedToken,
       {10, 11}},
      {"a != b", "unexpected character `!`", ParseErrorKind::UnexpectedToken, {2, 3}},
      {"a \x0B b", "unexpected character `\x0B`", ParseErrorKind::UnexpectedToken, {2, 3}},
      {"x /* never", "unterminated block comment", ParseErrorKind::UnexpectedEof, {2, 10}},
      {"'abc", "string literal is not closed", ParseErrorKind::UnterminatedString, {0, 4}},
      {"'abc\\", "string literal is not closed", ParseErrorKind::UnterminatedString, {0, 5}},
      {"'a\\q'", "unknown escape `\\q`", ParseErrorKind::InvalidEscape, {2, 4}},
      {"'a\\u0041'", "unknown escape `\\u`", ParseErrorKind::InvalidEscape, {2, 4}},
      {"'a\xFF'", "invalid UTF-8 inside string literal", ParseErrorKind::UnexpectedToken, {2, 3}},
      {"'\xED\xA0\x80'", "invalid UTF-8 inside string literal", ParseErrorKind::UnexpectedToken,
       {1, 2}},
      {"``", "empty backtick identifier", ParseErrorKind::UnexpectedToken, {0, 2}},
      {"`abc", "backtick-quoted identifier is not closed", ParseErrorKind::UnterminatedString,
       {0, 4}},
      {"`a\xC3`", "invalid UTF-8 inside identifier", ParseErrorKind::UnexpectedToken, {2, 3}},
      {"RETURN $", "empty parameter name after `$`", ParseErrorKind::UnexpectedToken, {7, 8}},
      {"$ x", "empty parameter name after `$`", ParseErrorKind::UnexpectedToken, {0, 1}},
      {"1e", "exponent has no digits", ParseErrorKind::InvalidNumber, {0, 2}},
      {"2.5e+x", "exponent has no digits", ParseErrorKind::InvalidNumber, {0, 5}},
      {"9223372036854775808", "`9223372036854775808` overflows i64 or is not an integer",
       ParseErrorKind::InvalidNumber, {0, 19}},
      {"+9223372036854775808", "`9223372036854775808` overflows i64 or is not an integer",
       ParseErrorKind::InvalidNumber, {1, 20}},
      {"-9223372036854775809", "`9223372036854775809` overflows i64 or is not an integer",
       ParseErrorKind::InvalidNumber, {1, 20}},
  };
  for (const auto& c : cases) {
    auto d = lex_error(c.text);
    EXPECT_EQ(d.message, c.message) << c.text;
    EXPECT_EQ(d.kind, c.kind) << c.text;
    EXPECT_EQ(d.span, c.span) << c.text;
    EXPECT_FALSE(d.hint.has_value());
  }
}

TEST(Lexer, DecodeCharAt) {
  EXPECT_EQ(lexer::decode_char_at("a", 0), U'a');
  EXPECT_EQ(lexer::decode_char_at("\xC3\xA9", 0), U'\u00E9');
  EXPECT_EQ(lexer::decode_char_at("\xF0\x9F\x98\x80", 0), U'\U0001F600');
  EXPECT_FALSE(lexer::decode_char_at("\xC3\xA9", 1));      // continuation byte
  EXPECT_FALSE(lexer::decode_char_at("\xC3", 0));          // cut off
  EXPECT_FALSE(lexer::decode_char_at("\xC0\x80", 0));      // overlong
  EXPECT_FALSE(lexer::decode_char_at("\xED\xA0\x80", 0));  // surrogate
  EXPECT_FALSE(lexer::decode_char_at("\xF8\x80\x80\x80", 0));
  EXPECT_FALSE(lexer::decode_char_at("a", 1));
}

TEST(Lexer, ErrorKindNamesAndSpanText) {
  EXPECT_EQ(name(ParseErrorKind::UnexpectedToken), "UnexpectedToken");
  EXPECT_EQ(name(ParseErrorKind::RecursionLimit), "RecursionLimit");
  EXPECT_EQ(name(ParseErrorKind::InvalidEscape), "InvalidEscape");
  EXPECT_EQ((Span{3, 9}).to_string(), "[3..9)");
  EXPECT_EQ(text(TokenKind::QuotedIdentifier), "identifier");
  EXPECT_EQ(text(TokenKind::DotDot), "..");
  EXPECT_EQ(text(TokenKind::End), "END");
}

}  // namespace
}  // namespace velk::parser
