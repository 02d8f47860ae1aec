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
#include "storage/text/bm25.h"
#include "storage/text/tokenize.h"

namespace velk::text_v4 {
namespace {

using search::MemoryRangeSource;

NodeId id(uint64_t n) {
  Uuid::Bytes b{};
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  b[0] = 0x42;
  return NodeId(b);
}

NativeFilterValue fv(NativeFilterValue::Payload p) { return NativeFilterValue(std::move(p)); }
NativeFilterValue str_v(std::string s) { return fv(NativeFilterValue::Payload(std::in_place_type<std::string>, s)); }
NativeFilterValue int_v(int64_t v) { return fv(NativeFilterValue::Payload(std::in_place_type<int64_t>, v)); }

SearchLsmState text_state() {
  SearchLsmState s;
  s.index_name = "docs";
  s.kind = SearchIndexKind::Text;
  s.catalog_signature = "search-lsm-v1:docs";
  s.generation_id = Uuid::from_bytes(std::span<const uint8_t, 16>(id(7).bytes()));
  return s;
}

TextV4SegmentSpec spec_for(SearchSegmentRole role, std::vector<std::string> filters = {}) {
  TextV4SegmentSpec spec;
  spec.lineage = search::SearchSegmentLineage::of(text_state());
  spec.sst_id = Uuid::from_bytes(std::span<const uint8_t, 16>(id(99).bytes()));
  spec.role = role;
  spec.event_ranges = {{1, 5}};
  spec.filter_properties = std::move(filters);
  return spec;
}

struct Doc {
  NodeId node;
  uint64_t lsn;
  std::vector<std::string> tokens;
  std::vector<std::pair<std::string, NativeFilterValue>> filters;
};

struct Built {
  std::shared_ptr<MemoryRangeSource> source;
  SearchSegmentRef segment;
  std::shared_ptr<const TextV4Segment> opened;
};

Built build_and_open(const TextV4SegmentSpec& spec, const std::vector<TextV4SegmentEntry>& muts,
                     const TextV4WriteParams& params = {}) {
  auto written = write_segment(spec, muts, params);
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

std::vector<TextV4SegmentEntry> live_mutations(const std::vector<Doc>& docs) {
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
std::vector<Doc> corpus(size_t n, uint64_t seed) {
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

GlobalBm25Statistics stats_of(const std::vector<Doc>& docs) {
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
const std::set<std::string> kAdvertised = {"color", "few", "flag", "hundred", "mod", "rank", "score"};

bool passes(const Doc& d, const std::vector<NativeFilterClause>& clauses) {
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

bool has_phrase(const Doc& d, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  for (size_t i = 0; i + phrase.size() <= d.tokens.size(); ++i) {
    if (std::equal(phrase.begin(), phrase.end(), d.tokens.begin() + static_cast<ptrdiff_t>(i))) return true;
  }
  return false;
}

// The reference ranking: BM25 summed in ascending term order.
std::vector<TextV4Hit> brute_force(const std::vector<Doc>& docs, const text::TextQueryTerms& q,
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

TEST(TextV4, RoundTripMatchesBruteForce) {
  const auto docs = corpus(700, 3);
  TextV4WriteParams small_blocks;
  small_blocks.dictionary_block_terms = 16;
  auto b = build_and_open(spec_for(SearchSegmentRole::Base, {"color", "flag", "rank", "score"}), live_mutations(docs),
                          small_blocks);
  ASSERT_TRUE(b.opened);
  // Opening costs the probe and the footer.
  EXPECT_EQ(b.source->ranges_calls() + b.source->range_calls(), 2u);
  EXPECT_GT(b.opened->footer.dictionary_blocks.size(), 4u);
  auto common = lookup_term(*b.opened, "common");
  ASSERT_TRUE(common.has_value() && common->has_value());
  EXPECT_GT((*common)->live_df, 256u);
  EXPECT_GE((*common)->posting_blocks.size(), 3u);

  const auto stats = stats_of(docs);
  search::SearchWorkspacePool pool(1ull << 30);
  struct Case {
    const char* query;
    std::vector<NativeFilterClause> filters;
    size_t k;
  };
  const std::vector<Case> cases = {
      {"w1", {}, 10},
      {"w1 w2 w3 common", {}, 25},
      {"common", {}, 1000},
      {"\"w0 w1\"", {}, 50},
      {"w5 \"東京タワー\"", {}, 20},
      {"da*", {}, 30},
      {"w1* q*", {}, 40},
      {"common w0", {{"color", {str_v("red")}}}, 100},
      {"common", {{"color", {str_v("blue"), str_v("green")}}, {"rank", {int_v(-3), int_v(0), int_v(55)}}}, 100},
      {"common w2", {{"flag", {fv(NativeFilterValue::Payload(true))}}}, 1000},
      {"common", {{"score", {fv(NativeFilterValue::Payload(-1.0)), fv(NativeFilterValue::Payload(0.0))}}}, 1000},
      {"common", {{"absent_property", {str_v("x")}}}, 7},
      {"common", {{"color", {str_v("purple")}}}, 7},
      {"nothing_here", {}, 10},
  };
  for (const auto& c : cases) {
    const auto q = text::text_query_terms(c.query);
    auto got = exact_search(*b.opened, q, c.filters, stats, c.k, pool, nullptr);
    ASSERT_TRUE(got.has_value()) << c.query << ": " << got.error().to_string();
    const auto want = brute_force(docs, q, c.filters, stats, c.k);
    ASSERT_EQ(got->hits.size(), want.size()) << c.query;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->hits[i], want[i]) << c.query << " hit " << i;
    }
    EXPECT_LE(got->peak_modeled_bytes, got->reserved_bytes);
  }
  EXPECT_EQ(pool.free_bytes(), pool.capacity_bytes());
}

TEST(TextV4, FilterSetsEqualTheModel) {
  // 6,400 documents: 100 bitmap words decide sparse against dense.
  std::vector<Doc> docs;
  for (size_t i = 0; i < 6400; ++i) {
    Doc d{id(i + 1), 1, {"t"}, {}};
    if (i < 99) d.filters.push_back({"few", int_v(1)});
    if (i < 100) d.filters.push_back({"hundred", int_v(1)});
    d.filters.push_back({"mod", int_v(static_cast<int64_t>(i % 7))});
    docs.push_back(std::move(d));
  }
  auto b = build_and_open(spec_for(SearchSegmentRole::Base, {"few", "hundred", "mod"}), live_mutations(docs));
  ASSERT_TRUE(b.opened);
  auto set_of = [&](std::vector<NativeFilterClause> clauses) {
    auto r = query_filter_bitmap(*b.opened, clauses, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r->first;
  };
  auto model = [&](const std::vector<NativeFilterClause>& clauses) {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (passes(docs[i], clauses)) out.push_back(i);
    }
    return out;
  };
  auto members = [&](const TextV4FilterSet& s) {
    std::vector<uint64_t> out;
    for (uint64_t i = 0; i < docs.size(); ++i) {
      if (s.passes(i)) out.push_back(i);
    }
    return out;
  };
  using K = TextV4FilterSet::Kind;
  EXPECT_EQ(set_of({{"missing", {int_v(1)}}}).kind, K::None);
  const std::vector<NativeFilterClause> few{{"few", {int_v(1)}}};
  const std::vector<NativeFilterClause> hundred{{"hundred", {int_v(1)}}};
  EXPECT_EQ(set_of(few).kind, K::Sparse);
  EXPECT_EQ(members(set_of(few)), model(few));
  auto h = set_of(hundred);
  EXPECT_EQ(h.kind, K::Dense);
  EXPECT_EQ(h.bitmap.size(), 800u);
  EXPECT_EQ(members(h), model(hundred));
  const std::vector<NativeFilterClause> mods{{"mod", {int_v(2), int_v(5), int_v(40)}}, {"hundred", {int_v(1)}}};
  EXPECT_EQ(members(set_of(mods)), model(mods));
  const std::vector<NativeFilterClause> none{{"mod", {int_v(40)}}};
  auto empty = set_of(none);
  EXPECT_EQ(empty.kind, K::Sparse);
  EXPECT_TRUE(empty.ordinals.empty());
  const std::vector<NativeFilterClause> disjoint{{"mod", {int_v(1)}}, {"mod", {int_v(2)}}};
  EXPECT_TRUE(members(set_of(disjoint)).empty());
  // The segment stores "mod" values densely and "few" sparsely.
  const auto& dir = b.opened->footer.filter_properties;
  ASSERT_EQ(dir.size(), 3u);
  EXPECT_EQ(dir[0].values[0].encoding, search::FilterPostingEncoding::Sparse);
  EXPECT_EQ(dir[2].values[0].encoding, search::FilterPostingEncoding::Dense);
}

TEST(TextV4, DistinctValueCapLeavesThePropertyOut) {
  for (size_t distinct : {4096u, 4097u}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < distinct; ++i) docs.push_back({id(i + 1), 1, {"t"}, {{"title", int_v(static_cast<int64_t>(i))}, {"kind", int_v(1)}}});
    auto w = write_segment(spec_for(SearchSegmentRole::Base, {"kind", "title"}), live_mutations(docs));
    ASSERT_TRUE(w.has_value() && w->has_value());
    const auto& props = (*w)->segment.complete_filter_properties;
    if (distinct == 4096) {
      EXPECT_EQ(props, (std::vector<std::string>{"kind", "title"}));
    } else {
      EXPECT_EQ(props, (std::vector<std::string>{"kind"}));
    }
  }
}

TEST(TextV4, DeltaSegments) {
  // Only deletions: an empty document table and negative frequencies.
  std::vector<TextV4SegmentEntry> deletions{{id(1), 9, std::nullopt}, {id(2), 9, std::nullopt}};
  auto spec = spec_for(SearchSegmentRole::Delta);
  spec.document_delta = -2;
  spec.total_length_delta = -7;
  spec.term_df_deltas = {{"gone", -2}, {"kept", 0}};
  auto b = build_and_open(spec, deletions);
  ASSERT_TRUE(b.opened);
  EXPECT_EQ(b.opened->footer.document_table.count, 0u);
  EXPECT_EQ(b.opened->footer.postings_region.length, 0u);
  EXPECT_EQ(b.segment.suppress_count, 2u);
  auto gone = lookup_term(*b.opened, "gone");
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_EQ((*gone)->delta_df, -2);
  EXPECT_EQ((*gone)->live_df, 0u);
  EXPECT_FALSE(lookup_term(*b.opened, "kept")->has_value());
  GlobalBm25Statistics stats{10, 50, {{"gone", 1}}};
  search::SearchWorkspacePool pool(1 << 20);
  EXPECT_TRUE(exact_search(*b.opened, text::text_query_terms("gone"), {}, stats, 5, pool, nullptr)->hits.empty());

  // A base segment refuses what a delta carries.
  auto base = spec_for(SearchSegmentRole::Base);
  auto refused = write_segment(base, deletions);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "precondition failed: text v4 base segment cannot suppress a node");
  EXPECT_EQ(segment_statistics(false, -3, 0).error().to_string(),
            "invariant violation: text v4 base document count is negative or exceeds u64");
  EXPECT_EQ(segment_statistics(true, -3, 0).value(),
            (SearchSegmentStats{SearchSegmentStats::Text{SearchStatCount{SearchStatCount::Delta{-3}},
                                                         SearchStatCount{SearchStatCount::Delta{0}}, 0}}));
  EXPECT_FALSE(write_segment(spec, {})->has_value());
}

TEST(TextV4, SearchEdges) {
  std::vector<Doc> docs;
  for (size_t i = 0; i < 4; ++i) docs.push_back({id(i + 1), 1, {"same", "words"}, {}});
  auto b = build_and_open(spec_for(SearchSegmentRole::Base), live_mutations(docs));
  ASSERT_TRUE(b.opened);
  const auto stats = stats_of(docs);
  search::SearchWorkspacePool empty_pool(0);
  // k = 0 reserves nothing; k = 1 must reserve.
  auto none = exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 0, empty_pool, nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 1, empty_pool, nullptr).error().kind(),
            StorageError::Kind::QueryWorkspaceExceeded);
  search::SearchWorkspacePool pool(1 << 24);
  // Equal scores: the smaller ordinal wins; df = N still scores above 0.
  auto one = exact_search(*b.opened, text::text_query_terms("same"), {}, stats, 1, pool, nullptr);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->hits.size(), 1u);
  EXPECT_EQ(one->hits[0].node_id, id(1));
  EXPECT_GT(one->hits[0].score, 0.0);
  // A phrase token absent from the segment empties the result.
  EXPECT_TRUE(exact_search(*b.opened, text::text_query_terms("same \"words absent\""), {}, stats, 5, pool, nullptr)
                  ->hits.empty());
  GlobalBm25Statistics zero{0, 0, {}};
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, zero, 1, pool, nullptr).error().to_string(),
            "invariant violation: global BM25 statistics are inconsistent");
  GlobalBm25Statistics missing{4, 8, {{"words", 4}}};
  EXPECT_EQ(exact_search(*b.opened, text::text_query_terms("same"), {}, missing, 1, pool, nullptr).error().to_string(),
            "invariant violation: global BM25 statistics omit query term same");
}

TEST(TextV4, DeadlineFiresAtMultiplesOf1024Documents) {
  for (size_t n : {1023u, 1024u}) {
    std::vector<Doc> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back({id(i + 1), 1, {"x"}, {}});
    auto b = build_and_open(spec_for(SearchSegmentRole::Base), live_mutations(docs));
    ASSERT_TRUE(b.opened);
    runtime::QueryContext ctx;
    ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    search::SearchWorkspacePool pool(1 << 26);
    auto r = exact_search(*b.opened, text::text_query_terms("x"), {}, stats_of(docs), 3, pool, &ctx);
    if (n == 1023) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StorageError::Kind::Timeout);
    }
  }
}

TEST(TextV4, TermLookupAndPrefixExpansion) {
  std::vector<Doc> docs;
  std::vector<std::string> words = {"aa", "ab", "abc", "abd", "abz", "b", "c"};
  for (int i = 0; i < 80; ++i) words.push_back(fmt::format("pre{:03}", i));
  for (size_t i = 0; i < words.size(); ++i) docs.push_back({id(i + 1), 1, {words[i]}, {}});
  TextV4WriteParams params;
  params.dictionary_block_terms = 3;  // ["aa".."abc"], ["abd".."b"], ...
  auto b = build_and_open(spec_for(SearchSegmentRole::Base), live_mutations(docs), params);
  ASSERT_TRUE(b.opened);
  b.source->reset_counts();
  EXPECT_FALSE(lookup_term(*b.opened, "a")->has_value());   // before the first block
  EXPECT_FALSE(lookup_term(*b.opened, "zz")->has_value());  // after the last
  EXPECT_FALSE(lookup_term(*b.opened, "abcz")->has_value());  // between two blocks
  EXPECT_EQ(b.source->range_calls(), 0u);
  EXPECT_FALSE(lookup_term(*b.opened, "aab")->has_value());  // inside a block's range
  EXPECT_EQ(b.source->range_calls(), 1u);
  EXPECT_EQ(expand_prefix(*b.opened, "ab").value(), (std::vector<std::string>{"ab", "abc", "abd", "abz"}));
  EXPECT_EQ(expand_prefix(*b.opened, "pre").value().size(), 64u);
  EXPECT_EQ(expand_prefix(*b.opened, "pre").value().back(), "pre063");
  b.source->reset_counts();
  EXPECT_TRUE(expand_prefix(*b.opened, "zz").value().empty());
  EXPECT_EQ(b.source->range_calls(), 0u);
  EXPECT_EQ(dictionary_block_step(*b.opened, 99).error().to_string(),
            fmt::format("invariant violation: text v4 dictionary block 99 leaves the {}-block directory",
                        b.opened->footer.dictionary_blocks.size()));
}

TEST(TextV4, BlockMaxWindow) {
  auto cursor = [](std::vector<std::pair<uint64_t, uint64_t>> spans, std::vector<double> bounds) {
    TextV4Cursor c;
    for (auto [first, last] : spans) {
      TextV4PostingBlockRef b;
      b.first_ordinal = first;
      b.last_ordinal = last;
      c.blocks.push_back(b);
    }
    c.upper_bounds = std::move(bounds);
    return c;
  };
  uint64_t skipped = 0;
  std::vector<TextV4Cursor> cs{cursor({{0, 10}, {11, 20}}, {1.0, 1.0}), cursor({{5, 15}}, {2.0})};
  // Bound 3.0 equal to θ: evaluated, nothing skipped.
  EXPECT_EQ(block_max_window(cs, true, 3.0, skipped).value(), false);
  EXPECT_EQ(block_max_window(cs, false, 5.0, skipped).value(), false);
  // Below θ: every block ending at or before 10 is skipped; the second
  // cursor's block straddles the window end and is entered past it.
  EXPECT_EQ(block_max_window(cs, true, 3.5, skipped).value(), true);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(cs[0].next_block, 1u);
  EXPECT_FALSE(cs[0].skip_floor.has_value());
  EXPECT_EQ(cs[1].next_block, 0u);
  EXPECT_EQ(cs[1].skip_floor, 10u);
  std::vector<TextV4Cursor> lost{cursor({{0, 10}}, {})};
  EXPECT_EQ(block_max_window(lost, true, 1.0, skipped).error().to_string(),
            "invariant violation: text v4 block-max cursor lost an authenticated upper bound");
}

// Rewrites the footer CRC in the trailer after a footer byte was changed.
void fix_footer_crc(std::string& obj) {
  uint64_t len;
  std::memcpy(&len, obj.data() + obj.size() - 12, 8);
  const uint32_t crc = checksum::crc32(std::string_view(obj).substr(obj.size() - 20 - len, len));
  std::memcpy(obj.data() + obj.size() - 4, &crc, 4);
}

TEST(TextV4, SingleByteCorruptions) {
  const auto docs = corpus(300, 11);
  auto w = write_segment(spec_for(SearchSegmentRole::Base, {"color"}), live_mutations(docs));
  ASSERT_TRUE(w.has_value() && w->has_value());
  const std::string good = (*w)->object;
  const SearchSegmentRef seg = (*w)->segment;
  auto src = std::make_shared<MemoryRangeSource>(good);
  auto opened = open_segment(src, good.size(), text_state(), seg);
  ASSERT_TRUE(opened.has_value());
  const auto& f = (*opened)->footer;
  const uint64_t footer_start = (*opened)->footer_start;
  const auto& dict0 = f.dictionary_blocks[0].block;
  auto term0 = lookup_term(**opened, f.dictionary_blocks[0].first_term).value().value();
  const auto& post0 = term0.posting_blocks[0].block;
  const auto& filt0 = f.filter_properties[0].values[0].block;

  // Opens the damaged object and runs a query that touches every region.
  auto run = [&](std::string obj) -> std::string {
    auto s = std::make_shared<MemoryRangeSource>(std::move(obj));
    auto seg_open = open_segment(s, s->bytes().size(), text_state(), seg);
    if (!seg_open) return seg_open.error().to_string();
    search::SearchWorkspacePool pool(1ull << 30);
    const std::vector<NativeFilterClause> clauses{{"color", {f.filter_properties[0].values[0].value}}};
    auto q = text::text_query_terms(term0.term);
    auto r = exact_search(**seg_open, q, {}, stats_of(docs), 1000, pool, nullptr);
    if (!r) return r.error().to_string();
    auto filter = query_filter_bitmap(**seg_open, clauses, nullptr);
    if (!filter) return filter.error().to_string();
    auto v = search_delta::read_version_header(s, f.wire.version_table);
    if (!v) return v.error().to_string();
    auto scrub = search_delta::scrub_version_pages(*v);
    return scrub ? "ok" : scrub.error().to_string();
  };
  EXPECT_EQ(run(good), "ok");
  struct Case {
    const char* name;
    size_t at;
    bool fix_crc;
    std::string want;
  };
  const std::string p = "invariant violation: ";
  const size_t trailer = good.size() - 20;
  // Byte 2 of the encoded footer is the first byte of the wire footer version.
  const std::vector<Case> cases = {
      {"magic", 0, false, p + "text v4 magic/trailer range probes are malformed"},
      {"trailer magic", trailer + 3, false, p + "text v4 trailer magic/length mismatch"},
      {"footer length", trailer + 15, false, p + "text v4 footer length is invalid"},
      {"footer crc", trailer + 17, false, p + "text v4 footer checksum mismatch"},
      {"footer byte", footer_start + 5, false, p + "text v4 footer checksum mismatch"},
      {"footer version", footer_start, true, p + "text v4 footer version/generation kind is unsupported"},
      {"wire version", footer_start + 2, true, p + "search segment wire footer disagrees with manifest lineage"},
      {"dictionary block", dict0.offset + 3, false, p + "text v4 dictionary block compressed checksum mismatch"},
      {"posting block", post0.offset + 3, false, p + "text v4 posting block compressed checksum mismatch"},
      {"filter block", filt0.offset + 1, false, p + "text v4 filter posting block compressed checksum mismatch"},
      {"document reserved", f.document_table.offset + 40 * term0.posting_blocks[0].first_ordinal + 37, false, p + "text v4 document record is malformed"},
      {"version header", 8 + 30, false, p + "search version table header checksum mismatch"},
      {"version record", 8 + 160 + 20, false, p + "search version page length/checksum mismatch"},
  };
  for (const auto& c : cases) {
    std::string bad = good;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x5a);
    if (c.fix_crc) fix_footer_crc(bad);
    EXPECT_EQ(run(bad), c.want) << c.name;
  }
  // The statistics in the manifest must agree with the footer.
  SearchSegmentRef other = seg;
  other.content_xxh3 ^= 1;
  EXPECT_EQ(open_segment(src, good.size(), text_state(), other).error().to_string(),
            p + "search segment wire footer disagrees with manifest lineage");
}

TEST(TextV4, FormatPieces) {
  // Sparse ordinals 3, 4, 200 and the non-canonical form of the same gap.
  std::string sparse;
  append_varint(sparse, 3);
  append_varint(sparse, 1);
  append_varint(sparse, 196);
  EXPECT_EQ(sparse, std::string("\x03\x01\xc4\x01", 4));
  auto ok = decode_filter_posting(sparse, 3, search::FilterPostingEncoding::Sparse, 201);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ordinals, (std::vector<uint64_t>{3, 4, 200}));
  const std::string p = "invariant violation: ";
  auto err = [](auto r) { return r.has_value() ? std::string("ok") : r.error().to_string(); };
  using E = search::FilterPostingEncoding;
  EXPECT_EQ(err(decode_filter_posting(std::string("\x03\x01\xc4\x81\x00", 5), 3, E::Sparse, 201)),
            p + "text v4 sparse varint is not canonical");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x05\x00", 2), 2, E::Sparse, 10)),
            p + "text v4 sparse filter ordinals are not increasing");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x0a", 1), 1, E::Sparse, 10)),
            p + "text v4 sparse filter ordinal leaves document table");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x01\x01", 2), 1, E::Sparse, 10)),
            p + "text v4 sparse filter posting has trailing bytes");
  EXPECT_EQ(err(decode_filter_posting(std::string("\x81", 1), 1, E::Sparse, 10)), p + "text v4 sparse varint is truncated");
  EXPECT_EQ(err(decode_filter_posting(std::string(9, '\xff') + "\x02", 1, E::Sparse, 10)),
            p + "text v4 sparse varint overflows");
  EXPECT_EQ(err(decode_filter_posting(std::string(9, '\xff') + "\x81\x00", 1, E::Sparse, 10)),
            p + "text v4 sparse varint is too long");
  // A dense posting over 65 documents is 16 bytes; bit 65 is past the end.
  std::string dense(16, '\0');
  dense[0] = 1;
  dense[8] = 2;
  EXPECT_EQ(err(decode_filter_posting(dense, 2, E::Dense, 65)),
            p + "text v4 dense filter bitmap/cardinality is inconsistent");
  dense[8] = 1;
  EXPECT_EQ(err(decode_filter_posting(dense, 2, E::Dense, 65)), "ok");
  EXPECT_EQ(err(decode_filter_posting(dense.substr(8), 2, E::Dense, 65)),
            p + "text v4 dense filter bitmap length is inconsistent");

  TextV4BlockRef ref;
  ref.stored_len = 1;
  ref.raw_len = 536870912;
  ref.xxh3 = 1;
  EXPECT_TRUE(check_block_limits(ref).has_value());
  for (auto mutate : std::vector<std::function<void(TextV4BlockRef&)>>{
           [](TextV4BlockRef& r) { r.raw_len = 536870913; }, [](TextV4BlockRef& r) { r.stored_len = 268435457; },
           [](TextV4BlockRef& r) { r.xxh3 = 0; }}) {
    TextV4BlockRef bad = ref;
    mutate(bad);
    EXPECT_EQ(err(check_block_limits(bad)), p + "text v4 block reference exceeds wire limits");
  }
  // An over-long frame reports raw_len + 1.
  auto [stored, block] = compress_block("abcdef", 3, 0).value();
  TextV4BlockRef shorter = block;
  shorter.raw_len = 4;
  EXPECT_EQ(err(fetch_block(stored, shorter, "posting block")),
            p + "text v4 posting block range returned 5 bytes, expected 4");
  EXPECT_EQ(fetch_block(stored, block, "posting block").value(), "abcdef");

  // Trailer and footer limits.
  EXPECT_EQ(err(decode_footer_bytes({})), p + "text v4 footer length is invalid");
  std::vector<uint8_t> junk{1, 0, 0};
  EXPECT_EQ(err(decode_footer_bytes(junk)).substr(0, p.size() + 30), p + "text v4 footer decode failed: ");
}

TEST(TextV4, NativeFilterValueOrderAndWireForm) {
  using P = NativeFilterValue::Payload;
  std::vector<NativeFilterValue> ordered = {
      fv(P(false)), fv(P(true)), int_v(-5), int_v(3), fv(P(0.0)), fv(P(1.0)), fv(P(2.0)), fv(P(-1.0)), fv(P(-2.0)),
      str_v(""), str_v("a"), str_v("ab"), str_v("b"),
      fv(P(std::in_place_type<std::vector<uint8_t>>, std::vector<uint8_t>{0x01})),
      fv(P(std::in_place_type<NativeFilterValue::Date>, NativeFilterValue::Date{-1})),
      fv(P(std::in_place_type<NativeFilterValue::Date>, NativeFilterValue::Date{2})),
      fv(P(std::in_place_type<NativeFilterValue::DateTime>, NativeFilterValue::DateTime{-9}))};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(NativeFilterValue::less(ordered[i], ordered[i + 1])) << i;
    EXPECT_LT(ordered[i].ordered_key(), ordered[i + 1].ordered_key()) << i;
  }
  for (const auto& v : ordered) {
    auto from_key = NativeFilterValue::from_ordered_key(v.ordered_key());
    ASSERT_TRUE(from_key.has_value());
    EXPECT_EQ(NativeFilterValue::compare(*from_key, v), 0);
    byte_codec::ByteWriter w;
    v.encode(w);
    EXPECT_EQ(w.size(), v.encoded_size());
    byte_codec::ByteReader r(w.view());
    auto back = NativeFilterValue::decode(r);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(NativeFilterValue::compare(*back, v), 0);
    EXPECT_TRUE(r.at_end());
  }
  EXPECT_EQ(NativeFilterValue::from_ordered_key("").error(), "vector filter value is empty");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\0\2", 2)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\7", 1)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_EQ(NativeFilterValue::from_ordered_key(std::string("\1\0", 2)).error(),
            "vector filter value has an invalid ordered encoding");
  EXPECT_TRUE(NativeFilterValue::from_ordered_key(std::string("\3", 1)).has_value());  // empty string
  byte_codec::ByteWriter bad;
  bad.u32(7);
  byte_codec::ByteReader r(bad.view());
  EXPECT_FALSE(NativeFilterValue::decode(r).has_value());
  search::SearchBlockRef block;
  byte_codec::ByteWriter bw;
  block.encode(bw);
  EXPECT_EQ(bw.size(), 28u);
}


// ---- external builder ----

search::IndexBuildConfig config_with(uint64_t budget) {
  search::IndexBuildConfig c;
  c.memory_budget_bytes = budget;
  return c;
}

TextV4BuildContext context_with(std::vector<std::string> filters = {}) {
  TextV4BuildContext c;
  c.event_ranges = {{1, 5}};
  c.complete_filter_properties = std::move(filters);
  c.segment_id = Uuid::from_bytes(std::span<const uint8_t, 16>(id(99).bytes()));
  return c;
}

TextV4Image image(std::string text, FilterMap filters = {}) { return TextV4Image{std::move(text), std::move(filters)}; }

std::string read_artifact(TextV4Artifact& a) {
  std::string out(a.length, '\0');
  EXPECT_TRUE(search::read_exact(a.file.fd(), {reinterpret_cast<uint8_t*>(out.data()), out.size()}).has_value());
  return out;
}

TEST(TextV4Builder, CreationChecks) {
  const std::string p = "precondition failed: ";
  auto make = [](search::IndexBuildConfig c, TextV4BuildContext ctx, SearchLsmState st = text_state()) {
    auto b = TextV4ExternalBuilder::create(st, std::move(ctx), std::move(c), true);
    return b.has_value() ? std::string("ok") : b.error().to_string();
  };
  EXPECT_EQ(make(config_with(262143), context_with()),
            p + "text v4 external memory budget 262143 is below minimum 262144");
  EXPECT_EQ(make(config_with(262144), context_with()), "ok");
  auto touching = context_with();
  touching.event_ranges = {{0, 5}, {5, 9}};
  EXPECT_EQ(make(config_with(262144), touching), "ok");
  for (auto ranges : std::vector<std::vector<SearchEventRange>>{{{0, 5}, {4, 9}}, {}, {{3, 3}}}) {
    auto ctx = context_with();
    ctx.event_ranges = ranges;
    EXPECT_EQ(make(config_with(262144), ctx),
              "invariant violation: search delta event ranges are empty, invalid, or overlapping");
  }
  auto vector_state = text_state();
  vector_state.kind = SearchIndexKind::Vector;
  EXPECT_EQ(make(config_with(262144), context_with(), vector_state),
            "invariant violation: text v4 build context disagrees with text generation");
  EXPECT_EQ(make(config_with(262144), context_with({"ok", ""})),
            "invariant violation: text v4 complete filter property is empty");
}

TEST(TextV4Builder, PushTable) {
  const std::string p = "precondition failed: ";
  struct Case {
    const char* name;
    bool is_delta;
    uint64_t budget;
    std::vector<TextV4Mutation> pushes;
    std::string want;  // the first failure, or "ok"
  };
  const std::vector<Case> cases = {
      {"lsn zero", true, 1 << 20, {{id(1), 0, std::nullopt, image("a")}}, p + "text v4 external mutation uses reserved LSN zero"},
      {"repeated id", true, 1 << 20, {{id(1), 1, std::nullopt, image("a")}, {id(1), 2, std::nullopt, image("b")}},
       p + "text v4 external builder requires strictly ascending NodeIds"},
      {"descending", true, 1 << 20, {{id(2), 1, std::nullopt, image("a")}, {id(1), 2, std::nullopt, image("b")}},
       p + "text v4 external builder requires strictly ascending NodeIds"},
      {"base with before", false, 1 << 20, {{id(1), 1, image("a"), image("b")}},
       p + "text v4 base requires before=None and one live after-image"},
      {"base delete", false, 1 << 20, {{id(1), 1, std::nullopt, std::nullopt}},
       p + "text v4 base requires before=None and one live after-image"},
      {"8193 bytes at 1 MiB", true, 1 << 20, {{id(1), 1, image(std::string(4096, 'a')), image(std::string(4097, 'b'))}},
       p + "one text v4 mutation can require more than the 524288-byte per-record workspace"},
      {"8192 bytes at 1 MiB", true, 1 << 20, {{id(1), 1, image(std::string(4096, 'a')), image(std::string(4096, 'b'))}},
       "ok"},
      {"unadvertised filter", true, 1 << 20, {{id(1), 1, std::nullopt, image("a", {{"secret", int_v(1)}})}},
       p + "text v4 payload contains an unadvertised native-filter property"},
      {"advertised filter", true, 1 << 20, {{id(1), 1, std::nullopt, image("a", {{"color", str_v("red")}})}}, "ok"},
  };
  for (const auto& c : cases) {
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"color"}), config_with(c.budget), c.is_delta);
    ASSERT_TRUE(b.has_value()) << c.name;
    std::string got = "ok";
    for (const auto& m : c.pushes) {
      auto r = b->push(m);
      if (!r) {
        got = r.error().to_string();
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (got != "ok") {
      // A failed push poisons the builder for good.
      EXPECT_EQ(b->push({id(1000), 5, std::nullopt, image("x")}).error().to_string(),
                p + "text v4 external builder is poisoned by an earlier push failure")
          << c.name;
      EXPECT_EQ(std::move(*b).finish().error().to_string(), p + "cannot finish a poisoned text v4 external builder");
    }
  }
}

TEST(TextV4Builder, DeltaMutationsAndNoOps) {
  // Only no-ops: no artifact, no file.
  auto noop = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true);
  ASSERT_TRUE(noop->push({id(1), 3, image("Hello, World"), image("hello world!")}).has_value());
  ASSERT_TRUE(noop->push({id(2), 3, std::nullopt, std::nullopt}).has_value());
  auto nothing = std::move(*noop).finish();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());

  auto b = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true);
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(b->push({id(1), 7, std::nullopt, image("alpha beta")}).has_value());         // insert
  ASSERT_TRUE(b->push({id(2), 8, image("alpha gamma"), std::nullopt}).has_value());        // delete
  ASSERT_TRUE(b->push({id(3), 9, image("beta gamma"), image("beta delta delta")}).has_value());  // update
  auto art = std::move(*b).finish();
  ASSERT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
  const std::string bytes = read_artifact(**art);
  EXPECT_EQ(bytes.substr(0, 8), "VELKFT04");
  const auto& seg = (*art)->segment;
  EXPECT_EQ(seg.mutation_count, 3u);
  EXPECT_EQ(seg.live_payload_count, 2u);
  EXPECT_EQ(seg.suppress_count, 1u);
  EXPECT_EQ(seg.min_lsn, 7u);
  EXPECT_EQ(seg.max_lsn, 9u);
  // Documents +1 -1 +-0; tokens +2 -2 +1.
  EXPECT_EQ(seg.stats, (SearchSegmentStats{SearchSegmentStats::Text{SearchStatCount{SearchStatCount::Delta{0}},
                                                                     SearchStatCount{SearchStatCount::Delta{1}}, 0}}));
  auto src = std::make_shared<MemoryRangeSource>(bytes);
  auto s = open_segment(src, bytes.size(), text_state(), seg);
  ASSERT_TRUE(s.has_value()) << s.error().to_string();
  auto df = [&](const char* t) -> std::pair<int64_t, uint64_t> {
    auto e = lookup_term(**s, t).value();
    return e ? std::pair{e->delta_df, e->live_df} : std::pair<int64_t, uint64_t>{0, 0};
  };
  EXPECT_EQ(df("alpha"), (std::pair<int64_t, uint64_t>{0, 1}));  // +1 insert, -1 delete, still one posting
  EXPECT_EQ(df("beta"), (std::pair<int64_t, uint64_t>{1, 2}));   // +1 insert; the update keeps it (-1 +1)
  EXPECT_EQ(df("gamma"), (std::pair<int64_t, uint64_t>{-2, 0}));
  EXPECT_EQ(df("delta"), (std::pair<int64_t, uint64_t>{1, 1}));
  auto v = search_delta::read_version_header(src, (*s)->footer.wire.version_table);
  ASSERT_TRUE(v.has_value());
  auto recs = search_delta::read_version_page(*v, 0).value();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_FALSE(recs[1].is_live());
  EXPECT_EQ(recs[1].payload_fingerprint, search_delta::kCanonicalSuppressionFingerprint);
  EXPECT_EQ(recs[2].live_ordinal, 1u);
}

TEST(TextV4Builder, SpillsCascadeAndMatchBruteForce) {
  for (bool as_delta : {false, true}) {
    auto docs = corpus(500, as_delta ? 21 : 20);
    std::vector<std::string> texts;
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"color", "rank"}), config_with(262144), as_delta);
    ASSERT_TRUE(b.has_value());
    for (auto& d : docs) {
      // Rebuild each document's text so the builder tokenises it itself.
      std::string text;
      for (const auto& t : d.tokens) text += t + " ";
      FilterMap filters;
      for (const auto& [name, value] : d.filters) {
        if (name == "color" || name == "rank") filters.insert_or_assign(name, value);
      }
      d.filters.assign(filters.begin(), filters.end());
      d.tokens = text::tokenize(text);
      auto r = b->push({d.node, d.lsn, std::nullopt, image(text, filters)});
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }
    const auto levels = b->run_levels();
    const auto stats = b->statistics();
    EXPECT_GE(stats.spilled_runs, 3u);
    EXPECT_GE(stats.run_merges, 1u);
    // One run per level: the occupied levels spell the spill count in binary.
    uint64_t spelled = 0;
    for (size_t i = 0; i < levels.size(); ++i) spelled |= uint64_t{levels[i]} << i;
    EXPECT_EQ(spelled, stats.spilled_runs);
    auto art = std::move(*b).finish();
    ASSERT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
    EXPECT_LE((*art)->statistics.peak_logical_bytes, 262144u);
    const std::string bytes = read_artifact(**art);
    auto src = std::make_shared<MemoryRangeSource>(bytes);
    auto s = open_segment(src, bytes.size(), text_state(), (*art)->segment);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(src->ranges_calls() + src->range_calls(), 2u);
    const auto global = stats_of(docs);
    search::SearchWorkspacePool pool(1ull << 30);
    for (const char* query : {"common w1", "\"w0 w1\" w2", "da* w3", "東京タワー common"}) {
      for (const auto& filter : std::vector<std::vector<NativeFilterClause>>{{}, {{"color", {str_v("red")}}}}) {
        const auto q = text::text_query_terms(query);
        auto got = exact_search(**s, q, filter, global, 30, pool, nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        auto want = brute_force(docs, q, filter, global, 30);
        ASSERT_EQ(got->hits.size(), want.size()) << query;
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(got->hits[i].node_id, want[i].node_id) << query << " " << i;
          EXPECT_EQ(got->hits[i].score, want[i].score) << query << " " << i;
        }
      }
    }
  }
}

TEST(TextV4Runs, FileFaults) {
  auto write = [](std::vector<TextV4SortRecord> records) {
    auto w = TextV4RunWriter::create(std::nullopt);
    for (const auto& r : records) EXPECT_TRUE(w->write_record(r).has_value());
    return std::move(*w->finish());
  };
  auto read_all = [](TextV4Run run, uint64_t limit) -> std::string {
    auto r = TextV4RunReader::open(std::move(run), limit);
    if (!r) return r.error().to_string();
    for (;;) {
      auto rec = r->next_record();
      if (!rec) return rec.error().to_string();
      if (!*rec) return "ok";
    }
  };
  const std::string p = "invariant violation: ";
  EXPECT_EQ(read_all(write({TextV4SortRecord::occurrence("a", 0, 1, 0)}), 4096), "ok");
  {
    auto run = write({TextV4SortRecord::occurrence("a", 0, 1, 0)});
    ::pwrite(run.file.fd(), "x", 1, static_cast<off_t>(run.length));
    EXPECT_EQ(read_all(std::move(run), 4096), p + "text v4 run header length mismatch");
  }
  {
    auto run = write({TextV4SortRecord::term_delta("abc", 1, 0), TextV4SortRecord::occurrence("abc", 0, 1, 0)});
    ::pwrite(run.file.fd(), "z", 1, 28 + 5);  // a term byte
    EXPECT_EQ(read_all(std::move(run), 4096), p + "text v4 run checksum mismatch");
  }
  EXPECT_EQ(read_all(write({TextV4SortRecord::occurrence("a", 1, 1, 0)}), 4096),
            p + "text v4 run record tag/body is invalid");
  // A record the sort buffer admitted (term + 48 within the limit) reads back.
  const std::string long_key(4096 - 48, 'k');
  EXPECT_EQ(read_all(write({TextV4SortRecord::filter_posting(long_key, 3)}), 4096), "ok");
  EXPECT_EQ(read_all(write({TextV4SortRecord::filter_posting(long_key + "k", 3)}), 4096),
            p + "text v4 run record exceeds configured build budget");
  // The same record in two runs is refused by the merge.
  auto a = write({TextV4SortRecord::term_delta("t", 1, 4)});
  auto b = write({TextV4SortRecord::term_delta("t", 1, 4)});
  EXPECT_EQ(merge_runs(std::move(a), std::move(b), std::nullopt, 4096).error().to_string(),
            p + "duplicate text v4 record encountered while merging");
}

TEST(TextV4Builder, FooterAboveTheRecordLimitIsRefused) {
  // Many distinct filter values make the footer's filter directory larger
  // than max(4,096, B / 8) = 32 KiB at the smallest budget.
  auto b = TextV4ExternalBuilder::create(text_state(), context_with({"tag"}), config_with(262144), true);
  ASSERT_TRUE(b.has_value());
  for (uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(b->push({id(i + 1), 1, std::nullopt, image("w", {{"tag", int_v(static_cast<int64_t>(i))}})}).has_value());
  }
  auto art = std::move(*b).finish();
  ASSERT_FALSE(art.has_value());
  EXPECT_TRUE(art.error().to_string().starts_with("precondition failed: text v4 footer requires "));
  EXPECT_TRUE(art.error().to_string().ends_with(" bytes, above the configured footer workspace"));
}

TEST(TextV4Builder, LongFilterKeyReadsBackFromItsRun) {
  // A filter value whose sort key is just within the per-record limit: the
  // sort buffer admits it and the run reads it back; only the footer, which
  // repeats the value, is then too large for the smallest budget.
  auto b = TextV4ExternalBuilder::create(text_state(), context_with({"title"}), config_with(262144), true);
  ASSERT_TRUE(b.has_value());
  const std::string key = filter_sort_key("title", str_v(""));
  const std::string value(32768 - 48 - key.size(), 'v');
  ASSERT_EQ(filter_sort_key("title", str_v(value)).size() + 48, 32768u);
  ASSERT_TRUE(b->push({id(1), 1, std::nullopt, image("word", {{"title", str_v(value)}})}).has_value());
  auto art = std::move(*b).finish();
  ASSERT_FALSE(art.has_value());
  EXPECT_TRUE(art.error().to_string().starts_with("precondition failed: text v4 footer requires "))
      << art.error().to_string();
  // With a budget whose footer workspace holds it, the same push builds.
  auto roomy = TextV4ExternalBuilder::create(text_state(), context_with({"title"}), config_with(1 << 20), true);
  ASSERT_TRUE(roomy->push({id(1), 1, std::nullopt, image("word", {{"title", str_v(value)}})}).has_value());
  auto built = std::move(*roomy).finish();
  ASSERT_TRUE(built.has_value() && built->has_value());
}

TEST(TextV4Builder, ReconciledDeltaRun) {
  const std::string p = "precondition failed: ";
  auto fingerprint = [](const std::string& text) {
    return payload_fingerprint(PreparedTextV4Payload::from_image(image(text)).value()).value();
  };
  auto live = [&](uint64_t n, const std::string& text) {
    return TextV4ReconciledWinner{id(n), 5, {id(n), 5, fingerprint(text), uint64_t{0}}, image(text)};
  };
  auto gone = [](uint64_t n) {
    return TextV4ReconciledWinner{id(n), 5, {id(n), 5, search_delta::kCanonicalSuppressionFingerprint, std::nullopt},
                                  std::nullopt};
  };
  // Three live winners and two suppressions: the document delta lies in [-2, 3].
  for (int64_t d : {-3, -2, 3, 4}) {
    auto b = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true,
                                           TextV4ReconciledStatistics{d, 0});
    ASSERT_TRUE(b.has_value());
    for (auto w : {live(1, "a b"), gone(2), live(3, "b c"), gone(4), live(5, "c")}) {
      ASSERT_TRUE(b->push_reconciled(w).has_value());
    }
    ASSERT_TRUE(b->push_term_delta("a", 1).has_value());
    ASSERT_TRUE(b->push_term_delta("z", -1).has_value());
    EXPECT_EQ(b->push({id(9), 1, std::nullopt, image("x")}).error().to_string(),
              p + "text v4 reconciled DeltaRun requires push_reconciled");
    auto b2 = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true,
                                            TextV4ReconciledStatistics{d, 0});
    for (auto w : {live(1, "a b"), gone(2), live(3, "b c"), gone(4), live(5, "c")}) b2->push_reconciled(w);
    auto art = std::move(*b2).finish();
    if (d == -3 || d == 4) {
      ASSERT_FALSE(art.has_value());
      EXPECT_EQ(art.error().to_string(),
                p + fmt::format("text v4 reconciled document delta {} leaves feasible [-2, 3] bounds for 3 live and 2 "
                                "suppress winners",
                                d));
    } else {
      ASSERT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
    }
  }
  struct Case {
    const char* name;
    TextV4ReconciledWinner winner;
    std::string want;
  };
  auto lsn0 = live(1, "a");
  lsn0.lsn = 0;
  auto no_payload = live(1, "a");
  no_payload.payload.reset();
  auto bad_suppress = gone(1);
  bad_suppress.version.payload_fingerprint = 7;
  auto suppress_with_payload = gone(1);
  suppress_with_payload.payload = image("a");
  auto sentinel = live(1, "a");
  sentinel.version.live_ordinal = search_delta::kSuppressSentinel;
  auto wrong_fp = live(1, "a");
  wrong_fp.version.payload_fingerprint ^= 1;
  const std::vector<Case> cases = {
      {"lsn zero", lsn0, p + "text v4 reconciled version uses reserved LSN zero"},
      {"live without payload", no_payload, p + "text v4 reconciled live winner has no payload"},
      {"suppress fingerprint", bad_suppress, p + "text v4 reconciled suppress fingerprint is not canonical"},
      {"suppress with payload", suppress_with_payload, p + "text v4 reconciled suppress winner carries a live payload"},
      {"sentinel ordinal", sentinel, p + "text v4 reconciled live record uses the suppress ordinal"},
      {"fingerprint", wrong_fp, p + "text v4 reconciled live payload fingerprint disagrees with its winner"},
  };
  for (const auto& c : cases) {
    auto b = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true,
                                           TextV4ReconciledStatistics{0, 0});
    EXPECT_EQ(b->push_reconciled(c.winner).error().to_string(), c.want) << c.name;
  }
  auto terms = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true,
                                             TextV4ReconciledStatistics{0, 0});
  ASSERT_TRUE(terms->push_term_delta("b", 1).has_value());
  EXPECT_EQ(terms->push_term_delta("a", 1).error().to_string(),
            p + "text v4 reconciled term statistics must be strictly increasing");
  auto plain = TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), true);
  EXPECT_EQ(plain->push_term_delta("a", 1).error().to_string(),
            p + "push_term_delta requires a reconciled text v4 DeltaRun builder");
  EXPECT_EQ(TextV4ExternalBuilder::create(text_state(), context_with(), config_with(1 << 20), false,
                                          TextV4ReconciledStatistics{0, 0})
                .error()
                .to_string(),
            p + "text v4 reconciled statistics are valid only for DeltaRun output");
}

}  // namespace
}  // namespace velk::text_v4
