// Expressions: a binding-power loop over primaries with postfix operators.
#include <algorithm>

#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

using ast::Box;
using ast::Expr;

namespace {

struct Infix {
  uint8_t left;
  uint8_t right;
};

// Binding powers of the infix tokens; left power 0 means "not infix".
Infix infix_power(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return {1, 2};
    case TokenKind::Xor: return {3, 4};
    case TokenKind::And: return {5, 6};
    case TokenKind::Eq: case TokenKind::NotEq: case TokenKind::Lt: case TokenKind::Gt:
    case TokenKind::Le: case TokenKind::Ge: case TokenKind::RegexMatch: case TokenKind::In:
    case TokenKind::Starts: case TokenKind::Ends: case TokenKind::Contains: case TokenKind::Is:
      return {7, 8};
    case TokenKind::Plus: case TokenKind::Minus: return {9, 10};
    case TokenKind::Star: case TokenKind::Slash: case TokenKind::Percent: return {11, 12};
    case TokenKind::Caret: return {13, 13};
    default: return {0, 0};
  }
}

bool is_comparison(TokenKind k) {
  switch (k) {
    case TokenKind::Eq: case TokenKind::NotEq: case TokenKind::Lt: case TokenKind::Gt:
    case TokenKind::Le: case TokenKind::Ge:
      return true;
    default: return false;
  }
}

ast::BinaryOp binary_op(TokenKind k) {
  switch (k) {
    case TokenKind::Or: return ast::BinaryOp::Or;
    case TokenKind::Xor: return ast::BinaryOp::Xor;
    case TokenKind::And: return ast::BinaryOp::And;
    case TokenKind::Eq: return ast::BinaryOp::Eq;
    case TokenKind::NotEq: return ast::BinaryOp::Ne;
    case TokenKind::Lt: return ast::BinaryOp::Lt;
    case TokenKind::Gt: return ast::BinaryOp::Gt;
    case TokenKind::Le: return ast::BinaryOp::Le;
    case TokenKind::Ge: return ast::BinaryOp::Ge;
    case TokenKind::RegexMatch: return ast::BinaryOp::RegexMatch;
    case TokenKind::Plus: return ast::BinaryOp::Add;
    case TokenKind::Minus: return ast::BinaryOp::Sub;
    case TokenKind::Star: return ast::BinaryOp::Mul;
    case TokenKind::Slash: return ast::BinaryOp::Div;
    case TokenKind::Percent: return ast::BinaryOp::Mod;
    default: return ast::BinaryOp::Pow;
  }
}

Span cover(const Expr& a, const Expr& b) {
  return Span{std::min(a.span.start, b.span.start), std::max(a.span.end, b.span.end)};
}

ParseResult<void> check_height(Parser& p, uint32_t h) {
  p.max_height = std::max(p.max_height, h);
  if (h > kMaxTreeHeight) {
    return fail(ParseErrorKind::RecursionLimit,
                fmt::format("expression tree depth exceeds the limit of {}", kMaxTreeHeight),
                p.current_span());
  }
  return {};
}

// One operand read one nesting level deeper.
ParseResult<Expr> deeper(Parser& p, uint8_t bp) {
  VELK_TRY(enter_nesting(p));
  auto r = parse_expression(p, bp);
  --p.expression_depth;
  return r;
}

Expr literal(ast::Literal lit, Span s) { return Expr(std::move(lit), s); }

// The magnitude of the smallest integer, anywhere but right after a prefix
// minus.
std::unexpected<ParseDiagnostic> overflow(const Token& t) {
  return fail(ParseErrorKind::InvalidNumber, fmt::format("`{}` overflows i64 or is not an integer", t.text), t.span);
}

// `-9223372036854775808` is the smallest integer itself, the one literal a
// negation cannot reach. Postfix and `^` operators bind tighter than the
// minus and would apply to the unrepresentable magnitude, so they refuse it.
bool at_smallest_integer(const Parser& p) {
  const Token* t = p.current();
  return t && t->kind == TokenKind::Integer && t->integer < 0;
}

ParseResult<Expr> parse_function_call(Parser& p, std::vector<ast::Ident> name) {
  p.position++;  // (
  ast::FunctionCall call;
  call.name_span = Span{name.front().span.start, name.back().span.end};
  call.distinct = p.eat(TokenKind::Distinct) != nullptr;
  if (p.at(TokenKind::RParen)) {
    // no arguments
  } else if (p.at(TokenKind::Star) && p.peek_is(1, TokenKind::RParen)) {
    call.args.emplace_back(ast::StarExpr{}, p.current()->span);
    p.position++;
  } else {
    call.args.push_back(VELK_TRY(parse_nested_expression(p)));
    while (p.eat(TokenKind::Comma)) call.args.push_back(VELK_TRY(parse_nested_expression(p)));
  }
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RParen, "function call arguments"));
  Span span{name.front().span.start, close->span.end};
  call.name = std::move(name);
  return Expr(std::move(call), span);
}

ParseResult<Expr> parse_identifier_led(Parser& p) {
  ast::Ident first = VELK_TRY(p.expect_identifier());
  uint64_t start = first.span.start;
  if (iequals(first.name, "EXISTS")) {
    if (p.at(TokenKind::LParen)) return parse_exists_pattern(p, start);
    if (p.at(TokenKind::LBrace)) return parse_exists_subquery(p, start);
  }
  std::vector<ast::Ident> parts;
  parts.push_back(std::move(first));
  while (p.eat(TokenKind::Dot)) {
    parts.push_back(VELK_TRY(p.expect_identifier()));
    VELK_TRY(check_height(p, static_cast<uint32_t>(parts.size())));
  }
  // A dotted name becomes a chain of property accesses as deep as it is long.
  p.inner_height = std::max(p.inner_height, static_cast<uint32_t>(parts.size()));
  if (parts.size() == 1) {
    const std::string& n = parts[0].name;
    std::optional<ast::QuantifierKind> q;
    if (iequals(n, "ANY")) q = ast::QuantifierKind::Any;
    else if (iequals(n, "NONE")) q = ast::QuantifierKind::None;
    else if (iequals(n, "SINGLE")) q = ast::QuantifierKind::Single;
    else if (iequals(n, "ALL")) q = ast::QuantifierKind::All;
    if (q && at_quantifier_start(p)) return parse_list_quantifier(p, *q, start);
    if (iequals(n, "REDUCE") && p.at(TokenKind::LParen) && p.peek(1) &&
        p.peek(1)->is_identifier() && p.peek_is(2, TokenKind::Eq)) {
      return parse_reduce(p, start);
    }
  }
  if (p.at(TokenKind::LParen)) return parse_function_call(p, std::move(parts));
  Span s = parts[0].span;
  Expr e(ast::Variable{std::move(parts[0])}, s);
  for (size_t i = 1; i < parts.size(); ++i) {
    Span ps{start, parts[i].span.end};
    e = Expr(ast::PropertyRef{Box<Expr>(std::move(e)), std::move(parts[i]), ps}, ps);
  }
  return e;
}

bool starts_pattern(const Parser& p) {
  const Token* t1 = p.peek(1);
  if (!t1) return false;
  auto arrow = [&](size_t k) {
    return p.peek_is(k, TokenKind::Minus) || p.peek_is(k, TokenKind::ArrowLeft);
  };
  if (t1->kind == TokenKind::Colon) return true;
  if (t1->is_identifier()) {
    if (p.peek_is(2, TokenKind::Colon) || p.peek_is(2, TokenKind::LBrace)) return true;
    if (p.peek_is(2, TokenKind::RParen) && arrow(3)) return true;
    return false;
  }
  return t1->kind == TokenKind::RParen && arrow(2);
}

ParseResult<Expr> parse_base(Parser& p) {
  if (p.at_end()) return fail(ParseErrorKind::UnexpectedEof, "expected expression", p.eof_span());
  const Token& t = *p.current();
  switch (t.kind) {
    case TokenKind::Integer:
      if (t.integer < 0) return overflow(t);
      p.position++;
      return literal({t.integer}, t.span);
    case TokenKind::Float: p.position++; return literal({t.number}, t.span);
    case TokenKind::String: p.position++; return literal({t.text}, t.span);
    case TokenKind::True: p.position++; return literal({true}, t.span);
    case TokenKind::False: p.position++; return literal({false}, t.span);
    case TokenKind::Null: p.position++; return literal({ast::NullValue{}}, t.span);
    case TokenKind::Parameter: p.position++; return Expr(ast::Parameter{t.text}, t.span);
    case TokenKind::Star: p.position++; return Expr(ast::StarExpr{}, t.span);
    case TokenKind::Identifier:
    case TokenKind::QuotedIdentifier:
      return parse_identifier_led(p);
    case TokenKind::All:
      if (p.peek_is(1, TokenKind::LParen)) {
        p.position++;
        if (at_quantifier_start(p)) {
          return parse_list_quantifier(p, ast::QuantifierKind::All, t.span.start);
        }
        return fail(ParseErrorKind::UnexpectedToken,
                    "ALL is only valid here as a list quantifier, e.g. `all(x IN list WHERE ...)`",
                    t.span);
      }
      break;
    case TokenKind::Case: return parse_case(p);
    case TokenKind::LBracket: return parse_list_forms(p);
    case TokenKind::LBrace: {
      auto m = VELK_TRY(parse_map_literal(p));
      Span s = m.span;
      return Expr(std::move(m), s);
    }
    case TokenKind::LParen: {
      if (starts_pattern(p)) {
        auto chain = VELK_TRY(parse_pattern_chain(p));
        Span s = chain.span;
        return Expr(ast::PatternPredicate{std::move(chain)}, s);
      }
      p.position++;
      auto inner = VELK_TRY(parse_nested_expression(p));
      VELK_TRY(p.expect(TokenKind::RParen));
      return inner;
    }
    default:
      break;
  }
  return fail(ParseErrorKind::UnexpectedToken,
              fmt::format("expected expression, found `{}`", text(t.kind)), t.span);
}

ParseResult<void> charge_label_copies(Parser& p, const Expr& object, size_t labels) {
  const uint64_t size = object.as<ast::Variable>() ? 1 : object.to_string().size();
  p.label_copy_bytes += size * labels;
  if (p.label_copy_bytes > kMaxLabelTestCopyBytes) {
    return fail(ParseErrorKind::RecursionLimit,
                fmt::format("label test copies exceed the limit of {} bytes", kMaxLabelTestCopyBytes),
                p.current_span());
  }
  return {};
}

Expr label_test(const Expr& object, const std::vector<ast::Ident>& labels) {
  auto call = [&](const ast::Ident& label) {
    ast::FunctionCall c;
    c.name.push_back(ast::Ident{"__label_eq", label.span, false});
    c.name_span = label.span;
    c.args.push_back(object.clone());
    c.args.emplace_back(ast::Literal{label.name}, label.span);
    return Expr(std::move(c), Span{object.span.start, label.span.end});
  };
  Expr acc = call(labels[0]);
  for (size_t i = 1; i < labels.size(); ++i) {
    Span s{object.span.start, labels[i].span.end};
    acc = Expr(ast::BinaryExpr{ast::BinaryOp::And, Box<Expr>(std::move(acc)),
                               Box<Expr>(call(labels[i]))},
               s);
  }
  return acc;
}

}  // namespace

ParseResult<Expr> parse_primary(Parser& p) {
  uint32_t saved_inner = p.inner_height;
  p.inner_height = 0;
  Expr e = VELK_TRY(parse_base(p));
  // Sub-expressions of the form raised inner_height; allow for the records
  // (patterns, maps, branches) between them and this node.
  uint32_t h = p.inner_height + 4;
  VELK_TRY(check_height(p, h));
  while (!p.at_end()) {
    uint64_t start = e.span.start;
    if (p.eat(TokenKind::Dot)) {
      ast::Ident key = VELK_TRY(p.expect_identifier());
      Span s{start, key.span.end};
      e = Expr(ast::PropertyRef{Box<Expr>(std::move(e)), std::move(key), s}, s);
      h += 1;
    } else if (p.at(TokenKind::Colon)) {
      auto labels = VELK_TRY(parse_label_expression(p, false));
      VELK_TRY(charge_label_copies(p, e, labels.labels.size()));
      Expr tested = label_test(e, labels.labels);
      e = std::move(tested);
      h += static_cast<uint32_t>(labels.labels.size()) + 2;
    } else if (p.eat(TokenKind::LBracket)) {
      Box<Expr> from;
      if (!p.at(TokenKind::DotDot)) {
        from = VELK_TRY(parse_nested_expression(p));
        h = std::max(h, p.last_height);
      }
      if (p.eat(TokenKind::DotDot)) {
        Box<Expr> to;
        if (!p.at(TokenKind::RBracket)) {
          to = VELK_TRY(parse_nested_expression(p));
          h = std::max(h, p.last_height);
        }
        const Token* close = VELK_TRY(p.expect(TokenKind::RBracket));
        Span s{start, close->span.end};
        e = Expr(ast::SliceExpr{Box<Expr>(std::move(e)), std::move(from), std::move(to)}, s);
      } else {
        const Token* close = VELK_TRY(p.expect(TokenKind::RBracket));
        Span s{start, close->span.end};
        e = Expr(ast::IndexExpr{Box<Expr>(std::move(e)), std::move(from)}, s);
      }
      h += 1;
    } else {
      break;
    }
    VELK_TRY(check_height(p, h));
  }
  p.inner_height = saved_inner;
  p.last_height = h;
  return e;
}

ParseResult<Expr> parse_expression(Parser& p, uint8_t min_bp) {
  uint32_t saved_inner = p.inner_height;
  std::optional<Expr> lhs;
  uint32_t h = 0;
  if (p.at(TokenKind::Minus) || p.at(TokenKind::Not)) {
    const Token& op = *p.current();
    bool neg = op.kind == TokenKind::Minus;
    p.position++;
    if (neg && at_smallest_integer(p)) {
      const Token& t = *p.current();
      const Token* after = p.peek(1);
      if (after && (after->kind == TokenKind::Caret || after->kind == TokenKind::Dot ||
                    after->kind == TokenKind::LBracket || after->kind == TokenKind::Colon)) {
        return overflow(t);
      }
      p.position++;
      lhs.emplace(ast::Literal{t.integer}, Span{op.span.start, t.span.end});
      h = 4;
    } else {
      Expr operand = VELK_TRY(deeper(p, neg ? 13 : 7));
      h = p.last_height + 1;
      Span s{op.span.start, operand.span.end};
      lhs.emplace(ast::UnaryExpr{neg ? ast::UnaryOp::Neg : ast::UnaryOp::Not, Box<Expr>(std::move(operand))}, s);
    }
  } else {
    lhs.emplace(VELK_TRY(parse_primary(p)));
    h = p.last_height;
  }
  // The right operand of the last comparison read at this level, while a
  // chain can still continue.
  const Expr* chain_tail = nullptr;
  while (!p.at_end()) {
    TokenKind k = p.current()->kind;
    Infix power = infix_power(k);
    if (power.left == 0 || power.left < min_bp) break;
    p.position++;
    if (k == TokenKind::Is) {
      bool negated = p.eat(TokenKind::Not) != nullptr;
      const Token* null_tok = VELK_TRY(p.expect(TokenKind::Null));
      Span s{lhs->span.start, null_tok->span.end};
      lhs.emplace(ast::IsNullExpr{Box<Expr>(std::move(*lhs)), negated}, s);
      h += 1;
    } else {
      std::optional<ast::StringOp> sop;
      if (k == TokenKind::Starts || k == TokenKind::Ends) {
        VELK_TRY(p.expect(TokenKind::With));
        sop = k == TokenKind::Starts ? ast::StringOp::StartsWith : ast::StringOp::EndsWith;
      } else if (k == TokenKind::Contains) {
        sop = ast::StringOp::Contains;
      }
      Expr rhs = VELK_TRY(deeper(p, power.right));
      h = std::max(h, p.last_height) + 1;
      Span s = cover(*lhs, rhs);
      if (k == TokenKind::In) {
        lhs.emplace(ast::InExpr{Box<Expr>(std::move(*lhs)), Box<Expr>(std::move(rhs))}, s);
      } else if (sop) {
        lhs.emplace(ast::StringMatchExpr{*sop, Box<Expr>(std::move(*lhs)), Box<Expr>(std::move(rhs))},
                    s);
      } else if (is_comparison(k) && chain_tail) {
        // `a < b < c` reads as `a < b AND b < c`: the shared operand is
        // repeated, and the AND is marked so it renders as the chain it was.
        Expr middle = chain_tail->clone();
        Span cs = cover(middle, rhs);
        Expr next(ast::BinaryExpr{binary_op(k), Box<Expr>(std::move(middle)), Box<Expr>(std::move(rhs))}, cs);
        lhs.emplace(ast::BinaryExpr{ast::BinaryOp::And, Box<Expr>(std::move(*lhs)), Box<Expr>(std::move(next)), true},
                    s);
        h += 1;
      } else {
        lhs.emplace(ast::BinaryExpr{binary_op(k), Box<Expr>(std::move(*lhs)), Box<Expr>(std::move(rhs))},
                    s);
      }
      chain_tail = nullptr;
      if (is_comparison(k)) {
        auto* b = lhs->as<ast::BinaryExpr>();
        chain_tail = b->chain ? b->rhs->as<ast::BinaryExpr>()->rhs.get() : b->rhs.get();
      }
      VELK_TRY(check_height(p, h));
      continue;
    }
    chain_tail = nullptr;
    VELK_TRY(check_height(p, h));
  }
  p.last_height = h;
  p.max_height = std::max(p.max_height, h);
  p.inner_height = std::max(saved_inner, h);
  return std::move(*lhs);
}

}  // namespace velk::parser
