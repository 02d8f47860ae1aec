#include "query/parser/parser.h"

#include <fmt/format.h>

#include "query/parser/grammar.h"
#include "query/parser/lexer.h"

namespace velk::parser {

namespace {
std::string_view found_text(const Parser& p) {
  return p.at_end() ? std::string_view("<eof>") : text(p.current()->kind);
}

ParseDiagnostic expected(const Parser& p, std::string_view what) {
  return ParseDiagnostic::make(
      p.at_end() ? ParseErrorKind::UnexpectedEof : ParseErrorKind::UnexpectedToken,
      fmt::format("expected `{}`, found `{}`", what, found_text(p)), p.current_span());
}
}  // namespace

bool Parser::at_word(std::string_view upper, size_t ahead) const {
  const Token* t = peek(ahead);
  return t && t->kind == TokenKind::Identifier && iequals(t->text, upper);
}

ParseResult<const Token*> Parser::expect(TokenKind kind) {
  if (at(kind)) return &tokens[position++];
  return std::unexpected(expected(*this, text(kind)));
}

ParseResult<const Token*> Parser::expect_with_hint(TokenKind kind, std::string_view what) {
  auto r = expect(kind);
  if (!r) r.error().hint = fmt::format("while parsing {}", what);
  return r;
}

const Token* Parser::eat(TokenKind kind) {
  if (at(kind)) return &tokens[position++];
  return nullptr;
}

ParseResult<Span> Parser::expect_word(std::string_view upper) {
  if (at_word(upper)) return tokens[position++].span;
  return std::unexpected(expected(*this, upper));
}

ParseResult<ast::Ident> Parser::expect_identifier() {
  if (at_end()) {
    return fail(ParseErrorKind::UnexpectedEof, "expected identifier, found end of input",
                eof_span());
  }
  const Token& t = tokens[position++];
  if (t.kind == TokenKind::Identifier || t.kind == TokenKind::QuotedIdentifier) {
    return ast::Ident{t.text, t.span, t.kind == TokenKind::QuotedIdentifier};
  }
  if (is_reserved(t.kind)) {
    auto d = ParseDiagnostic::make(
        ParseErrorKind::ReservedKeyword,
        fmt::format("`{}` is a reserved Cypher keyword and cannot be used as an identifier here",
                    text(t.kind)),
        t.span);
    d.hint = fmt::format("quote it as `` `{}` `` to use it as a label or variable name",
                         text(t.kind));
    return std::unexpected(std::move(d));
  }
  return fail(ParseErrorKind::UnexpectedToken,
              fmt::format("expected identifier, found `{}`", text(t.kind)), t.span);
}

ParseResult<void> enter_nesting(Parser& p) {
  if (p.expression_depth + 1 > kMaxExpressionDepth) {
    return fail(ParseErrorKind::RecursionLimit,
                fmt::format("expression nesting exceeds the limit of {}", kMaxExpressionDepth),
                p.current_span());
  }
  ++p.expression_depth;
  return {};
}

ParseResult<ast::Expr> parse_nested_expression(Parser& p) {
  VELK_TRY(enter_nesting(p));
  auto r = parse_expression(p, 0);
  --p.expression_depth;
  return r;
}

ParseResult<void> count_repetitions(Parser& p, size_t n) {
  if (n > kMaxStatementRepetitions - p.repetitions) {
    return fail(ParseErrorKind::RecursionLimit,
                fmt::format("statement exceeds the limit of {} clauses, UNION parts, patterns, pattern steps and labels",
                            kMaxStatementRepetitions),
                p.current_span());
  }
  p.repetitions += static_cast<uint32_t>(n);
  return {};
}

ParseResult<ast::Statement> parse_text(std::string_view text, uint32_t* repetitions, uint32_t* tree_height) {
  auto tokens = VELK_TRY(lexer::tokenize(text));
  return parse_statement(std::move(tokens), text.size(), repetitions, tree_height);
}

ParseResult<ast::Expr> parse_expression_text(std::string_view source) {
  auto tokens = VELK_TRY(lexer::tokenize(source));
  Parser p(std::move(tokens), source.size());
  auto e = VELK_TRY(parse_nested_expression(p));
  if (!p.at_end()) {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("expected end of input, found `{}`", text(p.current()->kind)),
                p.current_span());
  }
  return e;
}

Result<ast::Query, std::vector<ParseDiagnostic>> parse_query(const std::vector<Token>& tokens,
                                                             size_t& position,
                                                             std::optional<uint64_t> text_len) {
  uint64_t end = text_len ? *text_len : (tokens.empty() ? 0 : tokens.back().span.end);
  Parser p(tokens, end);
  p.position = position;
  auto q = parse_query(p);
  if (!q) return std::unexpected(std::vector<ParseDiagnostic>{std::move(q).error()});
  position = p.position;
  return std::move(*q);
}

}  // namespace velk::parser
