#pragma once

// CALL db.index.vector.queryNodes(indexName, k, queryVector [, options]):
// a nearest-neighbour query that names its vector index instead of a label
// and property.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.h"
#include "query/parser/ast.h"
#include "query/procedures/procedure_output.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

// The first descriptor at or after `from` whose name is byte-equal to
// `name`, and the position after it.
struct FoundVectorIndex {
  const VectorIndexDescriptor* descriptor;
  size_t next;
};
std::optional<FoundVectorIndex> find_vector_index_by_name(std::span<const VectorIndexDescriptor> indexes,
                                                          std::string_view name, size_t from = 0);

ExecError query_nodes_k_error();
ExecError query_nodes_vector_error();
ExecError query_nodes_ef_error();
ExecError no_vector_index_error(std::string_view name);

// CALL db.index.vector.<name>(...).
ExecResult<std::vector<Row>> call_vector_index(std::string_view name, std::span<const ast::Expr> args,
                                               const YieldItems& yields, const Snapshot& snapshot,
                                               const Params& params, const runtime::QueryContext* limits);

}  // namespace velk::procedure
