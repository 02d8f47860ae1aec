#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/parser/tokens.h"

namespace velk::lexer {

using parser::ParseDiagnostic;
using parser::ParseResult;
using parser::Token;

struct LexerState {
  std::string_view text;
  size_t pos = 0;
  // The literal directly follows a minus sign: its magnitude may then be
  // that of the smallest integer, lexed as that integer (the parser accepts
  // it only as the operand of a prefix minus).
  bool after_minus = false;
};

// The whole lexer: every token of `text` in order, or the first error.
ParseResult<std::vector<Token>> tokenize(std::string_view text);

// The code point of the UTF-8 character starting at `pos`, or nothing when the
// bytes there are not one well-formed character (overlong, surrogate, cut off).
std::optional<char32_t> decode_char_at(std::string_view text, size_t pos);

// Scans an integer or float literal at state.pos (a digit, or '.' then a
// digit) and leaves the position after it.
ParseResult<Token> lex_number(LexerState& state);

}  // namespace velk::lexer
