#pragma once

// Statements made of exactly one schema clause (SHOW INDEXES, SHOW
// CONSTRAINTS, CREATE / DROP of indexes, CREATE CONSTRAINT) bypass planning
// and run here against the session directly.

#include "query/parser/ast.h"
#include "query/run_cypher.h"

namespace velk::query {

// True for the clause kinds `run_schema_command` answers.
bool is_schema_command(const ast::Clause& clause);

// Runs one schema clause. SHOW answers from the committed manifest; a
// command that changes the schema returns no columns and no rows.
CypherResult run_schema_command(WriterSession& session, const CacheSet& cache, const ast::Clause& clause);

}  // namespace velk::query
