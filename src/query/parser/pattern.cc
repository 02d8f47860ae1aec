// Node and relationship patterns, chains and label expressions.
#include <fmt/format.h>

#include "query/parser/grammar.h"

namespace velk::parser {

namespace {

bool at_name_or_reserved(const Parser& p) {
  const Token* t = p.current();
  return t && (t->is_identifier() || is_reserved(t->kind));
}

struct Bound {
  std::optional<uint32_t> value;
  std::optional<std::string> param;
  bool present() const { return value || param; }
};

ParseResult<Bound> parse_length_bound(Parser& p) {
  const Token* t = p.current();
  if (!t) return Bound{};
  if (t->kind == TokenKind::Integer) {
    // A count must fit 32 bits; the only negative integer token is the
    // smallest integer's magnitude after a minus.
    if (t->integer < 0 || t->integer > static_cast<int64_t>(ast::kUnboundedHops)) {
      return fail(ParseErrorKind::InvalidNumber,
                  fmt::format("variable-length bound {} does not fit in u32", t->integer),
                  t->span);
    }
    p.position++;
    return Bound{static_cast<uint32_t>(t->integer), std::nullopt};
  }
  if (t->kind == TokenKind::Parameter) {
    p.position++;
    return Bound{std::nullopt, t->text};
  }
  return Bound{};
}

ParseResult<ast::VarLength> parse_var_length(Parser& p, Span star) {
  ast::VarLength len;
  Bound lo = VELK_TRY(parse_length_bound(p));
  if (lo.value) len.min = *lo.value;
  if (lo.param) {
    len.min_param = lo.param;
    len.min = ast::kUnboundedHops;
  }
  if (p.eat(TokenKind::DotDot)) {
    Bound hi = VELK_TRY(parse_length_bound(p));
    len.max = hi.value ? *hi.value : ast::kUnboundedHops;
    if (hi.param) len.max_param = hi.param;
    if (!lo.param && hi.value && len.max < len.min) {
      return fail(ParseErrorKind::InvalidNumber,
                  fmt::format("invalid variable-length range *{}..{}", len.min, len.max), star);
    }
  } else if (lo.value) {
    len.max = len.min;
  } else if (lo.param) {
    len.max_param = lo.param;
  }
  return len;
}

ParseResult<ast::RelationshipPattern> parse_relationship(Parser& p) {
  ast::RelationshipPattern rel;
  uint64_t start = p.current()->span.start;
  bool left = false;
  if (p.eat(TokenKind::ArrowLeft)) {
    left = true;
  } else {
    VELK_TRY(p.expect(TokenKind::Minus));
  }
  if (p.eat(TokenKind::LBracket)) {
    if (at_name_or_reserved(p)) rel.variable = VELK_TRY(p.expect_identifier());
    if (p.eat(TokenKind::Colon)) {
      rel.types.push_back(VELK_TRY(p.expect_identifier()));
      while (p.eat(TokenKind::Pipe)) {
        p.eat(TokenKind::Colon);
        rel.types.push_back(VELK_TRY(p.expect_identifier()));
      }
    }
    if (const Token* star = p.eat(TokenKind::Star)) {
      rel.length = VELK_TRY(parse_var_length(p, star->span));
    }
    rel.properties = VELK_TRY(parse_property_source(p));
    VELK_TRY(p.expect_with_hint(TokenKind::RBracket, "relationship pattern"));
  }
  if (const Token* arrow = p.eat(TokenKind::ArrowRight)) {
    if (left) {
      return fail(ParseErrorKind::UnexpectedToken, "relationship cannot be both `<-` and `->`",
                  Span{start, arrow->span.end});
    }
    rel.direction = ast::Direction::Outgoing;
  } else {
    VELK_TRY(p.expect(TokenKind::Minus));
    rel.direction = left ? ast::Direction::Incoming : ast::Direction::Undirected;
  }
  rel.span = Span{start, p.last_end()};
  return rel;
}

}  // namespace

ParseResult<ast::PatternChain> parse_pattern_chain(Parser& p) {
  ast::PatternChain chain;
  chain.start = VELK_TRY(parse_node_pattern(p));
  while (p.at(TokenKind::Minus) || p.at(TokenKind::ArrowLeft)) {
    VELK_TRY(count_repetitions(p, 1));
    ast::PatternStep step;
    step.relationship = VELK_TRY(parse_relationship(p));
    step.node = VELK_TRY(parse_node_pattern(p));
    chain.steps.push_back(std::move(step));
  }
  chain.span = Span{chain.start.span.start,
                    chain.steps.empty() ? chain.start.span.end : chain.steps.back().node.span.end};
  return chain;
}

ParseResult<ast::NodePattern> parse_node_pattern(Parser& p) {
  const Token* open = VELK_TRY(p.expect(TokenKind::LParen));
  ast::NodePattern node;
  uint64_t start = open->span.start;
  if (at_name_or_reserved(p)) node.variable = VELK_TRY(p.expect_identifier());
  auto labels = VELK_TRY(parse_label_expression(p, true));
  VELK_TRY(count_repetitions(p, labels.labels.size()));
  node.labels = std::move(labels.labels);
  node.labels_any = labels.any;
  node.properties = VELK_TRY(parse_property_source(p));
  const Token* close = VELK_TRY(p.expect_with_hint(TokenKind::RParen, "node pattern"));
  node.span = Span{start, close->span.end};
  return node;
}

ParseResult<LabelExpression> parse_label_expression(Parser& p, bool allow_pipe) {
  LabelExpression out;
  if (!p.eat(TokenKind::Colon)) return out;
  out.labels.push_back(VELK_TRY(p.expect_identifier()));
  bool all_of = false;
  for (;;) {
    if (allow_pipe && p.at(TokenKind::Pipe)) {
      if (all_of) {
        return fail(ParseErrorKind::UnexpectedToken,
                    "cannot mix ':' (all-of) and '|' (any-of) label separators",
                    p.current_span());
      }
      p.position++;
      out.labels.push_back(VELK_TRY(p.expect_identifier()));
      out.any = true;
    } else if (p.at(TokenKind::Colon)) {
      if (out.any) {
        return fail(ParseErrorKind::UnexpectedToken,
                    "cannot mix '|' (any-of) and ':' (all-of) label separators",
                    p.current_span());
      }
      p.position++;
      out.labels.push_back(VELK_TRY(p.expect_identifier()));
      all_of = true;
    } else {
      break;
    }
  }
  return out;
}

ParseResult<ast::PropertySource> parse_property_source(Parser& p) {
  if (const Token* t = p.eat(TokenKind::Parameter)) {
    return ast::PropertySource{ast::ParameterSource{t->text, t->span}};
  }
  if (p.at(TokenKind::LBrace)) return ast::PropertySource{VELK_TRY(parse_map_literal(p))};
  return ast::PropertySource{};
}

}  // namespace velk::parser
