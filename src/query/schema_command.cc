#include "query/schema_command.h"

#include <variant>

#include "query/exec/query_error.h"
#include "query/exec/show.h"
#include "query/schema/schema_commands.h"

namespace velk::query {

bool is_schema_command(const ast::Clause& clause) {
  return std::visit(
      [](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        return std::is_same_v<T, ast::ShowClause> || std::is_same_v<T, ast::CreateVectorIndex> ||
               std::is_same_v<T, ast::DropVectorIndex> || std::is_same_v<T, ast::CreateFulltextIndex> ||
               std::is_same_v<T, ast::DropIndex> || std::is_same_v<T, ast::CreateIndex> ||
               std::is_same_v<T, ast::CreateConstraint>;
      },
      clause.kind);
}

CypherResult run_schema_command(WriterSession& session, const CacheSet& cache, const ast::Clause& clause) {
  if (const auto* show = clause.as<ast::ShowClause>()) {
    const Snapshot snapshot = capture_with_cache(session, cache);
    const Manifest& manifest = snapshot.manifest();
    CypherOutput out;
    out.columns = exec::schema::show_columns();
    out.rows = exec::ResultTable::from_rows(out.columns, show->kind == ast::ShowKind::Indexes
                                                             ? exec::schema::show_indexes(manifest)
                                                             : exec::schema::show_constraints(manifest));
    return out;
  }
  auto out = schema::execute_schema_command(session, cache, clause);
  if (!out) return std::unexpected(CypherError::runtime("velkdb storage error: " + out.error().to_string()));
  exec::ResultTable rows = exec::ResultTable::from_rows(out->columns, std::move(out->rows));
  return CypherOutput{std::move(out->columns), std::move(rows)};
}

}  // namespace velk::query
