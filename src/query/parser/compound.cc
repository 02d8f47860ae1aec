// CASE, list and map literals, comprehensions, quantifiers, reduce, EXISTS.
#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Box;
using ast::Expr;

ParseResult<Expr> parse_case(Parser& p) {
  const Token& case_tok = *p.current();
  p.position++;
  ast::CaseExpr c;
  if (!p.at(TokenKind::When)) c.operand = VELK_TRY(parse_nested_expression(p));
  while (p.eat(TokenKind::When)) {
    Expr when = VELK_TRY(parse_nested_expression(p));
    VELK_TRY(p.expect(TokenKind::Then));
    Expr then = VELK_TRY(parse_nested_expression(p));
    Span s{when.span.start, then.span.end};
    c.whens.push_back(ast::CaseBranch{Box<Expr>(std::move(when)), Box<Expr>(std::move(then)), s});
  }
  if (c.whens.empty()) {
    return fail(ParseErrorKind::UnexpectedToken, "CASE must have at least one WHEN branch",
                case_tok.span);
  }
  if (p.eat(TokenKind::Else)) c.else_ = VELK_TRY(parse_nested_expression(p));
  const Token* end = VELK_TRY(p.expect_with_hint(TokenKind::End, "CASE expression"));
  return Expr(std::move(c), Span{case_tok.span.start, end->span.end});
}

ParseResult<Expr> parse_list_forms(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;  // [
  if (p.at(TokenKind::LParen)) {
    ast::PatternComprehension pc;
    pc.chain = VELK_TRY(parse_pattern_chain(p));
    if (p.eat(TokenKind::Where)) pc.where_ = VELK_TRY(parse_nested_expression(p));
    VELK_TRY(p.expect(TokenKind::Pipe));
    pc.map = VELK_TRY(parse_nested_expression(p));
    const Token* close = VELK_TRY(p.expect(TokenKind::RBracket));
    pc.span = Span{start, close->span.end};
    Span s = pc.span;
    return Expr(std::move(pc), s);
  }
  if (p.current() && p.current()->is_identifier() && p.peek_is(1, TokenKind::In)) {
    ast::ListComprehension lc;
    lc.variable = VELK_TRY(p.expect_identifier());
    VELK_TRY(p.expect(TokenKind::In));
    lc.list = VELK_TRY(parse_nested_expression(p));
    if (p.eat(TokenKind::Where)) lc.where_ = VELK_TRY(parse_nested_expression(p));
    if (p.eat(TokenKind::Pipe)) lc.map = VELK_TRY(parse_nested_expression(p));
    const Token* close = VELK_TRY(p.expect(TokenKind::RBracket));
    lc.span = Span{start, close->span.end};
    Span s = lc.span;
    return Expr(std::move(lc), s);
  }
  ast::ListExpr list;
  if (!p.at(TokenKind::RBracket)) {
    list.items.push_back(VELK_TRY(parse_nested_expression(p)));
    while (p.eat(TokenKind::Comma)) list.items.push_back(VELK_TRY(parse_nested_expression(p)));
  }
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RBracket, "list literal"));
  return Expr(std::move(list), Span{start, close->span.end});
}

ParseResult<ast::PropertyEntry> parse_map_entry(Parser& p) {
  ast::Ident key = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::Colon));
  Expr value = VELK_TRY(parse_nested_expression(p));
  return ast::PropertyEntry{std::move(key), Box<Expr>(std::move(value))};
}

ParseResult<ast::MapLiteral> parse_map_literal(Parser& p) {
  const Token* open = VELK_TRY(p.expect(TokenKind::LBrace));
  ast::MapLiteral m;
  uint64_t start = open->span.start;
  if (!p.at(TokenKind::RBrace)) {
    m.entries.push_back(VELK_TRY(parse_map_entry(p)));
    while (p.eat(TokenKind::Comma)) m.entries.push_back(VELK_TRY(parse_map_entry(p)));
  }
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RBrace, "map literal"));
  m.span = Span{start, close->span.end};
  return m;
}

bool at_quantifier_start(const Parser& p) {
  return p.at(TokenKind::LParen) && p.peek(1) && p.peek(1)->is_identifier() &&
         p.peek_is(2, TokenKind::In);
}

ParseResult<Expr> parse_list_quantifier(Parser& p, ast::QuantifierKind kind, uint64_t start) {
  VELK_TRY(p.expect(TokenKind::LParen));
  ast::QuantifierExpr q;
  q.kind = kind;
  q.variable = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::In));
  q.list = VELK_TRY(parse_nested_expression(p));
  VELK_TRY(p.expect_with_hint(TokenKind::Where, "list quantifier requires a WHERE predicate"));
  q.predicate = VELK_TRY(parse_nested_expression(p));
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RParen, "list quantifier"));
  q.span = Span{start, close->span.end};
  Span s = q.span;
  return Expr(std::move(q), s);
}

ParseResult<Expr> parse_reduce(Parser& p, uint64_t start) {
  static constexpr std::string_view kWhat = "reduce(acc = init, x IN list | expr)";
  VELK_TRY(p.expect(TokenKind::LParen));
  ast::ReduceExpr r;
  r.accumulator = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::Eq));
  r.init = VELK_TRY(parse_nested_expression(p));
  VELK_TRY(p.expect_with_hint(TokenKind::Comma, kWhat));
  r.variable = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::In));
  r.list = VELK_TRY(parse_nested_expression(p));
  VELK_TRY(p.expect_with_hint(TokenKind::Pipe, kWhat));
  r.expr = VELK_TRY(parse_nested_expression(p));
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RParen, kWhat));
  r.span = Span{start, close->span.end};
  Span s = r.span;
  return Expr(std::move(r), s);
}

ParseResult<Expr> parse_exists_pattern(Parser& p, uint64_t start) {
  VELK_TRY(p.expect(TokenKind::LParen));
  auto chain = VELK_TRY(parse_pattern_chain(p));
  const Token* close = VELK_TRY(p.expect(TokenKind::RParen));
  return Expr(ast::PatternPredicate{std::move(chain)}, Span{start, close->span.end});
}

ParseResult<Expr> parse_exists_subquery(Parser& p, uint64_t start) {
  VELK_TRY(p.expect(TokenKind::LBrace));
  ast::MatchClause m;
  if (p.at(TokenKind::Match)) {
    m = VELK_TRY(parse_match(p, false));
  } else {
    m.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
    while (p.eat(TokenKind::Comma)) {
    VELK_TRY(count_repetitions(p, 1));
    m.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
  }
    m.span = Span{m.patterns.front().span.start, m.patterns.back().span.end};
    if (p.eat(TokenKind::Where)) {
      m.where_ = VELK_TRY(parse_nested_expression(p));
      m.span.end = m.where_->span.end;
    }
  }
  const Token* close = VELK_TRY(p.expect(TokenKind::RBrace));
  return Expr(ast::ExistsSubquery{std::move(m)}, Span{start, close->span.end});
}

}  // namespace velk::parser
