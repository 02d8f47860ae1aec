#pragma once

// Corpora, segment builders and a brute-force BM25 model shared by the text
// v4 tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <set>

#include "core/checksum.h"
#include "core/runtime/runtime.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_runs.h"
#include "storage/search/text_v4_search.h"
#include "storage/search/version_reader.h"
#include "storage/search/text_v4_writer.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/bm25.h"
#include "storage/text/tokenize.h"


namespace velk::text_v4::testing {

using velk::testing::MemoryRangeSource;

inline NodeId id(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[0] = 0x42;
  return NodeId(b);
}

inline NativeFilterValue fv(NativeFilterValue::Payload p) { return NativeFilterValue(std::move(p)); }
inline NativeFilterValue str_v(std::string s) { return fv(NativeFilterValue::Payload(std::in_place_type<std::string>, s)); }
inline NativeFilterValue int_v(int64_t v) { return fv(NativeFilterValue::Payload(std::in_place_type<int64_t>, v)); }

inline SearchLsmState text_state() {
  SearchLsmState s;
  s.index_name = "docs";
  s.kind = SearchIndexKind::Text;
  s.catalog_signature = "search-lsm-v1:docs";
  s.generation_id = Uuid::from_bytes(std::span<const uint8_t, 16>(id(7).bytes()));
  return s;
}

inline TextV4SegmentSetup setup_for(SearchSegmentRole role, std::vector<std::string> filters = {}) {
  TextV4SegmentSetup setup;
  setup.lineage = search::SearchSegmentLineage::of(text_state());
  setup.sst_id = Uuid::from_bytes(std::span<const uint8_t, 16>(id(99).bytes()));
  setup.role = role;
  setup.event_ranges = {{1, 5}};
  setup.filter_properties = std::move(filters);
  return setup;
}

struct Doc {
  NodeId node;
  uint64_t lsn;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, NativeFilterValue>> filters;
};

// A document's tokens as one text, each followed by a space.
inline std::string joined_tokens(const Doc& d) {
  std::string text;
  for (const auto& t : d.tokens) text += t + " ";
  return text;
}

struct Built {
  std::shared_ptr<MemoryRangeSource> source;
  SearchSegmentRef segment;
  std::shared_ptr<const TextV4Segment> opened;
};

inline Built build_and_open(const TextV4SegmentSetup& setup, const std::vector<TextV4SegmentEntry>& muts,
                     const TextV4WriteParams& params = {}) {
  auto written = write_segment(setup, muts, params);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_TRUE(written->has_value());
  Built b;
  b.source = std::make_shared<MemoryRangeSource>((*written)->object);
  b.segment = (*written)->segment;
  auto opened = open_segment(b.source, b.source->bytes().size(), text_state(), b.segment);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  if (opened) b.opened = *opened;
  return b;
}

inline std::vector<TextV4SegmentEntry> live_mutations(const std::vector<Doc>& docs) {
  std::vector<TextV4SegmentEntry> out;
  for (const auto& d : docs) {
    TextV4TokenPayload p;
    p.tokens = d.tokens;
    p.filters = d.filters;
    p.fingerprint = 1000 + d.lsn;
    out.push_back({d.node, d.lsn, std::move(p)});
  }
  return out;
}

// A random corpus: a Zipf-ish vocabulary, CJK bigrams, long terms, one term
// in most documents, and filter values of several kinds.
inline std::vector<Doc> corpus(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::vector<std::string> extra = {"東京タワー", "abc한국어", std::string(300, 'q') + "tail", "datum", "data",
                                          "database", "dart"};
  std::vector<Doc> docs;
  for (size_t i = 0; i < n; ++i) {
    Doc d;
    d.node = id(10 + 3 * i);
    d.lsn = 1 + rng() % 50;
    std::string text;
    const size_t words = 1 + rng() % 30;
    for (size_t w = 0; w < words; ++w) {
      const uint64_t r = rng() % 100;
      if (r < 8) {
        text += extra[rng() % extra.size()];
      } else {
        // Small ranks are far more frequent.
        const uint64_t rank = static_cast<uint64_t>(std::pow(1.0 + static_cast<double>(rng() % 1000), 1.6)) % 400;
        text += "w" + std::to_string(rank);
      }
      text += ' ';
    }
    if (rng() % 10 < 9) text += "common";
    d.tokens = text::tokenize(text);
    d.filters.push_back({"color", str_v(rng() % 3 == 0 ? "red" : (rng() % 2 ? "blue" : "green"))});
    d.filters.push_back({"rank", int_v(static_cast<int64_t>(rng() % 200) - 100)});
    if (rng() % 2) d.filters.push_back({"flag", fv(NativeFilterValue::Payload(true))});
    d.filters.push_back({"score", fv(NativeFilterValue::Payload(static_cast<double>(rng() % 5) - 2.0))});
    docs.push_back(std::move(d));
  }
  return docs;
}

inline GlobalBm25Statistics stats_of(const std::vector<Doc>& docs) {
  GlobalBm25Statistics s;
  s.document_count = docs.size();
  for (const auto& d : docs) {
    s.total_length += d.tokens.size();
    std::set<std::string> seen(d.tokens.begin(), d.tokens.end());
    for (const auto& t : seen) ++s.document_frequencies[t];
  }
  return s;
}

// A clause on a property the segment does not advertise leaves every
// document in: the caller checks the filter expression itself.
inline const std::set<std::string> kAdvertised = {"color", "few", "flag", "hundred", "mod", "rank", "score"};

inline bool passes(const Doc& d, const std::vector<NativeFilterClause>& clauses) {
  for (const auto& c : clauses) {
    if (!kAdvertised.count(c.property)) continue;
    bool any = false;
    for (const auto& [name, value] : d.filters) {
      if (name != c.property) continue;
      for (const auto& want : c.values) any = any || NativeFilterValue::compare(value, want) == 0;
    }
    if (!any) return false;
  }
  return true;
}

inline bool has_phrase(const Doc& d, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  for (size_t i = 0; i + phrase.size() <= d.tokens.size(); ++i) {
    if (std::equal(phrase.begin(), phrase.end(), d.tokens.begin() + static_cast<ptrdiff_t>(i))) return true;
  }
  return false;
}

// The reference ranking: BM25 summed in ascending term order.
inline std::vector<TextV4Hit> brute_force(const std::vector<Doc>& docs, const text::TextQueryTerms& q,
                                   const std::vector<NativeFilterClause>& clauses, const GlobalBm25Statistics& stats,
                                   size_t k) {
  std::set<std::string> vocabulary;
  for (const auto& d : docs) vocabulary.insert(d.tokens.begin(), d.tokens.end());
  std::set<std::string> terms(q.terms.begin(), q.terms.end());
  for (const auto& p : q.phrases) terms.insert(p.begin(), p.end());
  for (const auto& prefix : q.prefixes) {
    size_t taken = 0;
    for (auto it = vocabulary.lower_bound(prefix); it != vocabulary.end() && taken < 64; ++it, ++taken) {
      if (it->compare(0, prefix.size(), prefix) != 0) break;
      terms.insert(*it);
    }
  }
  for (const auto& p : q.phrases) {
    for (const auto& t : p) {
      if (!vocabulary.count(t)) return {};
    }
  }
  const double avgdl = static_cast<double>(stats.total_length) / static_cast<double>(stats.document_count);
  struct R {
    size_t ord;
    double score;
  };
  std::vector<R> rs;
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto& d = docs[i];
    if (!passes(d, clauses)) continue;
    bool phrases_ok = true;
    for (const auto& p : q.phrases) phrases_ok = phrases_ok && has_phrase(d, p);
    if (!phrases_ok) continue;
    double score = 0.0;
    bool any = false;
    for (const auto& t : terms) {
      const uint64_t tf = static_cast<uint64_t>(std::count(d.tokens.begin(), d.tokens.end(), t));
      if (tf == 0) continue;
      any = true;
      score += text::bm25_term_score(tf, d.tokens.size(), avgdl,
                                     text::bm25_idf(stats.document_count, stats.document_frequencies.at(t)));
    }
    if (any && score > 0.0) rs.push_back({i, score});
  }
  std::sort(rs.begin(), rs.end(), [](const R& a, const R& b) {
    return a.score > b.score || (a.score == b.score && a.ord < b.ord);
  });
  if (rs.size() > k) rs.resize(k);
  std::vector<TextV4Hit> out;
  for (const auto& r : rs) out.push_back({docs[r.ord].node, docs[r.ord].lsn, 1000 + docs[r.ord].lsn, r.score});
  return out;
}


}  // namespace velk::text_v4::testing
