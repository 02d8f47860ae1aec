#include "query/parser/tokens.h"

#include <array>

#include <fmt/format.h>

namespace velk::parser {

namespace {
constexpr std::array<std::string_view, kTokenKindCount> kTexts = {
    "integer literal", "float literal", "string literal", "TRUE", "FALSE", "NULL",
    "identifier", "identifier", "parameter",
    "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "ASC", "DESC", "SKIP",
    "LIMIT", "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH",
    "REMOVE", "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "STARTS", "ENDS",
    "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END",
    "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":",
    "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", "..",
};

constexpr std::array<std::string_view, 12> kErrorNames = {
    "UnexpectedToken", "UnboundedVariableLength", "ReservedKeyword", "UnterminatedString",
    "InvalidNumber",   "UnsupportedFeature",      "MergeMultiLabel", "OptionalVariableLength",
    "InvalidEscape",   "UnexpectedEof",           "DuplicateAlias",  "RecursionLimit",
};
}  // namespace

std::string Span::to_string() const { return fmt::format("[{}..{})", start, end); }

std::string_view text(TokenKind kind) { return kTexts[static_cast<size_t>(kind)]; }

std::string_view name(ParseErrorKind kind) { return kErrorNames[static_cast<size_t>(kind)]; }

std::string ParseDiagnostic::to_string() const {
  return fmt::format("{} at {}", message, span.to_string());
}

}  // namespace velk::parser
