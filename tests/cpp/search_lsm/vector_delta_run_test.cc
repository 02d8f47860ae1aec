// Merging runs of flushed vector deltas: the merged segment replaces its
// sources without changing an answer, damaged sources and contradicting
// nodes fail the merge, and the builder's failures surface in a fixed order.
#include "storage/search_lsm/vector_delta_run.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "index/index_test_util.h"
#include "search_lsm/delta_run_kit.h"
#include "storage/lsm_base/compaction_types.h"
#include "storage/search/spool_io.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/search_lsm/vector_delta_source.h"
#include "storage/search_lsm/vector_search.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/store/memory_store.h"

namespace velk {
namespace {

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

// A namespace with the vector index "emb" over Doc.vec (cosine) and an
// indexed Doc.genre, written and flushed through a writer session; `live`
// holds what the index must answer from.
struct VectorNamespace {
  std::shared_ptr<InMemoryStore> store = InMemoryStore::create();
  StoreHandle handle{store, "", "ns"};
  std::unique_ptr<WriterSession> s;
  uint32_t dim;
  std::map<NodeId, std::vector<float>> live;
  std::mt19937 rng{17};

  explicit VectorNamespace(uint32_t d = 4) : dim(d) {
    auto opened = WriterSession::open(handle);
    EXPECT_TRUE(opened) << err(opened);
    s = std::move(*opened);
    Manifest next = s->manifest().next_version(s->writer_id());
    auto& doc = next.schema.labels["Doc"];
    doc.name = "Doc";
    doc.properties.push_back(PropertyDef{"genre", DataType(DataTypeKind::Utf8), true, false, true});
    next.vector_indexes.push_back(VectorIndexDescriptor{"emb", "Doc", "vec", dim, VectorMetric::Cosine, 16, 32, 1.2f});
    auto r = s->apply_schema_change(std::move(next), SchemaInstall::Create);
    EXPECT_TRUE(r) << err(r);
  }

  void put(uint64_t n, const std::string& label = "Doc") {
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> v(dim);
    for (float& x : v) x = u(rng);
    PropertyMap p{{"vec", Value::vec(v)}, {"genre", Value::str(n % 3 == 0 ? "jazz" : "rock")}};
    auto r = s->upsert_node(label, node(n), NodeWriteRecord{p, 0, {}});
    ASSERT_TRUE(r) << err(r);
    if (label == "Doc") {
      live[node(n)] = v;
    } else {
      live.erase(node(n));
    }
  }
  void remove(uint64_t n) {
    auto r = s->tombstone_node(node(n));
    ASSERT_TRUE(r) << err(r);
    live.erase(node(n));
  }
  void flush() {
    auto c = s->commit_batch();
    ASSERT_TRUE(c) << err(c);
    auto f = s->flush(s->manifest().schema);
    ASSERT_TRUE(f) << err(f);
  }

  const SearchLsmState& state() const { return s->manifest().search_lsm.at(0); }

  PhysicalSearchLsmPlan plan(uint64_t n) const { return delta_run_test::newest_delta_run(s->manifest(), n); }

  StorageResult<PreparedSearchLsmOutput> merge(PhysicalSearchLsmPlan plan, DeltaRunCounters* counters = nullptr,
                                               VectorDeltaRunBuilder builder = build_vector_delta_run_blocking) const {
    return compact_vector_delta_runs(std::move(plan), CompactionContext{handle, nullptr}, s->compaction_basis(),
                                     counters, builder);
  }

  const SstDescriptor& descriptor_of(const Uuid& id) const {
    const auto& ssts = s->manifest().ssts;
    return *std::find_if(ssts.begin(), ssts.end(), [&](const SstDescriptor& d) { return d.id == id; });
  }
  std::string object(const SstDescriptor& d) const {
    auto got = store->get(ObjectPath::from_text("ns/" + d.path));
    EXPECT_TRUE(got) << d.path;
    return got ? std::string(got->payload.view()) : std::string();
  }
  void put_object(const std::string& relative, std::string bytes) const {
    ASSERT_TRUE(store->put(ObjectPath::from_text("ns/" + relative), Bytes(std::move(bytes))));
  }
};

std::vector<std::pair<NodeId, float>> knn(const StoreHandle& handle, std::shared_ptr<const ResolvedManifest> m,
                                          std::span<const float> q) {
  const Snapshot snap = Snapshot::new_with_caches(std::move(m), MemtableMap{}, handle);
  auto got = search_lsm::search_lsm_vector_search(snap, "emb", q, {}, 7, 64);
  EXPECT_TRUE(got) << err(got);
  if (!got) return {};
  EXPECT_EQ(got->kind, search_lsm::SearchLsmVectorOutcome::Kind::Hits);
  return got->hits;
}

// A flush history over `n` nodes (n a multiple of 60): flush 1 writes
// 1..n; later flushes update, delete, move out of the label and bring back,
// and add n/6 new nodes.
void write_history(VectorNamespace& ns, int flushes, uint64_t n = 60) {
  for (uint64_t i = 1; i <= n; ++i) ns.put(i);
  ns.flush();
  if (flushes >= 2) {
    for (uint64_t i = 1; i <= n; i += 4) ns.put(i);
    for (uint64_t i = 2; i <= n; i += 9) ns.remove(i);
    ns.put(7, "Other");
    for (uint64_t i = n + 1; i <= n + n / 6; ++i) ns.put(i);
    ns.flush();
  }
  if (flushes >= 3) {
    ns.put(2);  // deleted in the second flush
    ns.put(7);  // back in the label
    for (uint64_t i = 1; i <= n; i += 8) ns.put(i);
    ns.remove(n + 1);
    ns.flush();
  }
}

TEST(VectorDeltaRun, FlushedDeltasMergeInstallAndAnswerAsBefore) {
  // 1200 nodes span several version-table pages, vector pages and batches.
  const std::pair<int, uint64_t> cases[] = {{2, 60}, {3, 60}, {3, 1200}};
  for (const auto& [flushes, nodes] : cases) {
    SCOPED_TRACE(fmt::format("{} flushes of {} nodes", flushes, nodes));
    VectorNamespace ns;
    write_history(ns, flushes, nodes);
    const SearchLsmState before = ns.state();
    ASSERT_EQ(before.segments.size(), static_cast<size_t>(flushes));
    const PhysicalSearchLsmPlan plan = ns.plan(flushes);

    DeltaRunCounters counters;
    auto out = ns.merge(plan, &counters);
    ASSERT_TRUE(out) << err(out);
    ASSERT_TRUE(validate_prepared_search_output(*out)) << err(validate_prepared_search_output(*out));

    const SearchSegmentRef& seg = *out->segment;
    const SstDescriptor& d = out->descriptor;
    EXPECT_EQ(d.level, 1u);
    EXPECT_EQ(d.kind, SstKind::VectorGraph);
    std::string hex;
    for (uint8_t b : seg.sst_id.bytes()) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(d.path, "sst/level1/" + hex + "-vector-graph-emb.vg6");
    EXPECT_EQ(seg.event_ranges, (std::vector<SearchEventRange>{{0, uint64_t(flushes)}}));
    // Every node any flush touched has one version; the live ones are the
    // nodes of the label now.
    EXPECT_EQ(seg.mutation_count, nodes + nodes / 6);
    EXPECT_EQ(seg.live_payload_count, ns.live.size());
    EXPECT_EQ(d.row_count, seg.mutation_count);
    EXPECT_EQ(counters.reconciled_winners, seg.mutation_count);
    uint64_t source_rows = 0, source_bytes = 0;
    for (const auto& x : plan.selected_descriptors) source_rows += x.row_count, source_bytes += x.size_bytes;
    EXPECT_EQ(counters.source_version_records, source_rows);
    EXPECT_EQ(counters.input_bytes, source_bytes);
    EXPECT_EQ(counters.output_bytes, out->object_len);

    const auto resolved = delta_run_test::install_delta_run(*ns.store, ns.handle, ns.s->manifest(), *out);
    ASSERT_TRUE(resolved);
    const Manifest& installed = resolved->manifest;
    ASSERT_EQ(installed.search_lsm[0].segments, std::vector<SearchSegmentRef>{seg});

    // The merged object re-verifies as a source of a later merge.
    uint64_t bytes = 0;
    auto again = verify_vector_delta_source(seg, d, installed.search_lsm[0], installed.vector_indexes[0], ns.handle,
                                            bytes);
    EXPECT_TRUE(again) << err(again);

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 5; ++i) {
      const std::vector<float> q{u(rng), u(rng), u(rng), u(rng)};
      const auto was = knn(ns.handle, ns.s->current(), q);
      const auto now = knn(ns.handle, resolved, q);
      ASSERT_EQ(now.size(), 7u);
      EXPECT_EQ(now, was);
      // And both are the exact answer over the live nodes.
      std::vector<std::pair<float, NodeId>> exact;
      for (const auto& [id, v] : ns.live) exact.emplace_back(static_cast<float>(vector_metric_score(0, v, q)), id);
      std::sort(exact.begin(), exact.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      for (size_t k = 0; k < now.size(); ++k) EXPECT_EQ(now[k].first, exact[k].second) << k;
    }
  }
}

// Every byte of a source is checked: flipping any one of them fails the
// merge as a damaged object at that source's descriptor path.
TEST(VectorDeltaRun, SingleByteCorruptionsAreCorruptedAtTheDescriptorPath) {
  VectorNamespace ns;
  write_history(ns, 2);
  const PhysicalSearchLsmPlan plan = ns.plan(2);
  const SstDescriptor& victim = plan.selected_descriptors[1];
  const std::string original = ns.object(victim);
  size_t failures = 0;
  for (size_t at = 0; at < original.size(); ++at) {
    std::string damaged = original;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x20);
    ns.put_object(victim.path, damaged);
    auto out = ns.merge(plan);
    ASSERT_FALSE(out) << "byte " << at;
    const auto* c = out.error().get_if<StorageError::Corrupted>();
    ASSERT_TRUE(c) << "byte " << at << ": " << err(out);
    EXPECT_EQ(c->path, victim.path) << "byte " << at;
    ++failures;
  }
  EXPECT_EQ(failures, original.size());
  ns.put_object(victim.path, original);
  EXPECT_TRUE(ns.merge(plan));
}

TEST(VectorDeltaRun, SelectionAndSourceFailures) {
  VectorNamespace ns;
  write_history(ns, 2);
  const PhysicalSearchLsmPlan good = ns.plan(2);
  const SstDescriptor second = good.selected_descriptors[1];
  // A short object stored under its own descriptor.
  const std::string short_path = "sst/level0/short.vg6";
  ns.put_object(short_path, std::string(27, 'x'));

  struct Case {
    const char* name;
    std::function<void(PhysicalSearchLsmPlan&)> edit;
    std::string message;
  } cases[] = {
      {"one segment",
       [](PhysicalSearchLsmPlan& p) {
         p.start_segment = 1;
         p.selected_descriptors.erase(p.selected_descriptors.begin());
       },
       "invariant violation: DeltaRun physical merge requires at least two source runs"},
      {"descriptors and segments differ",
       [](PhysicalSearchLsmPlan& p) { p.selected_descriptors.pop_back(); },
       "invariant violation: vector DeltaRun segment/descriptor cardinality differs"},
      {"unknown index", [](PhysicalSearchLsmPlan& p) { p.state.index_name = "other"; },
       "precondition failed: vector DeltaRun catalog entry is missing or ambiguous"},
      {"text source", [](PhysicalSearchLsmPlan& p) { p.state.segments[1].format = SearchSegmentFormat::TextV4; },
       "invariant violation: vector DeltaRun selected a non-VG6 delta source"},
      {"one row too many", [](PhysicalSearchLsmPlan& p) { p.selected_descriptors[1].row_count += 1; },
       "corrupted artefact at <search-delta-version-tables>: vector source version counts disagree with "
       "descriptors"},
      {"size disagrees with HEAD", [](PhysicalSearchLsmPlan& p) { p.selected_descriptors[1].size_bytes += 1; },
       fmt::format("corrupted artefact at ns/{0}: Search-LSM compaction source HEAD disagrees with descriptor "
                   "(location=ns/{0}, size={1}, expected_size={2})",
                   second.path, second.size_bytes, second.size_bytes + 1)},
      {"object too short",
       [&](PhysicalSearchLsmPlan& p) {
         p.selected_descriptors[1].path = short_path;
         p.selected_descriptors[1].size_bytes = 27;
       },
       "corrupted artefact at " + short_path + ": invariant violation: vector v6 body is too short"},
      {"input bytes overflow", [](PhysicalSearchLsmPlan& p) { p.selected_descriptors[1].size_bytes = UINT64_MAX; },
       "invariant violation: vector DeltaRun input bytes overflow"},
  };
  for (const Case& c : cases) {
    PhysicalSearchLsmPlan plan = good;
    c.edit(plan);
    EXPECT_EQ(err(ns.merge(plan)), c.message) << c.name;
  }

  // A missing source is the store's answer, not a damaged object.
  ASSERT_TRUE(ns.store->delete_object(ObjectPath::from_text("ns/" + second.path)));
  auto missing = ns.merge(good);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found()) << err(missing);
}

// The merge runs against the manifest the pass captured; a captured node
// that no longer matches a winner's version fails it.
TEST(VectorDeltaRun, WinnersMustAgreeWithTheCapturedNodes) {
  struct Case {
    const char* name;
    std::function<void(VectorNamespace&)> change;
    std::string message_prefix;
  } cases[] = {
      {"vector changed", [](VectorNamespace& ns) { ns.put(5); },
       "corrupted artefact at <captured-nodes-snapshot>: vector payload for NodeId"},
      {"left the label", [](VectorNamespace& ns) { ns.put(5, "Other"); },
       "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId"},
      {"deleted", [](VectorNamespace& ns) { ns.remove(5); },
       "corrupted artefact at <captured-nodes-snapshot>: vector membership for NodeId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorNamespace ns;
    write_history(ns, 2);
    const PhysicalSearchLsmPlan plan = ns.plan(2);
    // Flushed after the plan's capture, so the basis holds the change while
    // the planned sources do not.
    c.change(ns);
    ns.flush();
    const std::string got = err(ns.merge(plan));
    EXPECT_EQ(got.rfind(c.message_prefix, 0), 0u) << got;
    EXPECT_NE(got.find("[01, 23, 45, 67, 89, ab, cd, ef, 00, 00, 00, 00, 00, 00, 00, 05]"), std::string::npos) << got;
  }
}

TEST(VectorDeltaRun, BatchLimitFollowsShareAndDimension) {
  struct Case {
    uint64_t share;
    uint32_t dim;
    uint64_t limit;
  } cases[] = {{67108864, 768, 512}, {1048576, 1536, 19}, {65536, 768, 2}, {65536, 4096, 1}, {1ull << 40, 1, 512}};
  for (const Case& c : cases) {
    EXPECT_EQ(vector_delta_run_batch_limit(c.share, c.dim), c.limit) << c.share << " " << c.dim;
  }
}

StorageResult<std::optional<vector_v6::VectorV6Output>> throwing_builder(VectorDeltaRunBuild) {
  throw std::runtime_error("boom");
}
StorageResult<std::optional<vector_v6::VectorV6Output>> refusing_builder(VectorDeltaRunBuild) {
  return std::unexpected(StorageError::invariant("refused"));
}
StorageResult<std::optional<vector_v6::VectorV6Output>> draining_builder(VectorDeltaRunBuild build) {
  while (build.batches.receive()) {
  }
  return std::unexpected(StorageError::invariant("refused at the end"));
}
StorageResult<std::optional<vector_v6::VectorV6Output>> empty_builder(VectorDeltaRunBuild build) {
  while (build.batches.receive()) {
  }
  return std::optional<vector_v6::VectorV6Output>();
}

// Once the builder runs, its panic outranks the walk's error, the walk's
// error outranks the builder's own, and the output is checked last.
TEST(VectorDeltaRun, BuilderFailuresInOrderOfPrecedence) {
  // 1 MiB of build memory at dimension 256 gives batches of 85 winners, so
  // 200 winners take three batches: more than the channel holds.
  test::ScopedEnv memory("VELKDB_INDEX_BUILD_MEMORY_BYTES", "1048576");
  VectorNamespace ns(256);
  for (uint64_t n = 1; n <= 200; ++n) ns.put(n);
  ns.flush();
  for (uint64_t n = 1; n <= 200; n += 2) ns.put(n);
  ns.flush();
  const PhysicalSearchLsmPlan plan = ns.plan(2);
  struct Case {
    VectorDeltaRunBuilder builder;
    std::string message;
  } cases[] = {
      {throwing_builder, "invariant violation: vector DeltaRun builder panicked: boom"},
      {refusing_builder, "precondition failed: vector DeltaRun builder stopped before consuming all winners"},
      {draining_builder, "invariant violation: refused at the end"},
      {empty_builder, "invariant violation: non-empty vector DeltaRun source merge produced no output artifact"},
  };
  for (const Case& c : cases) EXPECT_EQ(err(ns.merge(plan, nullptr, c.builder)), c.message);
  auto real = ns.merge(plan);
  ASSERT_TRUE(real) << err(real);
  EXPECT_EQ(real->segment->mutation_count, 200u);
}

// The builder task alone: the first refused winner ends it, closes the
// channel for the sender, and no input at all finishes with no artifact.
TEST(VectorDeltaRun, BuilderTaskStopsAtTheFirstRefusedWinner) {
  VectorNamespace ns;
  write_history(ns, 1);
  auto task_for = [&](runtime::Receiver<ReconciledVectorBatch> r) {
    return VectorDeltaRunBuild{std::move(r), ns.state(), ns.s->manifest().vector_indexes[0], Uuid::new_v7(),
                               {{0, 1}}, {"genre"}, vector_v6::BuildSettings{}, 268435456, 0};
  };
  {
    auto [tx, rx] = runtime::bounded_channel<ReconciledVectorBatch>(2);
    std::optional<StorageResult<std::optional<vector_v6::VectorV6Output>>> result;
    std::thread t([&, build = task_for(std::move(rx))]() mutable {
      result = build_vector_delta_run_blocking(std::move(build));
    });
    // A suppression that carries a payload.
    const search_delta::SearchVersionRecord suppress{node(1), 4, search_delta::kCanonicalSuppressionFingerprint,
                                                     std::nullopt};
    ASSERT_TRUE(tx.send({ReconciledVectorWinner{suppress, VectorPayload{{1, 0, 0, 0}, {}}}}));
    t.join();
    EXPECT_EQ(err(*result), "invariant violation: reconciled vector operation and payload presence disagree");
    EXPECT_FALSE(tx.send({}));
  }
  {
    auto [tx, rx] = runtime::bounded_channel<ReconciledVectorBatch>(2);
    tx.close();
    auto result = build_vector_delta_run_blocking(task_for(std::move(rx)));
    ASSERT_TRUE(result) << err(result);
    EXPECT_FALSE(*result);
  }
}

}  // namespace
}  // namespace velk
