#pragma once

// Grammar rules shared between the parser's source files.

#include <utility>

#include "query/parser/parser.h"

namespace velk::parser {

inline std::unexpected<ParseDiagnostic> fail(ParseErrorKind kind, std::string msg, Span span) {
  return std::unexpected(ParseDiagnostic::make(kind, std::move(msg), span));
}

// Expressions.
ParseResult<ast::Expr> parse_expression(Parser& p, uint8_t min_bp);
ParseResult<ast::Expr> parse_primary(Parser& p);
// Raises expression_depth by one, failing at the limit; the caller lowers it.
ParseResult<void> enter_nesting(Parser& p);

// Compound forms.
ParseResult<ast::Expr> parse_case(Parser& p);
ParseResult<ast::Expr> parse_list_forms(Parser& p);
ParseResult<ast::MapLiteral> parse_map_literal(Parser& p);
ParseResult<ast::PropertyEntry> parse_map_entry(Parser& p);
ParseResult<ast::Expr> parse_list_quantifier(Parser& p, ast::QuantifierKind kind, uint64_t start);
bool at_quantifier_start(const Parser& p);
ParseResult<ast::Expr> parse_reduce(Parser& p, uint64_t start);
ParseResult<ast::Expr> parse_exists_pattern(Parser& p, uint64_t start);
ParseResult<ast::Expr> parse_exists_subquery(Parser& p, uint64_t start);

// Patterns.
ParseResult<ast::PatternChain> parse_pattern_chain(Parser& p);
ParseResult<ast::NodePattern> parse_node_pattern(Parser& p);
struct LabelExpression {
  std::vector<ast::Ident> labels;
  bool any = false;
};
ParseResult<LabelExpression> parse_label_expression(Parser& p, bool allow_pipe);
ParseResult<ast::PropertySource> parse_property_source(Parser& p);

// Clauses.
ParseResult<ast::MatchClause> parse_match(Parser& p, bool optional);
ParseResult<ast::PathPattern> parse_path_pattern(Parser& p);
ParseResult<std::vector<ast::ProjectionItem>> parse_projection_items(Parser& p);
ParseResult<ast::ProjectionItem> parse_projection_item(Parser& p);
struct OrderSkipLimit {
  std::vector<ast::SortItem> order_by;
  ast::Box<ast::Expr> skip;
  ast::Box<ast::Expr> limit;
};
ParseResult<OrderSkipLimit> parse_order_skip_limit(Parser& p);
ParseResult<ast::SortItem> parse_sort_item(Parser& p);
ParseResult<std::vector<ast::SetItem>> parse_set_items(Parser& p);
ParseResult<ast::SetItem> parse_set_item(Parser& p);
ParseResult<ast::RemoveItem> parse_remove_item(Parser& p);

// Schema commands.
ParseResult<ast::Clause> parse_show(Parser& p);
ParseResult<ast::Clause> parse_drop_index(Parser& p);
ParseResult<ast::Clause> parse_drop_vector_index(Parser& p);
ParseResult<ast::Clause> parse_create_index(Parser& p);
ParseResult<ast::Clause> parse_create_vector_index(Parser& p);
ParseResult<ast::Clause> parse_create_fulltext_index(Parser& p);
ParseResult<ast::Clause> parse_create_constraint(Parser& p);

// Calls and subqueries.
ParseResult<ast::Clause> parse_call_procedure(Parser& p);
ParseResult<ast::Clause> parse_call_subquery(Parser& p);
ParseResult<ast::Query> parse_subquery_body(Parser& p);
ParseResult<ast::Clause> parse_foreach(Parser& p);

// Identifier helpers.
inline bool iequals(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    char u = upper[i];
    if (u >= 'a' && u <= 'z') u = static_cast<char>(u - 32);
    if (c != u) return false;
  }
  return true;
}

}  // namespace velk::parser
