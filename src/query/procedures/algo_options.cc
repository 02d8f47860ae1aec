#include "query/procedures/algo_options.h"

#include <fmt/format.h>

#include "query/exec/eval.h"

namespace velk::procedure {

namespace {

ExecResult<RuntimeValue> eval_argument(const ast::Expr& arg, const Params& params) {
  auto v = exec::expr::evaluate(arg, Row{}, params);
  if (!v) return std::unexpected(ExecError(std::move(v).error()));
  return std::move(*v);
}

// The single map argument: none when there is no argument; the two shape
// errors otherwise.
ExecResult<std::optional<exec::ValueMap>> single_map(const Args& args, const Params& params, std::string_view too_many,
                                                     std::string_view not_map) {
  if (args.empty()) return std::optional<exec::ValueMap>();
  if (args.size() > 1) return std::unexpected(argument_error(std::string(too_many)));
  RuntimeValue v = VELK_TRY(eval_argument(args[0], params));
  const exec::ValueMap* map = v.as_map();
  if (!map) return std::unexpected(argument_error(std::string(not_map)));
  return std::optional<exec::ValueMap>(*map);
}

std::optional<double> number(const RuntimeValue& v) {
  if (const int64_t* i = v.as_integer()) return static_cast<double>(*i);
  if (const double* f = v.as_float()) return *f;
  return std::nullopt;
}

std::optional<uint64_t> non_negative(const RuntimeValue& v) {
  const int64_t* i = v.as_integer();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

// Reads `key` with `read` when present; fails with `message` when it
// does not read.
template <class T, class Read>
ExecResult<void> read_key(const exec::ValueMap& map, std::string_view key, T& out, Read read,
                          std::string_view message) {
  const RuntimeValue* v = map.get(key);
  if (!v) return {};
  auto got = read(*v);
  if (!got) return std::unexpected(argument_error(std::string(message)));
  out = static_cast<T>(*got);
  return {};
}

}  // namespace

ExecResult<void> eval_projection_argument(std::string_view name, const Args& args, const Params& params) {
  if (args.empty()) return {};
  if (args.size() > 1) return std::unexpected(argument_error(fmt::format("algo.{} takes at most one (map) argument", name)));
  RuntimeValue v = VELK_TRY(eval_argument(args[0], params));
  const exec::ValueMap* map = v.as_map();
  if (!map) {
    return std::unexpected(argument_error(
        fmt::format("algo.{} accepts only a projection map argument, e.g. {{labels: ['Person']}}", name)));
  }
  for (const auto& [key, value] : *map) {
    if (key != "labels" && key != "direction" && key != "edge_types") {
      return std::unexpected(argument_error(fmt::format(
          "algo.{} accepts only projection options (labels, edge_types, direction); unknown option `{}`", name, key)));
    }
  }
  return {};
}

ExecResult<PageRankOptions> parse_pagerank_options(const Args& args, const Params& params) {
  PageRankOptions o;
  auto map = VELK_TRY(single_map(args, params, "algo.pagerank takes at most one (map) argument",
                                 "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"));
  if (!map) return o;
  VELK_TRY(read_key(*map, "damping", o.damping, number, "algo.pagerank `damping` must be a number"));
  VELK_TRY(read_key(*map, "max_iterations", o.max_iterations, non_negative,
                    "algo.pagerank `max_iterations` must be a non-negative integer"));
  VELK_TRY(read_key(*map, "tolerance", o.tolerance, number, "algo.pagerank `tolerance` must be a number"));
  return o;
}

ExecResult<LouvainOptions> parse_louvain_options(const Args& args, const Params& params) {
  LouvainOptions o;
  auto map = VELK_TRY(single_map(args, params, "algo.louvain takes at most one (map) argument",
                                 "algo.louvain expects a single map argument, e.g. {max_levels: 5}"));
  if (!map) return o;
  VELK_TRY(read_key(*map, "max_levels", o.max_levels, non_negative,
                    "algo.louvain `max_levels` must be a non-negative integer"));
  VELK_TRY(read_key(*map, "max_iterations", o.max_iterations, non_negative,
                    "algo.louvain `max_iterations` must be a non-negative integer"));
  VELK_TRY(read_key(*map, "tolerance", o.tolerance, number, "algo.louvain `tolerance` must be a number"));
  return o;
}

ExecResult<uint64_t> parse_label_propagation_options(const Args& args, const Params& params) {
  uint64_t max_iterations = 10;
  auto map = VELK_TRY(single_map(args, params, "algo.label_propagation takes at most one (map) argument",
                                 "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"));
  if (!map) return max_iterations;
  VELK_TRY(read_key(*map, "max_iterations", max_iterations, non_negative,
                    "algo.label_propagation `max_iterations` must be a non-negative integer"));
  return max_iterations;
}

ExecResult<FastRpOptions> parse_fast_rp_options(const Args& args, const Params& params) {
  FastRpOptions o;
  auto map = VELK_TRY(single_map(args, params, "algo.fastRP takes at most one (map) argument",
                                 "algo.fastRP expects a single map argument, e.g. {dimension: 256}"));
  if (!map) return o;
  VELK_TRY(read_key(*map, "dimension", o.dimension, non_negative,
                    "algo.fastRP `dimension` must be a non-negative integer"));
  VELK_TRY(read_key(*map, "normalization_strength", o.normalization_strength, number,
                    "algo.fastRP `normalization_strength` must be a number"));
  VELK_TRY(read_key(*map, "seed", o.seed, non_negative, "algo.fastRP `seed` must be a non-negative integer"));
  VELK_TRY(read_key(*map, "iterations", o.iteration_weights.ones, non_negative,
                    "algo.fastRP `iterations` must be a non-negative integer"));
  if (const RuntimeValue* w = map->get("iteration_weights")) {
    constexpr std::string_view kNumbers = "algo.fastRP `iteration_weights` must be a list of numbers";
    const auto* items = w->as_list();
    if (!items) return std::unexpected(argument_error(std::string(kNumbers)));
    std::vector<float> values;
    values.reserve(items->size());
    for (const auto& item : *items) {
      auto n = number(item);
      if (!n) return std::unexpected(argument_error(std::string(kNumbers)));
      values.push_back(static_cast<float>(*n));
    }
    if (values.empty()) return std::unexpected(argument_error("algo.fastRP `iteration_weights` must be non-empty"));
    o.iteration_weights.listed = true;
    o.iteration_weights.values = std::move(values);
  }
  if (o.dimension == 0) return std::unexpected(argument_error("algo.fastRP `dimension` must be >= 1"));
  return o;
}

ExecResult<ShortestPathOptions> parse_shortest_path_options(const Args& args, const Params& params) {
  if (args.size() != 1) {
    return std::unexpected(
        argument_error("algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"));
  }
  RuntimeValue v = VELK_TRY(eval_argument(args[0], params));
  const exec::ValueMap* map = v.as_map();
  if (!map) {
    return std::unexpected(argument_error("algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"));
  }
  ShortestPathOptions o;
  const RuntimeValue* source = map->get("source");
  if (!source) return std::unexpected(argument_error("algo.shortest_path requires a `source` (node-id string or node)"));
  if (const std::string* s = source->as_string()) {
    auto id = NodeId::parse(*s);
    if (!id) return std::unexpected(argument_error("algo.shortest_path `source` is not a valid node id: " + *s));
    o.source = *id;
  } else if (const exec::NodeValue* n = source->as_node()) {
    o.source = n->id;
  } else {
    return std::unexpected(argument_error("algo.shortest_path `source` must be a node-id string or a node"));
  }
  if (const RuntimeValue* w = map->get("weighted")) {
    const bool* b = w->as_bool();
    if (!b) return std::unexpected(argument_error("algo.shortest_path `weighted` must be a boolean"));
    o.weighted = *b;
  }
  return o;
}

}  // namespace velk::procedure
