#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "query/parser/lexer.h"
#include "query/parser/parser.h"

namespace velk::parser {
inline void PrintTo(const Span& s, std::ostream* os) { *os << s.to_string(); }
}  // namespace velk::parser

namespace velk::parser::testing {

inline ast::Expr expr(std::string_view text) {
  auto r = parse_expression_text(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().to_string();
    return ast::Expr(ast::StarExpr{}, Span{});
  }
  return std::move(*r);
}

inline std::string rendered(std::string_view text) { return expr(text).to_string(); }

inline ParseDiagnostic expr_error(std::string_view text) {
  auto r = parse_expression_text(text);
  if (r) {
    ADD_FAILURE() << text << " parsed as " << r->to_string();
    return {};
  }
  return r.error();
}

inline ast::Statement stmt(std::string_view text) {
  auto r = parse_text(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().to_string();
    return {};
  }
  return std::move(*r);
}

inline ParseDiagnostic stmt_error(std::string_view text) {
  auto r = parse_text(text);
  if (r) {
    ADD_FAILURE() << text << " parsed";
    return {};
  }
  return r.error();
}

// The only clause of a one-clause statement.
template <class T>
T only_clause(std::string_view text) {
  auto s = stmt(text);
  if (s.query.clauses.empty()) return T{};
  const T* c = s.query.clauses.front().as<T>();
  if (!c) {
    ADD_FAILURE() << text << ": unexpected clause variant";
    return T{};
  }
  return *c;
}

}  // namespace velk::parser::testing
