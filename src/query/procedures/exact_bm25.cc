#include "query/procedures/exact_bm25.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/walker/walker_graph_values.h"
#include "storage/search_lsm/text_search.h"
#include "storage/snapshot/snapshot.h"
#include "storage/text/bm25.h"
#include "storage/text/fallback_scan.h"
#include "storage/text/phrase_match.h"

namespace velk::procedure {

namespace {

constexpr const char* kWorkload = "exact full-text fallback";
constexpr const char* kMaxDocumentBytesVar = "VELKDB_BM25_MAX_DOCUMENT_BYTES";
constexpr uint64_t kDefaultMaxDocumentBytes = 1048576;
constexpr uint64_t kDocumentWorkspaceBytes = 160;
constexpr size_t kMaxPrefixExpansions = 64;
constexpr uint32_t kDeadlineEveryDocuments = 4096;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

// The IEEE 754 total order as a signed integer key.
int64_t total_order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

struct Corpus {
  uint64_t document_count = 0;
  uint64_t total_length = 0;
  std::vector<uint64_t> document_frequency;
  // Per prefix: the smallest matching terms with their document counts.
  std::vector<std::map<std::string, uint64_t, std::less<>>> expansions;
};

bool has_text(const PropertyMap& properties, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    const Value* v = properties.get(name);
    if (v && v->as_str()) return true;
  }
  return false;
}

// Counts one document against the corpus; the deadline counter is the
// caller's.
StorageResult<void> count_document(const StoredNode& node, const ExactBm25Request& req, uint64_t max_document_bytes,
                                   const std::vector<std::string>& term_list, const text::PhraseSet& no_phrases,
                                   Corpus& corpus) {
  auto scanned = text::exact_fallback_scan(node.properties, req.text_properties, max_document_bytes, no_phrases,
                                           req.ctx);
  if (!scanned) return std::unexpected(std::move(scanned).error());
  if (!scanned->has_value()) return {};
  const auto& doc = **scanned;
  corpus.document_count = byte_codec::saturating_add(corpus.document_count, uint64_t{1});
  corpus.total_length = byte_codec::saturating_add(corpus.total_length, doc.token_count);
  for (size_t i = 0; i < term_list.size(); ++i) {
    if (doc.term_frequencies.contains(term_list[i])) {
      corpus.document_frequency[i] = byte_codec::saturating_add(corpus.document_frequency[i], uint64_t{1});
    }
  }
  for (size_t j = 0; j < req.query.prefixes.size(); ++j) {
    const std::string& prefix = req.query.prefixes[j];
    auto& table = corpus.expansions[j];
    // Tokens are in byte order, so those carrying the prefix form one run.
    for (auto it = doc.term_frequencies.lower_bound(prefix);
         it != doc.term_frequencies.end() && it->first.starts_with(prefix); ++it) {
      auto found = table.find(it->first);
      if (found != table.end()) {
        found->second = byte_codec::saturating_add(found->second, uint64_t{1});
      } else if (table.size() < kMaxPrefixExpansions) {
        table.emplace(it->first, 1);
      } else if (it->first < std::prev(table.end())->first) {
        table.erase(std::prev(table.end()));
        table.emplace(it->first, 1);
      } else {
        break;  // every later token of the run is larger still
      }
    }
  }
  return {};
}

}  // namespace

bool scored_node_before(const ScoredNode& a, const ScoredNode& b) {
  const int64_t ka = total_order_key(a.score);
  const int64_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.id < b.id;
}

void sort_scored_nodes(std::vector<ScoredNode>& nodes) { std::stable_sort(nodes.begin(), nodes.end(), scored_node_before); }

exec::ExecResult<std::vector<ScoredNode>> exact_bm25_search(const ExactBm25Request& req) {
  using exec::ExecError;
  if (req.k && *req.k == 0) return std::vector<ScoredNode>{};
  const auto& q = req.query;
  if (q.terms.empty() && q.phrases.empty() && q.prefixes.empty()) return std::vector<ScoredNode>{};

  const uint64_t max_result_bytes =
      search::env_usize(search_lsm::kMaxResultBytesVar, search_lsm::kDefaultMaxResultBytes);
  const uint64_t max_results = max_result_bytes / search_lsm::kResultModelBytes;
  const uint64_t max_document_bytes = search::env_usize(kMaxDocumentBytesVar, kDefaultMaxDocumentBytes);
  const uint64_t limit = req.k ? *req.k : byte_codec::saturating_add(max_results, uint64_t{1});
  const uint64_t workspace_bytes =
      byte_codec::saturating_add(saturating_mul(limit, search_lsm::kResultModelBytes),
                                 saturating_mul(max_document_bytes, kDocumentWorkspaceBytes));
  const uint64_t threshold = saturating_mul(limit, 2);

  const search::SearchWorkspacePool& pool = req.pool ? *req.pool : search::SearchWorkspacePool::global();
  auto lease = pool.acquire(kWorkload, workspace_bytes, req.ctx ? &req.ctx->cancel : nullptr);
  if (!lease) return std::unexpected(ExecError(std::move(lease).error()));

  std::vector<std::string> projection = req.text_properties;
  if (req.residual_filter) projection.insert(projection.end(), req.filter_properties.begin(), req.filter_properties.end());
  std::sort(projection.begin(), projection.end());
  projection.erase(std::unique(projection.begin(), projection.end()), projection.end());

  std::vector<std::string> term_list = q.terms;
  for (const auto& phrase : q.phrases) term_list.insert(term_list.end(), phrase.begin(), phrase.end());
  std::sort(term_list.begin(), term_list.end());
  term_list.erase(std::unique(term_list.begin(), term_list.end()), term_list.end());

  // Every document of the label, the memtable's changes applied. Both passes
  // see the same snapshot, so the same documents in the same order.
  auto rows = req.snapshot->read_node_rows(req.label, std::optional<std::vector<std::string>>(projection), {}, req.ctx);
  if (!rows) return std::unexpected(ExecError(std::move(rows).error()));

  auto deadline_tick = [&](uint32_t& counter) -> bool {
    if (++counter < kDeadlineEveryDocuments) return false;
    counter = 0;
    return req.ctx && req.ctx->deadline_passed();
  };

  Corpus corpus;
  corpus.document_frequency.assign(term_list.size(), 0);
  corpus.expansions.resize(q.prefixes.size());
  const text::PhraseSet no_phrases = text::PhraseSet::build({});
  uint32_t counter = 0;
  for (const auto& node : *rows) {
    if (deadline_tick(counter)) return std::unexpected(ExecError::timeout());
    auto counted = count_document(node, req, max_document_bytes, term_list, no_phrases, corpus);
    if (!counted) return std::unexpected(ExecError(std::move(counted).error()));
  }

  const double average_length = corpus.document_count == 0 ? 1.0
                                                            : static_cast<double>(corpus.total_length) /
                                                                  static_cast<double>(corpus.document_count);
  std::map<std::string, double, std::less<>> weights;
  for (size_t i = 0; i < term_list.size(); ++i) {
    weights.emplace(term_list[i], text::bm25_idf(corpus.document_count, corpus.document_frequency[i]));
  }
  for (const auto& table : corpus.expansions) {
    for (const auto& [term, count] : table) weights.try_emplace(term, text::bm25_idf(corpus.document_count, count));
  }
  const text::PhraseSet phrases = text::PhraseSet::build(q.phrases);

  std::vector<ScoredNode> results;
  results.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  const exec::Params no_params;
  counter = 0;
  for (auto& node : *rows) {
    if (deadline_tick(counter)) return std::unexpected(ExecError::timeout());
    if (req.residual_filter) {
      if (!has_text(node.properties, req.text_properties)) continue;
      const NodeId id = node.id;
      const PropertyMap properties = node.properties;
      exec::Row row;
      row.insert("node", exec::walker::node_value(std::move(node)));
      auto keep = exec::expr::evaluate(*req.residual_filter, row, req.params ? *req.params : no_params);
      if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
      const bool* b = keep->as_bool();
      if (!b || !*b) continue;
      node.id = id;
      node.properties = properties;
    }
    auto scanned = text::exact_fallback_scan(node.properties, req.text_properties, max_document_bytes, phrases,
                                             req.ctx);
    if (!scanned) return std::unexpected(ExecError(std::move(scanned).error()));
    if (!scanned->has_value() || !(*scanned)->phrases_matched) continue;
    const auto& doc = **scanned;
    double score = 0.0;
    for (const auto& [term, weight] : weights) {
      auto it = doc.term_frequencies.find(term);
      if (it == doc.term_frequencies.end()) continue;
      score += text::bm25_term_score(it->second, doc.token_count, average_length, weight);
    }
    if (!(score > 0.0)) continue;
    results.push_back(ScoredNode{node.id, score});
    if (results.size() >= threshold) {
      sort_scored_nodes(results);
      results.resize(static_cast<size_t>(limit));
    }
  }
  rows->clear();

  sort_scored_nodes(results);
  if (results.size() > limit) results.resize(static_cast<size_t>(limit));
  if (!req.k && results.size() > max_results) {
    const uint64_t limit_bytes = search::env_usize(search_lsm::kMaxResultBytesVar, search_lsm::kDefaultMaxResultBytes);
    return std::unexpected(ExecError(StorageError(StorageError::SearchResultLimitExceeded{
        "full-text", saturating_mul(results.size(), search_lsm::kResultModelBytes), limit_bytes})));
  }
  return results;
}

}  // namespace velk::procedure
