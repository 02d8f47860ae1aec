#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/tokens.h"

namespace velk::parser {

inline constexpr uint32_t kMaxExpressionDepth = 128;
// Height of any expression tree the parser builds; left-associated chains
// cost no nesting level but must not outgrow recursive tree walks.
inline constexpr uint32_t kMaxTreeHeight = 4096;
// FOREACH bodies and CALL subqueries nested in each other.
inline constexpr uint32_t kMaxClauseNesting = 64;
// Clauses, UNION parts, MATCH patterns, pattern steps and node labels of one
// statement: each is a level of the plan that lowering, the optimiser and the
// executor walk recursively, so a long but shallow statement is as deep as a
// nested one.
inline constexpr uint32_t kMaxStatementRepetitions = 2048;
// A label test `e:A:B` gives each label its own copy of `e`, so tests on
// tests grow the tree exponentially; the copies one parse may make are
// bounded by the rendered size of what they copy.
inline constexpr uint64_t kMaxLabelTestCopyBytes = uint64_t{1} << 18;

// The state of one parse over a token vector.
class Parser {
 public:
  Parser(std::vector<Token> tokens, uint64_t end) : tokens(std::move(tokens)), end(end) {}

  std::vector<Token> tokens;
  uint64_t end = 0;
  size_t position = 0;
  uint32_t expression_depth = 0;
  uint32_t clause_depth = 0;
  // Height bookkeeping: the height of the expression last returned by
  // parse_expression, and the largest such height inside the current primary.
  uint32_t last_height = 0;
  uint32_t inner_height = 0;
  // Rendered bytes of the expressions label tests have copied so far.
  uint64_t label_copy_bytes = 0;
  // Repetitions counted against kMaxStatementRepetitions.
  uint32_t repetitions = 0;
  // The greatest expression tree height of the statement so far.
  uint32_t max_height = 0;

  bool at_end() const { return position >= tokens.size(); }
  const Token* current() const { return at_end() ? nullptr : &tokens[position]; }
  const Token* peek(size_t ahead) const {
    return position + ahead < tokens.size() ? &tokens[position + ahead] : nullptr;
  }
  bool at(TokenKind k) const { return !at_end() && tokens[position].kind == k; }
  bool peek_is(size_t ahead, TokenKind k) const {
    const Token* t = peek(ahead);
    return t && t->kind == k;
  }
  // A plain (not back-quoted) identifier equal to `upper` under ASCII folding.
  bool at_word(std::string_view upper, size_t ahead = 0) const;
  Span eof_span() const { return Span{end, end}; }
  Span current_span() const { return at_end() ? eof_span() : tokens[position].span; }
  // End offset of the last consumed token.
  uint64_t last_end() const { return position == 0 ? 0 : tokens[position - 1].span.end; }

  ParseResult<const Token*> expect(TokenKind kind);
  ParseResult<ast::Ident> expect_identifier();
  ParseResult<Span> expect_word(std::string_view upper);
  // The current token, consumed, when it has `kind`; else null.
  const Token* eat(TokenKind kind);
  ParseResult<const Token*> expect_with_hint(TokenKind kind, std::string_view what);
};

// Parses one whole statement; `text_len` is the length of the text in bytes.
// `repetitions`, when given, receives the statement's count of repetitions,
// and `tree_height` the height of its tallest expression tree.
ParseResult<ast::Statement> parse_statement(std::vector<Token> tokens, uint64_t text_len,
                                            uint32_t* repetitions = nullptr, uint32_t* tree_height = nullptr);

// Lexes and parses `text`.
ParseResult<ast::Statement> parse_text(std::string_view text, uint32_t* repetitions = nullptr,
                                       uint32_t* tree_height = nullptr);

// Counts `n` more repetitions; RecursionLimit past kMaxStatementRepetitions.
ParseResult<void> count_repetitions(Parser& p, size_t n);

// One single query from the current position; stops before UNION and consumes
// the semicolons after it.
ParseResult<ast::Query> parse_query(Parser& p);

// One query from `position` over a bare token vector, the position moved past
// it. The end-of-input offset is `text_len`, or the end of the last token.
Result<ast::Query, std::vector<ParseDiagnostic>> parse_query(
    const std::vector<Token>& tokens, size_t& position,
    std::optional<uint64_t> text_len = std::nullopt);

ParseResult<ast::Clause> parse_clause(Parser& p);

// One expression under one counted nesting level.
ParseResult<ast::Expr> parse_nested_expression(Parser& p);

// Lexes `text` and reads it as one expression that must use all of it.
ParseResult<ast::Expr> parse_expression_text(std::string_view text);

}  // namespace velk::parser
