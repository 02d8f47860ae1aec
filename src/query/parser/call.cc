// CALL procedures, CALL { } subqueries and FOREACH.
#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Clause;

namespace {

// Bounds FOREACH and CALL { } nesting so query text cannot exhaust the stack.
class ClauseNesting {
 public:
  explicit ClauseNesting(Parser& p) : p_(p) {}
  ParseResult<void> enter() {
    if (p_.clause_depth + 1 > kMaxClauseNesting) {
      return fail(ParseErrorKind::RecursionLimit,
                  fmt::format("clause nesting exceeds the limit of {}", kMaxClauseNesting),
                  p_.current_span());
    }
    ++p_.clause_depth;
    entered_ = true;
    return {};
  }
  ~ClauseNesting() {
    if (entered_) --p_.clause_depth;
  }

 private:
  Parser& p_;
  bool entered_ = false;
};

ParseResult<ast::YieldItem> parse_yield_item(Parser& p) {
  ast::YieldItem item;
  item.name = VELK_TRY(p.expect_identifier());
  item.span = item.name.span;
  if (p.eat(TokenKind::As)) {
    item.alias = VELK_TRY(p.expect_identifier());
    item.span.end = item.alias->span.end;
  }
  return item;
}

}  // namespace

ParseResult<Clause> parse_call_procedure(Parser& p) {
  Span start = VELK_TRY(p.expect_word("CALL"));
  ast::CallProcedure c;
  std::vector<ast::Ident> parts;
  parts.push_back(VELK_TRY(p.expect_identifier()));
  while (p.eat(TokenKind::Dot)) parts.push_back(VELK_TRY(p.expect_identifier()));
  c.name = parts.back().name;
  if (parts.size() > 1) {
    parts.pop_back();
    c.namespace_ = ast::join_dotted_name(parts);
  }
  if (p.eat(TokenKind::LParen)) {
    if (!p.at(TokenKind::RParen)) {
      c.args.push_back(VELK_TRY(parse_nested_expression(p)));
      while (p.eat(TokenKind::Comma)) c.args.push_back(VELK_TRY(parse_nested_expression(p)));
    }
    VELK_TRY(p.expect(TokenKind::RParen));
  }
  if (p.at_word("YIELD")) {
    p.position++;
    c.yield_items.push_back(VELK_TRY(parse_yield_item(p)));
    while (p.eat(TokenKind::Comma)) c.yield_items.push_back(VELK_TRY(parse_yield_item(p)));
  }
  c.span = Span{start.start, p.last_end()};
  return Clause{std::move(c)};
}

ParseResult<ast::Query> parse_subquery_body(Parser& p) {
  ast::Query q;
  uint64_t start = p.current_span().start;
  for (;;) {
    if (p.at_end()) {
      return fail(ParseErrorKind::UnexpectedEof, "unterminated CALL subquery: expected `}`",
                  p.eof_span());
    }
    if (p.at(TokenKind::Union) || p.at(TokenKind::RBrace)) {
      if (q.clauses.empty()) {
        uint64_t at = p.current()->span.start;
        return fail(ParseErrorKind::UnexpectedToken,
                    "CALL subquery body must contain at least one clause", Span{at, at});
      }
      q.span = Span{start, q.clauses.back().span().end};
      return q;
    }
    q.clauses.push_back(VELK_TRY(parse_clause(p)));
  }
}

ParseResult<Clause> parse_call_subquery(Parser& p) {
  ClauseNesting nesting(p);
  VELK_TRY(nesting.enter());
  Span start = VELK_TRY(p.expect_word("CALL"));
  VELK_TRY(p.expect(TokenKind::LBrace));
  auto st = std::make_unique<ast::Statement>();
  uint64_t body_start = p.current_span().start;
  st->query = VELK_TRY(parse_subquery_body(p));
  while (const Token* u = p.eat(TokenKind::Union)) {
    ast::UnionPart part;
    uint64_t ustart = u->span.start;
    part.all = p.eat(TokenKind::All) != nullptr;
    part.query = VELK_TRY(parse_subquery_body(p));
    part.span = Span{ustart, part.query.span.end};
    st->unions.push_back(std::move(part));
  }
  const Token* close = VELK_TRY(p.expect(TokenKind::RBrace));
  st->span = Span{body_start, close->span.start};
  ast::CallSubquery c;
  c.statement = ast::Box<ast::Statement>(std::move(*st));
  c.span = Span{start.start, close->span.end};
  return Clause{std::move(c)};
}

ParseResult<Clause> parse_foreach(Parser& p) {
  ClauseNesting nesting(p);
  VELK_TRY(nesting.enter());
  Span start = VELK_TRY(p.expect_word("FOREACH"));
  VELK_TRY(p.expect(TokenKind::LParen));
  ast::Ident var = VELK_TRY(p.expect_identifier());
  VELK_TRY(p.expect(TokenKind::In));
  ast::Expr list = VELK_TRY(parse_nested_expression(p));
  VELK_TRY(p.expect(TokenKind::Pipe));
  std::vector<Clause> body;
  for (;;) {
    if (p.at_end()) {
      return fail(ParseErrorKind::UnexpectedEof, "unterminated FOREACH: expected `)`",
                  p.eof_span());
    }
    if (const Token* close = p.eat(TokenKind::RParen)) {
      Span s{start.start, close->span.end};
      if (body.empty()) {
        return fail(ParseErrorKind::UnexpectedToken,
                    "FOREACH body must contain at least one update clause", s);
      }
      return Clause{ast::ForeachClause{std::move(var), std::move(list), std::move(body), s}};
    }
    VELK_TRY(count_repetitions(p, 1));
    body.push_back(VELK_TRY(parse_clause(p)));
  }
}

}  // namespace velk::parser
