#include "query/procedures/vector_index_query.h"

#include <fmt/format.h>

#include "query/procedures/search_filter.h"
#include "query/procedures/search_procedures.h"

namespace velk::procedure {

std::optional<FoundVectorIndex> find_vector_index_by_name(std::span<const VectorIndexDescriptor> indexes,
                                                          std::string_view name, size_t from) {
  for (size_t i = from; i < indexes.size(); ++i) {
    if (indexes[i].name == name) return FoundVectorIndex{&indexes[i], i + 1};
  }
  return std::nullopt;
}

ExecError query_nodes_k_error() { return argument_error("queryNodes `k` must be a non-negative integer"); }
ExecError query_nodes_vector_error() { return argument_error("queryNodes `queryVector` must be a list or vector()"); }
ExecError query_nodes_ef_error() { return argument_error("queryNodes option `ef` must be a non-negative integer"); }
ExecError no_vector_index_error(std::string_view name) {
  return argument_error(fmt::format("no vector index named `{}`", name));
}

ExecResult<std::vector<Row>> call_vector_index(std::string_view name, std::span<const ast::Expr> args,
                                               const YieldItems& yields, const Snapshot& snapshot,
                                               const Params& params, const runtime::QueryContext* limits) {
  if (name != "queryNodes") {
    return std::unexpected(
        argument_error(fmt::format("unknown procedure `db.index.vector.{}` (supported: queryNodes)", name)));
  }
  if (args.size() != 3 && args.size() != 4) {
    return std::unexpected(
        argument_error("db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"));
  }
  // Each argument is evaluated just before its check, so the first bad one
  // is reported even when a later one would fail to evaluate.
  const RuntimeValue index_name = VELK_TRY(evaluate_argument(args[0], params));
  if (!index_name.as_string()) return std::unexpected(argument_error("queryNodes `indexName` must be a string"));

  VectorSearchArgs search;
  const RuntimeValue k = VELK_TRY(evaluate_argument(args[1], params));
  if (!k.as_integer() || *k.as_integer() < 0) return std::unexpected(query_nodes_k_error());
  search.k = static_cast<uint64_t>(*k.as_integer());

  const RuntimeValue query = VELK_TRY(evaluate_argument(args[2], params));
  auto vector = vector_from_value(query);
  if (!vector) return std::unexpected(query_nodes_vector_error());
  search.query = std::move(*vector);

  if (args.size() == 4) {
    const RuntimeValue options = VELK_TRY(evaluate_argument(args[3], params));
    const auto* map = options.as_map();
    if (!map) return std::unexpected(argument_error("queryNodes optional fourth argument must be a map"));
    if (const RuntimeValue* ef = map->get("ef")) {
      if (!ef->as_integer() || *ef->as_integer() < 0) return std::unexpected(query_nodes_ef_error());
      search.ef = static_cast<uint64_t>(*ef->as_integer());
    }
    search.filter = VELK_TRY(read_search_filter(map->get("filter")));
  }

  // Only now, after every argument passed, is the name looked up.
  const auto found = find_vector_index_by_name(snapshot.manifest().vector_indexes, *index_name.as_string());
  if (!found) return std::unexpected(no_vector_index_error(*index_name.as_string()));
  search.label = found->descriptor->label;
  search.property = found->descriptor->property;
  search.metric = found->descriptor->metric;

  auto rows = VELK_TRY(run_vector_search(search, snapshot, params, limits));
  return project_yield("db.index.vector.queryNodes", search_columns(), yields, std::move(rows));
}

}  // namespace velk::procedure
