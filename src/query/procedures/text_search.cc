#include "query/procedures/text_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/procedures/bounded_search.h"
#include "query/procedures/exact_bm25.h"
#include "storage/search_lsm/text_search.h"
#include "storage/search_lsm/text_search_entry.h"
#include "storage/snapshot/snapshot.h"
#include "storage/text/text_index_key.h"

namespace velk::procedure {

namespace {

using exec::ExecError;

constexpr size_t kCandidateChunk = 256;

struct Prepared {
  std::vector<std::string> properties;
  text::TextQueryTerms query;
  const TextIndexDescriptor* index = nullptr;
  bool empty() const { return query.terms.empty() && query.phrases.empty() && query.prefixes.empty(); }
};

Prepared prepare(const Snapshot& snapshot, std::string_view label, std::vector<std::string> properties,
                 std::string_view query_text) {
  Prepared p;
  std::sort(properties.begin(), properties.end());
  properties.erase(std::unique(properties.begin(), properties.end()), properties.end());
  p.properties = std::move(properties);
  p.query = text::text_query_terms(query_text);
  for (const auto& d : snapshot.manifest().text_indexes) {
    if (text_index_matches(d, label, p.properties)) {
      p.index = &d;
      break;
    }
  }
  return p;
}

// The exact search over what the index would have searched.
ExactBm25Request exact_request(std::optional<uint64_t> k, const Snapshot* snapshot, const std::string& label,
                               const Prepared& p, const runtime::QueryContext* ctx, TextSearchTrace* trace) {
  if (trace) trace->exact = true;
  ExactBm25Request exact;
  exact.k = k;
  exact.snapshot = snapshot;
  exact.label = label;
  exact.text_properties = p.properties;
  exact.query = p.query;
  exact.ctx = ctx;
  return exact;
}

std::vector<ScoredNode> from_storage(std::vector<search_lsm::ScoredNode> hits) {
  std::vector<ScoredNode> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(ScoredNode{h.node_id, h.score});
  return out;
}


}  // namespace

uint64_t text_filter_candidate_cap() {
  const char* raw = std::getenv(kTextFilterCandidateCapVar);
  if (!raw) return kDefaultTextFilterCandidateCap;
  std::string_view s(raw);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultTextFilterCandidateCap;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultTextFilterCandidateCap;
    if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      return kDefaultTextFilterCandidateCap;
    }
  }
  return value;
}

exec::ExecResult<std::vector<ScoredNode>> text_search(const TextSearchRequest& req) {
  Prepared p = prepare(*req.snapshot, req.label, req.text_properties, req.query_text);
  if (p.empty()) return std::vector<ScoredNode>{};
  if (p.index) {
    if (req.trace) req.trace->index_limits.push_back(req.k.value_or(UINT64_MAX));
    auto hits = text_v3::search(req.k, *req.snapshot, p.index->name, req.label, p.query, {nullptr, req.ctx});
    if (!hits) return std::unexpected(ExecError(std::move(hits).error()));
    if (hits->has_value()) return from_storage(std::move(**hits));
  }
  // The exact road reads every node of the label.
  VELK_TRY(require_bounded(req.bounded_only, false));
  return exact_bm25_search(exact_request(req.k, req.snapshot, req.label, p, req.ctx, req.trace));
}

exec::ExecResult<std::vector<ScoredNode>> filtered_text_search(const FilteredTextSearchRequest& req) {
  if (req.k == 0) return std::vector<ScoredNode>{};
  Prepared p = prepare(*req.snapshot, req.label, req.text_properties, req.query_text);
  if (p.empty()) return std::vector<ScoredNode>{};

  auto fallback = [&]() {
    ExactBm25Request exact = exact_request(req.k, req.snapshot, req.label, p, req.ctx, req.trace);
    exact.residual_filter = req.predicate;
    exact.params = req.params;
    exact.filter_properties = req.filter_properties;
    return exact_bm25_search(exact);
  };

  const uint64_t cap = text_filter_candidate_cap();
  if (!p.index || cap < req.k) return fallback();

  std::vector<search_lsm::SearchFilter> native;
  for (const auto& t : req.terms) native.push_back(search_lsm::SearchFilter{t.property, t.values});

  // Asks the index for `limit` hits; none when it cannot answer.
  auto index_search = [&](uint64_t limit) -> StorageResult<std::optional<std::vector<search_lsm::ScoredNode>>> {
    using Hits = std::optional<std::vector<search_lsm::ScoredNode>>;
    if (req.trace) req.trace->index_limits.push_back(limit);
    if (native.empty()) return text_v3::search(limit, *req.snapshot, p.index->name, req.label, p.query, {nullptr, req.ctx});
    auto excluded = VELK_TRY(text_v3::memtable_changes_outside_label(*req.snapshot, req.label));
    if (!excluded) return Hits();
    auto outcome = VELK_TRY(search_lsm::search_lsm_text_search(limit, *req.snapshot, p.index->name, p.query, native,
                                                               *excluded, {nullptr, req.ctx}));
    if (outcome.kind != search_lsm::TextSearchOutcome::Kind::Hits) return Hits();
    return Hits(std::move(outcome.hits));
  };

  const exec::Params no_params;
  const exec::Params& params = req.params ? *req.params : no_params;
  uint64_t limit = req.k >= (uint64_t{1} << 61) ? cap : std::min(req.k * 8, cap);
  std::vector<ScoredNode> kept;
  kept.reserve(static_cast<size_t>(std::min<uint64_t>(req.k, 64)));
  size_t consumed = 0;
  while (true) {
    auto searched = index_search(limit);
    if (!searched) return std::unexpected(ExecError(std::move(searched).error()));
    if (!searched->has_value()) return fallback();
    const std::vector<search_lsm::ScoredNode>& hits = **searched;

    while (consumed < hits.size()) {
      if (req.ctx && req.ctx->should_stop()) return std::unexpected(ExecError::timeout());
      const size_t end = std::min(hits.size(), consumed + kCandidateChunk);
      std::vector<NodeId> ids;
      ids.reserve(end - consumed);
      for (size_t i = consumed; i < end; ++i) ids.push_back(hits[i].node_id);
      auto found = req.snapshot->batch_lookup_nodes(req.label, ids, req.ctx);
      if (!found) return std::unexpected(ExecError(std::move(found).error()));
      for (size_t i = consumed; i < end; ++i) {
        auto& node = (*found)[i - consumed];
        // The index holds a node the snapshot no longer has under the label.
        if (!node) return fallback();
        exec::Row row;
        row.insert("node", exec::walker::node_value(std::move(*node)));
        auto keep = exec::expr::evaluate(*req.predicate, row, params);
        if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
        const bool* b = keep->as_bool();
        if (b && *b) {
          kept.push_back(ScoredNode{hits[i].node_id, hits[i].score});
          if (kept.size() == req.k) return kept;
        }
      }
      consumed = end;
    }
    if (hits.size() < limit) return kept;
    if (limit >= cap) return fallback();
    limit = limit >= (uint64_t{1} << 62) ? cap : std::min(limit * 4, cap);
  }
}

void sort_fused_hits(std::vector<ScoredNode>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredNode& a, const ScoredNode& b) {
    return score_order_key(a.score) > score_order_key(b.score);
  });
}

namespace {

std::vector<ScoredNode> fused_list(const std::map<NodeId, double>& scores) {
  std::vector<ScoredNode> out;
  out.reserve(scores.size());
  for (const auto& [id, score] : scores) out.push_back(ScoredNode{id, score});
  sort_fused_hits(out);
  return out;
}

void add_linear(std::map<NodeId, double>& scores, const std::vector<ScoredNode>& leg, double weight) {
  if (leg.empty()) return;
  const double last = leg.back().score;
  const double span = leg.front().score - last;
  for (const auto& hit : leg) {
    const double normalised = span != 0.0 ? (hit.score - last) / span : 1.0;
    scores[hit.id] += normalised * weight;
  }
}

}  // namespace

std::vector<ScoredNode> fuse_rrf(const std::vector<ScoredNode>& dense, const std::vector<ScoredNode>& sparse,
                                 double rrf_k) {
  std::map<NodeId, double> scores;
  for (const auto* leg : {&dense, &sparse}) {
    for (size_t i = 0; i < leg->size(); ++i) {
      scores[(*leg)[i].id] += 1.0 / (static_cast<double>(i + 1) + rrf_k);
    }
  }
  return fused_list(scores);
}

std::vector<ScoredNode> fuse_linear(const std::vector<ScoredNode>& dense, const std::vector<ScoredNode>& sparse,
                                    std::pair<double, double> weights) {
  std::map<NodeId, double> scores;
  add_linear(scores, dense, weights.first);
  add_linear(scores, sparse, weights.second);
  return fused_list(scores);
}

}  // namespace velk::procedure
