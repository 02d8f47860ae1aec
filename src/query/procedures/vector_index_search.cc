#include "query/procedures/vector_index_search.h"

#include <algorithm>
#include <compare>
#include <map>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/functions/functions.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/walker/walker_limits.h"
#include "query/exec/walker/walker_ops.h"
#include "query/procedures/bounded_search.h"
#include "query/procedures/kept_liveness.h"
#include "query/procedures/procedure_output.h"
#include "query/procedures/vector_filter_candidates.h"
#include "query/procedures/vector_legacy_search.h"
#include "storage/search_lsm/artifact_classification.h"
#include "storage/search_lsm/vector_search.h"
#include "storage/snapshot/node_liveness.h"
#include "storage/snapshot/snapshot.h"

namespace velk::procedure {

namespace {

using exec::ExecError;
using exec::ExecResult;
using exec::NodeValue;
using exec::Row;
using exec::RuntimeValue;
using exec::Span;
using byte_codec::saturating_add;
using byte_codec::saturating_mul;
using Answer = std::optional<std::vector<Row>>;
using LsmKind = search_lsm::SearchLsmVectorOutcome::Kind;

constexpr size_t kChunk = 64;
constexpr uint64_t kDefaultEf = 64;
constexpr uint64_t kFilterPasses = 4;

struct Hit {
  NodeId id;
  double score = 0.0;
};

// Best first: the larger similarity or the smaller distance in the total
// order of doubles, ties by node id.
bool hit_before(uint8_t metric, const Hit& a, const Hit& b) {
  const auto c = metric == kEuclideanMetric ? std::strong_order(a.score, b.score) : std::strong_order(b.score, a.score);
  if (c != 0) return c < 0;
  return a.id < b.id;
}

bool passes(const RuntimeValue& v) {
  const bool* b = v.as_bool();
  return b && *b;
}

enum class Mode : uint8_t { NativeFilters, AnsweredNatively, Plain };

struct PassHits {
  enum class Kind : uint8_t { Hits, Decline, NoRows };
  Kind kind = Kind::Decline;
  std::vector<Hit> hits;
  bool complete = false;
  bool exhausted = false;
};

// Whether the delta segments, each scored whole, hold few enough vectors
// for a call on the caller's thread. A lone base or graph object of the
// earlier forms is searched within its ef like a base.
bool bounded_deltas(const Snapshot& snapshot, std::string_view name) {
  const auto kept = kept_search_index_artifacts(snapshot.manifest_state(), SearchLsmKind::Vector, name);
  const SearchIndexArtifacts& artifacts = *kept;
  if (std::holds_alternative<search_artifacts::LegacyBase>(artifacts) ||
      std::holds_alternative<search_artifacts::LegacySst>(artifacts)) {
    return true;
  }
  const auto* segments = std::get_if<search_artifacts::Segments>(&artifacts);
  if (!segments) return false;
  uint64_t rows = 0;
  for (const auto& s : segments->state.segments) {
    if (s.role != SearchSegmentRole::Base) rows = saturating_add(rows, s.mutation_count);
  }
  return rows <= kBoundedDeltaVectors;
}

// The index's live vector count, when its segments' statistics add up.
std::optional<uint64_t> live_vector_count(const Snapshot& snapshot, std::string_view name) {
  const auto kept = kept_search_index_artifacts(snapshot.manifest_state(), SearchLsmKind::Vector, name);
  const SearchIndexArtifacts& artifacts = *kept;
  const auto* segments = std::get_if<search_artifacts::Segments>(&artifacts);
  if (!segments) return std::nullopt;
  return search_lsm::sum_search_delta_counts(segments->state.segments);
}

class IndexSearch {
 public:
  // `query` holds the query as floats (a Vector value) and outlives the search.
  IndexSearch(const VectorQueryRequest& request, const VectorIndexDescriptor& index, const RuntimeValue& query)
      : req_(request),
        env_(*request.env),
        snapshot_(env_.snapshot),
        ctx_(env_.limits),
        index_(index),
        query_value_(query),
        query_(*query.as_vector()),
        span_(request.query_expr ? request.query_expr->span : Span{}),
        mode_(request.filter_terms.empty() ? Mode::Plain : Mode::NativeFilters) {}

  ExecResult<Answer> run() {
    for (const auto& term : req_.filter_terms) {
      if (term.values.empty()) return Answer(std::vector<Row>{});
    }
    VELK_TRY(read_memtable());
    const bool int8 = index_.quantization == VectorQuantization::Int8;
    const bool filtered = req_.filter.has_value();
    uint64_t multiplier = filtered ? 8 : int8 ? 4 : 1;
    const uint64_t pass_count = filtered ? kFilterPasses : 1;
    for (uint64_t pass = 0; pass < pass_count; ++pass) {
      const uint64_t fetch = std::max(req_.k, saturating_add(saturating_mul(req_.k, multiplier), memtable_ids_.size()));
      const uint64_t ef = std::max(req_.ef.value_or(kDefaultEf), fetch);
      if (req_.pass_fetches) req_.pass_fetches->push_back(fetch);
      PassHits found = VELK_TRY(search_pass(fetch, ef));
      if (found.kind == PassHits::Kind::Decline) return Answer();
      if (found.kind == PassHits::Kind::NoRows) return Answer(std::vector<Row>{});
      confirmed_ = memtable_confirmed_;
      std::vector<Hit> index_hits = int8 ? VELK_TRY(rerank(found.hits)) : std::move(found.hits);
      std::vector<Row> rows = VELK_TRY(materialise(merge(std::move(index_hits))));
      if (rows.size() >= req_.k || (found.complete && confirmed_)) return Answer(std::move(rows));
      if (found.exhausted) return Answer();
      multiplier = saturating_mul(multiplier, 4);
    }
    return Answer();
  }

 private:
  bool in_memtable(const NodeId& id) const {
    return std::binary_search(memtable_ids_.begin(), memtable_ids_.end(), id);
  }

  ExecResult<std::optional<double>> score(const RuntimeValue& vector) const {
    auto scored = VELK_TRY(exec::expr::vector_similarity(req_.metric, vector, query_value_, span_));
    if (!scored) return std::optional<double>();
    return std::optional<double>(scored->first);
  }

  // One chunk of at most kChunk nodes of the label, after a deadline check.
  ExecResult<std::vector<std::optional<StoredNode>>> load_chunk(const std::vector<NodeId>& ids) const {
    VELK_TRY(exec::walker::check_deadline(env_));
    return VELK_TRY(snapshot_.batch_lookup_nodes(*req_.label, ids, ctx_));
  }

  Row node_row(NodeValue node) const {
    Row row;
    row.reserve(2);  // the node and its score
    row.insert(req_.node_column, RuntimeValue::node(std::move(node)));
    return row;
  }

  // Memtable versions replace whatever the index holds for their nodes:
  // listed ids never come from the index, and those with a live vector
  // (that pass the filter) are scored here.
  ExecResult<void> read_memtable() {
    auto entries = VELK_TRY(snapshot_.memtable_nodes_with_label(*req_.label, req_.property));
    for (const auto& e : entries) memtable_ids_.push_back(e.first);
    std::sort(memtable_ids_.begin(), memtable_ids_.end());
    memtable_ids_.erase(std::unique(memtable_ids_.begin(), memtable_ids_.end()), memtable_ids_.end());
    std::vector<std::pair<NodeId, std::vector<float>>> with_vector;
    for (auto& e : entries) {
      if (e.second) with_vector.emplace_back(e.first, std::move(*e.second));
    }
    if (!req_.filter) {
      for (auto& [id, vec] : with_vector) {
        auto s = VELK_TRY(score(RuntimeValue::vector(std::move(vec))));
        if (s) memtable_hits_.push_back(Hit{id, *s});
      }
      return {};
    }
    for (size_t first = 0; first < with_vector.size(); first += kChunk) {
      const size_t last = std::min(with_vector.size(), first + kChunk);
      std::vector<NodeId> ids;
      for (size_t i = first; i < last; ++i) ids.push_back(with_vector[i].first);
      auto nodes = VELK_TRY(load_chunk(ids));
      for (size_t i = first; i < last; ++i) {
        auto& node = nodes[i - first];
        if (!node) {
          memtable_confirmed_ = false;
          continue;
        }
        const Row row = node_row(exec::walker::node_from_record(std::move(*node)));
        if (!passes(VELK_TRY(exec::expr::evaluate(*req_.filter, row, env_.params)))) continue;
        auto s = VELK_TRY(score(RuntimeValue::vector(std::move(with_vector[i].second))));
        if (s) memtable_hits_.push_back(Hit{with_vector[i].first, *s});
      }
    }
    return {};
  }

  ExecResult<search_lsm::SearchLsmVectorOutcome> lsm_search(bool with_terms, uint64_t fetch, uint64_t ef) const {
    std::vector<search_lsm::SearchFilter> filters;
    if (with_terms) {
      for (const auto& t : req_.filter_terms) filters.push_back({t.property, t.values});
    }
    search_lsm::VectorSearchOptions options;
    options.ctx = ctx_;
    return VELK_TRY(search_lsm::search_lsm_vector_search(snapshot_, index_.name, query_, filters, fetch, ef, options));
  }

  LegacySearchInput legacy_input(uint64_t fetch, uint64_t ef) const {
    return LegacySearchInput{&snapshot_, index_.name, query_, req_.metric, fetch, ef, ctx_};
  }

  static PassHits from_legacy(IndexPass pass) {
    PassHits out;
    if (pass.kind != IndexPass::Kind::Hits) return out;
    out.kind = PassHits::Kind::Hits;
    out.complete = pass.complete;
    out.exhausted = pass.exhausted;
    out.hits = widen(pass.hits);
    return out;
  }

  static std::vector<Hit> widen(const std::vector<std::pair<NodeId, float>>& hits) {
    std::vector<Hit> out;
    out.reserve(hits.size());
    for (const auto& [id, s] : hits) out.push_back(Hit{id, static_cast<double>(s)});
    return out;
  }

  // One pass of the index: which form answers, how the filter terms travel,
  // and whether the hits are every vector that could qualify (complete) or
  // a larger fetch could not add any (exhausted).
  ExecResult<PassHits> search_pass(uint64_t fetch, uint64_t ef) {
    PassHits out;
    if (mode_ != Mode::Plain) {
      auto outcome = VELK_TRY(lsm_search(true, fetch, ef));
      switch (outcome.kind) {
        case LsmKind::Hits: {
          mode_ = Mode::AnsweredNatively;
          // The Search-LSM stops short of min(fetch, live) only once every
          // segment has returned all it holds under the filters.
          const auto live = live_vector_count(snapshot_, index_.name);
          const uint64_t n = outcome.hits.size();
          out.kind = PassHits::Kind::Hits;
          out.complete = live && (n < std::min(fetch, *live) || n == *live);
          out.exhausted = out.complete || (live && ef >= *live);
          out.hits = widen(outcome.hits);
          return out;
        }
        case LsmKind::FiltersNotNative:
          mode_ = Mode::Plain;
          break;
        case LsmKind::Unusable:
          return out;
        case LsmKind::NotSearchLsm: {
          IndexPass legacy = VELK_TRY(legacy_filtered_search(legacy_input(fetch, ef), req_.filter_terms));
          if (legacy.kind == IndexPass::Kind::FiltersNotNative) {
            mode_ = Mode::Plain;
            break;
          }
          if (legacy.kind == IndexPass::Kind::Hits) mode_ = Mode::AnsweredNatively;
          return from_legacy(std::move(legacy));
        }
      }
    }
    if (!req_.filter_terms.empty()) {
      if (!candidates_computed_) {
        candidates_ = VELK_TRY(vector_filter_candidates(snapshot_, *req_.label, req_.filter_terms, ctx_));
        candidates_computed_ = true;
      }
      if (candidates_ && candidates_->empty()) {
        out.kind = PassHits::Kind::NoRows;
        return out;
      }
      if (candidates_) return from_legacy(VELK_TRY(legacy_candidate_search(legacy_input(fetch, ef), *candidates_)));
    }
    auto outcome = VELK_TRY(lsm_search(false, fetch, ef));
    if (outcome.kind == LsmKind::NotSearchLsm) return from_legacy(VELK_TRY(legacy_plain_search(legacy_input(fetch, ef))));
    if (outcome.kind != LsmKind::Hits) return out;
    const auto live = live_vector_count(snapshot_, index_.name);
    const uint64_t n = outcome.hits.size();
    out.kind = PassHits::Kind::Hits;
    out.complete = live && n == *live;
    out.exhausted = out.complete || n < fetch;
    out.hits = widen(outcome.hits);
    return out;
  }

  // Quantised scores only select: every kept hit is scored again from the
  // node's stored vector.
  ExecResult<std::vector<Hit>> rerank(const std::vector<Hit>& raw) {
    std::vector<Hit> out;
    for (size_t first = 0; first < raw.size(); first += kChunk) {
      const size_t last = std::min(raw.size(), first + kChunk);
      std::vector<NodeId> ids;
      for (size_t i = first; i < last; ++i) ids.push_back(raw[i].id);
      auto nodes = VELK_TRY(load_chunk(ids));
      for (size_t i = first; i < last; ++i) {
        VELK_TRY(exec::walker::check_deadline(env_));
        const NodeId& id = raw[i].id;
        if (in_memtable(id)) continue;
        auto& node = nodes[i - first];
        if (!node) {
          confirmed_ = false;
          continue;
        }
        NodeValue value = exec::walker::node_from_record(std::move(*node));
        const RuntimeValue* prop = value.properties.get(req_.property);
        if (!prop) {
          confirmed_ = false;
          continue;
        }
        auto s = VELK_TRY(score(*prop));
        if (!s) {
          confirmed_ = false;
          continue;
        }
        out.push_back(Hit{id, *s});
        node_cache_.insert_or_assign(id, std::move(value));
      }
    }
    return out;
  }
  std::vector<Hit> merge(std::vector<Hit> index_hits) const {
    std::vector<Hit> merged;
    std::vector<NodeId> kept;
    for (const auto& h : index_hits) {
      if (in_memtable(h.id)) continue;
      auto at = std::lower_bound(kept.begin(), kept.end(), h.id);
      if (at != kept.end() && *at == h.id) continue;
      kept.insert(at, h.id);
      merged.push_back(h);
    }
    merged.insert(merged.end(), memtable_hits_.begin(), memtable_hits_.end());
    const uint8_t metric = req_.metric;
    std::sort(merged.begin(), merged.end(), [metric](const Hit& a, const Hit& b) { return hit_before(metric, a, b); });
    return merged;
  }

  ExecResult<std::vector<Row>> materialise(const std::vector<Hit>& hits) {
    std::vector<Row> rows;
    rows.reserve(std::min<uint64_t>({req_.k, hits.size(), kChunk}));
    for (size_t first = 0; first < hits.size() && rows.size() < req_.k; first += kChunk) {
      VELK_TRY(exec::walker::check_deadline(env_));
      const size_t last = std::min(hits.size(), first + kChunk);
      std::vector<NodeId> ids;
      for (size_t i = first; i < last; ++i) {
        if (!node_cache_.contains(hits[i].id)) ids.push_back(hits[i].id);
      }
      if (req_.ids_only && !req_.filter) {
        // As node_by_id_with_label of each, their index reads overlapping;
        // read for its id alone, a node carries no labels, and none is
        // named. The answers line up with the chunk's uncached hits, so
        // no map is needed.
        auto live =
            VELK_TRY(exec::walker::from_storage(kept_nodes_live_with_label(snapshot_, ids, *req_.label)));
        size_t at = 0;
        for (size_t i = first; i < last && rows.size() < req_.k; ++i) {
          const Hit& hit = hits[i];
          NodeValue node;
          if (auto c = node_cache_.find(hit.id); c != node_cache_.end()) {
            node = c->second;
          } else if (live[at++]) {
            node.id = hit.id;
            node.by_id = true;
          } else {
            confirmed_ = false;
            continue;
          }
          Row row;
          row.reserve(2);
          row.insert(req_.node_column, RuntimeValue::node(std::move(node)));
          row.insert(req_.score_column, RuntimeValue::float_(hit.score));
          rows.push_back(std::move(row));
        }
        continue;
      }
      std::map<NodeId, NodeValue> loaded;
      if (!ids.empty()) {
        auto nodes = VELK_TRY(snapshot_.batch_lookup_nodes(*req_.label, ids, ctx_));
        for (auto& node : nodes) {
          if (!node) continue;
          const NodeId id = node->id;
          loaded.insert_or_assign(id, exec::walker::node_from_record(std::move(*node)));
        }
      }
      for (size_t i = first; i < last && rows.size() < req_.k; ++i) {
        VELK_TRY(exec::walker::check_deadline(env_));
        const Hit& hit = hits[i];
        // A node loaded for this chunk moves into its row unless a later hit
        // of the chunk names it again; kept ones serve later passes.
        std::optional<NodeValue> node;
        if (auto c = node_cache_.find(hit.id); c != node_cache_.end()) {
          node = c->second;
        } else if (auto l = loaded.find(hit.id); l != loaded.end()) {
          const bool again = std::any_of(hits.begin() + static_cast<ptrdiff_t>(i) + 1,
                                         hits.begin() + static_cast<ptrdiff_t>(last),
                                         [&](const Hit& h) { return h.id == hit.id; });
          node = again ? l->second : std::move(l->second);
        }
        if (!node) {
          confirmed_ = false;
          continue;
        }
        Row row = node_row(std::move(*node));
        if (req_.filter && !in_memtable(hit.id) &&
            !passes(VELK_TRY(exec::expr::evaluate(*req_.filter, row, env_.params)))) {
          continue;
        }
        row.insert(req_.score_column, RuntimeValue::float_(hit.score));
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

  const VectorQueryRequest& req_;
  const exec::walker::ExecEnv& env_;
  const Snapshot& snapshot_;
  const runtime::QueryContext* ctx_;
  const VectorIndexDescriptor& index_;
  const RuntimeValue& query_value_;
  const std::vector<float>& query_;
  const Span span_;
  Mode mode_;
  std::vector<NodeId> memtable_ids_;
  std::vector<Hit> memtable_hits_;
  bool memtable_confirmed_ = true;
  bool confirmed_ = true;
  bool candidates_computed_ = false;
  std::optional<std::set<NodeId>> candidates_;
  std::map<NodeId, NodeValue> node_cache_;
};

}  // namespace

ExecResult<std::optional<std::vector<Row>>> vector_index_search(const VectorQueryRequest& request) {
  if (!request.label) return Answer();
  const Snapshot& snapshot = request.env->snapshot;
  const VectorIndexDescriptor* index = nullptr;
  for (const auto& d : snapshot.manifest().vector_indexes) {
    if (d.label == *request.label && d.property == request.property && static_cast<uint8_t>(d.metric) == request.metric) {
      index = &d;
      break;
    }
  }
  if (!index) return Answer();
  if (vector_index_may_miss_nodes(snapshot, index->name)) return Answer();
  // A query already in floats is searched in place, not copied.
  std::optional<RuntimeValue> converted;
  if (!request.query.as_vector()) {
    auto floats = vector_from_value(request.query);
    if (!floats) return Answer();
    converted = RuntimeValue::vector(std::move(*floats));
  }
  const RuntimeValue& query_value = converted ? *converted : request.query;
  const std::vector<float>& query = *query_value.as_vector();
  if (query.size() != index->dim) return Answer();
  if (request.metric == kCosineMetric && std::all_of(query.begin(), query.end(), [](float c) { return c == 0.0f; })) {
    return Answer();
  }
  if (request.env->context.bounded_only) VELK_TRY(require_bounded(true, bounded_deltas(snapshot, index->name)));
  IndexSearch search(request, *index, query_value);
  return search.run();
}

}  // namespace velk::procedure
