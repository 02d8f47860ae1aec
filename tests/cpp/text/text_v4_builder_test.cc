#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "storage/record/value.h"
#include "storage/search/text_v4_spools.h"
#include "text/text_v4_fixture.h"

namespace velk::text_v4 {
namespace {

using namespace velk::text_v4::testing;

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
    auto docs = corpus(5000, as_delta ? 21 : 20);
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

// A delta of inserts, updates (shared and changed terms), deletions and
// filters writes the same object whether its records were sorted in memory
// or spilled through runs and merged, with its blocks compressed on the
// building thread or on a pool.
TEST(TextV4Builder, InMemoryAndSpilledBuildsWriteTheSameObject) {
  const auto docs = corpus(1500, 33);
  auto filters_of = [](const Doc& d) {
    FilterMap f;
    for (const auto& [name, value] : d.filters) {
      if (name == "color" || name == "rank") f.insert_or_assign(name, value);
    }
    return f;
  };
  runtime::Runtime rt(runtime::Runtime::Options{4, 64, std::chrono::milliseconds(1000)});
  // How mutations reach the builder: raw, or prepared elsewhere with the
  // after image's token hashes made under the builder's seed, under another
  // seed (to be ignored), or not at all.
  enum class Feed { Raw, OwnSeed, OtherSeed, Unhashed };
  auto build = [&](uint64_t budget, bool pool = false,
                   Feed feed = Feed::Raw) -> std::pair<std::string, TextV4BuildStatistics> {
    auto config = config_with(budget);
    if (pool) config.pool = &rt;
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"color", "rank"}), config, true);
    EXPECT_TRUE(b.has_value());
    for (size_t i = 0; i < docs.size(); ++i) {
      const Doc& d = docs[i];
      const Doc& other = docs[(i * 7 + 3) % docs.size()];
      TextV4Mutation m{d.node, d.lsn, std::nullopt, image(joined_tokens(d), filters_of(d))};
      if (i % 5 == 1) m.before = image(joined_tokens(other), filters_of(other));  // update
      if (i % 11 == 2) m.after.reset(), m.before = image(joined_tokens(d) + "gone");  // delete
      if (feed == Feed::Raw) {
        auto r = b->push(std::move(m));
        EXPECT_TRUE(r.has_value()) << r.error().to_string();
        continue;
      }
      TextV4PreparedMutation p{m.node_id, m.lsn, 0, std::nullopt, std::nullopt, std::nullopt};
      if (m.before) {
        p.text_bytes += m.before->text.size();
        p.before = PreparedTextV4Payload::from_image(*m.before).value();
      }
      if (m.after) {
        p.text_bytes += m.after->text.size();
        p.after = PreparedTextV4Payload::from_image(*m.after).value();
        p.after_fingerprint = payload_fingerprint(*p.after).value();
        if (feed != Feed::Unhashed) p.after->hash_tokens(b->token_hash_seed() + (feed == Feed::OtherSeed ? 1 : 0));
      }
      auto r = b->push_prepared(std::move(p));
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    auto art = std::move(*b).finish();
    EXPECT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
    EXPECT_LE((*art)->statistics.peak_logical_bytes, budget);
    return {read_artifact(**art), (*art)->statistics};
  };
  const auto [in_memory, memory_stats] = build(uint64_t{1} << 26);
  EXPECT_EQ(memory_stats.spilled_runs, 0u);
  EXPECT_EQ(memory_stats.run_merges, 0u);
  for (uint64_t budget : {262144u, 393216u}) {
    for (bool pool : {false, true}) {
      const auto [spilled, stats] = build(budget, pool);
      EXPECT_GE(stats.spilled_runs, 2u) << budget;
      EXPECT_TRUE(spilled == in_memory) << budget << " " << pool;
    }
  }
  // Posting blocks compressed on other threads, in memory.
  EXPECT_TRUE(build(uint64_t{1} << 26, true).first == in_memory);
  for (Feed feed : {Feed::OwnSeed, Feed::OtherSeed, Feed::Unhashed}) {
    for (uint64_t budget : {uint64_t{1} << 26, uint64_t{262144}}) {
      EXPECT_TRUE(build(budget, true, feed).first == in_memory) << static_cast<int>(feed) << " " << budget;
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
  // Thousands of event ranges make the footer larger than
  // max(4,096, B / 8) = 32 KiB at the smallest budget; nothing resident
  // accounts for them before the footer does.
  auto ctx = context_with();
  ctx.event_ranges.clear();
  for (uint64_t i = 0; i < 2100; ++i) ctx.event_ranges.push_back({2 * i + 1, 2 * i + 2});
  auto b = TextV4ExternalBuilder::create(text_state(), ctx, config_with(262144), true);
  ASSERT_TRUE(b.has_value()) << b.error().to_string();
  ASSERT_TRUE(b->push({id(1), 1, std::nullopt, image("w")}).has_value());
  auto art = std::move(*b).finish();
  ASSERT_FALSE(art.has_value());
  EXPECT_TRUE(art.error().to_string().starts_with("precondition failed: text v4 footer requires "))
      << art.error().to_string();
  EXPECT_TRUE(art.error().to_string().ends_with(" bytes, above the configured footer workspace"));
}

TEST(TextV4Builder, FilterDirectoryResidentBudget) {
  // Each distinct value keeps an 88 + 3-byte record resident until the
  // filter blocks are written: 360 fit in B / 8 = 32,768 bytes, 361 do not.
  auto build = [](uint64_t values) {
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"tag"}), config_with(262144), true);
    for (uint64_t i = 0; i < values; ++i) {
      EXPECT_TRUE(b->push({id(i + 1), 1, std::nullopt, image("w", {{"tag", int_v(static_cast<int64_t>(i))}})}));
    }
    auto art = std::move(*b).finish();
    return art.has_value() ? std::string("ok") : art.error().to_string();
  };
  EXPECT_EQ(build(360), "ok");
  EXPECT_EQ(build(361), "precondition failed: text v4 filter directory exceeds configured resident budget");
}

TEST(TextV4Builder, LongFilterKeyReadsBackFromItsRun) {
  // A filter value whose sort key is just within the per-record limit: the
  // sort buffer admits it and the run reads it back; only its resident
  // directory record, which holds the value, is then too large for the
  // smallest budget.
  auto b = TextV4ExternalBuilder::create(text_state(), context_with({"title"}), config_with(262144), true);
  ASSERT_TRUE(b.has_value());
  const std::string key = filter_sort_key("title", str_v(""));
  const std::string value(32768 - 48 - key.size(), 'v');
  ASSERT_EQ(filter_sort_key("title", str_v(value)).size() + 48, 32768u);
  ASSERT_TRUE(b->push({id(1), 1, std::nullopt, image("word", {{"title", str_v(value)}})}).has_value());
  auto art = std::move(*b).finish();
  ASSERT_FALSE(art.has_value());
  EXPECT_EQ(art.error().to_string(),
            "precondition failed: text v4 filter directory exceeds configured resident budget");
  // With a budget whose resident workspace holds it, the same push builds.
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

namespace velk::text_v4 {
namespace {

using namespace velk::text_v4::testing;

TEST(TextV4Spools, ResidentBudgetsAtTheirBoundaries) {
  const std::string p = "precondition failed: ";
  // Two dictionary blocks of one term each: 88 + 2 + 88 + 2 resident bytes.
  auto dictionary = [](uint64_t budget) -> std::string {
    auto spool = TermSpool::create(std::nullopt, 4096).value();
    for (const char* t : {"a", "b"}) EXPECT_TRUE(spool.append(TextV4TermEntry{t, 1, 0, {}}).has_value());
    std::string object;
    StringSink sink(object);
    auto r = write_dictionary_blocks(sink, spool, 1, 1, 4096, budget);
    if (!r) return r.error().to_string();
    EXPECT_EQ(r->blocks.size(), 2u);
    EXPECT_EQ(r->resident_bytes, 180u);
    EXPECT_GT(r->largest_raw_block, 0u);
    return "ok";
  };
  EXPECT_EQ(dictionary(180), "ok");
  EXPECT_EQ(dictionary(179), p + "text v4 sparse dictionary metadata exceeds configured resident budget");

  // One text value "xy" of property "p": its record is charged 88 + 1 + 2
  // while spooled; the written directory 80 + 2 for the value and 56 + 1 for
  // the property.
  auto filters = [](uint64_t budget) -> std::string {
    auto spool = FilterSpool::create(std::nullopt, 4, 4096, budget).value();
    for (uint64_t o : {0, 3}) EXPECT_TRUE(spool.add("p", str_v("xy"), o).has_value());
    if (auto f = spool.finish(); !f) return f.error().to_string();
    EXPECT_EQ(spool.directory_resident(), 91u);
    std::string object;
    StringSink sink(object);
    const std::vector<std::string> advertised{"p"};
    auto r = spool.write(sink, advertised, 4096, 1);
    if (!r) return r.error().to_string();
    EXPECT_EQ(spool.output_resident(), 139u);
    EXPECT_EQ(spool.largest_block(), 2u);
    return "ok";
  };
  EXPECT_EQ(filters(139), "ok");
  EXPECT_EQ(filters(138), p + "text v4 filter output directory exceeds configured resident budget");
  EXPECT_EQ(filters(90), p + "text v4 filter directory exceeds configured resident budget");
}

TEST(TextV4Spools, DenseConversionHoldsBothForms) {
  // 1,000 documents: the bitmap is 128 bytes; 127 one-byte varints stay
  // sparse and the 128th ordinal converts.
  auto spool = FilterSpool::create(std::nullopt, 1000, 4096).value();
  for (uint64_t o = 0; o < 127; ++o) ASSERT_TRUE(spool.add("p", int_v(1), o).has_value());
  EXPECT_EQ(spool.largest_accumulator(), 127u);
  ASSERT_TRUE(spool.add("p", int_v(1), 127).has_value());
  EXPECT_EQ(spool.largest_accumulator(), 127u + 128u);
}

TEST(TextV4Spools, TermSpoolReadsBackAcrossItsReadPieces) {
  // Entries of every size, one of them far above a read piece, each spool
  // read twice: what comes back is what went in, then the end.
  std::vector<TextV4TermEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    TextV4TermEntry e{fmt::format("term{:05}{}", i, std::string(static_cast<size_t>(i % 97), 'x')), i, 1, {}};
    const size_t blocks = i == 1500 ? 4000 : static_cast<size_t>(i % 5);
    for (size_t b = 0; b < blocks; ++b) {
      TextV4PostingBlockRef ref;
      ref.first_ordinal = b;
      ref.last_ordinal = b + static_cast<uint64_t>(i);
      ref.document_count = static_cast<uint32_t>(b + 1);
      ref.block.offset = b * 7;
      e.posting_blocks.push_back(ref);
    }
    entries.push_back(std::move(e));
  }
  auto spool = TermSpool::create(std::nullopt, uint64_t{1} << 24).value();
  for (const auto& e : entries) ASSERT_TRUE(spool.append(e).has_value());
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(spool.rewind().has_value());
    for (const auto& e : entries) {
      auto got = spool.next();
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(got->has_value());
      ASSERT_EQ(**got, e);
      byte_codec::ByteWriter w;
      e.encode(w);
      ASSERT_EQ(spool.last_entry_bytes(), w.size());
    }
    auto end = spool.next();
    ASSERT_TRUE(end.has_value()) << end.error().to_string();
    EXPECT_FALSE(end->has_value());
  }
}

TEST(TextV4Spools, DictionaryBlocksCloseWhereTheEncodedEntriesPassTheLimit) {
  // Entries of growing size against limits around the boundary: each block
  // closes where 8 plus its entries' encoded bytes and 64 each would pass
  // the limit, or at the term count.
  std::vector<TextV4TermEntry> entries;
  for (int i = 0; i < 12; ++i) entries.push_back(TextV4TermEntry{std::string(static_cast<size_t>(1 + i * 3), 'a' + i), 1, 0, {}});
  std::vector<uint64_t> costs;
  for (const auto& e : entries) {
    byte_codec::ByteWriter w;
    e.encode(w);
    costs.push_back(w.size() + 64);
  }
  auto expected_counts = [&](uint64_t limit, uint32_t per_block) {
    std::vector<uint32_t> counts;
    uint64_t estimate = 8;
    uint32_t open = 0;
    for (uint64_t c : costs) {
      if (open > 0 && (open >= per_block || estimate + c > limit)) {
        counts.push_back(open);
        open = 0;
        estimate = 8;
      }
      estimate += c;
      ++open;
    }
    counts.push_back(open);
    return counts;
  };
  const uint64_t three = 8 + costs[0] + costs[1] + costs[2];
  for (uint64_t limit : {three - 1, three, three + 1, uint64_t{4096}}) {
    for (uint32_t per_block : {2u, 5u, 100u}) {
      auto spool = TermSpool::create(std::nullopt, 4096).value();
      for (const auto& e : entries) ASSERT_TRUE(spool.append(e).has_value());
      std::string object;
      StringSink sink(object);
      auto r = write_dictionary_blocks(sink, spool, per_block, 1, limit, UINT64_MAX);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      std::vector<uint32_t> counts;
      for (const auto& b : r->blocks) counts.push_back(b.term_count);
      EXPECT_EQ(counts, expected_counts(limit, per_block)) << "limit " << limit << " per block " << per_block;
    }
  }
}

// Dictionary blocks compressed side by side write the serial bytes and
// block references, batch after batch, and fail with the serial error at
// the block whose resident budget runs out; a stopped pool compresses here.
TEST(TextV4Spools, DictionaryBlocksOnAPoolWriteTheSerialBytes) {
  runtime::Runtime rt(runtime::Runtime::Options{4, 16, std::chrono::milliseconds(1000)});
  runtime::Runtime stopped(runtime::Runtime::Options{2, 4, std::chrono::milliseconds(1000)});
  stopped.shutdown();
  std::vector<TextV4TermEntry> entries;
  for (int i = 0; i < 900; ++i) {
    TextV4TermEntry e{fmt::format("t{:05}{}", i, std::string(static_cast<size_t>(i % 23), 'q')), i % 7 - 3,
                      static_cast<uint64_t>(i % 5), {}};
    for (int b = 0; b < i % 4; ++b) {
      TextV4PostingBlockRef r;
      r.first_ordinal = r.last_ordinal = static_cast<uint64_t>(i * 4 + b);
      r.document_count = 1;
      r.block.offset = static_cast<uint64_t>(i) << 8;
      r.block.stored_len = r.block.raw_len = 17;
      e.posting_blocks.push_back(r);
    }
    entries.push_back(std::move(e));
  }
  auto write = [&](runtime::Runtime* pool, uint64_t queue, uint64_t budget, std::string& object) -> std::string {
    auto spool = TermSpool::create(std::nullopt, 1 << 16).value();
    for (const auto& e : entries) EXPECT_TRUE(spool.append(e).has_value());
    object = "head";
    StringSink sink(object);
    auto r = write_dictionary_blocks(sink, spool, 16, 3, 1 << 16, budget, pool, queue);
    if (!r) return r.error().to_string();
    std::string refs;
    for (const auto& b : r->blocks) {
      refs += fmt::format("{}-{} {} @{}+{} {} {:x} {:x};", b.first_term, b.last_term, b.term_count, b.block.offset,
                          b.block.stored_len, b.block.raw_len, b.block.crc32, b.block.xxh3);
    }
    return refs;
  };
  // 57 blocks of up to ~1.3 KiB raw: a queue of 4 KiB takes about three.
  for (uint64_t budget : {UINT64_MAX, uint64_t{3000}}) {
    std::string serial_object;
    const std::string serial = write(nullptr, 0, budget, serial_object);
    ASSERT_EQ(serial.find("precondition") != std::string::npos, budget != UINT64_MAX) << serial;
    for (runtime::Runtime* pool : {&rt, &stopped}) {
      for (uint64_t queue : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 20}) {
        std::string object;
        EXPECT_EQ(write(pool, queue, budget, object), serial) << queue;
        if (budget == UINT64_MAX) EXPECT_TRUE(object == serial_object) << queue;
      }
    }
  }
}

TEST(TextV4Builder, FinishAccountsEveryRegion) {
  // Long terms fill dictionary blocks early, so the sparse dictionary's
  // metadata (88 bytes plus first and last term per block) is what a small
  // budget cannot hold.
  auto build = [](uint64_t budget, size_t docs) -> StorageResult<std::optional<TextV4Artifact>> {
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"color"}), config_with(budget), false);
    if (!b) return std::unexpected(b.error());
    for (size_t i = 0; i < docs; ++i) {
      std::string text;
      for (char c : {'a', 'b'}) text += std::string(900, c) + std::to_string(i) + " ";
      VELK_TRY(b->push({id(i + 1), i + 1, std::nullopt, image(text, {{"color", str_v(i % 2 ? "red" : "blue")}})}));
    }
    return std::move(*b).finish();
  };
  auto small = build(262144, 400);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().to_string(),
            "precondition failed: text v4 sparse dictionary metadata exceeds configured resident budget");

  auto art = build(4u << 20, 400);
  ASSERT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
  const auto& st = (*art)->statistics;
  const uint64_t limit = (4u << 20) / 8;
  EXPECT_EQ(st.memory_budget, 4u << 20);
  EXPECT_EQ(st.filter_directory_records, 2u);
  EXPECT_GT(st.filter_spool_length, 0u);
  EXPECT_GT(st.largest_raw_dictionary_block, 0u);
  // At least the filter output (80 + 3, 80 + 4, 56 + 5) and one dictionary block.
  EXPECT_GE(st.retained_bytes, 228u + 88 + 2 * 900);
  // Each finish step's formula is a lower bound of the peak.
  EXPECT_GE(st.peak_logical_bytes, limit + 3 * st.largest_raw_posting_block);
  EXPECT_GE(st.peak_logical_bytes, 3 * st.largest_raw_dictionary_block + st.retained_bytes);
  EXPECT_GE(st.peak_logical_bytes, st.largest_filter_bytes);
  EXPECT_LE(st.peak_logical_bytes, 4u << 20);
  EXPECT_GE(st.run_bytes_written, st.filter_spool_length);
}

TEST(TextV4Payload, ImagesAndFingerprints) {
  const std::vector<std::string> text_props{"title", "body"};
  const std::vector<std::string> filter_props{"n", "x"};
  auto img = [&](PropertyMap props) { return extract_image(text_props, filter_props, true, props); };
  auto number_then_text = img(PropertyMap{{"title", Value::i64(7)}, {"body", Value::str("S")}});
  ASSERT_TRUE(number_then_text.has_value());
  EXPECT_EQ(number_then_text->text, "S");
  EXPECT_EQ(img(PropertyMap{{"title", Value::str("A")}, {"body", Value::str("B")}})->text, "A B");
  EXPECT_FALSE(img(PropertyMap{{"n", Value::i64(1)}}).has_value());
  EXPECT_FALSE(extract_image(text_props, filter_props, false, PropertyMap{{"title", Value::str("A")}}).has_value());
  auto floats = img(PropertyMap{{"title", Value::str("A")}, {"n", Value::f64(-0.0)}, {"x", Value::f64(std::nan(""))}});
  ASSERT_EQ(floats->filters.size(), 1u);
  EXPECT_EQ(std::bit_cast<uint64_t>(std::get<double>(floats->filters.at("n").payload())), 0u);

  auto fp = [](TextV4Image i) { return payload_fingerprint(PreparedTextV4Payload::from_image(i).value()).value(); };
  EXPECT_EQ(fp({"Hello, World", {}}), fp({"hello   world!", {}}));
  EXPECT_NE(fp({"hello world", {}}), fp({"world hello", {}}));
  EXPECT_NE(fp({"hello", {{"n", int_v(1)}}}), fp({"hello", {{"n", int_v(2)}}}));
  EXPECT_EQ(PreparedTextV4Payload::from_image({"a", {{"", int_v(1)}}}).error().to_string(),
            "invariant violation: native-filter property name is empty");

  // A change of a float filter from 0.0 to -0.0 changes the fingerprint, so
  // it is no no-op; a NaN that stays is one.
  auto prepared = [](double v) {
    return PreparedTextV4Payload::from_image({"a", {{"n", fv(NativeFilterValue::Payload(v))}}}).value();
  };
  EXPECT_FALSE(prepared(0.0) == prepared(-0.0));
  EXPECT_NE(payload_fingerprint(prepared(0.0)).value(), payload_fingerprint(prepared(-0.0)).value());
  EXPECT_TRUE(prepared(std::nan("")) == prepared(std::nan("")));

  // The fingerprint is the nonzero XXH3 of the domain, the token count,
  // each token as a length-prefixed string and the filter property set;
  // stored fingerprints are compared with fresh ones, so it never moves.
  const std::vector<TextV4Image> images{
      {"", {}},
      {"one", {}},
      {"Größe straße naïve café " + std::string(300, 'q'), {}},
      {"the the the a b c", {{"n", int_v(3)}, {"s", str_v("value")}}},
      {"", {{"n", int_v(-1)}}},
  };
  for (const auto& i : images) {
    const PreparedTextV4Payload payload = PreparedTextV4Payload::from_image(i).value();
    byte_codec::ByteWriter w;
    w.raw(std::string_view("VelkDB/TextV4TokenPayload/v1"));
    w.u64(payload.tokens.size());
    for (const auto& t : payload.tokens) w.str(t);
    native_filter::write_property_set(w, payload.filters);
    EXPECT_EQ(payload_fingerprint(payload).value(), checksum::xxh3_64_nonzero(w.view())) << i.text;
  }

  checksum::Xxh3Hasher a;
  checksum::Xxh3Hasher b;
  mutation_digest_update(a, id(1), 5, std::nullopt, 9);
  mutation_digest_update(b, id(1), 5, 9, std::nullopt);
  EXPECT_NE(a.digest(), b.digest());
}

}  // namespace
}  // namespace velk::text_v4

namespace velk::text_v4 {
namespace {

using namespace velk::text_v4::testing;

// A finish from memory cut into runs on a pool (runs spanning the filter
// postings, a term read straight from the documents when a run's scratch
// is small) writes the object of the serial finish: base, delta and
// reconciled builds, and a pool that stopped before running anything.
TEST(TextV4Builder, FinishInParallelRunsWritesTheSerialObject) {
  const auto docs = corpus(6000, 41);
  auto filters_of = [](const Doc& d) {
    FilterMap f;
    for (const auto& [name, value] : d.filters) f.insert_or_assign(name, value);
    return f;
  };
  const std::vector<std::string> filters = {"color", "flag", "rank", "score"};
  auto fingerprint = [](const TextV4Image& i) {
    return payload_fingerprint(PreparedTextV4Payload::from_image(i).value()).value();
  };
  enum class Kind { Base, Delta, Reconciled };
  // Whether the last parallel build inverted every token at once, else in
  // how many windows.
  bool inverted = false;
  uint64_t windows = 0;
  auto build = [&](Kind kind, uint64_t budget, runtime::Runtime* pool, bool at_once = true) -> std::string {
    auto config = config_with(budget);
    config.pool = pool;
    config.finish_at_once = at_once;
    std::optional<TextV4ReconciledStatistics> reconciled;
    if (kind == Kind::Reconciled) reconciled = TextV4ReconciledStatistics{0, 0};
    auto b = TextV4ExternalBuilder::create(text_state(), context_with(filters), config, kind != Kind::Base, reconciled);
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    for (size_t i = 0; i < docs.size(); ++i) {
      const Doc& d = docs[i];
      // Every 97th document has no token.
      TextV4Image after = image(i % 97 == 5 ? std::string(" ,; ") : joined_tokens(d), filters_of(d));
      StorageResult<void> r;
      if (kind == Kind::Reconciled) {
        if (i % 13 == 6) {
          r = b->push_reconciled(TextV4ReconciledWinner{
              d.node, 9, {d.node, 9, search_delta::kCanonicalSuppressionFingerprint, std::nullopt}, std::nullopt});
        } else {
          r = b->push_reconciled(
              TextV4ReconciledWinner{d.node, 9, {d.node, 9, fingerprint(after), uint64_t{0}}, std::move(after)});
        }
      } else {
        TextV4Mutation m{d.node, d.lsn, std::nullopt, std::move(after)};
        if (kind == Kind::Delta && i % 5 == 1) m.before = image(joined_tokens(docs[(i * 7 + 3) % docs.size()]));
        if (kind == Kind::Delta && i % 11 == 2) m.after.reset(), m.before = image(joined_tokens(d) + "gone");
        r = b->push(std::move(m));
      }
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    if (kind == Kind::Reconciled) {
      for (const char* t : {"common", "datum", "w1", "w399", "zzz"}) EXPECT_TRUE(b->push_term_delta(t, -2).has_value());
    }
    EXPECT_EQ(b->statistics().spilled_runs, 0u);
    auto art = std::move(*b).finish();
    EXPECT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
    if (!art || !*art) return "";
    EXPECT_LE((*art)->statistics.peak_logical_bytes, budget);
    inverted = (*art)->statistics.inverted_at_once;
    windows = (*art)->statistics.finish_windows;
    return read_artifact(**art);
  };
  runtime::Runtime rt(runtime::Runtime::Options{8, 64, std::chrono::milliseconds(1000)});
  runtime::Runtime three(runtime::Runtime::Options{3, 8, std::chrono::milliseconds(1000)});
  runtime::Runtime stopped(runtime::Runtime::Options{4, 8, std::chrono::milliseconds(1000)});
  stopped.shutdown();
  for (Kind kind : {Kind::Base, Kind::Delta, Kind::Reconciled}) {
    // 64 MiB inverts every token at once (in 8 or 3 slices of documents,
    // the last one short) or, told not to, in one window; 3 MiB in windows
    // of a few MiB emitted by two runs each; 2.25 MiB has room for one run
    // only and finishes as the serial one.
    for (uint64_t budget : {uint64_t{1} << 26, uint64_t{3} << 20, uint64_t{9} << 18}) {
      const std::string serial = build(kind, budget, nullptr);
      ASSERT_FALSE(serial.empty());
      EXPECT_TRUE(build(kind, budget, &rt, false) == serial) << static_cast<int>(kind) << " " << budget;
      EXPECT_EQ(windows, budget < (uint64_t{3} << 20) ? 0u : 1u);
      EXPECT_TRUE(build(kind, budget, &rt) == serial) << static_cast<int>(kind) << " " << budget;
      EXPECT_TRUE(build(kind, budget, &three) == serial) << static_cast<int>(kind) << " " << budget;
      EXPECT_TRUE(build(kind, budget, &stopped) == serial) << static_cast<int>(kind) << " " << budget;
    }
  }
}

// A finish whose tokens do not fit its scratch at once goes window by
// window: the terms before one too frequent for any window (read straight
// from the documents), that term, the terms after it; the object is the
// serial finish's, on pools of 8 and 3 workers and on a stopped one, with
// each window's runs landed beside the next window and in step.
TEST(TextV4Builder, FinishInWindowsWritesTheSerialObject) {
  auto build = [&](uint64_t budget, runtime::Runtime* pool, uint64_t* windows, bool land_behind = true) -> std::string {
    auto config = config_with(budget);
    config.pool = pool;
    config.land_behind = land_behind;
    auto b = TextV4ExternalBuilder::create(text_state(), context_with({"n"}), config, false);
    EXPECT_TRUE(b.has_value()) << b.error().to_string();
    for (uint64_t i = 0; i < 20000; ++i) {
      std::string text = fmt::format("a{} m{} z{} ", i % 300, (i * 7) % 2000, i % 9);
      for (int k = 0; k < 20; ++k) text += "common ";
      if (i % 101 == 0) text += fmt::format("zz{}", i);
      FilterMap filters;
      filters.insert_or_assign("n", int_v(static_cast<int64_t>(i % 5)));
      auto r = b->push(TextV4Mutation{id(10 + 2 * i), 1 + i % 40, std::nullopt, image(text, std::move(filters))});
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    }
    EXPECT_EQ(b->statistics().spilled_runs, 0u);
    auto art = std::move(*b).finish();
    EXPECT_TRUE(art.has_value() && art->has_value()) << (art ? "" : art.error().to_string());
    if (!art || !*art) return "";
    EXPECT_LE((*art)->statistics.peak_logical_bytes, budget);
    EXPECT_FALSE((*art)->statistics.inverted_at_once);
    *windows = (*art)->statistics.finish_windows;
    return read_artifact(**art);
  };
  runtime::Runtime rt(runtime::Runtime::Options{8, 64, std::chrono::milliseconds(1000)});
  runtime::Runtime three(runtime::Runtime::Options{3, 8, std::chrono::milliseconds(1000)});
  runtime::Runtime stopped(runtime::Runtime::Options{4, 8, std::chrono::milliseconds(1000)});
  stopped.shutdown();
  for (uint64_t budget : {uint64_t{3} << 20, uint64_t{4} << 20}) {
    uint64_t windows = 0;
    const std::string serial = build(budget, nullptr, &windows);
    ASSERT_FALSE(serial.empty());
    EXPECT_EQ(windows, 0u);
    for (runtime::Runtime* pool : {&rt, &three, &stopped}) {
      for (bool land_behind : {true, false}) {
        EXPECT_TRUE(build(budget, pool, &windows, land_behind) == serial) << budget << " " << land_behind;
        // A stopped pool has no workers to cut runs for.
        EXPECT_EQ(windows, pool == &stopped ? 0u : 3u) << budget;
      }
    }
  }
}

}  // namespace
}  // namespace velk::text_v4
