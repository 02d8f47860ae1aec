#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velk::parser {

// Half-open byte range of the statement text.
struct Span {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const Span&) const = default;
  // "[start..end)"
  std::string to_string() const;
};

// The order is the kind's tag; text() is indexed by it.
enum class TokenKind : uint8_t {
  Integer, Float, String, True, False, Null, Identifier, QuotedIdentifier, Parameter,
  Match, Optional, Where, Return, With, Order, By, Asc, Desc, Skip, Limit, Distinct, As,
  Unwind, Create, Merge, On, Set, Delete, Detach, Remove, Union, All, And, Or, Xor, Not,
  In, Is, Starts, Ends, Contains, Case, When, Then, Else, End,
  Plus, Minus, Star, Slash, Percent, Caret, Eq, NotEq, Lt, Gt, Le, Ge, RegexMatch, Dot,
  Comma, Semicolon, Colon, DoubleColon, Pipe, LParen, RParen, LBracket, RBracket, LBrace,
  RBrace, ArrowRight, ArrowLeft, DotDot,
};
inline constexpr int kTokenKindCount = 74;

// Display text of a kind, as used in "expected `{}`, found `{}`".
std::string_view text(TokenKind kind);

// True for the reserved words: TRUE, FALSE, NULL and the keywords.
inline bool is_reserved(TokenKind k) {
  return (k >= TokenKind::True && k <= TokenKind::Null) ||
         (k >= TokenKind::Match && k <= TokenKind::End);
}

// One token; the payload fields are meaningful only for their kinds:
// `integer` for Integer, `number` for Float, `text` for String,
// Identifier, QuotedIdentifier and Parameter.
struct Token {
  TokenKind kind = TokenKind::Semicolon;
  Span span;
  int64_t integer = 0;
  double number = 0.0;
  std::string text;

  bool is_identifier() const {
    return kind == TokenKind::Identifier || kind == TokenKind::QuotedIdentifier;
  }
};

enum class ParseErrorKind : uint8_t {
  UnexpectedToken,
  UnboundedVariableLength,
  ReservedKeyword,
  UnterminatedString,
  InvalidNumber,
  UnsupportedFeature,
  MergeMultiLabel,
  OptionalVariableLength,
  InvalidEscape,
  UnexpectedEof,
  DuplicateAlias,
  RecursionLimit,
};

// The variant name, e.g. "UnexpectedToken".
std::string_view name(ParseErrorKind kind);

struct ParseDiagnostic {
  std::string message;
  std::optional<std::string> hint;
  Span span;
  ParseErrorKind kind = ParseErrorKind::UnexpectedToken;

  static ParseDiagnostic make(ParseErrorKind kind, std::string text, Span span) {
    return ParseDiagnostic{std::move(text), std::nullopt, span, kind};
  }
  static ParseDiagnostic replace_hint(ParseDiagnostic d, std::string text) {
    d.hint = std::move(text);
    return d;
  }
  // "{message} at {span}"; the hint is not part of it.
  std::string to_string() const;
};

template <class T>
using ParseResult = Result<T, ParseDiagnostic>;

}  // namespace velk::parser
