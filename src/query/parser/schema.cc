// SHOW, DROP and the CREATE INDEX / VECTOR INDEX / FULLTEXT INDEX / CONSTRAINT
// commands. Their words are identifiers compared without regard to case.
#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Clause;
using ast::Ident;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

ParseResult<bool> parse_if_exists(Parser& p) {
  if (!p.at_word("IF")) return false;
  p.position++;
  VELK_TRY(p.expect_word("EXISTS"));
  return true;
}

ParseResult<bool> parse_if_not_exists(Parser& p) {
  if (!p.at_word("IF")) return false;
  p.position++;
  VELK_TRY(p.expect_with_hint(TokenKind::Not, "`IF NOT EXISTS`"));
  VELK_TRY(p.expect_word("EXISTS"));
  return true;
}

std::optional<Ident> parse_schema_name(Parser& p) {
  const Token* t = p.current();
  if (!t || t->kind != TokenKind::Identifier || iequals(t->text, "IF") ||
      iequals(t->text, "FOR")) {
    return std::nullopt;
  }
  p.position++;
  return Ident{t->text, t->span, false};
}

// `(` variable `:` label `)`, giving the label.
ParseResult<Ident> parse_label_pattern(Parser& p) {
  VELK_TRY(p.expect(TokenKind::LParen));
  VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::Colon));
  Ident label = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::RParen));
  return label;
}

// variable `.` key, giving the key.
ParseResult<Ident> parse_property_key(Parser& p) {
  VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::Dot));
  return p.expect_identifier();
}

ParseResult<std::vector<Ident>> parse_property_keys(Parser& p) {
  std::vector<Ident> keys;
  keys.push_back(VELK_TRY(parse_property_key(p)));
  while (p.eat(TokenKind::Comma)) keys.push_back(VELK_TRY(parse_property_key(p)));
  return keys;
}

ParseResult<std::vector<Ident>> parse_constraint_properties(Parser& p) {
  if (!p.eat(TokenKind::LParen)) {
    std::vector<Ident> keys;
    keys.push_back(VELK_TRY(parse_property_key(p)));
    return keys;
  }
  auto keys = VELK_TRY(parse_property_keys(p));
  VELK_TRY(p.expect_with_hint(TokenKind::RParen, "constraint property list"));
  return keys;
}

ParseResult<ast::VectorMetric> parse_vector_metric(Parser& p) {
  static constexpr std::string_view kExpected = "expected a metric (cosine, dot, or euclidean)";
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedEof, fmt::format("{}, found end of input", kExpected),
                p.eof_span());
  }
  const Token& t = p.tokens[p.position++];
  if (t.kind == TokenKind::Identifier) {
    std::string m = lower(t.text);
    if (m == "cosine") return ast::VectorMetric::Cosine;
    if (m == "dot") return ast::VectorMetric::Dot;
    if (m == "euclidean") return ast::VectorMetric::Euclidean;
  }
  return fail(ParseErrorKind::UnexpectedToken,
              fmt::format("{}, found `{}`", kExpected, text(t.kind)), t.span);
}

ParseResult<uint32_t> parse_vector_dimension(Parser& p) {
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedEof, "expected DIMENSION integer, found end of input",
                p.eof_span());
  }
  const Token& t = p.tokens[p.position++];
  if (t.kind != TokenKind::Integer) {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("expected DIMENSION integer, found `{}`", text(t.kind)), t.span);
  }
  if (t.integer > 4294967295LL) {
    return fail(ParseErrorKind::InvalidNumber,
                fmt::format("DIMENSION must be a non-negative integer that fits in u32, got {}",
                            t.integer),
                t.span);
  }
  return static_cast<uint32_t>(t.integer);
}

ParseResult<uint64_t> parse_integer_option(Parser& p, std::string_view what) {
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedEof,
                fmt::format("expected {} integer, found end of input", what), p.eof_span());
  }
  const Token& t = p.tokens[p.position++];
  if (t.kind != TokenKind::Integer) {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("expected {} integer, found `{}`", what, text(t.kind)), t.span);
  }
  return static_cast<uint64_t>(t.integer);
}

ParseResult<float> parse_alpha_option(Parser& p) {
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedEof, "expected alpha number, found end of input",
                p.eof_span());
  }
  const Token& t = p.tokens[p.position++];
  if (t.kind == TokenKind::Integer) return static_cast<float>(t.integer);
  if (t.kind == TokenKind::Float) return static_cast<float>(t.number);
  return fail(ParseErrorKind::UnexpectedToken,
              fmt::format("expected alpha number, found `{}`", text(t.kind)), t.span);
}

ParseResult<void> parse_vector_option(Parser& p, ast::VectorIndexOptions& opts) {
  Ident key = VELK_TRY(p.expect_identifier());
  std::string k = lower(key.name);
  if (k != "r" && k != "l_build" && k != "alpha" && k != "quantization") {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("unknown vector-index option `{}` (expected r, l_build, alpha, or "
                            "quantization)",
                            k),
                key.span);
  }
  VELK_TRY(p.expect(TokenKind::Colon));
  if (k == "r") {
    opts.r = VELK_TRY(parse_integer_option(p, "r"));
  } else if (k == "l_build") {
    opts.l_build = VELK_TRY(parse_integer_option(p, "l_build"));
  } else if (k == "alpha") {
    opts.alpha = VELK_TRY(parse_alpha_option(p));
  } else {
    Ident q = VELK_TRY(p.expect_identifier());
    std::string v = lower(q.name);
    if (v == "none") {
      opts.quantization = ast::VectorQuantization::None;
    } else if (v == "int8") {
      opts.quantization = ast::VectorQuantization::Int8;
    } else {
      return fail(ParseErrorKind::UnexpectedToken,
                  fmt::format("unknown quantization `{}` (expected none or int8)", q.name),
                  q.span);
    }
  }
  return {};
}

ParseResult<ast::VectorIndexOptions> parse_vector_options(Parser& p) {
  ast::VectorIndexOptions opts;
  if (!p.eat(TokenKind::With)) return opts;
  VELK_TRY(p.expect(TokenKind::LBrace));
  VELK_TRY(parse_vector_option(p, opts));
  while (p.eat(TokenKind::Comma)) VELK_TRY(parse_vector_option(p, opts));
  VELK_TRY(p.expect(TokenKind::RBrace));
  return opts;
}

}  // namespace

ParseResult<Clause> parse_show(Parser& p) {
  Span start = VELK_TRY(p.expect_word("SHOW"));
  static constexpr std::string_view kMsg = "expected `CONSTRAINTS` or `INDEXES` after `SHOW`";
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedToken, fmt::format("{}, found `end of input`", kMsg),
                p.eof_span());
  }
  ast::ShowClause show;
  if (p.at_word("INDEX") || p.at_word("INDEXES")) {
    show.kind = ast::ShowKind::Indexes;
  } else if (p.at_word("CONSTRAINT") || p.at_word("CONSTRAINTS")) {
    show.kind = ast::ShowKind::Constraints;
  } else {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("{}, found `{}`", kMsg, text(p.current()->kind)), p.current_span());
  }
  show.span = Span{start.start, p.tokens[p.position++].span.end};
  return Clause{show};
}

ParseResult<Clause> parse_drop_index(Parser& p) {
  Span start = VELK_TRY(p.expect_word("DROP"));
  if (p.at_word("FULLTEXT")) p.position++;
  VELK_TRY(p.expect_word("INDEX"));
  ast::DropIndex d;
  d.name = VELK_TRY(p.expect_identifier());
  d.if_exists = VELK_TRY(parse_if_exists(p));
  d.span = Span{start.start, p.last_end()};
  return Clause{std::move(d)};
}

ParseResult<Clause> parse_drop_vector_index(Parser& p) {
  Span start = VELK_TRY(p.expect_word("DROP"));
  VELK_TRY(p.expect_word("VECTOR"));
  VELK_TRY(p.expect_word("INDEX"));
  ast::DropIndex d;
  d.name = VELK_TRY(p.expect_identifier());
  d.if_exists = VELK_TRY(parse_if_exists(p));
  d.span = Span{start.start, p.last_end()};
  return Clause{ast::DropVectorIndex{std::move(d)}};
}

ParseResult<Clause> parse_create_vector_index(Parser& p) {
  const Token* create = VELK_TRY(p.expect(TokenKind::Create));
  uint64_t start = create->span.start;
  VELK_TRY(p.expect_word("VECTOR"));
  VELK_TRY(p.expect_word("INDEX"));
  ast::CreateVectorIndex c;
  c.name = VELK_TRY(p.expect_identifier());
  c.if_not_exists = VELK_TRY(parse_if_not_exists(p));
  VELK_TRY(p.expect_with_hint(TokenKind::On, "vector-index target"));
  VELK_TRY(p.expect(TokenKind::Colon));
  c.label = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::LParen));
  auto prop = p.expect_identifier();
  if (!prop) {
    return std::unexpected(ParseDiagnostic::replace_hint(
        std::move(prop).error(), "vector-index property goes in parentheses"));
  }
  c.property = std::move(*prop);
  VELK_TRY(p.expect(TokenKind::RParen));
  VELK_TRY(p.expect_word("METRIC"));
  c.metric = VELK_TRY(parse_vector_metric(p));
  VELK_TRY(p.expect_word("DIMENSION"));
  c.dimension = VELK_TRY(parse_vector_dimension(p));
  c.options = VELK_TRY(parse_vector_options(p));
  c.span = Span{start, p.last_end()};
  if (c.options.quantization == ast::VectorQuantization::Int8 &&
      c.metric != ast::VectorMetric::Cosine) {
    return fail(ParseErrorKind::UnexpectedToken, "int8 quantization requires METRIC cosine",
                c.span);
  }
  return Clause{std::move(c)};
}

ParseResult<Clause> parse_create_fulltext_index(Parser& p) {
  const Token* create = VELK_TRY(p.expect(TokenKind::Create));
  uint64_t start = create->span.start;
  VELK_TRY(p.expect_word("FULLTEXT"));
  VELK_TRY(p.expect_word("INDEX"));
  ast::CreateFulltextIndex c;
  c.name = VELK_TRY(p.expect_identifier());
  c.if_not_exists = VELK_TRY(parse_if_not_exists(p));
  VELK_TRY(p.expect_with_hint(TokenKind::On, "fulltext-index target"));
  VELK_TRY(p.expect(TokenKind::Colon));
  c.label = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::LParen));
  auto first = p.expect_identifier();
  if (!first) {
    return std::unexpected(ParseDiagnostic::replace_hint(
        std::move(first).error(), "fulltext-index properties go in parentheses"));
  }
  c.properties.push_back(std::move(*first));
  while (p.eat(TokenKind::Comma)) c.properties.push_back(VELK_TRY(p.expect_identifier()));
  const Token* close = VELK_TRY(p.expect(TokenKind::RParen));
  c.span = Span{start, close->span.end};
  return Clause{std::move(c)};
}

ParseResult<Clause> parse_create_index(Parser& p) {
  const Token* create = VELK_TRY(p.expect(TokenKind::Create));
  uint64_t start = create->span.start;
  VELK_TRY(p.expect_word("INDEX"));
  ast::CreateIndex c;
  c.name = parse_schema_name(p);
  c.if_not_exists = VELK_TRY(parse_if_not_exists(p));
  if (p.eat(TokenKind::On)) {
    VELK_TRY(p.expect(TokenKind::Colon));
    c.label = VELK_TRY(p.expect_identifier());
    VELK_TRY(p.expect(TokenKind::LParen));
    c.properties.push_back(VELK_TRY(p.expect_identifier()));
    while (p.eat(TokenKind::Comma)) c.properties.push_back(VELK_TRY(p.expect_identifier()));
  } else {
    VELK_TRY(p.expect_word("FOR"));
    c.label = VELK_TRY(parse_label_pattern(p));
    VELK_TRY(p.expect_with_hint(TokenKind::On, "index requires `ON (n.prop)`"));
    VELK_TRY(p.expect(TokenKind::LParen));
    c.properties = VELK_TRY(parse_property_keys(p));
  }
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RParen, "index target"));
  c.span = Span{start, close->span.end};
  return Clause{std::move(c)};
}

ParseResult<Clause> parse_create_constraint(Parser& p) {
  const Token* create = VELK_TRY(p.expect(TokenKind::Create));
  uint64_t start = create->span.start;
  VELK_TRY(p.expect_word("CONSTRAINT"));
  ast::CreateConstraint c;
  c.name = parse_schema_name(p);
  c.if_not_exists = VELK_TRY(parse_if_not_exists(p));
  if (p.eat(TokenKind::On)) {
    c.label = VELK_TRY(parse_label_pattern(p));
    VELK_TRY(p.expect_word("ASSERT"));
  } else {
    VELK_TRY(p.expect_word("FOR"));
    c.label = VELK_TRY(parse_label_pattern(p));
    VELK_TRY(p.expect_word("REQUIRE"));
  }
  c.properties = VELK_TRY(parse_constraint_properties(p));
  VELK_TRY(p.expect_with_hint(TokenKind::Is, "constraint requires `IS UNIQUE`"));
  Span unique = VELK_TRY(p.expect_word("UNIQUE"));
  c.span = Span{start, unique.end};
  return Clause{std::move(c)};
}

}  // namespace velk::parser
