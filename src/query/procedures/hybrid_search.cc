#include "query/procedures/hybrid_search.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/procedures/bounded_search.h"
#include "query/procedures/text_search.h"
#include "query/procedures/vector_query.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

namespace {

using exec::ExecError;

ExecError hybrid_error(std::string_view what) { return argument_error(fmt::format("search.hybrid {}", what)); }

uint64_t times_eight(uint64_t k) {
  return k > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max() : k * 8;
}

}  // namespace

bool has_option(const exec::ValueMap& options, std::string_view key) { return options.contains(key); }

exec::ExecResult<std::optional<double>> number_option(const exec::ValueMap& options, std::string_view key) {
  const RuntimeValue* v = options.get(key);
  if (!v) return std::optional<double>();
  if (const int64_t* i = v->as_integer()) return std::optional<double>(static_cast<double>(*i));
  if (const double* f = v->as_float()) {
    // inf or NaN would make every fused score equal or undefined.
    if (!std::isfinite(*f)) return std::unexpected(hybrid_error(fmt::format("`{}` must be a finite number", key)));
    return std::optional<double>(*f);
  }
  return std::unexpected(hybrid_error(fmt::format("`{}` must be a number", key)));
}

exec::ExecResult<std::optional<uint64_t>> non_negative_option(const exec::ValueMap& options, std::string_view key) {
  const RuntimeValue* v = options.get(key);
  if (!v) return std::optional<uint64_t>();
  const int64_t* i = v->as_integer();
  if (!i || *i < 0) return std::unexpected(hybrid_error(fmt::format("`{}` must be a non-negative integer", key)));
  return std::optional<uint64_t>(static_cast<uint64_t>(*i));
}

std::string fusion_or_default(const std::optional<std::string>& fusion) { return fusion.value_or("rrf"); }

exec::ExecResult<std::vector<std::string>> hybrid_text_properties(const exec::ValueMap& options) {
  if (const RuntimeValue* list = options.get("text_properties")) {
    const auto* items = list->as_list();
    if (!items) return std::unexpected(hybrid_error("`text_properties` must be a list of strings"));
    if (items->empty()) return std::unexpected(hybrid_error("`text_properties` must be non-empty"));
    std::vector<std::string> out;
    for (const auto& item : *items) {
      const std::string* s = item.as_string();
      if (!s) return std::unexpected(hybrid_error("`text_properties` must be a list of strings"));
      out.push_back(*s);
    }
    return out;
  }
  const RuntimeValue* one = options.get("text_property");
  if (!one) return std::unexpected(hybrid_error("sparse leg requires `text_property` or `text_properties`"));
  const std::string* s = one->as_string();
  if (!s) return std::unexpected(hybrid_error("`text_property` must be a string"));
  return std::vector<std::string>{*s};
}

std::vector<ScoredNode> collect_scored_nodes(const std::vector<exec::Row>& rows) {
  std::vector<ScoredNode> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const RuntimeValue* node = row.get("node");
    const RuntimeValue* score = row.get("score");
    const exec::NodeValue* n = node ? node->as_node() : nullptr;
    if (!n || !score) continue;
    if (const double* f = score->as_float()) {
      out.push_back(ScoredNode{n->id, *f});
    } else if (const int64_t* i = score->as_integer()) {
      out.push_back(ScoredNode{n->id, static_cast<double>(*i)});
    }
  }
  return out;
}

exec::ExecResult<std::vector<exec::Row>> search_hybrid(const HybridSearchRequest& req) {
  const exec::ValueMap& options = *req.options;
  const exec::walker::ExecEnv& env = *req.env;
  const runtime::QueryContext* ctx = env.limits;

  const RuntimeValue* label_value = options.get("label");
  if (!label_value || !label_value->as_string()) return std::unexpected(hybrid_error("requires a `label` string"));
  const std::string label = *label_value->as_string();
  const uint64_t k = VELK_TRY(non_negative_option(options, "k")).value_or(10);
  const std::optional<uint64_t> ef = VELK_TRY(non_negative_option(options, "ef"));
  const VectorMetric metric = VELK_TRY(req.parse_metric(options));
  const SearchFilter filter = VELK_TRY(req.parse_filter(options));

  std::optional<std::string> fusion_text;
  if (const RuntimeValue* f = options.get("fusion"); f && f->as_string()) fusion_text = *f->as_string();
  const std::string fusion = fusion_or_default(fusion_text);

  const double rrf_k = VELK_TRY(number_option(options, "rrf_k")).value_or(60.0);
  if (!(rrf_k > 0)) return std::unexpected(hybrid_error("`rrf_k` must be > 0"));
  const double alpha = VELK_TRY(number_option(options, "alpha")).value_or(0.5);
  if (!(alpha >= 0 && alpha <= 1)) return std::unexpected(hybrid_error("`alpha` must be in [0, 1]"));
  const uint64_t k_dense = VELK_TRY(non_negative_option(options, "k_dense")).value_or(times_eight(k));
  const uint64_t k_sparse = VELK_TRY(non_negative_option(options, "k_sparse")).value_or(times_eight(k));
  VELK_TRY(require_bounded(env.context.bounded_only, !filter.predicate && k <= kBoundedResults && k_dense <= kBoundedResults &&
                                   k_sparse <= kBoundedResults && ef.value_or(0) <= kBoundedEf));

  const bool has_vector = has_option(options, "query_vector");
  const bool has_property = has_option(options, "vector_property");
  if (has_vector != has_property) {
    return std::unexpected(hybrid_error("dense leg needs both `query_vector` and `vector_property`"));
  }
  const bool dense_leg = has_vector;
  const bool sparse_leg = has_option(options, "query_text");
  if (!dense_leg && !sparse_leg) {
    return std::unexpected(hybrid_error(
        "needs a dense leg (query_vector + vector_property) and/or a sparse leg (query_text + "
        "text_property/properties)"));
  }

  std::vector<ScoredNode> dense;
  if (dense_leg) {
    auto query = vector_from_value(*options.get("query_vector"));
    if (!query) return std::unexpected(hybrid_error("`query_vector` must be a list or vector()"));
    const std::string* property = options.get("vector_property")->as_string();
    if (!property) return std::unexpected(hybrid_error("`vector_property` must be a string"));
    VectorQueryRequest vq;
    vq.query = RuntimeValue::vector(*query);
    vq.k = k_dense;
    vq.ef = ef;
    vq.node_column = "node";
    vq.label = label;
    vq.property = *property;
    vq.score_column = "score";
    vq.metric = static_cast<uint8_t>(metric);
    vq.filter = filter.predicate;
    vq.filter_terms = filter.terms;
    vq.env = &env;
    dense = collect_scored_nodes(VELK_TRY(vector_query_nodes(vq)));
  }

  std::vector<ScoredNode> sparse;
  if (sparse_leg) {
    const std::string* query_text = options.get("query_text")->as_string();
    if (!query_text) return std::unexpected(hybrid_error("`query_text` must be a string"));
    std::vector<std::string> properties = VELK_TRY(hybrid_text_properties(options));
    if (filter.predicate) {
      FilteredTextSearchRequest r;
      r.predicate = &*filter.predicate;
      r.params = &env.params;
      r.filter_properties = filter.properties;
      r.label = label;
      r.text_properties = std::move(properties);
      r.query_text = *query_text;
      r.terms = filter.terms;
      r.k = k_sparse;
      r.snapshot = &env.snapshot;
      r.ctx = ctx;
      sparse = VELK_TRY(filtered_text_search(r));
    } else {
      TextSearchRequest r{k_sparse, &env.snapshot, label, std::move(properties), *query_text, ctx, nullptr,
                          env.context.bounded_only};
      sparse = VELK_TRY(text_search(r));
    }
  }

  std::string lowered = fusion;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<ScoredNode> fused;
  if (lowered == "rrf") {
    fused = fuse_rrf(dense, sparse, rrf_k);
  } else if (lowered == "linear") {
    fused = fuse_linear(dense, sparse, {alpha, 1.0 - alpha});
  } else {
    return std::unexpected(argument_error(fmt::format("unknown fusion `{}` (rrf|linear)", lowered)));
  }

  std::vector<std::vector<RuntimeValue>> rows;
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(k, fused.size())));
  for (const auto& hit : fused) {
    if (rows.size() >= k) break;
    if (ctx && ctx->should_stop()) return std::unexpected(ExecError::timeout());
    auto found = env.snapshot.lookup_node_by_id(hit.id, ctx);
    if (!found) return std::unexpected(ExecError(std::move(found).error()));
    if (!*found || !(*found)->has_label(label)) continue;
    RuntimeValue node = exec::walker::node_value(std::move(**found));
    if (filter.predicate) {
      exec::Row row;
      row.insert("node", node);
      row.insert("score", RuntimeValue::float_(hit.score));
      auto keep = VELK_TRY(exec::expr::evaluate(*filter.predicate, row, env.params));
      const bool* b = keep.as_bool();
      if (!b || !*b) continue;
    }
    rows.push_back({std::move(node), RuntimeValue::float_(hit.score)});
  }
  return project_yield("search.hybrid", {"node", "score"}, req.yields, std::move(rows));
}

}  // namespace velk::procedure
