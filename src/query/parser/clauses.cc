// MATCH, path patterns, projections and their tail, SET and REMOVE items.
#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Box;
using ast::Expr;

ParseResult<ast::MatchClause> parse_match(Parser& p, bool optional) {
  uint64_t start = p.current_span().start;
  VELK_TRY(p.expect(TokenKind::Match));
  ast::MatchClause m;
  m.optional = optional;
  m.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
  while (p.eat(TokenKind::Comma)) {
    VELK_TRY(count_repetitions(p, 1));
    m.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
  }
  uint64_t end = m.patterns.back().span.end;
  if (p.eat(TokenKind::Where)) {
    m.where_ = VELK_TRY(parse_nested_expression(p));
    end = m.where_->span.end;
  }
  m.span = Span{start, end};
  return m;
}

ParseResult<ast::PathPattern> parse_path_pattern(Parser& p) {
  ast::PathPattern path;
  uint64_t start = p.current_span().start;
  if (p.current() && p.current()->is_identifier() && p.peek_is(1, TokenKind::Eq)) {
    path.variable = VELK_TRY(p.expect_identifier());
    VELK_TRY(p.expect(TokenKind::Eq));
  }
  if (p.at_word("ALLSHORTESTPATHS")) {
    p.position++;
    VELK_TRY(p.expect(TokenKind::LParen));
    path.kind = ast::PathKind::AllShortestPaths;
  } else if (p.at_word("SHORTESTPATH")) {
    p.position++;
    VELK_TRY(p.expect(TokenKind::LParen));
    path.kind = ast::PathKind::ShortestPath;
  }
  path.chain = VELK_TRY(parse_pattern_chain(p));
  if (path.kind != ast::PathKind::Plain) VELK_TRY(p.expect(TokenKind::RParen));
  path.span = Span{start, path.chain.span.end};
  return path;
}

ParseResult<ast::ProjectionItem> parse_projection_item(Parser& p) {
  Expr e = VELK_TRY(parse_nested_expression(p));
  Span s = e.span;
  std::optional<ast::Ident> alias;
  if (p.eat(TokenKind::As)) {
    alias = VELK_TRY(p.expect_identifier());
    s.end = alias->span.end;
  }
  return ast::ProjectionItem{std::move(e), std::move(alias), s};
}

ParseResult<std::vector<ast::ProjectionItem>> parse_projection_items(Parser& p) {
  std::vector<ast::ProjectionItem> items;
  items.push_back(VELK_TRY(parse_projection_item(p)));
  while (p.eat(TokenKind::Comma)) items.push_back(VELK_TRY(parse_projection_item(p)));
  return items;
}

ParseResult<ast::SortItem> parse_sort_item(Parser& p) {
  Expr e = VELK_TRY(parse_nested_expression(p));
  Span s = e.span;
  bool desc = false;
  if (const Token* t = p.eat(TokenKind::Asc)) {
    s.end = t->span.end;
  } else if (const Token* d = p.eat(TokenKind::Desc)) {
    s.end = d->span.end;
    desc = true;
  }
  return ast::SortItem{std::move(e), desc, s};
}

ParseResult<OrderSkipLimit> parse_order_skip_limit(Parser& p) {
  OrderSkipLimit out;
  if (p.eat(TokenKind::Order)) {
    VELK_TRY(p.expect(TokenKind::By));
    out.order_by.push_back(VELK_TRY(parse_sort_item(p)));
    while (p.eat(TokenKind::Comma)) out.order_by.push_back(VELK_TRY(parse_sort_item(p)));
  }
  if (p.eat(TokenKind::Skip)) out.skip = VELK_TRY(parse_nested_expression(p));
  if (p.eat(TokenKind::Limit)) out.limit = VELK_TRY(parse_nested_expression(p));
  return out;
}

ParseResult<ast::SetItem> parse_set_item(Parser& p) {
  ast::Ident var = VELK_TRY(p.expect_identifier());
  uint64_t start = var.span.start;
  if (p.at(TokenKind::Plus) && p.peek_is(1, TokenKind::Eq)) {
    p.position += 2;
    Expr value = VELK_TRY(parse_nested_expression(p));
    Span s{start, value.span.end};
    return ast::MergeProperties{std::move(var), std::move(value), s};
  }
  if (p.eat(TokenKind::Eq)) {
    Expr value = VELK_TRY(parse_nested_expression(p));
    Span s{start, value.span.end};
    return ast::SetAllProperties{std::move(var), std::move(value), s};
  }
  if (p.eat(TokenKind::Dot)) {
    ast::Ident key = VELK_TRY(p.expect_identifier());
    Span ps{start, key.span.end};
    VELK_TRY(p.expect(TokenKind::Eq));
    Expr value = VELK_TRY(parse_nested_expression(p));
    Span s{start, value.span.end};
    Expr object(ast::Variable{std::move(var)}, ps);
    return ast::SetProperty{ast::PropertyRef{Box<Expr>(std::move(object)), std::move(key), ps},
                            std::move(value), s};
  }
  if (p.at(TokenKind::Colon)) {
    ast::SetLabels sl;
    while (p.eat(TokenKind::Colon)) sl.labels.push_back(VELK_TRY(p.expect_identifier()));
    sl.span = Span{start, sl.labels.back().span.end};
    sl.variable = std::move(var);
    return sl;
  }
  return fail(ParseErrorKind::UnexpectedToken, "expected `.`, `=`, `+=`, or `:` in SET item",
              p.current_span());
}

ParseResult<std::vector<ast::SetItem>> parse_set_items(Parser& p) {
  std::vector<ast::SetItem> items;
  items.push_back(VELK_TRY(parse_set_item(p)));
  while (p.eat(TokenKind::Comma)) items.push_back(VELK_TRY(parse_set_item(p)));
  return items;
}

ParseResult<ast::RemoveItem> parse_remove_item(Parser& p) {
  ast::Ident var = VELK_TRY(p.expect_identifier());
  uint64_t start = var.span.start;
  if (p.at(TokenKind::Colon)) {
    ast::RemoveLabels rl;
    while (p.eat(TokenKind::Colon)) rl.labels.push_back(VELK_TRY(p.expect_identifier()));
    rl.span = Span{start, rl.labels.back().span.end};
    rl.variable = std::move(var);
    return rl;
  }
  if (p.eat(TokenKind::Dot)) {
    ast::Ident key = VELK_TRY(p.expect_identifier());
    Span s{start, key.span.end};
    Expr object(ast::Variable{std::move(var)}, s);
    return ast::PropertyRef{Box<Expr>(std::move(object)), std::move(key), s};
  }
  return fail(ParseErrorKind::UnexpectedToken, "expected `.` or `:` in REMOVE item",
              p.current_span());
}

}  // namespace velk::parser
