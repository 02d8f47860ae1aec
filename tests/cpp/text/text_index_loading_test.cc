// Loading legacy text index objects from a store, through the text index cache.

#include <gtest/gtest.h>

#include "storage/manifest/manifest.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/record/value.h"
#include "storage/search/spool_io.h"
#include "storage/search_lsm/text_index_loading.h"
#include "storage/search/text_v3_builder.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"
#include "storage/store/testing/fault_store.h"
#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

using text_index::load_legacy;
using velk::testing::FaultStore;
using velk::testing::StoreOp;

constexpr uint64_t kMiB = 1 << 20;
// Every object gets a path of its own: the process-wide range cache keys
// pages by path and ETag, and each memory store numbers its ETags from 1.
std::string next_relative() {
  static int n = 0;
  return "sst/text/idx-" + std::to_string(++n) + ".ft";
}

// A text v3 object written by the external builder.
std::string built_object(const std::vector<std::string>& texts) {
  auto b = TextV3ExternalBuilder::create(TextIndexDescriptor{"idx", "Doc", {"body"}}, LabelDict{}, kMiB,
                                         [](const char*) { return std::optional<std::string>(); });
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(b->push(id(i + 1), {}, PropertyMap{{"body", Value::str(texts[i])}}, "Doc"));
  }
  auto out = finish_text_v3(std::move(*b));
  std::string bytes((*out)->length, '\0');
  EXPECT_TRUE(search::read_exact((*out)->file.fd(), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
  return bytes;
}

struct Env {
  std::shared_ptr<InMemoryStore> memory = InMemoryStore::create();
  std::shared_ptr<FaultStore> store = std::make_shared<FaultStore>(memory);
  StoreHandle handle{store, "", "ns"};
  std::optional<CacheSet> cache;
  SstDescriptor sst;
  std::string path;

  explicit Env(std::string bytes, uint64_t search_pool = kMiB, uint64_t doc_count = 3) {
    sst.path = next_relative();
    path = "ns/" + sst.path;
    sst.size_bytes = bytes.size();
    sst.kind_specific.value = KindSpecificStats::TextIndex{doc_count, 4, 9};
    EXPECT_TRUE(memory->put(ObjectPath::from_text(path), Bytes(std::move(bytes))));
    cache.emplace(CacheSetBudgets{kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, kMiB, search_pool});
    Manifest m;
    m.ssts.push_back(sst);
    cache->retain_live_paths(handle, m);
  }
  Snapshot snapshot(bool with_cache = true) const {
    return Snapshot::new_with_caches(handle, std::make_shared<ResolvedManifest>(), nullptr, nullptr,
                                     with_cache ? cache : std::nullopt);
  }
  StorageResult<std::optional<text_index::TextIndexArtifact>> load(const runtime::QueryContext* ctx = nullptr) {
    return load_legacy(snapshot(), sst, path, ctx);
  }
};

std::string outcome(const StorageResult<std::optional<text_index::TextIndexArtifact>>& r) {
  if (!r) return r.error().to_string();
  if (!*r) return "nothing";
  return (*r)->ranged() ? "ranged" : "in memory";
}

TEST(TextIndexLoading, DeclinedObjects) {
  const std::string v3 = built_object({"alpha beta", "beta gamma", "gamma"});
  std::string damaged_footer = v3;
  damaged_footer[damaged_footer.size() - 21] ^= 1;  // last footer byte: its CRC-32 fails
  V2Body out_of_range = V2Body::of({{id(1), {"a"}}, {id(2), {"b"}}});
  out_of_range.postings[0].second[0].ordinal = 5;
  struct Case {
    const char* name;
    std::string bytes;
    int64_t size_delta;
  };
  for (const auto& c : std::vector<Case>{
           {"size off by one", v3, 1},
           {"unknown magic", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "rest", 0},
           {"seven bytes", "VELKFT0", 0},
           {"empty v2 body", "VELKFT02", 0},
           {"v2 ordinal outside the table", out_of_range.encode(), 0},
           {"damaged v3 footer", damaged_footer, 0},
       }) {
    Env env(c.bytes);
    env.sst.size_bytes += c.size_delta;
    EXPECT_EQ(outcome(env.load()), "nothing") << c.name;
  }
  // The object deleted after the manifest named it; a descriptor of another kind.
  Env gone(v3);
  ASSERT_TRUE(gone.memory->delete_object(ObjectPath::from_text(gone.path)));
  EXPECT_EQ(outcome(gone.load()), "nothing");
  Env other(v3);
  other.sst.kind_specific.value = KindSpecificStats::Nodes{};
  EXPECT_EQ(outcome(other.load()), "nothing");
}

TEST(TextIndexLoading, RangedV3IsCachedAndReadOnce) {
  Env env(built_object({"alpha beta", "beta gamma", "gamma"}));
  auto first = env.load();
  ASSERT_EQ(outcome(first), "ranged");
  EXPECT_EQ((*first)->ranged()->footer.document_count, 3u);
  const uint64_t gets = env.store->calls(StoreOp::Get);
  const uint64_t heads = env.store->calls(StoreOp::Head);
  EXPECT_GE(gets, 1u);
  // The second search finds the reader in the cache: no footer read, no HEAD.
  auto second = env.load();
  ASSERT_EQ(outcome(second), "ranged");
  EXPECT_EQ((*second)->ranged(), (*first)->ranged());
  EXPECT_EQ(env.store->calls(StoreOp::Get), gets);
  EXPECT_EQ(env.store->calls(StoreOp::Head), heads);
  // Without the text index cache it opens again (its pages may come from
  // the process-wide range cache).
  auto uncached = load_legacy(env.snapshot(false), env.sst, env.path);
  ASSERT_EQ(outcome(uncached), "ranged");
  EXPECT_NE((*uncached)->ranged(), (*first)->ranged());
  EXPECT_EQ(env.store->calls(StoreOp::Head), heads + 1);
}

TEST(TextIndexLoading, V2BodiesDecodeWholeAndCache) {
  V2Body body = V2Body::of({{id(1), {"a", "b"}}, {id(2), {"b"}}});
  // The same term twice: the later list wins.
  body.postings.push_back({"a", {{1, 1, {0}}}});
  body.lengths = {2, 1};
  Env env(body.encode(), kMiB, 2);
  auto loaded = env.load();
  ASSERT_EQ(outcome(loaded), "in memory");
  const auto* index = (*loaded)->in_memory();
  EXPECT_EQ(index->postings.at("a"), (std::vector<DecodedPosting>{{1, 1, {0}}}));
  const uint64_t gets = env.store->calls(StoreOp::Get);
  auto again = env.load();
  ASSERT_EQ(outcome(again), "in memory");
  EXPECT_EQ((*again)->in_memory(), index);
  EXPECT_EQ(env.store->calls(StoreOp::Get), gets);
}

TEST(TextIndexLoading, OversizedV2Estimate) {
  // (path + 192) + 512 x 1,000 documents is far above a 64 KiB pool.
  const std::string body = V2Body::of({{id(1), {"a"}}}).encode();
  Env env(body, 65536, 1000);
  const auto rejections = env.cache->stats().get(CacheStats::text_index_rejections);
  EXPECT_EQ(outcome(env.load()),
            "full-text index at " + env.path + " requires an estimated " + std::to_string(env.path.size() + 192 + 512000) +
                " decoded bytes, but the shared search-index cache pool has 65536 bytes; raise "
                "VELKDB_SEARCH_INDEX_CACHE_MAX_BYTES and, if needed, VELKDB_CACHE_MAX_BYTES");
  EXPECT_EQ(env.cache->stats().get(CacheStats::text_index_rejections), rejections + 1);
  EXPECT_EQ(env.store->calls(StoreOp::Get), 1u) << "only the magic probe; the body is never fetched";
  ASSERT_TRUE(env.memory->delete_object(ObjectPath::from_text(env.path)));
  EXPECT_EQ(outcome(env.load()), "nothing");
}

TEST(TextIndexLoading, DeadlineAndStoreErrors) {
  Env env(built_object({"alpha"}));
  runtime::QueryContext past;
  past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(outcome(env.load(&past)), "read query exceeded its deadline");
  EXPECT_EQ(env.store->calls(StoreOp::Head), 0u);
  env.store->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("memory", "boom"));
  EXPECT_TRUE(outcome(env.load()).starts_with("object store error: ")) << outcome(env.load());

  // The snapshot's deadline-bound object reads.
  Snapshot s = env.snapshot();
  EXPECT_EQ(s.object_exists_within_deadline(env.path).value(), true);
  EXPECT_EQ(s.object_exists_within_deadline("ns/sst/none").value(), false);
  EXPECT_EQ(s.object_exists_within_deadline(env.path, &past).error().to_string(), "read query exceeded its deadline");
  auto whole = s.get_optional_object_within_deadline(env.sst);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->size(), env.sst.size_bytes);
  SstDescriptor missing = env.sst;
  missing.path = "sst/text/none.ft";
  EXPECT_EQ(s.get_optional_object_within_deadline(missing).value(), std::nullopt);
}

}  // namespace
}  // namespace velk::text_v3::testing
