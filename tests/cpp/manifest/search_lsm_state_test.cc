#include "storage/manifest/search_lsm_state.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

auto read_state(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return SearchLsmState::from_json(r); });
}
auto read_segment(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return SearchSegmentRef::from_json(r); });
}
auto read_disposition(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return CoverageDisposition::from_json(r); });
}
auto read_stats(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return SearchSegmentStats::from_json(r); });
}
auto read_count(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return SearchStatCount::from_json(r); });
}

TEST(SearchLsmStateJson, EmptyObjectTakesDefaults) {
  auto s = read_state("{}");
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(*s, SearchLsmState{});
  std::string out;
  s->to_json(out);
  EXPECT_EQ(out,
            R"({"index_name":"","kind":"vector","catalog_signature":"","generation_id":"00000000-0000-0000-0000-000000000000",)"
            R"("status":"building","next_event_seq":0,"base_frontier":null,"segments":[],"proven_empty_event_ranges":[],)"
            R"("coverage":[],"compat_barrier_sst_id":null,"equal_lsn_conflict_count":0})");
  auto seg = read_segment("{}");
  ASSERT_TRUE(seg) << error_text(seg);
  EXPECT_EQ(seg->role, SearchSegmentRole::Delta);
  EXPECT_EQ(seg->format, SearchSegmentFormat::Unknown);
  EXPECT_EQ(seg->payload, SearchSegmentPayload::Complete);
  EXPECT_TRUE(std::holds_alternative<SearchSegmentStats::Unknown>(seg->stats.value));
}

TEST(SearchLsmStateJson, FullStateRoundTrips) {
  SearchLsmState s;
  s.index_name = "t\x01\"x";
  s.kind = SearchIndexKind::Text;
  s.catalog_signature = "search-lsm-v1:ab";
  s.generation_id = Uuid::new_v7();
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = 10;
  s.base_frontier = 4;
  SearchSegmentRef seg;
  seg.role = SearchSegmentRole::Base;
  seg.format = SearchSegmentFormat::TextV4;
  seg.payload = SearchSegmentPayload::ShadowOnly;
  seg.event_ranges = {{0, 4}, {4, 6}};
  seg.complete_filter_properties = {"a", "b"};
  seg.stats = SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Absolute{3}}, {SearchStatCount::Delta{-3}}, 1}};
  seg.equal_lsn_conflict_count = 2;
  s.segments.push_back(seg);
  seg.stats = SearchSegmentStats{SearchSegmentStats::Vector{{SearchStatCount::Delta{INT64_MIN}}}};
  s.segments.push_back(seg);
  s.proven_empty_event_ranges = {{6, 7}};
  s.coverage.push_back({Uuid::new_v7(), 9, {{0, 10}}, CoverageDisposition{CoverageDisposition::ProvenEmpty{3, 12}}});
  s.coverage.push_back({Uuid{}, 0, {}, CoverageDisposition{CoverageDisposition::LogicalRewrite{5}}});
  s.coverage.push_back({Uuid{}, 0, {}, CoverageDisposition{CoverageDisposition::Segment{}}});
  s.compat_barrier_sst_id = Uuid::new_v7();
  s.equal_lsn_conflict_count = 1;
  std::string out;
  s.to_json(out);
  EXPECT_NE(out.find(R"("stats":{"kind":"text","doc_count":{"absolute":3},"total_len":{"delta":-3},"term_df_violation_count":1},"equal_lsn_conflict_count":2})"),
            std::string::npos);
  EXPECT_NE(out.find(R"("index_name":"t\u0001\"x")"), std::string::npos);
  auto back = read_state(out);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, s);
}

TEST(SearchLsmStateJson, TaggedRecordsAndCounts) {
  auto last = read_disposition(R"({"before_after_digest":12,"classifier_version":3,"x":1,"kind":"proven_empty"})");
  ASSERT_TRUE(last) << error_text(last);
  EXPECT_EQ(*last, (CoverageDisposition{CoverageDisposition::ProvenEmpty{3, 12}}));
  auto arr = read_disposition(R"(["proven_empty",3,12])");
  ASSERT_TRUE(arr) << error_text(arr);
  EXPECT_EQ(*arr, *last);
  auto text = read_stats(R"({"kind":"text"})");
  ASSERT_TRUE(text) << error_text(text);
  EXPECT_EQ(*text, SearchSegmentStats{SearchSegmentStats::Text{}});
  auto delta = read_count(R"({"delta":-3})");
  ASSERT_TRUE(delta) << error_text(delta);
  EXPECT_EQ(*delta, SearchStatCount{SearchStatCount::Delta{-3}});

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"classifier_version":3})", "missing field `kind`"},
      {R"({"kind":"proven_empty","classifier_version":3})", "missing field `before_after_digest`"},
      {R"({"kind":"proven_empty","classifier_version":65536,"before_after_digest":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"(["proven_empty",3])",
       "invalid length 1, expected struct variant CoverageDisposition::ProvenEmpty with 2 elements"},
      {R"(["logical_rewrite"])",
       "invalid length 0, expected struct variant CoverageDisposition::LogicalRewrite with 1 element"},
      {R"(["segment",1])", "trailing characters"},
      {"[]", "missing field `kind`"},
      {"5", "invalid type: integer `5`, expected internally tagged enum CoverageDisposition"},
  };
  for (const auto& [t, m] : refusals) EXPECT_EQ(error_message(read_disposition(t)), m) << t;
  EXPECT_TRUE(read_disposition(R"(["segment"])"));

  const std::pair<std::string, std::string> count_refusals[] = {
      {R"({"absolute":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"absolute":1,"delta":1})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {R"("absolute")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Delta":1})", "unknown variant `Delta`, expected `absolute` or `delta`"},
  };
  for (const auto& [t, m] : count_refusals) EXPECT_EQ(error_message(read_count(t)), m) << t;
}

TEST(SearchLsmStateJson, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"kind":"Text"})", "unknown variant `Text`, expected `vector` or `text`"},
      {R"({"segments":null})", "invalid type: null, expected a sequence"},
      {R"({"index_name":"a","index_name":"a"})", "duplicate field `index_name`"},
      {R"({"segments":[{"role":"Delta"}]})", "unknown variant `Delta`, expected `base` or `delta`"},
      {R"({"segments":[{"format":"v6"}]})",
       "unknown variant `v6`, expected one of `unknown`, `vector_v5_base`, `vector_v6`, `text_v3_base`, `text_v4`"},
      {R"({"generation_id":7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {R"({"segments":[{"stats":{"kind":"Text"}}]})", "unknown variant `Text`, expected one of `unknown`, `vector`, `text`"},
      {R"(["a","vector","",null])", "invalid type: null, expected a formatted UUID string"},
      {"[0]", "invalid type: integer `0`, expected a string"},
  };
  for (const auto& [t, m] : cases) EXPECT_EQ(error_message(read_state(t)), m) << t;
  auto frontier = read_state(R"({"base_frontier":null,"compat_barrier_sst_id":null})");
  ASSERT_TRUE(frontier);
  EXPECT_FALSE(frontier->base_frontier);
}

// Reading edges the tests above leave out; each document is read whole.
TEST(SearchLsmStateJson, WholeDocumentEdges) {
  auto whole = [](std::string_view t) { return SearchLsmState::from_json(t); };
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"next_event_seq":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"next_event_seq":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"next_event_seq":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"next_event_seq":18446744073709551616})", "invalid type: floating point*"},
      {R"({"x":{"a":[1,2,}]}})", "*"},
      {R"({"generation_id":"0123"})", "UUID parsing failed: *"},
      {R"(["a","text","",null,"active",0,null,[],[],[],null,0,0])", "*"},
      {"{} x", "trailing characters"},
      {R"({"segments":[{"stats":{}}]})", "missing field `kind`"},
      {R"({"segments":[{"stats":{"kind":"text","kind":"text"}}]})", "duplicate field `kind`"},
      {R"({"segments":[{"stats":{"kind":"text","live_count":{"absolute":}}}]})", "*"},
      {R"({"segments":[{"stats":null}]})", "*"},
      {R"({"coverage":[{"disposition":{"kind":"logical_rewrite"}}]})", "missing field `input_coverage_digest`"},
      {R"({"coverage":[{"disposition":{"kind":"Segment"}}]})",
       "unknown variant `Segment`, expected one of `unknown`, `segment`, `proven_empty`, `logical_rewrite`"},
      {R"({"segments":[{"stats":{"kind":"text","doc_count":{"delta":9223372036854775808}}}]})", "*"},
      {R"({"segments":[{"stats":{"kind":"text","doc_count":{"delta":-1},"doc_count":{"delta":-1}}}]})",
       "duplicate field `doc_count`"},
      // The record is the first of 127 levels.
      {std::string(R"({"x":)") + std::string(127, '[') + std::string(127, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& [t, m] : refusals) {
    auto r = whole(t);
    ASSERT_FALSE(r) << t;
    if (m.back() == '*') {
      EXPECT_EQ(r.error().message.rfind(m.substr(0, m.size() - 1), 0), 0u) << t << ": " << r.error().message;
    } else {
      EXPECT_EQ(r.error().message, m) << t;
    }
  }

  // Upper case, bare, braced and URN forms read to one UUID, written back
  // in the lower-case hyphenated form.
  const std::string forms[] = {"0123ABCD-0000-4000-8000-00000000FFEE", "0123abcd00004000800000000000ffee",
                               "{0123abcd-0000-4000-8000-00000000ffee}", "urn:uuid:0123abcd-0000-4000-8000-00000000ffee"};
  for (const std::string& f : forms) {
    auto r = whole(R"({"generation_id":")" + f + R"("})");
    ASSERT_TRUE(r) << f << ": " << r.error().to_string();
    EXPECT_EQ(r->generation_id.to_string(), "0123abcd-0000-4000-8000-00000000ffee");
  }

  const char* accepted[] = {
      "{} \n\t\r",
      R"({"next_event_seq":18446744073709551615,"base_frontier":0})",
      R"({"kind":{"text":null}})",
      R"(["idx","text"])",
      R"({"x":{"deep":[[[{"y":null}]]]},"proven_empty_event_ranges":[{"start":4,"end":4}]})",
      R"({"segments":[{"stats":{"doc_count":{"delta":-3},"kind":"text"}}]})",
      R"({"segments":[{"stats":{"kind":"text","live_count":{"absolute":5}}}]})",
      R"({"segments":[{"stats":{"kind":"vector"}}]})",
      R"({"coverage":[{}, {"disposition":{"kind":"segment","classifier_version":7}}]})",
      R"({"coverage":[{"disposition":["proven_empty",65535,12]}]})",
      R"({"segments":[{"stats":{"kind":"text","total_len":{"delta":-9223372036854775808}}}]})",
  };
  for (const char* t : accepted) EXPECT_TRUE(whole(t)) << t << ": " << whole(t).error().to_string();
  EXPECT_TRUE(whole(std::string(R"({"x":)") + std::string(126, '[') + std::string(126, ']') + "}"));

  auto max = whole(accepted[1]);
  EXPECT_EQ(max->next_event_seq, UINT64_MAX);
  EXPECT_EQ(max->base_frontier, std::optional<std::uint64_t>(0));
  EXPECT_EQ(whole(accepted[2])->kind, SearchLsmKind::Text);
  auto arr = whole(accepted[3]);
  SearchLsmState named;
  named.index_name = "idx";
  named.kind = SearchLsmKind::Text;
  EXPECT_EQ(*arr, named);
  EXPECT_EQ(whole(accepted[4])->proven_empty_event_ranges, (std::vector<SearchEventRange>{{4, 4}}));
  EXPECT_EQ(whole(accepted[5])->segments[0].stats,
            (SearchSegmentStats{SearchSegmentStats::Text{{SearchStatCount::Signed{-3}}, {}, 0}}));
  EXPECT_EQ(whole(accepted[6])->segments[0].stats, SearchSegmentStats{SearchSegmentStats::Text{}});
  EXPECT_EQ(whole(accepted[7])->segments[0].stats, SearchSegmentStats{SearchSegmentStats::Vector{}});
  auto cov = whole(accepted[8]);
  EXPECT_EQ(cov->coverage[0], SearchCoverage{});
  EXPECT_EQ(cov->coverage[1].disposition, CoverageDisposition{CoverageDisposition::Segment{}});
  EXPECT_EQ(whole(accepted[9])->coverage[0].disposition,
            (CoverageDisposition{CoverageDisposition::ProvenEmpty{65535, 12}}));

  std::string out;
  SearchStatCount{SearchStatCount::Signed{-5}}.to_json(out);
  EXPECT_EQ(out, R"({"delta":-5})");
}

}  // namespace
}  // namespace velk
