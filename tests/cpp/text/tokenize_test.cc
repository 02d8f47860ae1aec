#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "core/runtime/runtime.h"
#include "storage/record/value.h"
#include "storage/text/bm25.h"
#include "storage/text/fallback_scan.h"
#include "storage/text/phrase_match.h"
#include "storage/text/query_terms.h"
#include "storage/text/tokenize.h"

namespace velk::text {
namespace {

TEST(Tokenize, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"don't", {"don", "t"}},
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"R2D2", {"r2d2"}},
      {"ÉCOLE", {"école"}},
      {"ΣΑΣ", {"σασ"}},
      {"\u0130", {"i\u0307"}},
      {"x²", {"x²"}},
      {"ª", {"ª"}},
      {"e\u0301", {"e"}},
      {"2024年", {"2024", "年"}},
      {"abc한국어", {"abc", "한국", "국어"}},
      {"東京タワー", {"東京", "京タ", "タワ", "ワー"}},
      {"タワー・ビル", {"タワ", "ワー", "ビル"}},
      {"人々", {"人", "々"}},
      {"ＡＢＣ", {"ａｂｃ"}},
      {"𠀀", {"𠀀"}},
      // Other_Alphabetic marks stay inside their words.
      {"كَتَبَ", {"كَتَبَ"}},
      {"กิน", {"กิน"}},
      {"कुछ", {"कुछ"}},
      {"שָׁלוֹם", {"שָׁלוֹם"}},
      {" ,.!? ", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.want) << c.text;
}

TEST(Tokenize, StreamedCountsMatchTheList) {
  for (const char* text : {"東京タワー abc 2024年 x", "a", "東", "ΣΑΣ-kùn 한국어"}) {
    std::vector<std::string> streamed;
    size_t count = 0;
    std::string scratch;
    std::u32string run;
    for_each_segment(text, run, [&](std::u32string_view seg, bool cjk) {
      count += scan_segment_tokens(seg, cjk, scratch, [&](std::string_view t) { streamed.emplace_back(t); });
    });
    EXPECT_EQ(streamed, tokenize(text)) << text;
    EXPECT_EQ(count, streamed.size()) << text;
  }
}

// The streamed and listed tokens, with the ASCII shortcut, against the
// segment route on random mixes of ASCII, accented, CJK, combining and
// invalid bytes; the list with ASCII tokens built in place and through the
// scratch string.
TEST(Tokenize, StreamedTokensMatchTheSegmentsOnRandomText) {
  const std::vector<std::string> pieces = {"a", "Z", "7", " ", ",", "_", "É", "ß", "年", "東京", "한", "\u0301",
                                           "\xff", "\xc3", "x²", "ＡＢ", "\u0130", "-", "Q9", "\n"};
  std::mt19937 rng(7);
  std::string scratch;
  std::u32string run;
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t len = rng() % 24;
    for (size_t k = 0; k < len; ++k) text += pieces[rng() % pieces.size()];
    std::vector<std::string> segmented;
    std::string seg_scratch;
    std::u32string seg_run;
    for_each_segment(text, seg_run, [&](std::u32string_view seg, bool cjk) {
      scan_segment_tokens(seg, cjk, seg_scratch, [&](std::string_view t) { segmented.emplace_back(t); });
    });
    std::vector<std::string> streamed;
    const size_t count = for_each_token(text, scratch, run, [&](std::string_view t) { streamed.emplace_back(t); });
    ASSERT_EQ(streamed, segmented) << text;
    ASSERT_EQ(count, streamed.size()) << text;
    ASSERT_EQ(tokenize(text), segmented) << text;
    ::setenv("VELKDB_TOKENIZE_VIA_SCRATCH", "1", 1);
    const std::vector<std::string> via_scratch = tokenize(text);
    ::unsetenv("VELKDB_TOKENIZE_VIA_SCRATCH");
    ASSERT_EQ(via_scratch, segmented) << text;
  }
}

TEST(QueryTerms, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* query;
    V terms;
    std::vector<V> phrases;
    V prefixes;
  };
  const Case cases[] = {
      {"foo \"bar baz\" qu*", {"foo"}, {{"bar", "baz"}}, {"qu"}},
      {"Foo foo FOO", {"foo"}, {}, {}},
      {"x \"open ended phrase", {"x"}, {{"open", "ended", "phrase"}}, {}},
      {"\"\"", {}, {}, {}},
      {"a*b", {"b"}, {}, {"a"}},
      {"data *", {"data"}, {}, {}},
      {"abc東京*", {"abc"}, {}, {"東京"}},
      {"東京タ*", {"東京"}, {}, {"京タ"}},
      {"\"a* b\" c", {"c"}, {{"a", "b"}}, {}},
      {"\"b b\" \" ,\" zz a zz", {"a", "zz"}, {{"b", "b"}}, {}},
      {"foo* foo", {"foo"}, {}, {"foo"}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_query_terms(c.query), (TextQueryTerms{c.terms, c.phrases, c.prefixes})) << c.query;
  }
}

TEST(Bm25, Weights) {
  EXPECT_EQ(bm25_idf(0, 0), std::log(2.0));
  EXPECT_DOUBLE_EQ(bm25_idf(1, 1), std::log(4.0 / 3.0));
  EXPECT_GT(bm25_idf(1, 1), 0.0);
  EXPECT_EQ(bm25_term_score(3, 5, 0.5, 1.0), 7.5 / 9.0);
  EXPECT_NEAR(bm25_term_score(3, 5, 0.5, 1.0), 0.8333, 1e-4);
  EXPECT_EQ(bm25_term_score(0, 5, 10.0, 2.0), 0.0);
  // avgdl above 1 divides the length.
  EXPECT_EQ(bm25_term_score(2, 10, 20.0, 0.5), 2.0 * 2.5 * 0.5 / ((10.0 / 20.0 * 0.75 + 0.25) * 1.5 + 2.0));
}

TEST(PhraseMatch, KmpAcrossTokens) {
  using P = std::vector<std::string>;
  auto run = [](std::vector<P> phrases, std::vector<std::string> tokens) {
    PhraseSet set = PhraseSet::build(phrases);
    MultiListCursor cur(set);
    for (const auto& t : tokens) cur.seek(t);
    return cur.matched();
  };
  EXPECT_EQ(run({{"a", "b"}}, {"a", "a", "b"}), std::vector<bool>{true});
  EXPECT_EQ(run({{"a", "b", "a", "c"}}, {"a", "b", "a", "b", "a", "c"}), std::vector<bool>{true});
  EXPECT_EQ(run({{"a", "b", "a", "c"}}, {"a", "b", "a", "b", "a"}), std::vector<bool>{false});
  EXPECT_EQ(run({{}}, {}), std::vector<bool>{true});
  EXPECT_EQ(run({{"x"}, {"y", "z"}}, {"y", "x", "z"}), (std::vector<bool>{true, false}));
  EXPECT_EQ(run({{"a", "a"}}, {"a", "a", "a", "b"}), std::vector<bool>{true});
  EXPECT_EQ(run({}, {"a"}), std::vector<bool>{});
}

class FallbackScan : public ::testing::Test {
 protected:
  StorageResult<std::optional<FallbackDocumentTerms>> scan(const PropertyMap& props, uint64_t limit,
                                                           const runtime::QueryContext* ctx = nullptr) {
    set_ = PhraseSet::build(phrases_);
    return exact_fallback_scan(props, names_, limit, set_, ctx);
  }
  std::vector<std::string> names_{"title", "body"};
  std::vector<std::vector<std::string>> phrases_;
  PhraseSet set_;
};

TEST_F(FallbackScan, NoStringPropertyIsNoDocument) {
  auto r = scan(PropertyMap{{"title", Value::i64(3)}, {"other", Value::str("text")}}, 100);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST_F(FallbackScan, FrequenciesAndPhraseAcrossProperties) {
  phrases_ = {{"beta", "beta"}};
  auto r = scan(PropertyMap{{"title", Value::str("Alpha beta")}, {"body", Value::str("Beta gamma")}},
                100);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& d = **r;
  EXPECT_EQ(d.term_frequencies, (decltype(d.term_frequencies){{"alpha", 1}, {"beta", 2}, {"gamma", 1}}));
  EXPECT_EQ(d.token_count, 4u);
  EXPECT_TRUE(d.phrases_matched);

  phrases_ = {{"gamma", "alpha"}};
  auto miss = scan(PropertyMap{{"title", Value::str("Alpha beta")}, {"body", Value::str("Beta gamma")}},
                   100);
  ASSERT_TRUE(miss.has_value() && miss->has_value());
  EXPECT_FALSE((*miss)->phrases_matched);
}

TEST_F(FallbackScan, CountedTermsLeaveTheCountAndPhrasesWhole) {
  phrases_ = {{"alpha", "beta"}};
  set_ = PhraseSet::build(phrases_);
  const PropertyMap props{{"title", Value::str("Alpha beta gamut")}, {"body", Value::str("Beta gamma delta")}};
  const std::vector<std::string> terms = {"beta", "zeta"};
  const std::vector<std::string> prefixes = {"gam"};
  const CountedTerms counted{terms, prefixes};
  auto r = exact_fallback_scan(props, names_, 100, set_, nullptr, &counted);
  ASSERT_TRUE(r.has_value() && r->has_value());
  const auto& d = **r;
  EXPECT_EQ(d.term_frequencies, (decltype(d.term_frequencies){{"beta", 2}, {"gamma", 1}, {"gamut", 1}}));
  EXPECT_EQ(d.token_count, 6u);
  EXPECT_TRUE(d.phrases_matched);
}

TEST_F(FallbackScan, SizeLimitIsInclusive) {
  PropertyMap props{{"title", Value::str("abcd")}, {"body", Value::str("ef")}};
  EXPECT_TRUE(scan(props, 6).has_value());
  auto r = scan(props, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "exact full-text fallback document contains 6 UTF-8 bytes across its configured string fields, exceeding "
            "VELKDB_BM25_MAX_DOCUMENT_BYTES=5; raise both this limit and VELKDB_SEARCH_WORKSPACE_MAX_BYTES with "
            "matching process headroom");
}

TEST_F(FallbackScan, PastDeadlineFailsOnlyAtThe4096thToken) {
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto words = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "w ";
    return s;
  };
  auto ok = scan(PropertyMap{{"title", Value::str(words(4095))}}, 1 << 20, &ctx);
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->token_count, 4095u);
  // The count runs across properties.
  auto late = scan(PropertyMap{{"title", Value::str(words(4095))}, {"body", Value::str("w")}}, 1 << 20, &ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind(), StorageError::Kind::Timeout);
}

}  // namespace
}  // namespace velk::text
