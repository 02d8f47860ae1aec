// Statement framing, the single-query loop and the clause dispatcher.
#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Box;
using ast::Clause;
using ast::Expr;

namespace {

ParseResult<ast::Projection> parse_projection_body(Parser& p, uint64_t start) {
  ast::Projection proj;
  proj.distinct = p.eat(TokenKind::Distinct) != nullptr;
  proj.items = VELK_TRY(parse_projection_items(p));
  auto tail = VELK_TRY(parse_order_skip_limit(p));
  proj.order_by = std::move(tail.order_by);
  proj.skip = std::move(tail.skip);
  proj.limit = std::move(tail.limit);
  uint64_t end = proj.items.back().span.end;
  if (proj.limit) {
    end = proj.limit->span.end;
  } else if (proj.skip) {
    end = proj.skip->span.end;
  } else if (!proj.order_by.empty()) {
    end = proj.order_by.back().span.end;
  }
  proj.span = Span{start, end};
  return proj;
}

ParseResult<Clause> parse_return(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  auto proj = VELK_TRY(parse_projection_body(p, start));
  return Clause{ast::ReturnClause{std::move(proj)}};
}

ParseResult<Clause> parse_with(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  auto proj = VELK_TRY(parse_projection_body(p, start));
  if (p.eat(TokenKind::Where)) {
    proj.where_ = VELK_TRY(parse_nested_expression(p));
    proj.span.end = proj.where_->span.end;
  }
  return Clause{ast::WithClause{std::move(proj)}};
}

ParseResult<Clause> parse_unwind(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  Expr e = VELK_TRY(parse_nested_expression(p));
  VELK_TRY(p.expect(TokenKind::As));
  ast::Ident alias = VELK_TRY(p.expect_identifier());
  Span s{start, alias.span.end};
  return Clause{ast::UnwindClause{std::move(e), std::move(alias), s}};
}

ParseResult<Clause> parse_create(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  ast::CreateClause c;
  c.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
  while (p.eat(TokenKind::Comma)) c.patterns.push_back(VELK_TRY(parse_path_pattern(p)));
  c.span = Span{start, c.patterns.back().span.end};
  return Clause{std::move(c)};
}

ParseResult<Clause> parse_merge(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  ast::MergeClause m;
  m.pattern = VELK_TRY(parse_path_pattern(p));
  uint64_t end = m.pattern.span.end;
  while (p.eat(TokenKind::On)) {
    ast::MergeAction action;
    uint64_t astart = p.current_span().start;
    if (p.eat(TokenKind::Match)) {
      action.on_create = false;
    } else if (p.eat(TokenKind::Create)) {
      action.on_create = true;
    } else {
      return fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` or `CREATE` after `ON`",
                  p.current_span());
    }
    VELK_TRY(p.expect(TokenKind::Set));
    action.items = VELK_TRY(parse_set_items(p));
    end = p.last_end();
    action.span = Span{astart, end};
    m.actions.push_back(std::move(action));
  }
  m.span = Span{start, end};
  return Clause{std::move(m)};
}

ParseResult<Clause> parse_set(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  ast::SetClause s;
  s.items = VELK_TRY(parse_set_items(p));
  s.span = Span{start, p.last_end()};
  return Clause{std::move(s)};
}

ParseResult<Clause> parse_delete(Parser& p) {
  uint64_t start = p.current()->span.start;
  ast::DeleteClause d;
  d.detach = p.eat(TokenKind::Detach) != nullptr;
  VELK_TRY(p.expect(TokenKind::Delete));
  d.exprs.push_back(VELK_TRY(parse_nested_expression(p)));
  while (p.eat(TokenKind::Comma)) d.exprs.push_back(VELK_TRY(parse_nested_expression(p)));
  d.span = Span{start, d.exprs.back().span.end};
  return Clause{std::move(d)};
}

ParseResult<Clause> parse_remove(Parser& p) {
  uint64_t start = p.current()->span.start;
  p.position++;
  ast::RemoveClause r;
  r.items.push_back(VELK_TRY(parse_remove_item(p)));
  while (p.eat(TokenKind::Comma)) r.items.push_back(VELK_TRY(parse_remove_item(p)));
  r.span = Span{start, p.last_end()};
  return Clause{std::move(r)};
}

}  // namespace

ParseResult<Clause> parse_clause(Parser& p) {
  if (p.at_end()) {
    return fail(ParseErrorKind::UnexpectedEof, "expected a clause keyword", p.eof_span());
  }
  const Token& t = *p.current();
  switch (t.kind) {
    case TokenKind::Match: {
      auto m = VELK_TRY(parse_match(p, false));
      return Clause{std::move(m)};
    }
    case TokenKind::Optional: {
      if (!p.peek_is(1, TokenKind::Match)) {
        p.position++;
        return fail(ParseErrorKind::UnexpectedToken, "expected `MATCH` after `OPTIONAL`",
                    p.current_span());
      }
      p.position++;
      auto m = VELK_TRY(parse_match(p, true));
      m.span.start = t.span.start;
      return Clause{std::move(m)};
    }
    case TokenKind::Return: return parse_return(p);
    case TokenKind::With: return parse_with(p);
    case TokenKind::Unwind: return parse_unwind(p);
    case TokenKind::Create:
      if (p.at_word("INDEX", 1)) return parse_create_index(p);
      if (p.at_word("VECTOR", 1)) return parse_create_vector_index(p);
      if (p.at_word("FULLTEXT", 1)) return parse_create_fulltext_index(p);
      if (p.at_word("CONSTRAINT", 1)) return parse_create_constraint(p);
      return parse_create(p);
    case TokenKind::Merge: return parse_merge(p);
    case TokenKind::Set: return parse_set(p);
    case TokenKind::Detach:
    case TokenKind::Delete:
      return parse_delete(p);
    case TokenKind::Remove: return parse_remove(p);
    case TokenKind::Identifier:
      if (p.at_word("SHOW")) return parse_show(p);
      if (p.at_word("DROP")) {
        if (p.at_word("VECTOR", 1)) return parse_drop_vector_index(p);
        return parse_drop_index(p);
      }
      if (p.at_word("CALL")) {
        if (p.peek_is(1, TokenKind::LBrace)) return parse_call_subquery(p);
        return parse_call_procedure(p);
      }
      if (p.at_word("FOREACH")) return parse_foreach(p);
      break;
    default:
      break;
  }
  return fail(ParseErrorKind::UnexpectedToken,
              fmt::format("expected a clause keyword, found `{}`", text(t.kind)), t.span);
}

ParseResult<ast::Query> parse_query(Parser& p) {
  uint64_t start = p.current_span().start;
  ast::Query q;
  while (!p.at_end() && !p.at(TokenKind::Semicolon) && !p.at(TokenKind::Union)) {
    VELK_TRY(count_repetitions(p, 1));
    q.clauses.push_back(VELK_TRY(parse_clause(p)));
  }
  if (q.clauses.empty()) {
    return fail(ParseErrorKind::UnexpectedEof, "query has no clauses", Span{start, start});
  }
  q.span = Span{start, q.clauses.back().span().end};
  while (p.eat(TokenKind::Semicolon)) {
  }
  return q;
}

ParseResult<ast::Statement> parse_statement(std::vector<Token> tokens, uint64_t text_len, uint32_t* repetitions,
                                            uint32_t* tree_height) {
  if (tokens.empty()) {
    return fail(ParseErrorKind::UnexpectedEof, "query is empty", Span{0, 0});
  }
  Parser p(std::move(tokens), text_len);
  ast::Statement st;
  uint64_t start = p.current_span().start;
  if (p.at_word("EXPLAIN") && !p.peek_is(1, TokenKind::LParen)) {
    p.position++;
    st.explain = true;
    if (p.at_word("RAW")) {
      p.position++;
      st.explain_raw = true;
    }
    if (p.at_word("VERBOSE")) {
      p.position++;
      st.explain_verbose = true;
    }
  }
  st.query = VELK_TRY(parse_query(p));
  if (!st.explain) start = st.query.span.start;
  uint64_t end = st.query.span.end;
  while (const Token* u = p.eat(TokenKind::Union)) {
    VELK_TRY(count_repetitions(p, 1));
    ast::UnionPart part;
    uint64_t ustart = u->span.start;
    part.all = p.eat(TokenKind::All) != nullptr;
    part.query = VELK_TRY(parse_query(p));
    end = part.query.span.end;
    part.span = Span{ustart, end};
    st.unions.push_back(std::move(part));
  }
  if (!p.at_end()) {
    return fail(ParseErrorKind::UnexpectedToken,
                fmt::format("expected end of input, found `{}`", text(p.current()->kind)),
                p.current_span());
  }
  st.span = Span{start, end};
  if (repetitions) *repetitions = p.repetitions;
  if (tree_height) *tree_height = p.max_height;
  return st;
}

}  // namespace velk::parser
