#include "storage/search/search_flush_feed.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/byte_codec.h"
#include "core/runtime/runtime.h"
#include "storage/search/spool_io.h"
#include "storage/record/write_record.h"
#include "vector_v6_test_segment.h"

namespace velk {
namespace {

using namespace search;
using vector_v6::testing::node;

constexpr uint32_t kDocLabel = 3;

SearchFlushEntry vector_entry(std::optional<uint32_t> label_id = kDocLabel) {
  auto d = vector_v6::testing::descriptor();
  auto b = vector_v6::VectorV6ExternalBuilder::create(d, vector_v6::testing::context(),
                                                      vector_v6::testing::identity({"genre"}), {});
  EXPECT_TRUE(b);
  return SearchFlushEntry{VectorFlushIndex{std::move(*b), d}, search_flush_classifier_hasher(SearchIndexKind::Vector),
                          "Doc", label_id, {"genre"}};
}

SearchLsmState text_state() {
  SearchLsmState state;
  state.index_name = "ft";
  state.kind = SearchIndexKind::Text;
  state.catalog_signature = "search-lsm-v1:t";
  state.generation_id = Uuid::from_bytes(std::array<uint8_t, 16>{5});
  return state;
}

SearchFlushEntry text_entry() {
  const SearchLsmState state = text_state();
  text_v4::TextV4BuildContext ctx{{{5, 6}}, {"genre"}, Uuid::from_bytes(std::array<uint8_t, 16>{6})};
  auto b = text_v4::TextV4ExternalBuilder::create(state, ctx, IndexBuildConfig{}, true);
  EXPECT_TRUE(b) << b.error().to_string();
  return SearchFlushEntry{TextFlushIndex{std::move(*b), {"title"}, 0}, search_flush_classifier_hasher(SearchIndexKind::Text),
                          "Doc", kDocLabel, {"genre"}};
}

SharedBytes after_image(PropertyMap properties, std::vector<uint32_t> labels) {
  return SharedBytes(NodeWriteRecord{std::move(properties), 1, std::move(labels)}.to_json().value().to_string());
}

SearchFlushBeforeImage before_image(PropertyMap properties, std::vector<std::string> labels) {
  return SearchFlushBeforeImage{std::move(labels), std::move(properties)};
}

PropertyMap doc(std::vector<float> emb, std::string title = "", std::string genre = "") {
  PropertyMap p;
  if (!emb.empty()) p.insert("emb", Value::vec(std::move(emb)));
  if (!title.empty()) p.insert("title", Value::str(title));
  if (!genre.empty()) p.insert("genre", Value::str(genre));
  return p;
}

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

uint64_t manual_digest(SearchIndexKind kind, const std::vector<std::tuple<NodeId, uint64_t, std::optional<uint64_t>,
                                                                         std::optional<uint64_t>>>& records) {
  byte_codec::ByteWriter w;
  w.raw(std::string_view("VelkDB/SearchFlushClassifier/v1"));
  w.u16(1);
  w.u8(kind == SearchIndexKind::Text ? 1 : 0);
  for (const auto& [id, lsn, before, after] : records) {
    w.raw(std::span<const uint8_t>(id.bytes()));
    w.u64(lsn);
    for (const auto& f : {before, after}) {
      w.u8(f ? 1 : 0);
      if (f) w.u64(*f);
    }
  }
  return checksum::xxh3_64(w.view());
}

TEST(SearchFlushFeed, ClassifiesByLabelAndRecordsEveryMutation) {
  std::vector<SearchFlushMutation> chunk;
  // Had the label and a vector, lost the label: a suppression.
  chunk.push_back({node(1), 10, after_image(doc({1, 2}), {}), before_image(doc({1, 2}, "", "jazz"), {"Doc"})});
  // Had the label but no vector, lost the label: nothing, yet classified.
  chunk.push_back({node(2), 11, after_image(doc({}), {}), before_image(doc({}), {"Doc"})});
  // A tombstone of a node that never was in the index.
  chunk.push_back({node(3), 12, nullptr, before_image(doc({4, 4}), {"Other"})});
  // A new node carrying the label id.
  chunk.push_back({node(4), 13, after_image(doc({0.5f, 1}, "", "rock"), {kDocLabel}), std::nullopt});
  std::vector<SearchFlushEntry> entries;
  entries.push_back(vector_entry());
  auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), {});
  ASSERT_TRUE(out) << out.error().to_string();
  auto& e = (*out)[0];
  const uint64_t lost = *vector_v6::payload_fingerprint({{1, 2}, {{"genre", NativeFilterValue(std::string("jazz"))}}});
  const uint64_t added = *vector_v6::payload_fingerprint({{0.5f, 1}, {{"genre", NativeFilterValue(std::string("rock"))}}});
  EXPECT_EQ(e.classification.digest(),
            manual_digest(SearchIndexKind::Vector, {{node(1), 10, lost, std::nullopt},
                                                    {node(2), 11, std::nullopt, std::nullopt},
                                                    {node(3), 12, std::nullopt, std::nullopt},
                                                    {node(4), 13, std::nullopt, added}}));
  auto& builder = std::get<VectorFlushIndex>(e.index).builder;
  EXPECT_EQ(builder.live_delta(), 0);
  auto segment = std::move(builder).finish();
  ASSERT_TRUE(segment && segment->has_value()) << err(segment);
  EXPECT_EQ((*segment)->segment.suppress_count, 1u);
  EXPECT_EQ((*segment)->segment.live_payload_count, 1u);
}

TEST(SearchFlushFeed, ALabelWithoutAnIdOnlyLetsNodesLeave) {
  std::vector<SearchFlushMutation> chunk;
  chunk.push_back({node(1), 10, after_image(doc({1, 2}), {kDocLabel}), before_image(doc({1, 2}), {"Doc"})});
  chunk.push_back({node(2), 10, after_image(doc({1, 2}), {kDocLabel}), std::nullopt});
  std::vector<SearchFlushEntry> entries;
  entries.push_back(vector_entry(std::nullopt));
  auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), {});
  ASSERT_TRUE(out);
  auto segment = std::move(std::get<VectorFlushIndex>((*out)[0].index).builder).finish();
  ASSERT_TRUE(segment && segment->has_value());
  EXPECT_EQ((*segment)->segment.mutation_count, 1u);
  EXPECT_EQ((*segment)->segment.suppress_count, 1u);
}

TEST(SearchFlushFeed, CountsTokensOfChangedTextOnly) {
  std::vector<SearchFlushMutation> chunk;
  chunk.push_back({node(1), 5, after_image(doc({}, "same words here"), {kDocLabel}),
                   before_image(doc({}, "same words here"), {"Doc"})});
  chunk.push_back({node(2), 5, after_image(doc({}, "one two three four"), {kDocLabel}),
                   before_image(doc({}, "one two"), {"Doc"})});
  chunk.push_back({node(3), 5, after_image(doc({}, "new doc"), {kDocLabel}), std::nullopt});
  std::vector<SearchFlushEntry> entries;
  entries.push_back(text_entry());
  auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(std::get<TextFlushIndex>((*out)[0].index).live_token_count, 6u);
}

TEST(SearchFlushFeed, ChunksContinueTheSameBuildersAndReleaseTheirPermits) {
  runtime::FifoSemaphore sem(4);
  auto permits = [&] {
    EXPECT_EQ(sem.acquire(3), runtime::FifoSemaphore::Outcome::Acquired);
    return SearchFlushPermits(sem, 3);
  };
  std::vector<SearchFlushMutation> mutations;
  for (uint32_t i = 1; i <= 20; ++i) {
    SharedBytes after;
    if (i % 5) after = after_image(doc({float(i), 1}, "t" + std::to_string(i % 3), i % 2 ? "jazz" : ""), {kDocLabel});
    std::optional<SearchFlushBeforeImage> before;
    if (i % 3 == 0) before = before_image(doc({float(i), 1}, "t0"), {"Doc"});
    mutations.push_back({node(i), 100 + i, after, before});
  }
  auto run = [&](std::vector<size_t> cuts) {
    std::vector<SearchFlushEntry> entries;
    entries.push_back(vector_entry());
    entries.push_back(text_entry());
    size_t from = 0;
    for (size_t to : cuts) {
      std::vector<SearchFlushMutation> chunk(mutations.begin() + from, mutations.begin() + to);
      auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), permits());
      EXPECT_EQ(sem.available(), 4u);
      EXPECT_TRUE(out) << out.error().to_string();
      entries = std::move(*out);
      from = to;
    }
    return entries;
  };
  auto whole = run({20});
  auto split = run({7, 20});
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(whole[i].classification.digest(), split[i].classification.digest()) << i;
  EXPECT_EQ(std::get<TextFlushIndex>(whole[1].index).live_token_count,
            std::get<TextFlushIndex>(split[1].index).live_token_count);
  auto a = std::move(std::get<VectorFlushIndex>(whole[0].index).builder).finish();
  auto b = std::move(std::get<VectorFlushIndex>(split[0].index).builder).finish();
  ASSERT_TRUE(a && a->has_value() && b && b->has_value());
  EXPECT_EQ((*a)->segment, (*b)->segment);

  // A chunk that goes back to an earlier NodeId fails, permits released.
  std::vector<SearchFlushMutation> again(mutations.begin() + 19, mutations.end());
  auto continued = run({7, 20});
  auto refused = build_search_delta_blocking(std::move(continued), std::move(again), permits());
  EXPECT_EQ(err(refused), "precondition failed: vector v6 external builder requires strictly ascending NodeIds");
  EXPECT_EQ(sem.available(), 4u);
}

TEST(SearchFlushFeed, AFailingChunkEndsTheRunWithItsError) {
  runtime::FifoSemaphore sem(2);
  ASSERT_EQ(sem.acquire(2), runtime::FifoSemaphore::Outcome::Acquired);
  std::vector<SearchFlushMutation> chunk;
  chunk.push_back({node(1), 5, after_image(doc({1, 2}, "a"), {kDocLabel}), std::nullopt});
  chunk.push_back({node(2), 5, SharedBytes("{\"properties\":"), std::nullopt});
  std::vector<SearchFlushEntry> entries;
  entries.push_back(text_entry());
  entries.push_back(vector_entry());
  auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), SearchFlushPermits(sem, 2));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "json error: EOF while parsing a value at line 1 column 14");
  EXPECT_EQ(sem.available(), 2u);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

using namespace search;
using vector_v6::testing::node;

std::string read_all(SpoolFile& file, uint64_t length) {
  std::string out(length, '\0');
  EXPECT_TRUE(search::seek_to(file.fd(), 0).has_value());
  EXPECT_TRUE(search::read_exact(file.fd(), {reinterpret_cast<uint8_t*>(out.data()), out.size()}).has_value());
  return out;
}

// Inserts, updates, deletions, label changes, titles of other kinds and
// repeated words, with a vector index beside the text index.
std::vector<SearchFlushMutation> mixed_mutations(size_t n) {
  const std::vector<std::string> words = {"river", "stone", "Stone", "東京", "light", "x1", "night", "a"};
  std::vector<SearchFlushMutation> out;
  for (size_t i = 0; i < n; ++i) {
    std::string title;
    for (size_t w = 0; w < 3 + i % 17; ++w) title += words[(i * 7 + w * w) % words.size()] + (w % 4 ? " " : ", ");
    PropertyMap after = doc({float(i % 5), 1}, title, i % 3 ? "jazz" : "rock");
    if (i % 13 == 4) after.insert("title", Value::i64(static_cast<int64_t>(i)));  // not text: leaves the index
    if (i % 23 == 6) after.insert("title", Value::str(""));                       // a document of no tokens
    std::optional<SearchFlushBeforeImage> before;
    if (i % 4 == 1) before = before_image(doc({1, 1}, "old " + title.substr(0, i % 9), "rock"), {"Doc"});
    SharedBytes image = after_image(std::move(after), i % 10 == 7 ? std::vector<uint32_t>{} : std::vector<uint32_t>{kDocLabel});
    if (i % 11 == 5) image.reset();  // deleted
    out.push_back({node(static_cast<uint32_t>(i + 1)), 10 + i, std::move(image), std::move(before)});
  }
  return out;
}

struct FedResult {
  std::string text_object;
  std::string vector_object;
  uint64_t text_digest = 0;
  uint64_t vector_digest = 0;
  uint64_t live_tokens = 0;
  uint64_t spilled_runs = 0;
  std::string error;
};

// How chunks reach the builders: one call per chunk, or started on one
// preparer up to `ahead` chunks before they are fed.
struct Road {
  size_t ahead = 0;
  // The preparer is dropped once every chunk is started, before any is fed.
  bool drop_preparer = false;
};

// Feeds the mutations in chunks of 128, as the flush does.
FedResult feed(const std::vector<SearchFlushMutation>& all, uint64_t text_budget, runtime::Runtime* pool,
               Road road = {}) {
  const SearchLsmState state = text_state();
  text_v4::TextV4BuildContext ctx{{{5, 6}}, {"genre"}, Uuid::from_bytes(std::array<uint8_t, 16>{6})};
  IndexBuildConfig config;
  config.memory_budget_bytes = text_budget;
  config.pool = pool;
  auto tb = text_v4::TextV4ExternalBuilder::create(state, ctx, config, true);
  EXPECT_TRUE(tb);
  std::vector<SearchFlushEntry> entries;
  entries.push_back(vector_entry());
  entries.push_back(SearchFlushEntry{TextFlushIndex{std::move(*tb), {"title"}, 0},
                                     search_flush_classifier_hasher(SearchIndexKind::Text), "Doc", kDocLabel, {"genre"}});
  FedResult r;
  if (road.ahead > 0) {
    auto preparer = std::make_unique<SearchFlushPreparer>(entries, *pool);
    std::deque<SearchFlushChunkPtr> started;
    const auto feed_oldest = [&]() -> bool {
      auto out = feed_search_flush_chunk(std::move(entries), std::move(started.front()), {});
      started.pop_front();
      if (!out) r.error = out.error().to_string();
      if (out) entries = std::move(*out);
      return out.has_value();
    };
    for (size_t lo = 0; lo < all.size(); lo += 128) {
      started.push_back(preparer->start({all.begin() + lo, all.begin() + std::min(all.size(), lo + 128)}));
      if (!road.drop_preparer && started.size() > road.ahead && !feed_oldest()) return r;
    }
    if (road.drop_preparer) preparer.reset();
    while (!started.empty()) {
      if (!feed_oldest()) return r;
    }
  } else {
    for (size_t lo = 0; lo < all.size(); lo += 128) {
      std::vector<SearchFlushMutation> chunk(all.begin() + lo, all.begin() + std::min(all.size(), lo + 128));
      auto out = build_search_delta_blocking(std::move(entries), std::move(chunk), {}, pool);
      if (!out) {
        r.error = out.error().to_string();
        return r;
      }
      entries = std::move(*out);
    }
  }
  r.vector_digest = entries[0].classification.digest();
  r.text_digest = entries[1].classification.digest();
  auto& text = std::get<TextFlushIndex>(entries[1].index);
  r.live_tokens = text.live_token_count;
  auto t = std::move(text.builder).finish();
  EXPECT_TRUE(t && t->has_value()) << err(t);
  r.text_object = read_all((*t)->file, (*t)->length);
  r.spilled_runs = (*t)->statistics.spilled_runs;
  auto v = std::move(std::get<VectorFlushIndex>(entries[0].index).builder).finish();
  EXPECT_TRUE(v && v->has_value()) << err(v);
  r.vector_object = read_all((*v)->file, (*v)->length);
  return r;
}

TEST(SearchFlushFeed, PreparedOnThePoolOrSpilledTheObjectsAreTheSerialOnes) {
  runtime::Runtime rt(runtime::Runtime::Options{4, 64, std::chrono::milliseconds(1000)});
  const auto mutations = mixed_mutations(8000);
  const FedResult serial = feed(mutations, IndexBuildConfig{}.memory_budget_bytes, nullptr);
  ASSERT_EQ(serial.error, "");
  EXPECT_GT(serial.live_tokens, 0u);
  EXPECT_EQ(serial.spilled_runs, 0u);
  for (const auto& [budget, pool] : std::vector<std::pair<uint64_t, runtime::Runtime*>>{
           {IndexBuildConfig{}.memory_budget_bytes, &rt}, {262144, nullptr}, {262144, &rt}}) {
    const FedResult got = feed(mutations, budget, pool);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.spilled_runs > 0, budget == 262144);
    EXPECT_TRUE(got.text_object == serial.text_object) << budget << " " << (pool != nullptr);
    EXPECT_TRUE(got.vector_object == serial.vector_object) << budget << " " << (pool != nullptr);
    EXPECT_EQ(got.text_digest, serial.text_digest);
    EXPECT_EQ(got.vector_digest, serial.vector_digest);
    EXPECT_EQ(got.live_tokens, serial.live_tokens);
  }
  // A pool that stopped runs nothing: the feed prepares on its own thread.
  runtime::Runtime stopped(runtime::Runtime::Options{2, 8, std::chrono::milliseconds(1000)});
  stopped.shutdown();
  const FedResult dropped = feed(mutations, IndexBuildConfig{}.memory_budget_bytes, &stopped);
  EXPECT_TRUE(dropped.text_object == serial.text_object);
  EXPECT_EQ(dropped.text_digest, serial.text_digest);
  // Chunks prepared ahead on one preparer, fed as they come or only after
  // the preparer is gone (the feeding thread then prepares what is left).
  for (const Road road : {Road{1, false}, Road{4, false}, Road{3, true}}) {
    const FedResult got = feed(mutations, IndexBuildConfig{}.memory_budget_bytes, &rt, road);
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.text_object == serial.text_object) << road.ahead;
    EXPECT_TRUE(got.vector_object == serial.vector_object) << road.ahead;
    EXPECT_EQ(got.text_digest, serial.text_digest);
    EXPECT_EQ(got.vector_digest, serial.vector_digest);
    EXPECT_EQ(got.live_tokens, serial.live_tokens);
  }
  // Runs that end inside a slice or a chunk, down to one mutation, fed
  // while the workers free the chunks fed before.
  for (const size_t n : {size_t{1}, size_t{65}, size_t{700}}) {
    const auto few = mixed_mutations(n);
    const FedResult want = feed(few, IndexBuildConfig{}.memory_budget_bytes, nullptr);
    ASSERT_EQ(want.error, "");
    for (const Road road : {Road{0, false}, Road{2, false}}) {
      const FedResult got = feed(few, IndexBuildConfig{}.memory_budget_bytes, &rt, road);
      ASSERT_EQ(got.error, "");
      EXPECT_TRUE(got.text_object == want.text_object) << n << " " << road.ahead;
      EXPECT_TRUE(got.vector_object == want.vector_object) << n << " " << road.ahead;
      EXPECT_EQ(got.text_digest, want.text_digest) << n;
      EXPECT_EQ(got.live_tokens, want.live_tokens) << n;
    }
  }
  // A broken after-image stops every feed with the same error, the first in
  // input order, also when later chunks were prepared ahead (they are
  // dropped unfed).
  auto broken = mutations;
  broken[1300].after_image = SharedBytes("{not json");
  broken[1450].after_image = SharedBytes("[]");
  broken[2000].after_image = SharedBytes("[]");
  const std::string want = feed(broken, IndexBuildConfig{}.memory_budget_bytes, nullptr).error;
  EXPECT_NE(want, "");
  EXPECT_EQ(feed(broken, IndexBuildConfig{}.memory_budget_bytes, &rt).error, want);
  for (const Road road : {Road{4, false}, Road{2, true}}) {
    EXPECT_EQ(feed(broken, IndexBuildConfig{}.memory_budget_bytes, &rt, road).error, want) << road.ahead;
  }
}

}  // namespace
}  // namespace velk
