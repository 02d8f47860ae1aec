#pragma once

// The text leg of the search procedures: the matching text index when it
// can answer for the data, else the exact BM25 search; and the two ways
// hybrid search fuses its dense and sparse legs.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "query/parser/ast.h"
#include "query/procedures/search_args.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::procedure {

// What a search did, for tests and profiling: the hit counts it asked the
// index for, in order, and whether the exact search answered.
struct TextSearchTrace {
  std::vector<uint64_t> index_limits;
  bool exact = false;
};

struct TextSearchRequest {
  std::optional<uint64_t> k;
  const Snapshot* snapshot = nullptr;
  std::string label;
  std::vector<std::string> text_properties;
  std::string query_text;
  const runtime::QueryContext* ctx = nullptr;
  TextSearchTrace* trace = nullptr;
  // Refuse the exact road (ExecContext::bounded_only).
  bool bounded_only = false;
};

struct FilteredTextSearchRequest {
  const ast::Expr* predicate = nullptr;
  const exec::Params* params = nullptr;
  std::vector<std::string> filter_properties;
  std::string label;
  std::vector<std::string> text_properties;
  std::string query_text;
  std::vector<SearchFilterTerm> terms;
  uint64_t k = 0;
  const Snapshot* snapshot = nullptr;
  const runtime::QueryContext* ctx = nullptr;
  TextSearchTrace* trace = nullptr;
};

// VELKDB_HYBRID_TEXT_FILTER_CANDIDATE_CAP: a "+"-optional decimal; anything
// else, or nothing, gives 65536.
inline constexpr const char* kTextFilterCandidateCapVar = "VELKDB_HYBRID_TEXT_FILTER_CANDIDATE_CAP";
inline constexpr uint64_t kDefaultTextFilterCandidateCap = 65536;
uint64_t text_filter_candidate_cap();

// Best first.
exec::ExecResult<std::vector<ScoredNode>> text_search(const TextSearchRequest& request);
// At most k nodes that pass the predicate, best first.
exec::ExecResult<std::vector<ScoredNode>> filtered_text_search(const FilteredTextSearchRequest& request);

// Each leg adds 1 / (rank + rrf_k) for its hits (rank from 1).
std::vector<ScoredNode> fuse_rrf(const std::vector<ScoredNode>& dense, const std::vector<ScoredNode>& sparse,
                                 double rrf_k);
// Each leg's scores min-max normalised, then weighted (dense, sparse).
std::vector<ScoredNode> fuse_linear(const std::vector<ScoredNode>& dense, const std::vector<ScoredNode>& sparse,
                                    std::pair<double, double> weights);
// Stable, fused score descending under the IEEE 754 total order.
void sort_fused_hits(std::vector<ScoredNode>& hits);

}  // namespace velk::procedure
