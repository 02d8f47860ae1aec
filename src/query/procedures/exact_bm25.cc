#include "query/procedures/exact_bm25.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "query/exec/eval.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/procedures/memtable_text_docs.h"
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
  // Only the query's terms and prefix expansions are counted.
  const text::CountedTerms counted{term_list, req.query.prefixes};
  auto scanned = text::exact_fallback_scan(node.properties, req.text_properties, max_document_bytes, no_phrases,
                                           req.ctx, &counted);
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

using DocumentFn = std::function<exec::ExecResult<void>(StoredNode&)>;

// One pass over the label's documents. When the node tables alone hold the
// label's nodes (no memtable node changes, no overlapping tables) they are
// streamed table by table, one batch in memory at a time; otherwise the
// merged rows of the label are read whole for the pass. With the memtable's
// tokenised documents, the tables in `tables` are streamed leaving out every
// node the memtable holds, and the caller takes the memtable's documents
// from them.
exec::ExecResult<void> visit_documents(const ExactBm25Request& req, const std::vector<std::string>& projection,
                                       const DocumentFn& document, const MemtableTextDocs* memtable = nullptr,
                                       const std::optional<std::vector<size_t>>& tables = std::nullopt) {
  using exec::ExecError;
  const Snapshot& snap = *req.snapshot;
  uint32_t counter = 0;
  std::optional<ExecError> failure;
  auto visit = [&](StoredNode& node) -> bool {
    if (++counter >= kDeadlineEveryDocuments) {
      counter = 0;
      if (req.ctx && req.ctx->should_stop()) {
        failure = ExecError::timeout();
        return false;
      }
    }
    auto done = document(node);
    if (!done) failure = std::move(done).error();
    return done.has_value();
  };
  if (const auto ordered = tables ? tables : snap.label_ssts_in_id_order()) {
    const NodeBatchVisitor batch_visitor = [&](std::vector<StoredNode>& batch) {
      for (StoredNode& node : batch) {
        // The memtable's version of a node hides the tables' one.
        if (memtable && memtable->holds(node.id)) continue;
        if (!visit(node)) return false;
      }
      return true;
    };
    for (size_t position : *ordered) {
      if (!sst_holds_label(snap.manifest(), position, req.label)) continue;
      auto streamed = snap.stream_label_table(position, req.label, projection, req.ctx, batch_visitor);
      if (failure) return std::unexpected(std::move(*failure));
      if (!streamed) return std::unexpected(ExecError(std::move(streamed).error()));
    }
    return {};
  }
  auto rows = snap.read_node_rows(req.label, std::optional<std::vector<std::string>>(projection), {}, req.ctx);
  if (!rows) return std::unexpected(ExecError(std::move(rows).error()));
  for (StoredNode& node : *rows) {
    if (!visit(node)) return std::unexpected(std::move(*failure));
  }
  return {};
}

bool memtable_docs_enabled() {
  const char* v = std::getenv(kMemtableTextDocsVar);
  return !v || std::string_view(v) != "0";
}

// The memtable's documents added to the tables' statistics: counts and
// document frequencies add up; each prefix keeps the smallest terms of both
// sides, which are the smallest of the whole label with their exact counts.
void add_memtable_counts(const MemtableTextDocs& memtable, const std::vector<std::string>& term_list,
                         const std::vector<std::string>& prefixes, Corpus& corpus) {
  corpus.document_count = byte_codec::saturating_add(corpus.document_count, uint64_t{memtable.documents().size()});
  corpus.total_length = byte_codec::saturating_add(corpus.total_length, memtable.total_length());
  for (size_t i = 0; i < term_list.size(); ++i) {
    if (const auto* p = memtable.postings(term_list[i])) {
      corpus.document_frequency[i] = byte_codec::saturating_add(corpus.document_frequency[i], uint64_t{p->size()});
    }
  }
  for (size_t j = 0; j < prefixes.size(); ++j) {
    auto& table = corpus.expansions[j];
    for (const auto& [term, count] : memtable.prefix_terms(prefixes[j], kMaxPrefixExpansions)) {
      auto [slot, fresh] = table.try_emplace(std::string(term), count);
      if (!fresh) slot->second = byte_codec::saturating_add(slot->second, count);
    }
    while (table.size() > kMaxPrefixExpansions) table.erase(std::prev(table.end()));
  }
}

// Scores the memtable's documents from their postings. Each document's
// score adds its terms' parts in the weights' order, as the scan does. The
// best `limit` of `results` and these documents are kept in a heap (the
// weakest on top) instead of sorting the whole list now and then: the same
// hits, since the order is total.
exec::ExecResult<void> score_memtable(const ExactBm25Request& req, const MemtableTextDocs& memtable,
                                      const std::map<std::string, double, std::less<>>& weights,
                                      double average_length, const text::PhraseSet& phrases,
                                      std::vector<ScoredNode>& results, uint64_t limit) {
  const auto& docs = memtable.documents();
  const auto& lengths = memtable.lengths();
  if (lengths.size() != docs.size()) {
    return std::unexpected(exec::ExecError(StorageError::invariant("memtable text documents lost their lengths")));
  }
  std::vector<double> scores(docs.size(), 0.0);
  std::vector<bool> seen(docs.size(), false);
  std::vector<uint32_t> touched;
  for (const auto& [term, weight] : weights) {
    const auto* postings = memtable.postings(term);
    if (!postings) continue;
    for (const auto& [d, tf] : *postings) {
      if (!seen[d]) {
        seen[d] = true;
        touched.push_back(d);
      }
      scores[d] += text::bm25_term_score(tf, lengths[d], average_length, weight);
    }
  }
  if (results.size() > limit) {
    sort_scored_nodes(results);
    results.resize(static_cast<size_t>(limit));
  }
  std::make_heap(results.begin(), results.end(), scored_node_before);
  uint32_t counter = 0;
  for (uint32_t d : touched) {
    if (++counter >= kDeadlineEveryDocuments) {
      counter = 0;
      if (req.ctx && req.ctx->should_stop()) return std::unexpected(exec::ExecError::timeout());
    }
    const double score = scores[d];
    if (!(score > 0.0)) continue;
    // Scores are positive here, where their order is the order of doubles.
    const bool full = results.size() >= limit;
    if (full && (limit == 0 || score < results.front().score)) continue;
    if (!phrases.phrases.empty()) {
      text::MultiListCursor cursor(phrases);
      for (uint32_t token : docs[d]->tokens) cursor.seek(memtable.term(token));
      if (!cursor.all_matched()) continue;
    }
    const ScoredNode hit{docs[d]->id, score};
    if (!full) {
      results.push_back(hit);
      std::push_heap(results.begin(), results.end(), scored_node_before);
    } else if (scored_node_before(hit, results.front())) {
      std::pop_heap(results.begin(), results.end(), scored_node_before);
      results.back() = hit;
      std::push_heap(results.begin(), results.end(), scored_node_before);
    }
  }
  return {};
}

}  // namespace

int64_t score_order_key(double v) {
  const int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

bool scored_node_before(const ScoredNode& a, const ScoredNode& b) {
  const int64_t ka = score_order_key(a.score);
  const int64_t kb = score_order_key(b.score);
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
  uint64_t limit = req.k ? *req.k : byte_codec::saturating_add(max_results, uint64_t{1});
  const uint64_t document_workspace = saturating_mul(max_document_bytes, kDocumentWorkspaceBytes);

  // The statistics pass holds no results; the result share is taken once the
  // documents are counted, since no more results than documents can exist.
  const search::SearchWorkspacePool& pool = req.pool ? *req.pool : search::SearchWorkspacePool::global();
  auto lease = pool.acquire(kWorkload, document_workspace, req.ctx ? &req.ctx->cancel : nullptr);
  if (!lease) return std::unexpected(ExecError(std::move(lease).error()));

  std::vector<std::string> projection = req.text_properties;
  if (req.residual_filter) projection.insert(projection.end(), req.filter_properties.begin(), req.filter_properties.end());
  std::sort(projection.begin(), projection.end());
  projection.erase(std::unique(projection.begin(), projection.end()), projection.end());

  std::vector<std::string> term_list = q.terms;
  for (const auto& phrase : q.phrases) term_list.insert(term_list.end(), phrase.begin(), phrase.end());
  std::sort(term_list.begin(), term_list.end());
  term_list.erase(std::unique(term_list.begin(), term_list.end()), term_list.end());

  Corpus corpus;
  corpus.document_frequency.assign(term_list.size(), 0);
  corpus.expansions.resize(q.prefixes.size());
  const text::PhraseSet no_phrases = text::PhraseSet::build({});
  // Unflushed documents come tokenised from the memtable when the tables
  // can be streamed beside them.
  std::shared_ptr<const MemtableTextDocs> memtable;
  std::optional<std::vector<size_t>> tables;
  if (!req.residual_filter && memtable_docs_enabled() && !req.snapshot->label_ssts_in_id_order()) {
    tables = req.snapshot->node_tables_in_id_order();
    if (tables) {
      auto docs = MemtableTextDocs::of(*req.snapshot, req.label, req.text_properties, max_document_bytes, req.ctx);
      if (!docs) return std::unexpected(ExecError(std::move(docs).error()));
      if (*docs) memtable = std::move(**docs);
    }
    if (!memtable) tables.reset();
  }
  // The statistics pass meets documents in NodeId order: a memtable
  // document too large fails the search where a table one before it would
  // not have already.
  const MemtableTextDocs::Doc* oversized = memtable ? memtable->first_oversized(max_document_bytes) : nullptr;
  auto too_large = [&](const MemtableTextDocs::Doc& d) {
    return ExecError(StorageError(StorageError::SearchDocumentLimitExceeded{kWorkload, d.bytes, max_document_bytes}));
  };
  auto counted = visit_documents(
      req, projection,
      [&](StoredNode& node) -> exec::ExecResult<void> {
        if (oversized && oversized->id < node.id) return std::unexpected(too_large(*oversized));
        auto r = count_document(node, req, max_document_bytes, term_list, no_phrases, corpus);
        if (!r) return std::unexpected(ExecError(std::move(r).error()));
        return {};
      },
      memtable.get(), tables);
  if (!counted) return std::unexpected(std::move(counted).error());
  if (oversized) return std::unexpected(too_large(*oversized));
  if (memtable) add_memtable_counts(*memtable, term_list, req.query.prefixes, corpus);

  limit = std::min(limit, corpus.document_count);
  const uint64_t threshold = saturating_mul(limit, 2);
  lease->release();
  lease = pool.acquire(kWorkload,
                       byte_codec::saturating_add(saturating_mul(limit, search_lsm::kResultModelBytes), document_workspace),
                       req.ctx ? &req.ctx->cancel : nullptr);
  if (!lease) return std::unexpected(ExecError(std::move(lease).error()));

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
  // Only weighted terms add to a score, so only they are counted.
  std::vector<std::string> weighted_terms;
  weighted_terms.reserve(weights.size());
  for (const auto& entry : weights) weighted_terms.push_back(entry.first);
  const text::CountedTerms weighted{weighted_terms, {}};

  std::vector<ScoredNode> results;
  results.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 64)));
  const exec::Params no_params;
  auto scored = visit_documents(req, projection, [&](StoredNode& node) -> exec::ExecResult<void> {
    if (req.residual_filter) {
      if (!has_text(node.properties, req.text_properties)) return {};
      const NodeId id = node.id;
      PropertyMap properties = node.properties;
      exec::Row row;
      row.insert("node", exec::walker::node_value(std::move(node)));
      auto keep = exec::expr::evaluate(*req.residual_filter, row, req.params ? *req.params : no_params);
      if (!keep) return std::unexpected(ExecError(std::move(keep).error()));
      const bool* b = keep->as_bool();
      if (!b || !*b) return {};
      node.id = id;
      node.properties = std::move(properties);
    }
    auto scanned = text::exact_fallback_scan(node.properties, req.text_properties, max_document_bytes, phrases,
                                             req.ctx, &weighted);
    if (!scanned) return std::unexpected(ExecError(std::move(scanned).error()));
    if (!scanned->has_value() || !(*scanned)->phrases_matched) return {};
    const auto& doc = **scanned;
    double score = 0.0;
    for (const auto& [term, weight] : weights) {
      auto it = doc.term_frequencies.find(term);
      if (it == doc.term_frequencies.end()) continue;
      score += text::bm25_term_score(it->second, doc.token_count, average_length, weight);
    }
    if (!(score > 0.0)) return {};
    results.push_back(ScoredNode{node.id, score});
    if (results.size() >= threshold) {
      sort_scored_nodes(results);
      results.resize(static_cast<size_t>(limit));
    }
    return {};
  }, memtable.get(), tables);
  if (!scored) return std::unexpected(std::move(scored).error());
  if (memtable) {
    auto more = score_memtable(req, *memtable, weights, average_length, phrases, results, limit);
    if (!more) return std::unexpected(std::move(more).error());
  }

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
