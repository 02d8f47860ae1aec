// Paged index headers and pages are read once per object and then served
// from the cache set: a later statement's open of the same object sends no
// header or page request, and answers the same.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "index_fixture.h"
#include "storage/lsm/compaction_executor.h"
#include "storage/snapshot/cached_index_pages.h"
#include "storage/snapshot/property_index_access.h"
#include "storage/session/writer_session.h"
#include "storage/store/testing/forwarding_store.h"

namespace velk::property_test {
namespace {

using snapshot_test::ok;

// Reads paged index objects past the range cache (their HEAD answers carry
// no ETag or version) and logs the start of every ranged GET of them.
class IndexReadLog final : public testing::ForwardingStore {
 public:
  IndexReadLog() : ForwardingStore(InMemoryStore::create()) {}

  // Ranged GETs of index objects that started at `start`.
  size_t gets_at(uint64_t start) const {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (uint64_t s : starts_) n += s == start;
    return n;
  }
  size_t gets() const {
    std::lock_guard g(mu_);
    return starts_.size();
  }

  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    auto got = inner()->get_opts(path, opts);
    if (!got || !path.as_str().ends_with(".pidx")) return got;
    if (opts.head) {
      got->meta.e_tag.reset();
      got->meta.version.reset();
    } else if (opts.range) {
      std::lock_guard g(mu_);
      starts_.push_back(opts.range->a);
    }
    return got;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint64_t> starts_;
};

NodeId node_id(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 1;
  b[15] = n;
  return NodeId(b);
}

CacheSet header_cache() {
  CacheSetBudgets b;
  b.property_sidecar = 1 << 20;
  b.path_registry = 1 << 20;
  return CacheSet(b);
}

// Nodes of label A named "ann", "bob", "ann", "cy", "bob", "ann" (ids 1 to
// 6) with `name` indexed, in two flushed tables compacted into one.
std::unique_ptr<WriterSession> compacted_names(const StoreHandle& store) {
  auto opened = WriterSession::open(store);
  EXPECT_TRUE(opened) << opened.error().to_string();
  WriterSession& s = **opened;
  Manifest next = s.manifest().next_version(s.writer_id());
  next.schema.labels["A"] = LabelDef{"A", {PropertyDef{"name", DataType(DataTypeKind::Utf8), true, false, true}}};
  EXPECT_TRUE(s.apply_schema_change(std::move(next), SchemaInstall::Create));
  const char* names[] = {"ann", "bob", "ann", "cy", "bob", "ann"};
  for (uint8_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(s.upsert_node("A", node_id(i + 1), NodeWriteRecord{PropertyMap{{"name", Value::str(names[i])}}, 1, {}}));
    if (i == 2 || i == 5) {
      EXPECT_TRUE(s.commit_batch());
      EXPECT_TRUE(s.flush(s.manifest().schema));
    }
  }
  const CompactionBasis basis = s.compaction_basis();
  auto prepared = execute_compaction(basis, CompactionContext{s.store(), nullptr}, basis.manifest().schema, 1, 2);
  EXPECT_TRUE(prepared) << prepared.error().to_string();
  EXPECT_TRUE(s.install_compaction(std::move(*prepared)));
  EXPECT_FALSE(s.manifest().ssts.empty());
  for (const auto& t : s.manifest().ssts) EXPECT_GT(t.level, 0u) << "every table compacted";
  return std::move(*opened);
}

// The ids of each name, as one statement over `caches` finds them.
std::vector<std::vector<NodeId>> names_statement(const StoreHandle& store, const WriterSession& s,
                                                 const CacheSet& caches) {
  const Snapshot snap = Snapshot::new_with_caches(store, s.current(), nullptr, nullptr, caches);
  std::vector<std::vector<NodeId>> answers;
  for (const char* v : {"ann", "bob", "cy", "zed"}) {
    auto got = ok(snap.indexed_node_ids_by_property_value("A", "name", Value::str(v), std::nullopt));
    EXPECT_EQ(got.kind, IndexedNodeIds::Kind::Ids) << v;
    answers.push_back(got.ids);
  }
  return answers;
}

const std::vector<std::vector<NodeId>> kNameIds = {
    {node_id(1), node_id(3), node_id(6)}, {node_id(2), node_id(5)}, {node_id(4)}, {}};

TEST(PagedHeaderCache, LaterStatementsReadNoHeaderOverFlushedAndCompactedTables) {
  auto log = std::make_shared<IndexReadLog>();
  const StoreHandle store{log, "", "ns"};
  auto session = compacted_names(store);
  const CacheSet caches = header_cache();
  auto statement = [&] { return names_statement(store, *session, caches); };
  const auto& want = kNameIds;

  EXPECT_EQ(statement(), want);
  const size_t headers = log->gets_at(0), reads = log->gets();
  ASSERT_GT(headers, 0u);
  EXPECT_EQ(statement(), want);
  EXPECT_EQ(log->gets_at(0), headers) << "a later statement read a header again";
  EXPECT_GT(log->gets(), reads) << "the index pages are still read";
  EXPECT_GT(caches.stats().get(CacheStats::property_sidecar_hits), 0u);
}

// Headers and decoded pages both kept.
CacheSet page_cache() {
  CacheSetBudgets b;
  b.property_sidecar = 1 << 20;
  b.decoded_row_group = 1 << 20;
  b.path_registry = 1 << 20;
  return CacheSet(b);
}

TEST(PagedPageCache, LaterStatementsReadNoIndexPageAndAnswerAsUncached) {
  auto log = std::make_shared<IndexReadLog>();
  const StoreHandle store{log, "", "ns"};
  auto session = compacted_names(store);
  const CacheSet caches = page_cache();
  // The one leaf, which is the root, begins after the 64-byte header.
  constexpr uint64_t kLeaf = 64;
  EXPECT_EQ(names_statement(store, *session, caches), kNameIds);
  const size_t leaf_reads = log->gets_at(kLeaf);
  ASSERT_GT(leaf_reads, 0u);
  EXPECT_GT(caches.stats().get(CacheStats::decoded_index_page_inserts), 0u);
  EXPECT_EQ(names_statement(store, *session, caches), kNameIds);
  EXPECT_EQ(log->gets_at(kLeaf), leaf_reads) << "a later statement read an index page again";
  EXPECT_GT(caches.stats().get(CacheStats::decoded_index_page_hits), 0u);
  {
    const test::ScopedEnv uncached(kUncachedIndexPagesVar, "1");
    EXPECT_EQ(names_statement(store, *session, caches), kNameIds);
    EXPECT_GT(log->gets_at(kLeaf), leaf_reads) << "the switch takes the uncached road";
  }
  const size_t uncached_reads = log->gets_at(kLeaf);
  EXPECT_EQ(names_statement(store, *session, caches), kNameIds);
  EXPECT_EQ(log->gets_at(kLeaf), uncached_reads) << "the switch turned off again is seen off";
}

TEST(PagedPageCache, ADamagedPageFailsEveryReadAndIsNotKept) {
  test::SpoolDir spool;
  snapshot_test::TableStore ts;
  ts.f.caches.cache_set.emplace(page_cache());
  ts.add({"A", {{id(1), 5, PropertyMap{{"name", Value::str("x")}}}}});
  add_unique(ts, 0, "name", IndexState::Paged, {{"a", {id(1)}}, {"b", {id(2)}}});
  auto& u = ts.f.manifest->manifest.ssts[0].unique_property_indices[0];
  std::string damaged = paged_object(PagedIndexKind::Unique, {{"a", {id(1)}}, {"b", {id(2)}}});
  damaged[64 + 100] ^= 1;
  ts.put(u.path, damaged);
  const std::vector<std::string> keys = {"a"};
  for (int call = 0; call < 2; ++call) {
    const Snapshot snap = ts.f.read();
    auto got = snap.open_paged_unique_index(u, snap.object_path(u.path), keys);
    ASSERT_FALSE(got.has_value()) << call;
    EXPECT_EQ(got.error(), StorageError::invariant("paged-index page checksum mismatch")) << call;
  }
  EXPECT_EQ(ts.f.caches.cache_set->stats().get(CacheStats::decoded_index_page_inserts), 0u);
}

TEST(PagedHeaderCache, AnObjectRewrittenUnderItsPathIsReadAgain) {
  test::SpoolDir spool;
  snapshot_test::TableStore ts;
  // Its decoded pages are not taken for the new object's either.
  ts.f.caches.cache_set.emplace(page_cache());
  ts.add({"A", {{id(1), 5, PropertyMap{{"name", Value::str("x")}}}}});
  add_unique(ts, 0, "name", IndexState::Paged, {{"a", {id(1)}}, {"b", {id(2)}}});
  const std::vector<std::string> keys = {"a", "c"};
  auto& u = ts.f.manifest->manifest.ssts[0].unique_property_indices[0];
  const Snapshot first = ts.f.read();
  EXPECT_EQ(ok(first.open_paged_unique_index(u, first.object_path(u.path), keys)), (UniqueKeyMap{{"a", id(1)}}));
  EXPECT_GT(ts.f.caches.cache_set->stats().get(CacheStats::decoded_index_page_inserts), 0u);

  // Another generation of the object at the same path holds one key more;
  // the next manifest version names it.
  const std::string bigger = paged_object(PagedIndexKind::Unique, {{"a", {id(1)}}, {"b", {id(2)}}, {"c", {id(3)}}});
  ts.put(u.path, bigger);
  ts.f.manifest = std::make_shared<ResolvedManifest>(*ts.f.manifest);
  auto& next = ts.f.manifest->manifest.ssts[0].unique_property_indices[0];
  next.size_bytes = bigger.size();
  next.entry_count = 3;
  const Snapshot snap = ts.f.read();
  EXPECT_EQ(ok(snap.open_paged_unique_index(next, snap.object_path(next.path), keys)),
            (UniqueKeyMap{{"a", id(1)}, {"c", id(3)}}));
}

}  // namespace
}  // namespace velk::property_test

namespace velk::property_test {
namespace {

// Counts HEADs of paged index objects and GETs by path; answers keep their
// ETags, so the objects are pinned by generation.
class IndexHeadCount final : public testing::ForwardingStore {
 public:
  IndexHeadCount() : ForwardingStore(InMemoryStore::create()) {}
  size_t heads() const { return heads_.load(); }
  size_t gets_of(const std::string& path) const {
    std::lock_guard g(mu_);
    auto it = gets_.find(path);
    return it == gets_.end() ? 0 : it->second;
  }
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    if (opts.head && path.as_str().ends_with(".pidx")) heads_.fetch_add(1);
    if (!opts.head) {
      std::lock_guard g(mu_);
      ++gets_[path.as_str()];
    }
    return inner()->get_opts(path, opts);
  }

 private:
  std::atomic<size_t> heads_{0};
  mutable std::mutex mu_;
  std::map<std::string, size_t> gets_;
};

void commit_one_more(WriterSession& s, uint8_t n) {
  ASSERT_TRUE(s.upsert_node("A", node_id(n), NodeWriteRecord{PropertyMap{{"name", Value::str("dee")}}, 1, {}}));
  ASSERT_TRUE(s.commit_batch());
}

// The memo answers as a map of weak pages that empties when it is full and
// a new start arrives: pages found, replaced, dropped by their owner, and
// far more starts than it keeps, at page steps and at odd offsets.
TEST(IndexPageMemoTable, AnswersAsAMapOfWeakPages) {
  IndexPageMemo memo;
  std::map<uint64_t, std::weak_ptr<const DecodedIndexPage>> model;
  std::vector<std::shared_ptr<const DecodedIndexPage>> owned;
  std::mt19937_64 rng(7);
  auto start_at = [&](uint64_t r) { return r % 3 == 0 ? 64 + (r % 6000) * 4096 : r % 50000; };
  for (int step = 0; step < 60000; ++step) {
    const uint64_t start = start_at(rng());
    if (rng() % 3 == 0) {
      auto page = std::make_shared<const DecodedIndexPage>();
      if (model.size() >= 4096 && !model.contains(start)) model.clear();
      model[start] = page;
      memo.remember(start, page);
      if (rng() % 8) owned.push_back(std::move(page));
    }
    if (!owned.empty() && rng() % 16 == 0) owned.erase(owned.begin() + static_cast<long>(rng() % owned.size()));
    auto it = model.find(start);
    EXPECT_EQ(memo.find(start), it == model.end() ? nullptr : it->second.lock()) << step;
  }
}

TEST(KeptIndexObjects, OpenedOncePerManifestVersion) {
  auto store = std::make_shared<IndexHeadCount>();
  const StoreHandle handle{store, "", "ns"};
  auto session = compacted_names(handle);
  const CacheSet caches = page_cache();
  EXPECT_EQ(names_statement(handle, *session, caches), kNameIds);
  const size_t heads = store->heads();
  ASSERT_GT(heads, 0u);
  EXPECT_EQ(names_statement(handle, *session, caches), kNameIds);
  EXPECT_EQ(store->heads(), heads) << "a statement over the same manifest version sent a HEAD";

  commit_one_more(*session, 9);
  EXPECT_EQ(names_statement(handle, *session, caches), kNameIds);
  EXPECT_GT(store->heads(), heads) << "a new manifest version must check the object again";
}

// The paged twin damaged in place (same size, another generation) after a
// statement kept it opened: the next manifest version reads it as it now
// is, refuses it, and the legacy sidecar beside it answers.
TEST(KeptIndexObjects, AnObjectReplacedUnderItsPathIsCheckedAtTheNextManifestVersion) {
  auto store = std::make_shared<IndexHeadCount>();
  const StoreHandle handle{store, "", "ns"};
  auto session = compacted_names(handle);
  const CacheSet caches = page_cache();
  EXPECT_EQ(names_statement(handle, *session, caches), kNameIds);

  const auto& tables = session->manifest().ssts;
  ASSERT_EQ(tables.size(), 1u);
  const EqualityIndexDescriptor* d = first_usable_equality(tables[0], "name");
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->paged.has_value()) << "a legacy sidecar with its paged twin";
  const std::string legacy = "ns/" + d->path;
  ASSERT_EQ(store->gets_of(legacy), 0u) << "the twin answered";
  const auto twin = ObjectPath::from_text("ns/" + d->paged->path);
  auto bytes = store->get(twin);
  ASSERT_TRUE(bytes.has_value());
  std::string damaged = bytes->payload.to_string();
  damaged[64 + 100] ^= 1;  // inside the one leaf
  ASSERT_TRUE(store->put(twin, Bytes(std::move(damaged))).has_value());

  commit_one_more(*session, 9);
  EXPECT_EQ(names_statement(handle, *session, caches), kNameIds);
  EXPECT_GT(store->gets_of(legacy), 0u) << "the damaged twin answered from the kept one";
}

}  // namespace
}  // namespace velk::property_test
