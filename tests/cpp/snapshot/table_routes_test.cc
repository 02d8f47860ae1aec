// Which route a node table read takes and what it costs in store requests:
// cached row groups, the bloom test, whole and ranged reads, selective and
// full row-group reads, the row-group cache, property pages eligibility,
// limits and damage.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <arrow/api.h>

#include "core/profile.h"
#include "sst_nodes/node_property_pages_test_util.h"
#include "storage/snapshot/cached_property_pages.h"
#include "storage/snapshot/node_locator_reads.h"
#include "storage/snapshot/node_property_page_reads.h"
#include "storage/snapshot/table_caches.h"
#include "storage/sst/nodes/node_property_pages_reader.h"
#include "storage/store/testing/forwarding_store.h"
#include "table_fixture.h"

namespace velk::snapshot_test {
namespace {

using testing::StoreOp;

// Records every GET: its path and whether it asked for a range.
class GetRecorder final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  struct Get {
    std::string path;
    bool ranged = false;
    bool head = false;
  };
  std::vector<Get> gets() const {
    std::lock_guard g(mu_);
    return gets_;
  }
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    {
      std::lock_guard g(mu_);
      gets_.push_back(Get{path.as_str(), opts.range.has_value(), opts.head});
    }
    return ForwardingStore::get_opts(path, opts);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Get> gets_;
};

std::vector<TableRow> rows(uint64_t n, uint64_t lsn = 5) {
  std::vector<TableRow> out;
  for (uint64_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    b[0] = 0x20;
    for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
    out.push_back(TableRow{NodeId(b), lsn, PropertyMap{{"age", Value::i64(static_cast<int64_t>(i % 90))},
                                                       {"name", Value::str("n" + std::to_string(i))}},
                           {0}});
  }
  return out;
}

std::vector<NodeId> first_ids(const std::vector<TableRow>& r, size_t n) {
  std::vector<NodeId> out;
  for (size_t i = 0; i < n; ++i) out.push_back(r[i].id);
  return out;
}

struct EnvVar {
  const char* name;
  EnvVar(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~EnvVar() { unsetenv(name); }
};

TEST(TableRoutes, CachedRowGroupsAnswerWithoutBloomOrFetch) {
  TableStore ts(true);
  auto r = rows(20);
  const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 8, 0, Locator::None});
  const NodeId wanted = r[3].id;
  // A batched lookup reads whole row groups and caches them with the footer.
  auto first = ts.f.read().batch_lookup_nodes("A", std::vector<NodeId>{wanted});
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE((*first)[0].has_value());
  // Without its bloom object a probe would fail the lookup.
  ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + d.bloom->path)).has_value());
  const uint64_t gets = ts.calls(StoreOp::Get), heads = ts.calls(StoreOp::Head);
  auto again = ts.f.read().lookup_node_by_id(wanted);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, (*first)[0]);
  // An id of the table's range that no cached group holds needs nothing
  // either when its group is cached (same group here).
  EXPECT_EQ(ts.calls(StoreOp::Get), gets);
  EXPECT_EQ(ts.calls(StoreOp::Head), heads);
  // A group not cached takes the bloom route, which now fails.
  EXPECT_FALSE(ts.f.read().lookup_node_by_id(r[19].id).has_value());
}

TEST(TableRoutes, SelectiveOrFullByRowsAndIds) {
  struct Case {
    uint64_t rows;
    size_t ids;
    bool selective;
  } cases[] = {{8193, 1024, true}, {8193, 1025, false}, {8192, 1024, false}};
  for (const Case& c : cases) {
    TableStore ts(true);
    auto r = rows(c.rows);
    ts.add(TablePlan{"A", r, false, Pages::None, 1 << 20, 0, Locator::None});
    const CacheStats& stats = ts.f.caches.cache_set->stats();
    auto got = ts.f.read().batch_lookup_nodes("A", first_ids(r, c.ids));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE((*got)[c.ids - 1].has_value());
    EXPECT_EQ(stats.get(CacheStats::selective_row_reads), c.selective ? 1u : 0u) << c.rows << " " << c.ids;
    EXPECT_EQ(stats.get(CacheStats::rows_read_selectively), c.selective ? c.ids : 0u);
    // Only full reads are cached.
    EXPECT_EQ(stats.get(CacheStats::decoded_row_group_inserts), c.selective ? 0u : 1u);
  }
}

TEST(TableRoutes, SnapshotRowGroupCacheKeepsTwoMostRecent) {
  auto group = std::make_shared<const RecordBatches>();
  SnapshotRowGroupCache cache(10000);
  cache.insert("t", 0, group, 300);
  cache.insert("t", 1, group, 300);
  EXPECT_NE(cache.get("t", 0), nullptr);  // now the most recent
  cache.insert("t", 2, group, 300);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("t", 1), nullptr);
  EXPECT_NE(cache.get("t", 0), nullptr);
  EXPECT_EQ(cache.used_bytes(), 600u);
  cache.insert("t", 3, group, 10001);  // above the budget: used, not kept
  EXPECT_EQ(cache.get("t", 3), nullptr);
  EXPECT_EQ(cache.size(), 2u);

  // Without a CacheSet, batched lookups of three groups keep the last two.
  TableStore ts(false);
  auto r = rows(12);
  const SstDescriptor d = ts.add(TablePlan{"A", r, false, Pages::None, 4, 0, Locator::None});
  Snapshot s = ts.f.read();
  for (size_t i : {0u, 4u, 8u}) ASSERT_TRUE(s.batch_lookup_nodes("A", std::vector<NodeId>{r[i].id}).has_value());
  EXPECT_EQ(s.table_caches().row_groups.size(), 2u);
  EXPECT_EQ(s.table_caches().row_groups.get(s.object_path(d.path), 0), nullptr);
  EXPECT_NE(s.table_caches().row_groups.get(s.object_path(d.path), 2), nullptr);
}

TEST(TableRoutes, PassedDeadlineFailsBeforeAnyGet) {
  TableStore ts;
  ts.add(TablePlan{"A", rows(5)});
  runtime::QueryContext ctx;
  ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto r = rows(5);
  Snapshot s = ts.f.read();
  auto scan = s.scan_label_nodes("A", std::nullopt, {}, &ctx);
  ASSERT_FALSE(scan.has_value());
  EXPECT_EQ(scan.error().to_string(), "read query exceeded its deadline");
  SstDescriptor plain = ts.f.manifest->manifest.ssts[0];
  auto one = s.lookup_node("A", r[1].id, &ctx);
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), StorageError::Kind::Timeout);
  auto many = s.batch_lookup_nodes("A", first_ids(r, 2), &ctx);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().kind(), StorageError::Kind::Timeout);
  // Only the bloom sidecar was fetched: it does not test the deadline.
  EXPECT_EQ(ts.calls(StoreOp::Get), plain.bloom ? 1u : 0u);
  // A failed read is not cached: without a deadline the node is found.
  EXPECT_TRUE(ok(s.lookup_node("A", r[1].id)).has_value());
  // The ranged route tests it before its HEAD.
  Snapshot ranged = ts.f.read();
  ranged.set_ranged_read_threshold_for_test(0);
  const uint64_t heads = ts.calls(StoreOp::Head);
  EXPECT_FALSE(ranged.lookup_node_by_id(r[2].id, &ctx).has_value());
  EXPECT_FALSE(ranged.scan_label_nodes("A", std::nullopt, {}, &ctx).has_value());
  EXPECT_EQ(ts.calls(StoreOp::Head), heads);
}

TEST(TableRoutes, LargeTablesAreReadByRangesOnly) {
  TableStore ts;
  auto recorder = std::make_shared<GetRecorder>(ts.faults);
  ts.f.store = StoreHandle{recorder, "", "ns"};
  auto r = rows(40);
  const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 8});
  Snapshot s = ts.f.read();
  s.set_ranged_read_threshold_for_test(d.size_bytes);  // exactly the threshold: ranged
  EXPECT_EQ(ok(s.scan_label("A")).size(), 40u);
  EXPECT_TRUE(ok(s.lookup_node_by_id(r[7].id)).has_value());
  EXPECT_EQ(ok(s.batch_lookup_nodes("A", first_ids(r, 3))).size(), 3u);
  size_t table_gets = 0;
  for (const auto& g : recorder->gets()) {
    if (g.path != "ns/" + d.path || g.head) continue;
    ++table_gets;
    EXPECT_TRUE(g.ranged);
  }
  EXPECT_GT(table_gets, 0u);

  // One byte more than the table: the whole route, one GET.
  Snapshot whole = ts.f.read();
  whole.set_ranged_read_threshold_for_test(d.size_bytes + 1);
  const size_t before = recorder->gets().size();
  EXPECT_EQ(ok(whole.scan_label("A")).size(), 40u);
  auto after = recorder->gets();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_FALSE(after.back().ranged);
}

TEST(PropertyPages, IneligibleTablesTouchNoStore) {
  TableStore ts;
  SstDescriptor d = ts.add(TablePlan{"A", rows(4)});
  ASSERT_TRUE(d.node_locator && d.node_locator->property_pages);
  auto variant = [&](auto change) {
    SstDescriptor v = d;
    change(v);
    return v;
  };
  const SstDescriptor cases[] = {
      variant([](SstDescriptor& v) { v.node_locator->property_pages->format_version = 2; }),
      variant([](SstDescriptor& v) { v.node_locator.reset(); }),
      variant([](SstDescriptor& v) { v.node_locator->property_pages->size_bytes = 271; }),
      variant([](SstDescriptor& v) { v.node_locator->property_pages->node_count += 1; }),
      variant([](SstDescriptor& v) { v.node_locator->property_pages->parent_sst_id = Uuid(); }),
  };
  Snapshot s = ts.f.read();
  for (const SstDescriptor& v : cases) EXPECT_EQ(ok(s.node_property_reader(v)), nullptr);
  EXPECT_EQ(ts.calls(StoreOp::Get) + ts.calls(StoreOp::Head), 0u);

  // 272 bytes on record leads to an open (which then finds the real size).
  SstDescriptor at_min = variant([](SstDescriptor& v) { v.node_locator->property_pages->size_bytes = 272; });
  EXPECT_EQ(ok(s.node_property_reader(at_min)), nullptr);
  EXPECT_EQ(ts.calls(StoreOp::Head), 1u);
}

TEST(PropertyPages, ReadersAreCachedAndDamageIsRetried) {
  TableStore ts;
  const SstDescriptor good = ts.add(TablePlan{"A", rows(4)});
  const SstDescriptor bad = ts.add(TablePlan{"A", rows(4, 9), true, Pages::DamagedCatalog});
  Snapshot s = ts.f.read();
  EXPECT_NE(ok(s.node_property_reader(good)), nullptr);
  const uint64_t heads = ts.calls(StoreOp::Head);
  EXPECT_NE(ok(s.node_property_reader(good)), nullptr);
  EXPECT_EQ(ts.calls(StoreOp::Head), heads);
  EXPECT_EQ(ok(s.node_property_reader(bad)), nullptr);
  EXPECT_EQ(ok(s.node_property_reader(bad)), nullptr);
  EXPECT_EQ(ts.calls(StoreOp::Head), heads + 2);

  // A store failure other than not-found ends the read.
  ts.faults->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("mem", "down"));
  EXPECT_FALSE(ts.f.read().node_property_reader(good).has_value());
}

TEST(PropertyPages, DamagedPagesFallBackToParquetWithTheSameNodes) {
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{"name"};
  std::vector<StoredNode> want;
  for (Pages p : {Pages::None, Pages::Good, Pages::Missing, Pages::DamagedCatalog, Pages::DamagedPage,
                  Pages::WrongDigest}) {
    TableStore ts;
    ts.add(TablePlan{"A", rows(30), true, p, 7});
    Snapshot s = ts.f.read();
    auto got = s.scan_label_nodes("A", names, {});
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    auto limited = s.read_projected_node_properties("A", {}, names, 25);
    ASSERT_TRUE(limited.has_value()) << limited.error().to_string();
    if (p == Pages::None) want = *got;
    EXPECT_EQ(*got, want) << static_cast<int>(p);
    EXPECT_EQ(*limited, std::vector<StoredNode>(want.begin(), want.begin() + 25)) << static_cast<int>(p);
  }
}

TEST(PropertyPages, RowLimitAndRowCountErrors) {
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{"age"};
  {
    TableStore ts;
    ts.add(TablePlan{"A", rows(3)});
    EnvVar limit("VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS", "2");
    auto got = ts.f.read().scan_label_nodes("A", names, {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "precondition failed: node property batch has 3 rows, above VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS=2");
  }
  {
    TableStore ts;
    ts.add(TablePlan{"A", rows(3)});
    EnvVar limit("VELKDB_NODE_PROPERTY_MAX_QUERY_ROWS", "3");
    EXPECT_EQ(ok(ts.f.read().scan_label_nodes("A", names, {})).size(), 3u);
  }
  {
    // Pages describing a row the table lacks: the limited read reports it,
    // the scan falls back to the Parquet columns.
    TableStore ts;
    ts.add(TablePlan{"A", rows(3), true, Pages::Good, 131072, 1});
    Snapshot s = ts.f.read();
    auto limited = s.read_projected_node_properties("A", {}, names, 10);
    ASSERT_FALSE(limited.has_value());
    EXPECT_EQ(limited.error().to_string(), "invariant violation: node property/Parquet row-count mismatch");
    EXPECT_EQ(ok(s.read_projected_node_properties("A", {}, names, 2)).size(), 2u);
    EXPECT_EQ(ok(s.scan_label_nodes("A", names, {})).size(), 3u);
  }
  {
    TableStore ts;
    ts.add(TablePlan{"A", rows(3)});
    EXPECT_TRUE(ok(ts.f.read().read_projected_node_properties("A", {}, names, 0)).empty());
    EXPECT_EQ(ts.calls(StoreOp::Get) + ts.calls(StoreOp::Head), 0u);
  }
}

// Fails every GET of a property pages object.
class FailingPages final : public testing::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  ObjectStoreResult<GetResult> get_opts(const ObjectPath& path, const GetOptions& opts) override {
    if (path.as_str().ends_with(".npp") && !opts.head) {
      return std::unexpected(ObjectStoreError::generic("mem", "pages down"));
    }
    return ForwardingStore::get_opts(path, opts);
  }
};

// Every node the streamed table hands out, in order; the visitor stops after
// `batches` batches.
StorageResult<std::vector<StoredNode>> streamed(const Snapshot& s, const std::vector<std::string>& projection,
                                                const runtime::QueryContext* ctx = nullptr,
                                                size_t batches = SIZE_MAX) {
  std::vector<StoredNode> out;
  size_t seen = 0;
  VELK_TRY(s.stream_label_table(0, "A", projection, ctx, [&](std::vector<StoredNode>& batch) {
    for (StoredNode& n : batch) out.push_back(std::move(n));
    return ++seen < batches;
  }));
  return out;
}

TEST(PropertyPages, StreamedTableGivesTheSameNodesThroughPagesOrParquet) {
  const std::vector<std::string> names = {"name"};
  auto r = rows(40);
  r[4].properties.reset();  // tombstones are left out
  r[9].labels = {1};        // so are rows of another label
  std::vector<StoredNode> want;
  for (Pages p : {Pages::None, Pages::Good, Pages::Missing, Pages::DamagedCatalog, Pages::DamagedPage,
                  Pages::WrongDigest}) {
    TableStore ts;
    ts.add(TablePlan{"A", r, true, p, 7});
    Snapshot s = ts.f.read();
    auto got = streamed(s, names);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    if (p == Pages::None) {
      want = ok(s.scan_label_nodes("A", std::optional<std::vector<std::string>>(names), {}));
      ASSERT_EQ(want.size(), 38u);
    }
    EXPECT_EQ(*got, want) << static_cast<int>(p);
    // A visitor that says stop gets no further batch.
    auto first = streamed(s, names, nullptr, 1);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_FALSE(first->empty());
    EXPECT_LT(first->size(), want.size()) << static_cast<int>(p);
  }
}

TEST(PropertyPages, StreamedTableErrors) {
  const std::vector<std::string> names = {"name"};
  {
    // Pages that pass their check but describe a row the table lacks.
    TableStore ts;
    ts.add(TablePlan{"A", rows(3), true, Pages::Good, 131072, 1});
    auto got = streamed(ts.f.read(), names);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(), "invariant violation: node property/Parquet row-count mismatch");
  }
  for (Pages p : {Pages::Good, Pages::None}) {
    TableStore ts;
    ts.add(TablePlan{"A", rows(30), true, p, 7});
    runtime::QueryContext ctx;
    ctx.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    auto got = streamed(ts.f.read(), names, &ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StorageError::Kind::Timeout) << got.error().to_string();
  }
  {
    // A store failure on the pages is not damage: the read ends with it
    // instead of turning to the Parquet columns.
    TableStore ts;
    ts.add(TablePlan{"A", rows(30), true, Pages::Good, 7});
    ts.f.store = StoreHandle{std::make_shared<FailingPages>(ts.faults), "", "ns"};
    auto got = streamed(ts.f.read(), names);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().to_string().find("pages down"), std::string::npos) << got.error().to_string();
  }
}

// A visit hands a table's rows on while the pages serve them; when the
// pages turn out unable to serve the table after rows went out, the rest
// comes from the Parquet columns, every row once and in order, and a
// visitor that says stop is asked nothing more.
TEST(PropertyPages, VisitsResumeFromTheColumnsWhereThePagesFail) {
  auto r = rows(300);
  r[4].properties.reset();  // a tombstone
  r[9].labels = {1};        // another label
  using Visited = std::vector<std::pair<NodeId, PropertyMap>>;
  auto visit = [](const Snapshot& s, size_t stop_after) -> StorageResult<Visited> {
    Visited out;
    VELK_TRY(s.visit_node_properties("A", std::vector<std::string>{"name"}, {}, nullptr,
                                     [&](const NodeId& id, PropertyMap& p) {
                                       out.emplace_back(id, p);
                                       return StorageResult<bool>(out.size() < stop_after);
                                     }));
    return out;
  };
  Visited want;
  for (const char* threads : {"1", "4"}) {
    EnvVar scan_threads("VELKDB_SCAN_THREADS", threads);
    // Pages good, damaged, missing, and describing a row the table lacks
    // (found out only once every row was handed on).
    for (auto [p, extra] : {std::pair{Pages::None, 0}, {Pages::Good, 0}, {Pages::DamagedPage, 0}, {Pages::Missing, 0},
                            {Pages::Good, 1}}) {
      SCOPED_TRACE(std::string(threads) + " threads, pages " + std::to_string(static_cast<int>(p)) + " extra " +
                   std::to_string(extra));
      TableStore ts;
      ts.add(TablePlan{"A", r, true, p, 7, static_cast<uint64_t>(extra)});
      Snapshot s = ts.f.read();
      auto got = visit(s, SIZE_MAX);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      if (want.empty()) {
        want = *got;
        ASSERT_EQ(want.size(), 298u);
        EXPECT_EQ(want[0].second, (PropertyMap{{"name", Value::str("n0")}}));
      }
      EXPECT_EQ(*got, want);
      auto first = visit(s, 10);
      ASSERT_TRUE(first.has_value()) << first.error().to_string();
      EXPECT_EQ(*first, Visited(want.begin(), want.begin() + 10));
    }
  }
}

// Rows whose ids step by two, so that a page may name a row by an id the
// table lacks and still keep its cells in order; values of mixed kinds,
// stored nulls, missing properties, tombstones and rows of another label.
std::vector<TableRow> mixed_rows(uint64_t n) {
  std::vector<TableRow> out;
  for (uint64_t i = 0; i < n; ++i) {
    Uuid::Bytes b{};
    b[0] = 0x20;
    for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>((2 * i) >> (8 * k));
    PropertyMap props;
    if (i % 5 != 1) props.insert("age", Value::i64(static_cast<int64_t>(i)));
    if (i % 4 != 3) props.insert("name", Value::str("n" + std::to_string(i)));
    if (i % 7 == 2) {
      props.insert("w", Value::null());
    } else if (i % 6 != 4) {
      props.insert("w", i % 3 == 0 ? Value::f64(static_cast<double>(i) + 0.5) : Value::i64(static_cast<int64_t>(i)));
    }
    props.insert("z", i % 2 ? Value::i64(1) : Value::f64(1.0));
    TableRow row{NodeId(b), 5, std::move(props), {0}};
    if (i % 11 == 6) row.properties.reset();
    if (i % 13 == 8) row.labels = {1};
    out.push_back(std::move(row));
  }
  return out;
}

// The row by an id between its own and the next row's, with other values.
std::pair<NodeId, PropertyMap> misnamed(const NodeId& id) {
  Uuid::Bytes b = id.bytes();
  b[15] |= 1;
  return {NodeId(b), PropertyMap{{"age", Value::i64(-1)}, {"name", Value::str("other")}, {"w", Value::f64(-1.5)},
                                 {"z", Value::i64(-1)}}};
}

// Pages read by ordinal from the cache set were checked against the table
// once and keep no ids; every read through them gives the rows the id road
// and the Parquet columns give, and pages naming a row by another id leave
// the table to its columns.
TEST(PropertyPages, OrdinalReadsOfKeptPagesAgreeWithTheIdRoadAndTheColumns) {
  const std::vector<std::string> names = {"age", "name", "w", "z"};
  using Visited = std::vector<std::pair<NodeId, PropertyMap>>;
  auto visit = [&](const Snapshot& s) -> StorageResult<Visited> {
    Visited out;
    VELK_TRY(s.visit_node_properties("A", names, {}, nullptr, [&](const NodeId& id, PropertyMap& p) {
      out.emplace_back(id, p);
      return StorageResult<bool>(true);
    }));
    return out;
  };
  auto scan = [&](const Snapshot& s) { return s.scan_label_nodes("A", std::optional(names), {}); };
  const auto r = mixed_rows(700);
  Visited want;
  std::vector<StoredNode> want_scan;
  {
    TableStore ts;
    ts.add(TablePlan{"A", r, true, Pages::None, 128});
    want = ok(visit(ts.f.read()));
    want_scan = ok(scan(ts.f.read()));
    ASSERT_GT(want.size(), 550u);
    ASSERT_EQ(want.size(), want_scan.size());
  }
  struct Case {
    const char* name;
    std::map<uint64_t, std::pair<NodeId, PropertyMap>> page_rows;
  };
  const std::vector<Case> cases = {
      {"agreeing pages", {}},
      {"a row named by an id the table lacks", {{300, misnamed(r[300].id)}}},
      {"the last live row named by another id", {{698, misnamed(r[698].id)}}},
  };
  for (const char* threads : {"1", "4"}) {
    EnvVar scan_threads("VELKDB_SCAN_THREADS", threads);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + threads + " threads");
      // Small row groups, many slices and pages over them.
      EnvVar page_target("VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048");
      TableStore ts(true);
      TablePlan plan{"A", r, true, Pages::Good, 128};
      plan.page_rows = c.page_rows;
      const SstDescriptor d = ts.add(plan);
      for (int round = 0; round < 2; ++round) {
        Snapshot s = ts.f.read();
        EXPECT_TRUE(ok(visit(s)) == want) << round;
        EXPECT_TRUE(ok(scan(s)) == want_scan) << round;
      }
      // Every page of the agreeing object is kept, without ids; a page
      // naming a row by another id never is.
      Snapshot s = ts.f.read();
      auto reader = ok(s.node_property_reader(d));
      ASSERT_NE(reader, nullptr);
      CachedPropertyPages store(*s.cache_set(), s.object_path(d.node_locator->property_pages->path),
                                reader->content_digest());
      size_t pages = 0, without_ids = 0;
      for (const auto& e : reader->catalog()) {
        for (const auto& p : ok(reader->read_page_index(e))) {
          ++pages;
          auto kept = store.find(p);
          const bool checked = kept && !kept->has_ids();
          without_ids += checked;
          for (const auto& [ordinal, row] : c.page_rows) {
            if (p.first_ordinal <= ordinal && ordinal <= p.last_ordinal) EXPECT_FALSE(checked) << e.name;
          }
        }
      }
      EXPECT_GT(pages, 6u);
      if (!c.page_rows.empty()) continue;
      EXPECT_EQ(without_ids, pages);
      // The id road (a limited read) over the same kept pages gives the
      // same rows and leaves the kept pages as they are.
      EXPECT_EQ(ok(s.read_projected_node_properties("A", {}, std::optional(names), 10000)), want_scan);
      size_t still = 0;
      for (const auto& e : reader->catalog()) {
        for (const auto& p : ok(reader->read_page_index(e))) {
          auto kept = store.find(p);
          if (kept && !kept->has_ids()) ++still;
        }
      }
      EXPECT_EQ(still, without_ids);
    }
  }
}

// Rows made from the cells on the calling thread share one map: a visitor
// that moves every value out (as a projection does), a predicate on a
// property not asked for, and rows missing properties the row before held
// give through kept pages exactly what the Parquet columns give.
TEST(PropertyPages, VisitsThroughPagesRefillOneMapPerRowAsTheColumnsDo) {
  const std::vector<std::string> names = {"age", "name", "z"};
  struct Case {
    const char* name;
    std::vector<Predicate> predicates;
  };
  const std::vector<Case> cases = {
      {"no predicate", {}},
      {"a predicate on a property not asked for",
       {Predicate::compare(Predicate::Op::Ge, "w", *predicate_value::from_value(Value::i64(100)))}},
      {"is not null on an asked property", {Predicate{Predicate::Op::IsNotNull, "name", {}}}},
  };
  using Visited = std::vector<std::tuple<NodeId, PropertyMap, size_t>>;
  // Takes each value, leaving moved-from values and the entries in place.
  auto visit = [&](const Snapshot& s, const std::vector<Predicate>& predicates) -> StorageResult<Visited> {
    Visited out;
    VELK_TRY(s.visit_node_properties("A", names, predicates, nullptr, [&](const NodeId& id, PropertyMap& p) {
      PropertyMap taken;
      for (const auto& n : names) {
        if (Value* v = p.get_mut(n)) taken.insert(n, std::move(*v));
      }
      out.emplace_back(id, std::move(taken), p.size());
      return StorageResult<bool>(true);
    }));
    return out;
  };
  const auto r = mixed_rows(700);
  for (const auto& c : cases) {
    Visited want;
    {
      TableStore ts;
      ts.add(TablePlan{"A", r, true, Pages::None, 128});
      want = ok(visit(ts.f.read(), c.predicates));
    }
    ASSERT_GT(want.size(), 100u) << c.name;
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + threads + " threads");
      EnvVar scan_threads("VELKDB_SCAN_THREADS", threads);
      EnvVar page_target("VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048");
      TableStore ts(true);
      ts.add(TablePlan{"A", r, true, Pages::Good, 128});
      // The first round decodes the pages, the second reads them kept.
      for (int round = 0; round < 2; ++round) EXPECT_TRUE(ok(visit(ts.f.read(), c.predicates)) == want) << round;
    }
  }
}

using npp_test::MapPageStore;

// A read that finds its missing pages claimed by another read of the table
// waits for them: it takes the page the other decoded, decodes one given
// up itself, and a page the other found disagreeing serves no row.
TEST(PropertyPages, ClaimedPagesAreWaitedForNotDecodedAgain) {
  EnvVar page_target("VELKDB_NODE_PROPERTY_PAGE_TARGET_BYTES", "2048");
  TableStore ts(true);
  const auto r = mixed_rows(700);
  const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::Good, 128});
  Snapshot s = ts.f.read();
  auto reader = ok(s.node_property_reader(d));
  ASSERT_NE(reader, nullptr);
  const auto ids = table_reads::table_row_ids(s, d, s.object_path(d.path), s.label_property_defs(d.scope));
  const std::vector<std::string> names = {"age", "w"};
  auto cells_of = [&](const NodePropertyPageStore& store, const NodePropertyPageClaims* claims) {
    return ok(reader->read_rows(0, r.size(), names, store, *ids, claims));
  };
  MapPageStore plain;
  const auto want = cells_of(plain, nullptr);
  ASSERT_TRUE(want.has_value());
  std::vector<NodePropertyPageIndexEntry> pages;
  for (const auto& e : reader->catalog()) {
    if (e.name != "age" && e.name != "w") continue;
    for (const auto& p : ok(reader->read_page_index(e))) pages.push_back(p);
  }
  ASSERT_GT(pages.size(), 6u);
  ASSERT_EQ(plain.pages.size(), pages.size());
  enum class End { GivenUp, Settled, Disagreeing };
  for (End end : {End::GivenUp, End::Settled, End::Disagreeing}) {
    SCOPED_TRACE(static_cast<int>(end));
    NodePropertyPageClaims claims;
    std::vector<std::shared_ptr<NodePropertyPageClaims::Slot>> slots;
    for (const auto& p : pages) {
      auto [slot, mine] = claims.claim(p);
      ASSERT_TRUE(mine);
      slots.push_back(slot);
    }
    // The other read settles its claims only once this one waits.
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      for (size_t k = 0; k < pages.size(); ++k) {
        if (end == End::GivenUp) claims.give_up(pages[k], *slots[k]);
        if (end == End::Settled) claims.settle(*slots[k], plain.find(pages[k]));
        if (end == End::Disagreeing) claims.settle(*slots[k], nullptr);
      }
    });
    MapPageStore fresh;
    const auto got = cells_of(fresh, &claims);
    other.join();
    if (end == End::Disagreeing) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->names, want->names);
    EXPECT_TRUE(got->slots == want->slots);
    // Only pages given up were decoded (and kept) here.
    EXPECT_EQ(fresh.pages.size(), end == End::GivenUp ? pages.size() : 0u);
  }
}

// ---- node locator sidecars ----

std::vector<std::optional<StoredNode>> expected_nodes(const std::vector<TableRow>& r, const std::vector<NodeId>& ids) {
  std::vector<std::optional<StoredNode>> out;
  for (const NodeId& n : ids) {
    std::optional<StoredNode> want;
    for (const TableRow& row : r) {
      if (row.id == n && row.properties) want = StoredNode{n, {"A"}, *row.properties, row.lsn, 1};
    }
    out.push_back(want);
  }
  return out;
}

// Wanted ids in and out of the table, repeated, unordered.
std::vector<NodeId> asked_of(const std::vector<TableRow>& r) {
  std::vector<NodeId> ids = {r[7].id, r[2].id, id(0x20, 0xee), r[7].id, r[11].id};
  Uuid::Bytes b{};
  b[0] = 0x20;
  b[14] = 0x7f;  // inside the table's key range, absent
  ids.push_back(NodeId(b));
  return ids;
}

TEST(LocatorRoutes, ExactRecordsAnswerWithoutTheTable) {
  TableStore ts(true);
  auto r = rows(12);
  r[2].properties.reset();  // a tombstone hides the node
  const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 4});
  ASSERT_TRUE(ts.mem->delete_object(ObjectPath::from_text("ns/" + d.path)).has_value());
  const auto ids = asked_of(r);
  EXPECT_EQ(ok(ts.f.read().batch_lookup_nodes("A", ids)), expected_nodes(r, ids));
  const CacheStats& stats = ts.f.caches.cache_set->stats();
  EXPECT_EQ(stats.get(CacheStats::paged_index_lookups), 1u);
  EXPECT_GT(stats.get(CacheStats::paged_index_pages_read), 0u);
}

TEST(LocatorRoutes, OrdinalRowsReadOnlyTheLocatedRows) {
  for (bool ranged : {false, true}) {
    TableStore ts(true);
    auto r = rows(40);
    r[7].properties.reset();
    const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 8, 0, Locator::RowsOnly});
    Snapshot s = ts.f.read();
    if (ranged) s.set_ranged_read_threshold_for_test(0);
    const auto ids = asked_of(r);
    EXPECT_EQ(ok(s.batch_lookup_nodes("A", ids)), expected_nodes(r, ids)) << ranged;
    const CacheStats& stats = ts.f.caches.cache_set->stats();
    EXPECT_EQ(stats.get(CacheStats::paged_index_lookups), 1u);
    // No row group was decoded whole.
    EXPECT_EQ(stats.get(CacheStats::decoded_row_group_inserts), 0u);
    EXPECT_EQ(stats.get(CacheStats::selective_row_reads), 0u);
  }
}

TEST(LocatorRoutes, OrdinalRowsAreExactlyTheRowsAsked) {
  // Ordinals across row groups of 8, the first and the last row; one past
  // the table fails on either route.
  for (bool ranged : {false, true}) {
    SCOPED_TRACE(ranged);
    TableStore ts(true);
    const auto r = rows(40);
    const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 8, 0, Locator::RowsOnly});
    Snapshot s = ts.f.read();
    if (ranged) s.set_ranged_read_threshold_for_test(0);
    const std::string path = s.object_path(d.path);
    const LabelDef label = s.label_property_defs(d.scope);
    const FileMetadataPtr md = ok(table_reads::table_metadata(s, d, path, nullptr));
    const std::vector<uint64_t> asked = {0, 7, 8, 9, 23, 39};
    std::vector<NodeId> got;
    for (const auto& batch : ok(table_reads::batch_ordinal_rows(s, d, path, md, label, asked, nullptr))) {
      auto ids = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch->GetColumnByName("node_id"));
      ASSERT_TRUE(ids);
      for (int64_t i = 0; i < ids->length(); ++i) got.push_back(NodeId::from_bytes(std::span<const uint8_t, 16>(ids->GetValue(i), 16)));
    }
    std::vector<NodeId> want;
    for (uint64_t o : asked) want.push_back(r[o].id);
    EXPECT_EQ(got, want);
    auto past = table_reads::batch_ordinal_rows(s, d, path, md, label, {3, 40}, nullptr);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind(), StorageError::Kind::Invariant);
    EXPECT_EQ(past.error().to_string(), "invariant violation: node locator row ordinal exceeds SST");
  }
}

TEST(TableScans, ProjectedReadsBuildOnlyTheNamedOverflowValues) {
  // "note" and "bulky" are not declared, so they sit in each row's overflow
  // JSON: a projected scan and a limited read build only the named one and
  // skip the other's values.
  TableStore ts(false);
  auto r = rows(30);
  for (size_t i = 0; i < r.size(); ++i) {
    r[i].properties->insert("note", Value::i64(static_cast<int64_t>(i)));
    if (i % 3 == 0) r[i].properties->insert("bulky", Value::str(std::string(200, 'x')));
  }
  ts.add(TablePlan{"A", r, true, Pages::None, 8});
  const Snapshot s = ts.f.read();
  profile::set_dump_for_testing(true);
  auto built = [] { return profile::stats_for("node_sst::overflow_property_decoded").value_or(profile::Stat{}).count; };
  const std::optional<std::vector<std::string>> note = std::vector<std::string>{"note"};

  const uint64_t before = built();
  const auto nodes = ok(s.scan_label_nodes("A", note, {}));
  ASSERT_EQ(nodes.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(nodes[i].properties, PropertyMap({{"note", Value::i64(i)}}));
  EXPECT_EQ(built() - before, r.size());

  const uint64_t limited = built();
  const auto first = ok(s.read_projected_node_properties("A", {}, note, 5));
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[4].properties, PropertyMap({{"note", Value::i64(4)}}));
  EXPECT_EQ(built() - limited, 5u);

  // Whole nodes still build every value.
  const uint64_t whole = built();
  EXPECT_EQ(ok(s.scan_label("A")).size(), r.size());
  EXPECT_EQ(built() - whole, r.size() + 10);
  profile::set_dump_for_testing(false);
}

// Whatever is wrong with a locator, its ordinal rows or the row groups
// answer instead, with the same nodes and no error.
TEST(LocatorRoutes, UntrustedLocatorsFallBackToRowGroups) {
  auto r = rows(12);
  // Every located id pointing at row 0: the rows read cannot carry them all.
  auto shared_ordinal = [&](TableStore& ts, const SstDescriptor& d) {
    InMemoryPagedIndexBuilder b(PagedIndexKind::NodeLocator);
    for (const TableRow& row : r) ASSERT_TRUE(b.push_locator(row.id.bytes(), 0).has_value());
    auto parts = std::move(b).finish_parts();
    ASSERT_TRUE(parts.has_value());
    ts.put(d.node_locator->path, parts->first.bytes + parts->second);
    ts.f.manifest->manifest.ssts.back().node_locator->size_bytes = parts->first.bytes.size() + parts->second.size();
  };
  auto miscounted = [](TableStore& ts, const SstDescriptor&) { ts.f.manifest->manifest.ssts.back().node_locator->entry_count += 1; };
  auto other_size = [](TableStore& ts, const SstDescriptor&) { ts.f.manifest->manifest.ssts.back().node_locator->size_bytes += 1; };
  struct Case {
    const char* name;
    Locator locator;
    std::function<void(TableStore&, const SstDescriptor&)> change;
    uint64_t lookups;  // locator lookups that succeeded
    bool row_groups;   // or the ordinal rows of the locator
  } cases[] = {
      {"damaged exact records", Locator::DamagedRecords, nullptr, 1, false},
      {"object never written", Locator::Unwritten, nullptr, 0, true},
      {"two ids at one ordinal", Locator::RowsOnly, shared_ordinal, 1, true},
      {"count differs from the table", Locator::Good, miscounted, 0, true},
      {"size differs from the object", Locator::Good, other_size, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableStore ts(true);
    const SstDescriptor d = ts.add(TablePlan{"A", r, true, Pages::None, 4, 0, c.locator});
    if (c.change) c.change(ts, d);
    const auto ids = asked_of(r);
    EXPECT_EQ(ok(ts.f.read().batch_lookup_nodes("A", ids)), expected_nodes(r, ids));
    const CacheStats& stats = ts.f.caches.cache_set->stats();
    EXPECT_EQ(stats.get(CacheStats::paged_index_lookups), c.lookups);
    EXPECT_EQ(stats.get(CacheStats::decoded_row_group_inserts), c.row_groups ? 3u : 0u);
  }

  // A store failure other than not-found ends the lookup.
  TableStore ts;
  ts.add(TablePlan{"A", r, false, Pages::None, 4});
  ts.faults->fail_nth(StoreOp::Head, 1, ObjectStoreError::generic("mem", "down"));
  auto failed = ts.f.read().batch_lookup_nodes("A", asked_of(r));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::ObjectStore);
}

}  // namespace
}  // namespace velk::snapshot_test
