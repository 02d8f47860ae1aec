#include "query/procedures/algo_frame.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "query/exec/eval.h"
#include "query/exec/values/ordering.h"
#include "query/procedures/algo_centrality.h"
#include "query/procedures/algo_communities.h"
#include "query/procedures/algo_components.h"
#include "query/procedures/algo_fast_rp.h"
#include "query/procedures/algo_paths.h"
#include "query/procedures/algo_triangles.h"

namespace velk::procedure {

namespace {

using Values = std::vector<RuntimeValue>;

constexpr std::string_view kUnknownProcedure =
    "unknown procedure `algo.{}` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, algo.triangle_count, "
    "algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, algo.fastRP)";

template <class T>
ExecResult<T> storage(StorageResult<T> r) {
  if (!r) return std::unexpected(ExecError(std::move(r).error()));
  return std::move(*r);
}

// By id: the executor reads labels and properties only for a variable a
// later step uses.
RuntimeValue node_value(const NodeId& id) { return RuntimeValue::node(exec::NodeValue{id, {}, {}, true}); }

RuntimeValue integer(uint64_t v) { return RuntimeValue::integer(static_cast<int64_t>(v)); }

// Short inputs by insertion, longer ones by the stable merge sort: both stay
// sound when `less` is not a strict weak order (NaN scores).
template <class T, class Less>
void sort_entries(std::vector<T>& v, Less less) {
  if (v.size() > 20) {
    exec::stable_merge_sort(v, less);
    return;
  }
  for (size_t i = 1; i < v.size(); ++i) {
    for (size_t j = i; j > 0 && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
  }
}

// Unordered pairs (NaN) count as equal, so the id decides.
template <class T>
bool greater_then_id(const T& a, const T& b, const NodeId& ia, const NodeId& ib) {
  if (a > b) return true;
  if (a < b) return false;
  return ia < ib;
}
template <class T>
bool less_then_id(const T& a, const T& b, const NodeId& ia, const NodeId& ib) {
  if (a < b) return true;
  if (a > b) return false;
  return ia < ib;
}

struct Scored {
  uint32_t pos;
  double value;
};

// Rows of (node, number) by number ascending, then id.
std::vector<Values> numbered_rows(const AlgoGraph& graph, const std::vector<uint64_t>& numbers) {
  const auto& ids = graph.nodes();
  std::vector<uint32_t> order(numbers.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_entries(order, [&](uint32_t a, uint32_t b) { return less_then_id(numbers[a], numbers[b], ids[a], ids[b]); });
  std::vector<Values> rows;
  rows.reserve(order.size());
  for (uint32_t p : order) rows.push_back(Values{node_value(ids[p]), integer(numbers[p])});
  return rows;
}

std::vector<Values> score_rows(const AlgoGraph& graph, const std::vector<double>& scores, double factor) {
  const auto& ids = graph.nodes();
  std::vector<Scored> entries;
  entries.reserve(scores.size());
  for (uint32_t i = 0; i < scores.size(); ++i) entries.push_back(Scored{i, scores[i] * factor});
  sort_entries(entries, [&](const Scored& a, const Scored& b) {
    return greater_then_id(a.value, b.value, ids[a.pos], ids[b.pos]);
  });
  std::vector<Values> rows;
  rows.reserve(entries.size());
  for (const auto& e : entries) rows.push_back(Values{node_value(ids[e.pos]), RuntimeValue::float_(e.value)});
  return rows;
}

uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page), &bytes)) return UINT64_MAX;
  return bytes;
}

template <class T>
ExecResult<T> finished(std::optional<T> result) {
  if (!result) return std::unexpected(ExecError::timeout());
  return std::move(*result);
}

struct Output {
  std::vector<std::string> columns;
  std::vector<Values> rows;
};

ExecResult<Output> run_algorithm(std::string_view name, const Args& args, const Params& params,
                                 const AlgoGraph& graph, ProjectionDirection direction, DeadlinePoll deadline) {
  const auto& ids = graph.nodes();
  if (name == "wcc" || name == "scc") {
    VELK_TRY(eval_projection_argument(name, args, params));
    auto numbers = VELK_TRY(finished(name == "wcc" ? algo::wcc(graph, deadline) : algo::scc(graph, deadline)));
    return Output{{"node_id", "component"}, numbered_rows(graph, numbers)};
  }
  if (name == "degree") {
    VELK_TRY(eval_projection_argument(name, args, params));
    auto d = VELK_TRY(finished(algo::degree(graph, deadline)));
    std::vector<uint32_t> order(ids.size());
    std::vector<uint64_t> total(ids.size());
    for (uint32_t i = 0; i < order.size(); ++i) {
      order[i] = i;
      total[i] = d.in[i] + d.out[i];
    }
    sort_entries(order, [&](uint32_t a, uint32_t b) { return greater_then_id(total[a], total[b], ids[a], ids[b]); });
    Output out{{"node_id", "in_degree", "out_degree", "degree"}, {}};
    out.rows.reserve(order.size());
    for (uint32_t p : order) {
      out.rows.push_back(Values{node_value(ids[p]), integer(d.in[p]), integer(d.out[p]), integer(total[p])});
    }
    return out;
  }
  if (name == "betweenness") {
    VELK_TRY(eval_projection_argument(name, args, params));
    auto scores = VELK_TRY(finished(algo::betweenness(graph, deadline)));
    const double factor = direction == ProjectionDirection::Undirected ? 0.5 : 1.0;
    return Output{{"node_id", "score"}, score_rows(graph, scores, factor)};
  }
  if (name == "triangle_count") {
    VELK_TRY(eval_projection_argument(name, args, params));
    auto t = VELK_TRY(finished(algo::triangle_count(graph, deadline)));
    std::vector<uint32_t> order(ids.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    sort_entries(order, [&](uint32_t a, uint32_t b) {
      return greater_then_id(t.triangles[a], t.triangles[b], ids[a], ids[b]);
    });
    Output out{{"node_id", "triangles", "coefficient"}, {}};
    out.rows.reserve(order.size());
    for (uint32_t p : order) {
      out.rows.push_back(Values{node_value(ids[p]), integer(t.triangles[p]), RuntimeValue::float_(t.coefficient[p])});
    }
    return out;
  }
  if (name == "pagerank") {
    auto options = VELK_TRY(parse_pagerank_options(args, params));
    auto scores = VELK_TRY(finished(algo::pagerank(graph, options, deadline)));
    return Output{{"node_id", "score"}, score_rows(graph, scores, 1.0)};
  }
  if (name == "shortest_path") {
    auto options = VELK_TRY(parse_shortest_path_options(args, params));
    if (options.weighted && graph.has_negative_weight()) {
      return std::unexpected(
          argument_error("algo.shortest_path with weighted:true does not support negative edge weights"));
    }
    auto paths = VELK_TRY(finished(algo::shortest_path(graph, options.source, options.weighted, deadline)));
    std::vector<Scored> entries;
    for (uint32_t i = 0; i < ids.size(); ++i) {
      if (paths.reached[i]) entries.push_back(Scored{i, paths.distance[i]});
    }
    sort_entries(entries, [&](const Scored& a, const Scored& b) {
      return less_then_id(a.value, b.value, ids[a.pos], ids[b.pos]);
    });
    Output out{{"node_id", "distance", "hops"}, {}};
    out.rows.reserve(entries.size());
    for (const auto& e : entries) {
      out.rows.push_back(Values{node_value(ids[e.pos]), RuntimeValue::float_(e.value), integer(paths.hops[e.pos])});
    }
    return out;
  }
  if (name == "louvain") {
    auto options = VELK_TRY(parse_louvain_options(args, params));
    auto numbers = VELK_TRY(finished(algo::louvain(graph, options, deadline)));
    return Output{{"node_id", "community"}, numbered_rows(graph, numbers)};
  }
  if (name == "label_propagation") {
    const uint64_t max_iterations = VELK_TRY(parse_label_propagation_options(args, params));
    auto numbers = VELK_TRY(finished(algo::label_propagation(graph, max_iterations, deadline)));
    return Output{{"node_id", "community"}, numbered_rows(graph, numbers)};
  }
  if (name == "fastRP" || name == "fastrp" || name == "fast_rp") {
    auto options = VELK_TRY(parse_fast_rp_options(args, params));
    // Three working sets of n x dimension floats: refuse before allocating
    // what cannot be held.
    auto bytes = algo::fast_rp_bytes(ids.size(), options.dimension);
    if (!bytes || *bytes > physical_memory()) {
      return std::unexpected(argument_error(
          fmt::format("algo.fastRP `dimension` {} is too large for {} nodes", options.dimension, ids.size())));
    }
    auto flat = VELK_TRY(finished(algo::fast_rp(graph, options, deadline)));
    const size_t dim = options.dimension;
    std::vector<uint32_t> order(ids.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    sort_entries(order, [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    Output out{{"node_id", "embedding"}, {}};
    out.rows.reserve(order.size());
    for (uint32_t p : order) {
      std::vector<float> v(flat.begin() + static_cast<ptrdiff_t>(size_t{p} * dim),
                           flat.begin() + static_cast<ptrdiff_t>(size_t{p + 1} * dim));
      out.rows.push_back(Values{node_value(ids[p]), RuntimeValue::vector(std::move(v))});
    }
    return out;
  }
  return std::unexpected(argument_error(fmt::format(fmt::runtime(kUnknownProcedure), name)));
}

}  // namespace

ExecResult<AlgoProjectionOptions> parse_projection_options(const Args& args, const Params& params) {
  AlgoProjectionOptions options;
  if (args.size() != 1) return options;
  auto value = exec::expr::evaluate(args[0], Row{}, params);
  if (!value) return std::unexpected(ExecError(std::move(value).error()));
  const exec::ValueMap* map = value->as_map();
  if (!map) return options;
  if (const RuntimeValue* v = map->get("labels")) {
    options.labels = string_list_argument(*v);
    if (!options.labels) return std::unexpected(argument_error("algo projection `labels` must be a non-empty list of strings"));
  }
  if (const RuntimeValue* v = map->get("edge_types")) {
    options.edge_types = string_list_argument(*v);
    if (!options.edge_types) {
      return std::unexpected(argument_error("algo projection `edge_types` must be a non-empty list of strings"));
    }
  }
  if (const RuntimeValue* v = map->get("direction")) {
    const std::string* s = v->as_string();
    const std::string word = s ? ascii_lower(*s) : std::string();
    if (word == "natural") {
      options.direction = ProjectionDirection::Natural;
    } else if (word == "reverse") {
      options.direction = ProjectionDirection::Reverse;
    } else if (word == "undirected") {
      options.direction = ProjectionDirection::Undirected;
    } else {
      return std::unexpected(
          argument_error("algo projection `direction` must be 'natural', 'reverse', or 'undirected'"));
    }
  }
  return options;
}

ExecResult<AlgoGraph> build_projection(const AlgoProjectionOptions& options, const Snapshot& snapshot,
                                       const runtime::QueryContext* limits) {
  AlgoGraph graph;
  if (options.labels) {
    const auto known = snapshot.label_names();
    for (const auto& label : *options.labels) {
      if (std::find(known.begin(), known.end(), label) == known.end()) {
        return std::unexpected(argument_error(
            fmt::format("unknown label `{}` in algo projection (known: {})", label, fmt::join(known, ", "))));
      }
    }
    const std::optional<std::vector<std::string>> no_properties(std::in_place);
    for (const auto& label : *options.labels) {
      auto nodes = VELK_TRY(storage(snapshot.scan_label_nodes(label, no_properties, {}, limits)));
      for (const auto& node : nodes) graph.add_node(node.id);
    }
  } else {
    for (const NodeId& id : VELK_TRY(storage(snapshot.live_node_ids(limits)))) graph.add_node(id);
  }

  std::vector<std::string> types;
  if (options.edge_types) {
    const auto known = VELK_TRY(storage(snapshot.edge_type_names()));
    for (const auto& type : *options.edge_types) {
      if (std::find(known.begin(), known.end(), type) == known.end()) {
        return std::unexpected(argument_error(
            fmt::format("unknown edge type `{}` in algo projection (known: {})", type, fmt::join(known, ", "))));
      }
    }
    types = *options.edge_types;
  } else {
    types = VELK_TRY(storage(snapshot.edge_type_names()));
  }

  // Only edges between nodes projected so far: with labels, those of the
  // labels; without, the live nodes, so that an edge whose endpoint does
  // not exist (a bulk load, a deleted node) adds no node of its own.
  const size_t selected = graph.size();
  auto kept = [&](const NodeId& id) {
    auto p = graph.position(id);
    return p && *p < selected;
  };
  for (const auto& type : types) {
    auto edges = VELK_TRY(storage(snapshot.scan_edge_type(type, limits)));
    for (const auto& edge : edges) {
      if (!(kept(edge.src) && kept(edge.dst))) continue;
      std::optional<double> weight;
      if (const Value* w = edge.properties.get("weight")) {
        if (const int64_t* i = w->as_i64()) {
          weight = static_cast<double>(*i);
        } else if (const double* f = w->as_f64()) {
          weight = *f;
        }
      }
      switch (options.direction) {
        case ProjectionDirection::Natural: graph.add_edge(edge.src, edge.dst, weight); break;
        case ProjectionDirection::Reverse: graph.add_edge(edge.dst, edge.src, weight); break;
        case ProjectionDirection::Undirected:
          graph.add_edge(edge.src, edge.dst, weight);
          if (edge.src != edge.dst) graph.add_edge(edge.dst, edge.src, weight);
          break;
      }
    }
  }
  graph.finish();
  return graph;
}

ExecResult<std::vector<Row>> call_algo(std::string_view name, const Args& args, const YieldItems& yields,
                                       const Snapshot& snapshot, const Params& params,
                                       const runtime::QueryContext* limits) {
  // The projection comes first: its option and label errors are reported
  // before a name or option error of the procedure itself.
  const AlgoProjectionOptions options = VELK_TRY(parse_projection_options(args, params));
  Output output;
  {
    const AlgoGraph graph = VELK_TRY(build_projection(options, snapshot, limits));
    output = VELK_TRY(run_algorithm(name, args, params, graph, options.direction, DeadlinePoll(limits)));
  }
  return project_yield(fmt::format("algo.{}", name), output.columns, yields, std::move(output.rows));
}

}  // namespace velk::procedure
