#pragma once

// BM25 over the stored text of one label, read from the nodes themselves:
// the "exact full-text fallback" for queries no text index can answer. One
// pass gathers the corpus statistics, a second scores every document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"
#include "query/procedures/search_args.h"
#include "storage/search/workspace_pool.h"
#include "storage/text/query_terms.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::procedure {

struct ExactBm25Request {
  // Absent: every match, bounded by VELKDB_SEARCH_MAX_RESULT_BYTES.
  std::optional<uint64_t> k;
  const Snapshot* snapshot = nullptr;
  std::string label;
  // Ascending and free of duplicates.
  std::vector<std::string> text_properties;
  text::TextQueryTerms query;
  // Predicate over the variable `node`; only nodes it holds true for come
  // back, but every document counts towards the statistics.
  const ast::Expr* residual_filter = nullptr;
  const exec::Params* params = nullptr;
  // Read alongside the text properties when a residual filter is given.
  std::vector<std::string> filter_properties;
  const runtime::QueryContext* ctx = nullptr;
  // The process-wide pool when null.
  const search::SearchWorkspacePool* pool = nullptr;
};

// Best first (score descending, ties by NodeId ascending); only positive
// scores; at most k entries.
exec::ExecResult<std::vector<ScoredNode>> exact_bm25_search(const ExactBm25Request& request);

// Score descending under the IEEE 754 total order, then NodeId ascending.
bool scored_node_before(const ScoredNode& a, const ScoredNode& b);
void sort_scored_nodes(std::vector<ScoredNode>& nodes);

}  // namespace velk::procedure
