#include "query/procedures/search_procedures.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "query/exec/walker/walker_graph_values.h"
#include "query/procedures/bounded_search.h"
#include "query/procedures/exact_bm25.h"
#include "query/procedures/hybrid_search.h"
#include "query/procedures/kept_liveness.h"
#include "query/procedures/search_filter.h"
#include "query/procedures/text_search.h"
#include "query/procedures/vector_query.h"
#include "storage/snapshot/node_liveness.h"

namespace velk::procedure {

namespace {

constexpr std::string_view kUnknownSearch =
    "unknown procedure `search.{}` (supported: search.bm25, search.vector, search.hybrid)";

constexpr std::string_view kVectorOptions[] = {"label", "property", "query", "k", "ef", "metric", "filter"};

constexpr size_t kLookupChunk = 256;

ExecError fail(std::string_view message) { return argument_error(std::string(message)); }

// A present key that is not a non-negative integer fails; absent gives none.
ExecResult<std::optional<uint64_t>> count_option(const exec::ValueMap& map, std::string_view key,
                                                 std::string_view message) {
  const RuntimeValue* v = map.get(key);
  if (!v) return std::optional<uint64_t>();
  const int64_t* i = v->as_integer();
  if (!i || *i < 0) return std::unexpected(fail(message));
  return std::optional<uint64_t>(static_cast<uint64_t>(*i));
}

ExecResult<std::string> string_option(const exec::ValueMap& map, std::string_view key, std::string_view message) {
  const RuntimeValue* v = map.get(key);
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::unexpected(fail(message));
  return *s;
}

// The map's keys are in byte order, so the first unknown one is named.
ExecResult<void> check_option_names(std::string_view procedure, const exec::ValueMap& map,
                                    std::span<const std::string_view> allowed) {
  for (const auto& [key, item] : map) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) {
      return std::unexpected(fail(fmt::format("{} does not recognise the option `{}`; allowed options: {}", procedure,
                                              key, fmt::join(allowed, ", "))));
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string>& search_columns() {
  static const std::vector<std::string> columns = {"node", "score"};
  return columns;
}

ExecResult<exec::ValueMap> single_map_argument(std::string_view procedure, std::span<const ast::Expr> args,
                                               const Params& params, std::span<const std::string_view> allowed) {
  if (args.size() != 1) return std::unexpected(fail(fmt::format("{} requires one map argument", procedure)));
  RuntimeValue value = VELK_TRY(evaluate_argument(args[0], params));
  // Moved out, not copied: a query vector is a list of many values.
  auto* map = std::get_if<exec::ValueMap>(&value.payload());
  if (!map) return std::unexpected(fail(fmt::format("{} expects a single map argument", procedure)));
  VELK_TRY(check_option_names(procedure, *map, allowed));
  return std::move(*map);
}

ExecResult<VectorMetric> parse_metric(const RuntimeValue* value) {
  if (!value) return VectorMetric::Cosine;
  const std::string* text = value->as_string();
  if (!text) return std::unexpected(fail("`metric` must be a string"));
  const std::string lower = ascii_lower(*text);
  if (lower == "cosine") return VectorMetric::Cosine;
  if (lower == "dot" || lower == "dot_product") return VectorMetric::Dot;
  if (lower == "euclidean" || lower == "l2") return VectorMetric::Euclidean;
  return std::unexpected(fail(fmt::format("unknown metric `{}` (cosine|dot|euclidean)", lower)));
}

ExecResult<VectorSearchArgs> read_vector_search_args(const exec::ValueMap& options, const RuntimeValue* query_value) {
  VectorSearchArgs out;
  out.label = VELK_TRY(string_option(options, "label", "search.vector requires a `label` string"));
  out.property = VELK_TRY(string_option(options, "property", "search.vector requires a `property` string"));
  const RuntimeValue* query = query_value ? query_value : options.get("query");
  auto vector = query ? vector_from_value(*query) : std::nullopt;
  if (!vector) return std::unexpected(fail("search.vector requires a `query` vector (list or vector())"));
  out.query = std::move(*vector);
  out.k = VELK_TRY(count_option(options, "k", "search.vector `k` must be a non-negative integer")).value_or(10);
  out.ef = VELK_TRY(count_option(options, "ef", "search.vector `ef` must be a non-negative integer"));
  out.metric = VELK_TRY(parse_metric(options.get("metric")));
  out.filter = VELK_TRY(read_search_filter(options.get("filter")));
  return out;
}

ExecResult<Bm25SearchArgs> read_bm25_search_args(std::span<const ast::Expr> args, const Params& params) {
  if (args.size() != 1) {
    return std::unexpected(fail(
        "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));
  }
  RuntimeValue value = VELK_TRY(evaluate_argument(args[0], params));
  const auto* options = value.as_map();
  if (!options) {
    return std::unexpected(fail(
        "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"));
  }
  Bm25SearchArgs out;
  out.label = VELK_TRY(string_option(*options, "label", "search.bm25 requires a `label` string"));
  out.query = VELK_TRY(string_option(*options, "query", "search.bm25 requires a `query` string"));
  if (const RuntimeValue* list = options->get("text_properties")) {
    const auto* items = list->as_list();
    if (!items) return std::unexpected(fail("search.bm25 `text_properties` must be a list of strings"));
    if (items->empty()) return std::unexpected(fail("search.bm25 `text_properties` must be non-empty"));
    for (const auto& item : *items) {
      const std::string* s = item.as_string();
      if (!s) return std::unexpected(fail("search.bm25 `text_properties` must be a list of strings"));
      out.text_properties.push_back(*s);
    }
  } else if (options->contains("text_property")) {
    out.text_properties.push_back(
        VELK_TRY(string_option(*options, "text_property", "search.bm25 `text_property` must be a string")));
  } else {
    return std::unexpected(fail("search.bm25 requires `text_property` (string) or `text_properties` (list)"));
  }
  out.k = VELK_TRY(count_option(*options, "k", "search.bm25 `k` must be a non-negative integer"));
  out.filter = VELK_TRY(read_search_filter(options->get("filter")));
  return out;
}

namespace {

// search.vector's options. A map literal whose `query` is a bare parameter
// that is given leaves the parameter's value where it lies (named by the
// second member; the map holds null under `query`): a query vector is a
// long list, and copying it into the map costs more than the rest of the
// options. Any other argument is evaluated whole.
ExecResult<std::pair<exec::ValueMap, const RuntimeValue*>> vector_options(std::span<const ast::Expr> args,
                                                                         const Params& params) {
  const auto* literal = args.size() == 1 ? args[0].as<ast::MapLiteral>() : nullptr;
  const ast::PropertyEntry* query = nullptr;
  if (literal) {
    // Of a repeated key the later entry stays, as in the evaluation.
    for (const auto& e : literal->entries) {
      if (e.key.name == "query") query = &e;
    }
  }
  const auto* parameter = query && query->value ? query->value->as<ast::Parameter>() : nullptr;
  const RuntimeValue* value = parameter ? params.get(parameter->name) : nullptr;
  if (!value) {
    return std::pair(VELK_TRY(single_map_argument("search.vector", args, params, kVectorOptions)), nullptr);
  }
  exec::ValueMap map;
  map.reserve(literal->entries.size());
  for (const auto& e : literal->entries) {
    if (&e == query) {
      map.insert(e.key.name, RuntimeValue::null());
      continue;
    }
    if (!e.value) {
      map.insert(e.key.name, RuntimeValue::null());
      continue;
    }
    map.insert(e.key.name, VELK_TRY(evaluate_argument(*e.value, params)));
  }
  VELK_TRY(check_option_names("search.vector", map, kVectorOptions));
  return std::pair(std::move(map), value);
}

// The search's rows: the node under `node` and its score under `score_column`.
ExecResult<std::vector<Row>> vector_search_rows(const VectorSearchArgs& args, std::vector<float> query,
                                                const Snapshot& snapshot,
                                                const Params& params, const runtime::QueryContext* limits,
                                                bool ids_only, bool bounded_only, const std::string& score_column) {
  plan::ExecContext context;
  context.result_node_variables.insert("node");
  context.bounded_only = bounded_only;
  const exec::walker::ExecEnv env{snapshot, params, context, limits};

  VectorQueryRequest request;
  // No expression: only the ORDER BY form the optimiser rewrites scores
  // through one, and the call's scoring errors have no place in the text.
  request.query = RuntimeValue::vector(std::move(query));
  request.k = args.k;
  request.ef = args.ef;
  request.node_column = "node";
  request.label = args.label;
  request.property = args.property;
  request.score_column = score_column;
  request.metric = static_cast<uint8_t>(args.metric);
  request.filter = args.filter.predicate;
  request.filter_terms = args.filter.terms;
  request.env = &env;
  request.ids_only = ids_only;
  return vector_query_nodes(request);
}

// The name `score` is yielded under when the search's own rows are already
// the yielded ones: nothing named, or `node` as itself (the filter reads it
// there) and `score` once under another name. None otherwise.
std::optional<std::string> score_column_as_yielded(const YieldItems& yields) {
  if (yields.empty()) return std::string("score");
  if (yields.size() != 2) return std::nullopt;
  const auto& first = yields[0];
  const auto& second = yields[1];
  const auto& node = first.first == "node" ? first : second;
  const auto& score = first.first == "node" ? second : first;
  if (node.first != "node" || node.second != "node" || score.first != "score" || score.second == "node") {
    return std::nullopt;
  }
  return score.second;
}

}  // namespace

ExecResult<std::vector<std::vector<RuntimeValue>>> run_vector_search(const VectorSearchArgs& args,
                                                                     const Snapshot& snapshot, const Params& params,
                                                                     const runtime::QueryContext* limits,
                                                                     bool ids_only, bool bounded_only) {
  auto rows =
      VELK_TRY(vector_search_rows(args, args.query, snapshot, params, limits, ids_only, bounded_only, "score"));
  std::vector<std::vector<RuntimeValue>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<RuntimeValue> values;
    values.reserve(search_columns().size());
    for (const auto& column : search_columns()) {
      RuntimeValue* v = row.get_mut(column);
      values.push_back(v ? std::move(*v) : RuntimeValue::null());
    }
    out.push_back(std::move(values));
  }
  return out;
}

ExecResult<std::vector<ScoredNode>> run_bm25_search(Bm25SearchArgs& args, const Snapshot& snapshot,
                                                   const Params& params, const runtime::QueryContext* limits,
                                                   bool bounded_only) {
  if (!args.filter.predicate) {
    TextSearchRequest request;
    request.bounded_only = bounded_only;
    request.k = args.k;
    request.snapshot = &snapshot;
    request.label = args.label;
    request.text_properties = std::move(args.text_properties);
    request.query_text = std::move(args.query);
    request.ctx = limits;
    return text_search(request);
  }
  if (args.k) {
    FilteredTextSearchRequest request;
    request.predicate = &*args.filter.predicate;
    request.params = &params;
    request.filter_properties = args.filter.properties;
    request.label = args.label;
    request.text_properties = std::move(args.text_properties);
    request.query_text = std::move(args.query);
    request.terms = args.filter.terms;
    request.k = *args.k;
    request.snapshot = &snapshot;
    request.ctx = limits;
    return filtered_text_search(request);
  }
  // Every match that passes the filter: only the exact search can say.
  auto& properties = args.text_properties;
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  ExactBm25Request request;
  request.snapshot = &snapshot;
  request.label = args.label;
  request.text_properties = std::move(properties);
  request.query = text::text_query_terms(args.query);
  request.residual_filter = &*args.filter.predicate;
  request.params = &params;
  request.filter_properties = args.filter.properties;
  request.ctx = limits;
  return exact_bm25_search(request);
}

ExecResult<std::vector<std::vector<RuntimeValue>>> ranked_rows(std::span<const ScoredNode> ranked,
                                                               std::string_view label, const Snapshot& snapshot,
                                                               const runtime::QueryContext* limits, bool ids_only) {
  std::vector<std::vector<RuntimeValue>> out;
  std::vector<NodeId> ids;
  for (size_t start = 0; start < ranked.size(); start += kLookupChunk) {
    if (limits && limits->should_stop()) return std::unexpected(ExecError::timeout());
    const auto chunk = ranked.subspan(start, std::min(kLookupChunk, ranked.size() - start));
    ids.clear();
    for (const auto& entry : chunk) ids.push_back(entry.id);
    if (ids_only) {
      // As node_by_id_with_label of each, their index reads overlapping;
      // a node read for its id alone carries no labels.
      auto live = kept_nodes_live_with_label(snapshot, ids, label);
      if (!live) return std::unexpected(ExecError(std::move(live).error()));
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (!(*live)[i]) continue;
        exec::NodeValue node;
        node.id = chunk[i].id;
        node.by_id = true;
        out.push_back({RuntimeValue::node(std::move(node)), RuntimeValue::float_(chunk[i].score)});
      }
      continue;
    }
    auto nodes = snapshot.batch_lookup_nodes(label, ids, limits);
    // The storage deadline converts to the query's timeout.
    if (!nodes) return std::unexpected(ExecError(std::move(nodes).error()));
    for (size_t i = 0; i < chunk.size(); ++i) {
      if (!(*nodes)[i]) continue;
      out.push_back({exec::walker::node_value(std::move(*(*nodes)[i])), RuntimeValue::float_(chunk[i].score)});
    }
  }
  return out;
}

ExecResult<std::vector<Row>> call_search(std::string_view name, std::span<const ast::Expr> args,
                                         const YieldItems& yields, const Snapshot& snapshot, const Params& params,
                                         const runtime::QueryContext* limits, bool node_ids_only, bool bounded_only) {
  // Every search reads what the memtable holds exactly, all of it.
  VELK_TRY(require_bounded(bounded_only, snapshot.memtable_map().entry_count() <= kBoundedMemtableEntries));
  if (name == "vector") {
    const auto [options, query] = VELK_TRY(vector_options(args, params));
    auto parsed = VELK_TRY(read_vector_search_args(options, query));
    // A filter may take several passes and candidate sets of any size.
    VELK_TRY(require_bounded(bounded_only, parsed.k <= kBoundedResults && parsed.ef.value_or(0) <= kBoundedEf &&
                                         !parsed.filter.predicate));
    // The common yields take the search's rows as they are, not reshaped.
    if (auto score_column = score_column_as_yielded(yields)) {
      std::vector<float> query = std::move(parsed.query);
      return vector_search_rows(parsed, std::move(query), snapshot, params, limits, node_ids_only, bounded_only,
                                *score_column);
    }
    auto rows = VELK_TRY(run_vector_search(parsed, snapshot, params, limits, node_ids_only, bounded_only));
    return project_yield("search.vector", search_columns(), yields, std::move(rows));
  }
  if (name == "bm25") {
    auto parsed = VELK_TRY(read_bm25_search_args(args, params));
    // Without k every match is a row.
    VELK_TRY(require_bounded(bounded_only, parsed.k && *parsed.k <= kBoundedResults && !parsed.filter.predicate));
    auto ranked = VELK_TRY(run_bm25_search(parsed, snapshot, params, limits, bounded_only));
    auto rows = VELK_TRY(ranked_rows(ranked, parsed.label, snapshot, limits, node_ids_only));
    return project_yield("search.bm25", search_columns(), yields, std::move(rows));
  }
  if (name == "hybrid") {
    const auto options = VELK_TRY(single_map_argument("search.hybrid", args, params, kHybridOptionKeys));
    plan::ExecContext context;
    context.result_node_variables.insert("node");
    context.bounded_only = bounded_only;
    const exec::walker::ExecEnv env{snapshot, params, context, limits};
    HybridSearchRequest request;
    request.options = &options;
    request.parse_metric = [](const exec::ValueMap& map) { return parse_metric(map.get("metric")); };
    request.parse_filter = [](const exec::ValueMap& map) { return read_search_filter(map.get("filter")); };
    request.env = &env;
    request.yields = yields;
    return search_hybrid(request);
  }
  return std::unexpected(fail(fmt::format(kUnknownSearch, name)));
}

}  // namespace velk::procedure
