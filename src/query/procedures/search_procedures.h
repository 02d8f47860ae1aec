#pragma once

// The search procedures reached by CALL search.*: the single map argument,
// the option checks in their fixed order, the searches and the rows of
// (node, score).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "query/parser/ast.h"
#include "query/procedures/procedure_output.h"
#include "query/procedures/search_args.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

// The columns of every search procedure.
const std::vector<std::string>& search_columns();

// The one argument of `procedure`, evaluated; it must be a map whose keys
// are all in `allowed` (listed in the message in the given order).
ExecResult<exec::ValueMap> single_map_argument(std::string_view procedure, std::span<const ast::Expr> args,
                                               const Params& params, std::span<const std::string_view> allowed);

// Absent: cosine. Texts are matched after ASCII lower-casing.
ExecResult<VectorMetric> parse_metric(const RuntimeValue* value);

// The options of search.vector from its argument map; `query_value`, when
// given, stands for the map's `query`.
ExecResult<VectorSearchArgs> read_vector_search_args(const exec::ValueMap& options,
                                                     const RuntimeValue* query_value = nullptr);
// The options of search.bm25 from its argument expressions.
ExecResult<Bm25SearchArgs> read_bm25_search_args(std::span<const ast::Expr> args, const Params& params);

// Runs the vector search for `args` and returns positional (node, score)
// rows, best first.
// With `ids_only` the nodes may come by id, their properties unread.
ExecResult<std::vector<std::vector<RuntimeValue>>> run_vector_search(const VectorSearchArgs& args,
                                                                     const Snapshot& snapshot, const Params& params,
                                                                     const runtime::QueryContext* limits,
                                                                     bool ids_only = false, bool bounded_only = false);

// The ranked list of search.bm25: the text searches, or the exact search
// for a filter without k. Takes the properties and query text.
ExecResult<std::vector<ScoredNode>> run_bm25_search(Bm25SearchArgs& args, const Snapshot& snapshot,
                                                   const Params& params, const runtime::QueryContext* limits,
                                                   bool bounded_only = false);

// (node, score) rows of a ranked list, loading nodes of `label` in chunks;
// entries whose node is gone are skipped.
ExecResult<std::vector<std::vector<RuntimeValue>>> ranked_rows(std::span<const ScoredNode> ranked,
                                                               std::string_view label, const Snapshot& snapshot,
                                                               const runtime::QueryContext* limits,
                                                               bool ids_only = false);

// CALL search.<name>(...).
ExecResult<std::vector<Row>> call_search(std::string_view name, std::span<const ast::Expr> args,
                                         const YieldItems& yields, const Snapshot& snapshot, const Params& params,
                                         const runtime::QueryContext* limits, bool node_ids_only = false,
                                         bool bounded_only = false);

}  // namespace velk::procedure
