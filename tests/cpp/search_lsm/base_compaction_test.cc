// Rebuilding search index bases from the Nodes tables: the order the tables
// are fetched in, which version of a node wins, which rows each index
// holds, the checks on the fetched tables, indexes left empty, and a
// rebuilt base installed in place of the deltas answering as they did.
#include "storage/search_lsm/base_compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "storage/lsm/node_row_sinks.h"
#include "storage/lsm_base/node_merge_cursor.h"
#include "storage/record/write_record.h"
#include "storage/search/spool_io.h"
#include "storage/search/text_v4_builder.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/search/vector/vector_v5_search.h"
#include "storage/search/workspace_pool.h"
#include "storage/search_lsm/barrier_record.h"
#include "index/index_test_util.h"
#include "lsm/overflow_cells.h"
#include "storage/search_lsm/base_collector.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/search_lsm/text_delta_source.h"
#include "storage/search_lsm/text_search_entry.h"
#include "storage/search_lsm/vector_search.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"
#include "storage/store/range_source.h"
#include "storage/store/testing/range_sources.h"
#include "storage/text/query_terms.h"

namespace velk {
namespace {

std::string err(const auto& r) { return r ? "ok" : r.error().to_string(); }

template <class T>
T ok(StorageResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

NodeId nid(uint8_t n) {
  Uuid::Bytes b{};
  b[0] = 0x42;
  b[15] = n;
  return NodeId(b);
}

constexpr uint32_t kDoc = 0;
constexpr uint32_t kOther = 1;

PropertyMap props(std::vector<PropertyMap::Entry> entries) { return PropertyMap::from_entries(std::move(entries)); }
PropertyMap body(std::string text) { return props({{"body", Value::str(std::move(text))}}); }
PropertyMap vec(std::vector<float> v, std::optional<Value> tag = std::nullopt) {
  std::vector<PropertyMap::Entry> e{{"vec", Value::vec(std::move(v))}};
  if (tag) e.emplace_back("tag", *tag);
  return props(std::move(e));
}

// One version of a node; no properties: a tombstone.
struct Row {
  uint8_t id = 0;
  uint64_t lsn = 0;
  std::optional<PropertyMap> properties;
  std::vector<uint32_t> labels{kDoc};
};
Row gone(uint8_t id, uint64_t lsn) { return Row{id, lsn, std::nullopt, {}}; }

// A Nodes table written by the flush's table writer, as a plan lists it.
struct Table {
  PlannedNodesSst planned;
  SharedBuffer bytes;
};

Table table(const std::vector<Row>& rows, const std::string& scope = "Doc") {
  const LabelDef declared{scope, {}};
  auto writer = ok(NodeSstWriter::create(declared, node_table_writer_options(rows.size()), 1000));
  for (const Row& r : rows) {
    SharedBytes payload;
    if (r.properties) payload = ok(NodeWriteRecord{*r.properties, 1, r.labels}.to_json());
    writer->push(NodeSstRow{payload, nid(r.id), r.lsn});
  }
  NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
  return Table{PlannedNodesSst{declared, scope, out.min_key.bytes(), out.bytes.size()}, out.bytes};
}

// Doc declares an indexed string property "tag", a native filter of its
// indexes; Doc's text index reads title and body; two vector indexes of
// dimension 2 read vec.
Manifest catalog(std::vector<std::string> labels = {"Doc", "Other"}) {
  Manifest m;
  m.label_dict = LabelDict::from_names(labels);
  LabelDef& doc = m.schema.labels["Doc"];
  doc.name = "Doc";
  doc.properties.push_back(PropertyDef{"tag", DataTypeKind::Utf8, true, false, true});
  m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"title", "body"}});
  m.vector_indexes.push_back(VectorIndexDescriptor{"cos", "Doc", "vec", 2, VectorMetric::Cosine, 16, 32, 1.2f});
  m.vector_indexes.push_back(VectorIndexDescriptor{"l2", "Doc", "vec", 2, VectorMetric::Euclidean, 16, 32, 1.2f});
  return m;
}

// A BasePrefix plan of the index over two captured events.
PhysicalSearchLsmPlan plan(const Manifest& m, SearchLsmKind kind, const std::string& name) {
  PhysicalSearchLsmPlan p;
  p.state.kind = kind;
  p.state.index_name = name;
  p.state.catalog_signature = search_lsm_catalog_signature(m, kind, name).value_or("search-lsm-v1:none");
  p.state.generation_id = Uuid::new_v7();
  p.state.status = SearchLsmStatus::Active;
  p.state.next_event_seq = 2;
  p.state.coverage = {
      SearchCoverage{Uuid::new_v7(), 20, {{0, 2}}, CoverageDisposition{CoverageDisposition::Segment{}}}};
  p.selected_event_ranges = {{0, 2}};
  p.coverage_digest = ok(nodes_rewrite_coverage_digest(p.state.coverage));
  p.max_segments = 8;
  p.selection = SearchLsmSelection::BasePrefix;
  return p;
}

// Runs the rebuild with a fetcher thread sending the bodies in activation
// order, or in `send_order` (positions; it may stop short).
StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild(std::vector<PhysicalSearchLsmPlan> plans,
                                                            const Manifest& m, const std::vector<Table>& tables,
                                                            std::optional<std::vector<size_t>> send_order = {},
                                                            const StoreHandle* store = nullptr, bool from_delta = false,
                                                            bool* from_delta_disproved = nullptr) {
  std::vector<PlannedNodesSst> inputs;
  uint64_t total = 0;
  for (const Table& t : tables) {
    inputs.push_back(t.planned);
    total += t.planned.size_bytes;
  }
  std::vector<size_t> order(tables.size());
  std::iota(order.begin(), order.end(), 0);
  order_base_prefix_inputs(order, inputs);
  if (send_order) order = *send_order;
  auto [tx, rx] = runtime::bounded_channel<BaseFetchMessage>(2);
  // The fetcher stops once the rebuild closes its end; a rebuild that
  // failed without closing would leave it blocked and the join hanging.
  std::thread fetcher([&tables, order, tx = std::move(tx)]() mutable {
    for (size_t i : order) {
      if (!tx.send(BaseFetchMessage{i, tables[i].bytes})) return;
    }
  });
  auto out = execute_search_base_compaction(std::move(plans), std::move(inputs), m, std::move(rx),
                                            std::chrono::steady_clock::now(), total, store, from_delta,
                                            from_delta_disproved);
  fetcher.join();
  return out;
}

// (documents, tokens) of a text base; (0, 0) without an object.
std::pair<uint64_t, uint64_t> text_counts(const PreparedSearchLsmOutput& o) {
  if (!o.segment) return {0, 0};
  const auto& t = std::get<KindSpecificStats::TextIndex>(o.descriptor.kind_specific.value);
  EXPECT_EQ(o.segment->live_payload_count, t.doc_count);
  return {t.doc_count, t.total_len};
}

TEST(BaseInputOrder, ByFirstKeyThenPosition) {
  auto key = [](uint8_t first, uint8_t ninth = 0) {
    SstKey k{};
    k[0] = first;
    k[8] = ninth;
    return k;
  };
  auto order = [](const std::vector<SstKey>& keys) {
    std::vector<PlannedNodesSst> inputs;
    for (const SstKey& k : keys) inputs.push_back(PlannedNodesSst{{}, "", k, 0});
    std::vector<size_t> positions(keys.size());
    std::iota(positions.begin(), positions.end(), 0);
    order_base_prefix_inputs(positions, inputs);
    return positions;
  };
  EXPECT_EQ(order({key(5), key(1), key(5)}), (std::vector<size_t>{1, 0, 2}));
  EXPECT_EQ(order({key(5, 9), key(5, 2), key(4, 200)}), (std::vector<size_t>{2, 1, 0}));
  EXPECT_EQ(order({key(0x80), key(0x7f)}), (std::vector<size_t>{1, 0})) << "bytes compare unsigned";
  // Past 20 inputs the same order: by key, ties by position.
  for (size_t n : {20u, 21u, 40u}) {
    std::mt19937 rng(n);
    std::vector<SstKey> keys;
    for (size_t i = 0; i < n; ++i) {
      keys.push_back(key(static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 3)));
    }
    std::vector<size_t> want(n);
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    EXPECT_EQ(order(keys), want) << n;
  }
}

TEST(BaseRebuild, NewestVersionOfEachNodeWins) {
  const Manifest m = catalog();
  struct Case {
    const char* name;
    std::vector<Table> tables;
    std::pair<uint64_t, uint64_t> docs_tokens;
  };
  const Table v7 = table({{1, 7, body("alpha beta gamma")}});
  const Table v9 = table({{1, 9, body("alpha")}});
  const Table two_9 = table({{1, 9, body("one two")}});
  const Table deleted_9 = table({gone(1, 9)});
  const Table late = table({{1, 3, body("old old old old")}, {30, 3, body("late one")}});
  const Case cases[] = {
      {"9 listed after 7", {v7, v9}, {1, 1}},
      {"9 listed before 7", {v9, v7}, {1, 1}},
      {"equal LSNs: the first listed wins", {v9, two_9}, {1, 1}},
      {"equal LSNs, other listing", {two_9, v9}, {1, 2}},
      {"a newest tombstone deletes the older live versions", {v7, deleted_9}, {0, 0}},
      {"a table reached later adds its nodes", {late, v9}, {2, 3}},
  };
  for (const Case& c : cases) {
    auto out = rebuild({plan(m, SearchLsmKind::Text, "docs")}, m, c.tables);
    ASSERT_TRUE(out) << c.name << ": " << err(out);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ(text_counts(out->at(0)), c.docs_tokens) << c.name;
    EXPECT_TRUE(validate_prepared_search_output(out->at(0))) << c.name;
  }
}

TEST(BaseRebuild, TextRowsTheIndexHolds) {
  const std::vector<Row> rows = {
      {1, 5, props({{"title", Value::i64(5)}, {"body", Value::str("one two")}})},  // the second property alone
      {2, 5, props({{"title", Value::i64(5)}, {"body", Value::f64(1.5)}})},      // numbers only
      {3, 5, body("")},                                                          // indexed, no tokens
      {4, 5, body("other label"), {kOther}},
      {5, 5, body("unlabelled row in scope"), {}},
  };
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string scope;
    std::pair<uint64_t, uint64_t> docs_tokens;
  } cases[] = {
      {"registered label", {"Doc", "Other"}, "Doc", {3, 6}},
      // Doc unknown to the dictionary: only the unlabelled row of a Doc
      // table belongs to the index.
      {"unregistered label, Doc scope", {"Other"}, "Doc", {1, 4}},
      {"unregistered label, other scope", {"Other"}, "Other", {0, 0}},
  };
  for (const Case& c : cases) {
    const Manifest m = catalog(c.labels);
    std::vector<Row> adjusted = rows;
    // Without Doc in the dictionary every labelled row carries Other's id.
    if (c.labels.size() == 1) {
      for (size_t i = 0; i < 4; ++i) adjusted[i].labels = {0};
    }
    auto out = rebuild({plan(m, SearchLsmKind::Text, "docs")}, m, {table(adjusted, c.scope)});
    ASSERT_TRUE(out) << c.name << ": " << err(out);
    EXPECT_EQ(text_counts(out->at(0)), c.docs_tokens) << c.name;
  }
}

// The bytes of a finished object file.
std::string file_bytes(PreparedSearchLsmOutput& o) {
  std::string bytes(o.object_len, '\0');
  auto r = o.object_file->read_at(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(r.has_value());
  return bytes;
}

TEST(BaseRebuild, VectorRowsTheIndexesHold) {
  const Manifest m = catalog();
  PropertyMap int8 = props({{"vec", Value::vec_i8({2, -4}, 0.5f)}});
  const Table t = table({
      {1, 4, vec({1, 0})},
      {2, 4, vec({0, -0.0f})},  // all zeros: only the euclidean index
      {3, 4, vec({1, 2, 3})},   // dim + 1
      // (A non-finite component cannot reach a Nodes table: the write
      // record refuses it.)
      {5, 4, int8},
      {6, 4, vec({0.5f, 0.5f}, Value::i64(7))},  // a filter value neither Bool nor String
      {7, 4, vec({3, 4}, Value::str("red"))},
      {8, 4, vec({2, 2}), {kOther}},
  });
  auto out = rebuild({plan(m, SearchLsmKind::Vector, "cos"), plan(m, SearchLsmKind::Vector, "l2")}, m, {t});
  ASSERT_TRUE(out) << err(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(out->at(0).plan.state.index_name, "cos");
  EXPECT_EQ(out->at(0).descriptor.row_count, 4u);
  EXPECT_EQ(out->at(1).descriptor.row_count, 5u);
  for (PreparedSearchLsmOutput& o : *out) {
    ASSERT_TRUE(o.segment);
    EXPECT_TRUE(validate_prepared_search_output(o)) << o.plan.state.index_name;
    EXPECT_EQ(o.descriptor.min_key, nid(1).bytes());
    EXPECT_EQ(o.descriptor.max_key, nid(7).bytes());
    EXPECT_EQ(o.descriptor.min_lsn, 0u);
    EXPECT_EQ(o.descriptor.max_lsn, 20u) << "the captured coverage's newest Nodes table";
    EXPECT_EQ(o.segment->complete_filter_properties, std::vector<std::string>{"tag"});
    EXPECT_TRUE(o.descriptor.path.starts_with("sst/level1/")) << o.descriptor.path;
    EXPECT_TRUE(o.descriptor.path.ends_with("-vector-graph-" + o.plan.state.index_name + ".vg")) << o.descriptor.path;
  }

  // The int8 vector went in as its codes times the scale: (1, -2).
  PreparedSearchLsmOutput& l2 = out->at(1);
  auto reader = ok(vector_v5::open(std::make_shared<velk::testing::MemoryRangeSource>(file_bytes(l2)), l2.object_len));
  auto hits = ok(vector_v5::search(reader, VectorV5SearchParams::from_ef({1, -2}, 1, 64, 1),
                                   search::SearchWorkspacePool::global()));
  ASSERT_EQ(hits.hits.size(), 1u);
  EXPECT_EQ(hits.hits[0].first, nid(5));
  EXPECT_NEAR(hits.hits[0].second, 0.0f, 1e-6);
  // The Int filter value went in as Null: a clause on "tag" finds only the
  // String one.
  VectorV5SearchParams filtered = VectorV5SearchParams::from_ef({0.5f, 0.5f}, 5, 64, 1);
  filtered.filters = {VectorV5FilterClause{"tag", {Value::str("red")}}};
  auto red = ok(vector_v5::search(reader, filtered, search::SearchWorkspacePool::global()));
  ASSERT_EQ(red.hits.size(), 1u);
  EXPECT_EQ(red.hits[0].first, nid(7));
}

TEST(BaseRebuild, IndexesWithoutNodesGiveEmptyProofs) {
  const Manifest m = catalog();
  // No Doc node at all, and a Doc node holding neither text nor a vector.
  const Table no_doc = table({{1, 3, body("x"), {kOther}}}, "Other");
  const Table nothing_indexable = table({{2, 3, props({{"n", Value::i64(1)}})}});
  for (const Table& t : {no_doc, nothing_indexable}) {
    auto out = rebuild({plan(m, SearchLsmKind::Text, "docs"), plan(m, SearchLsmKind::Vector, "cos")}, m, {t});
    ASSERT_TRUE(out) << err(out);
    ASSERT_EQ(out->size(), 2u);
    for (const PreparedSearchLsmOutput& o : *out) {
      EXPECT_FALSE(o.segment);
      EXPECT_FALSE(o.object_file);
      ASSERT_TRUE(o.empty_proof);
      EXPECT_NE(*o.empty_proof, 0u);
      EXPECT_TRUE(validate_prepared_search_output(o)) << err(validate_prepared_search_output(o));
      EXPECT_EQ(o.statistics.input_bytes, t.planned.size_bytes);
      EXPECT_EQ(o.statistics.peak_resident_bytes, t.planned.size_bytes);
      EXPECT_EQ(o.statistics.output_bytes + o.statistics.input_rows + o.statistics.spool_bytes, 0u);
    }
    // Same winners, but each proof binds its own index.
    EXPECT_NE(*out->at(0).empty_proof, *out->at(1).empty_proof);
  }
}

TEST(BaseRebuild, Failures) {
  const Manifest m = catalog();
  std::vector<Table> five;
  for (uint8_t i = 1; i <= 5; ++i) five.push_back(table({{static_cast<uint8_t>(10 * i), 2, body("x")}}));
  std::vector<Table> off_key = five;
  off_key[2].planned.min_key = nid(31).bytes();
  std::vector<Table> with_empty = {table({{1, 2, body("x")}}), table({})};
  with_empty[1].planned.min_key = nid(2).bytes();
  struct Case {
    const char* name;
    std::vector<PhysicalSearchLsmPlan> plans;
    std::vector<Table> tables;
    std::optional<std::vector<size_t>> send_order;
    std::string error;
  } cases[] = {
      {"delivered out of order", {plan(m, SearchLsmKind::Text, "docs")}, five, std::vector<size_t>{1, 0, 2, 3, 4},
       "invariant violation: Search-LSM base fetch delivery disagrees with activation order"},
      {"stream ends early", {plan(m, SearchLsmKind::Text, "docs")}, five, std::vector<size_t>{0, 1},
       "invariant violation: Search-LSM base fetch stream ended before all planned Nodes SSTs arrived"},
      {"first key off min_key", {plan(m, SearchLsmKind::Text, "docs")}, off_key, std::nullopt,
       "corrupted artefact at <search-lsm-compaction-input>: Nodes SST first key disagrees with manifest min_key"},
      {"empty table", {plan(m, SearchLsmKind::Vector, "l2")}, with_empty, std::nullopt,
       "invariant violation: manifest references an empty Nodes SST during Search-LSM compaction"},
      {"no plans", {}, five, std::nullopt, "invariant violation: Search-LSM compaction has no build memory share"},
      {"text index not declared", {plan(m, SearchLsmKind::Text, "gone")}, five, std::nullopt,
       "precondition failed: text Search-LSM compaction catalog entry is missing or ambiguous"},
      {"vector index not declared", {plan(m, SearchLsmKind::Vector, "docs")}, five, std::nullopt,
       "precondition failed: vector Search-LSM compaction catalog entry is missing or ambiguous"},
  };
  for (const Case& c : cases) {
    auto out = rebuild(c.plans, m, c.tables, c.send_order);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().to_string(), c.error) << c.name;
  }
}

// ---- a rebuilt base in place of a generation's deltas ----

NodeId doc_id(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x7e57, n)); }

struct Namespace {
  std::shared_ptr<InMemoryStore> memory = InMemoryStore::create();
  StoreHandle handle{memory, "", "ns"};
  std::unique_ptr<WriterSession> s;

  Namespace() {
    auto opened = WriterSession::open(handle);
    EXPECT_TRUE(opened) << err(opened);
    s = std::move(*opened);
  }
};

// The manifest with every output installed as the compaction installs it:
// the rebased state, the base's descriptor in place of the selected
// segments, and a fresh barrier for the new state.
Manifest install(const Namespace& ns, const Manifest& m, std::vector<PreparedSearchLsmOutput>& outputs) {
  Manifest next = m;
  for (PreparedSearchLsmOutput& o : outputs) {
    SearchLsmState state = ok(rebase_physical_search_compaction(m, o, o.plan.state));
    std::erase_if(next.ssts, [&](const SstDescriptor& d) {
      return d.id == o.plan.state.compat_barrier_sst_id ||
             std::any_of(o.plan.selected_descriptors.begin(), o.plan.selected_descriptors.end(),
                         [&](const SstDescriptor& s) { return s.id == d.id; });
    });
    if (o.segment) {
      EXPECT_TRUE(ns.memory->put(paths::join(ns.handle, {std::string_view(o.descriptor.path)}), Bytes(file_bytes(o))));
      next.ssts.push_back(o.descriptor);
    }
    state.compat_barrier_sst_id = Uuid::new_v7();
    auto barrier = search_lsm::encode_barrier_record(state);
    EXPECT_TRUE(barrier.has_value());
    const std::string path = "sst/level0/" + state.compat_barrier_sst_id->to_string() + ".slb";
    EXPECT_TRUE(ns.memory->put(paths::join(ns.handle, {std::string_view(path)}),
                               Bytes(std::string(barrier->begin(), barrier->end()))));
    next.ssts.push_back(search_lsm::new_barrier_output(state, *state.compat_barrier_sst_id, 0, path, barrier->size()));
    for (SearchLsmState& s : next.search_lsm) {
      if (s.kind == state.kind && s.index_name == state.index_name) s = state;
    }
  }
  return next;
}

// The Nodes tables of `m` as the executor plans and fetches them.
std::vector<Table> nodes_tables(const Namespace& ns, const Manifest& m) {
  std::vector<Table> out;
  for (const SstDescriptor& d : m.ssts) {
    if (d.kind != SstKind::Nodes) continue;
    auto it = m.schema.labels.find(d.scope);
    const LabelDef declared = it != m.schema.labels.end() ? it->second : LabelDef{d.scope, {}};
    auto got = ns.memory->get(paths::join(ns.handle, {std::string_view(d.path)}));
    EXPECT_TRUE(got.has_value());
    if (got) {
      out.push_back(Table{PlannedNodesSst{declared, d.scope, d.min_key, d.size_bytes},
                          SharedBuffer::copy_of(got->payload.view())});
    }
  }
  return out;
}

Snapshot snapshot_of(const Namespace& ns, const Manifest& m) {
  auto resolved = std::make_shared<ResolvedManifest>();
  resolved->manifest = m;
  resolved->sst_index = std::make_shared<SstIndex>(SstIndex::build(m));
  static const MemtableMap no_writes;
  return Snapshot::new_with_caches(resolved, no_writes, ns.handle);
}

const std::vector<std::string> kQueries = {"red", "green cat", "blue dog bird", "slow"};

std::vector<std::vector<search_lsm::ScoredNode>> text_answers(const Snapshot& snap) {
  std::vector<std::vector<search_lsm::ScoredNode>> out;
  for (const std::string& q : kQueries) {
    auto got = text_v3::search(10, snap, "docs", "Doc", text::text_query_terms(q));
    EXPECT_TRUE(got && *got) << q << ": " << err(got);
    out.push_back(got && *got ? **got : std::vector<search_lsm::ScoredNode>{});
    EXPECT_FALSE(out.back().empty()) << q;
  }
  return out;
}

void expect_same_text(const std::vector<std::vector<search_lsm::ScoredNode>>& got,
                      const std::vector<std::vector<search_lsm::ScoredNode>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << kQueries[i];
    for (size_t j = 0; j < want[i].size(); ++j) {
      EXPECT_EQ(got[i][j].node_id, want[i][j].node_id) << kQueries[i] << " #" << j;
      EXPECT_NEAR(got[i][j].score, want[i][j].score, 1e-9) << kQueries[i] << " #" << j;
    }
  }
}

// Every index of `m` rebuilt into a base, as a forced base compaction plans
// it; the tables listed in reverse when asked.
StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild_all(const Namespace& ns, const Manifest& m,
                                                                bool reversed) {
  SearchLsmPolicy policy;
  policy.force_base_compaction = true;
  std::vector<PhysicalSearchLsmPlan> plans = VELK_TRY(plan_search_lsm_compaction(m, policy));
  EXPECT_EQ(plans.size(), 2u);
  std::vector<Table> tables = nodes_tables(ns, m);
  if (reversed) std::reverse(tables.begin(), tables.end());
  return rebuild(std::move(plans), m, tables);
}

TEST(BaseRebuild, InstalledBaseAnswersAsTheDeltasDid) {
  Namespace ns;
  {
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    next.vector_indexes.push_back(VectorIndexDescriptor{"emb", "Doc", "vec", 3, VectorMetric::Euclidean, 16, 32, 1.2f});
    ASSERT_TRUE(ns.s->apply_schema_change(std::move(next), SchemaInstall::Create));
  }
  const std::vector<std::string> words = {"red", "green", "blue", "fast", "slow", "cat", "dog", "bird"};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1, 1);
  // The vectors of the Doc nodes: what the vector index must hold.
  std::map<NodeId, std::vector<float>> vectors;
  auto put = [&](uint64_t n, const std::string& label) {
    std::string text;
    for (size_t i = 0, len = 2 + rng() % 5; i < len; ++i) text += (i ? " " : "") + words[rng() % words.size()];
    std::vector<float> v{u(rng), u(rng), u(rng)};
    PropertyMap p = props({{"body", Value::str(text)}, {"vec", Value::vec(v)}});
    ASSERT_TRUE(ns.s->upsert_node(label, doc_id(n), NodeWriteRecord{p, 0, {}}));
    if (label == "Doc") vectors[doc_id(n)] = v;
  };
  auto remove = [&](uint64_t n) {
    ASSERT_TRUE(ns.s->tombstone_node(doc_id(n)));
    vectors.erase(doc_id(n));
  };
  auto flush = [&] {
    ASSERT_TRUE(ns.s->commit_batch());
    auto r = ns.s->flush(ns.s->manifest().schema);
    ASSERT_TRUE(r) << err(r);
  };
  for (uint64_t n = 1; n <= 60; ++n) put(n, n % 7 == 0 ? "Other" : "Doc");
  flush();
  for (uint64_t n = 1; n <= 60; n += 3) put(n, "Doc");
  for (uint64_t n = 2; n <= 60; n += 5) remove(n);
  flush();
  const Manifest m = ns.s->manifest();

  const std::vector<std::vector<float>> points = {{0.1f, 0.2f, 0.3f}, {-0.9f, 0.5f, 0.0f}};
  const auto text_before = text_answers(Snapshot::capture(*ns.s));
  std::vector<std::vector<std::pair<NodeId, float>>> vector_before;
  for (const auto& p : points) {
    auto got = search_lsm::search_lsm_vector_search(Snapshot::capture(*ns.s), "emb", p, {}, 8, 64);
    ASSERT_TRUE(got) << err(got);
    ASSERT_EQ(got->kind, search_lsm::SearchLsmVectorOutcome::Kind::Hits);
    vector_before.push_back(got->hits);
  }

  std::optional<Manifest> installed;
  // Input order does not change the winners: the same bases either way.
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "tables listed newest first" : "tables in manifest order");
    auto outputs = rebuild_all(ns, m, reversed);
    ASSERT_TRUE(outputs) << err(outputs);
    ASSERT_EQ(outputs->size(), 2u);
    const Manifest next = install(ns, m, *outputs);
    auto valid = validate_search_lsm_states(next);
    ASSERT_TRUE(valid) << valid.error().to_string();
    for (const SearchLsmState& s : next.search_lsm) {
      ASSERT_EQ(s.segments.size(), 1u) << s.index_name;
      EXPECT_EQ(s.segments[0].role, SearchSegmentRole::Base);
    }
    const Snapshot snap = snapshot_of(ns, next);
    expect_same_text(text_answers(snap), text_before);

    // A lone vector base is searched as one object.
    const PreparedSearchLsmOutput& emb = outputs->at(0);
    ASSERT_EQ(emb.plan.state.kind, SearchLsmKind::Vector);
    auto lone = search_lsm::search_lsm_vector_search(snap, "emb", points[0], {}, 8, 64);
    ASSERT_TRUE(lone) << err(lone);
    EXPECT_EQ(lone->kind, search_lsm::SearchLsmVectorOutcome::Kind::NotSearchLsm);
    auto object = ns.memory->get(paths::join(ns.handle, {std::string_view(emb.descriptor.path)}));
    ASSERT_TRUE(object.has_value());
    auto reader = ok(vector_v5::open(std::make_shared<velk::testing::MemoryRangeSource>(std::string(object->payload.view())),
                                     emb.object_len));
    for (size_t i = 0; i < points.size(); ++i) {
      auto got = ok(vector_v5::search(reader, VectorV5SearchParams::from_ef(points[i], 8, 64, 1),
                                      search::SearchWorkspacePool::global()));
      ASSERT_EQ(got.hits.size(), vector_before[i].size()) << i;
      for (size_t j = 0; j < got.hits.size(); ++j) {
        EXPECT_EQ(got.hits[j].first, vector_before[i][j].first) << i << " #" << j;
        EXPECT_NEAR(got.hits[j].second, vector_before[i][j].second, 1e-5) << i << " #" << j;
      }
    }
    if (!installed) installed = next;
  }

  // The bases serve under later deltas: publish them, write and flush.
  {
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.ssts = installed->ssts;
    next.search_lsm = installed->search_lsm;
    auto r = ns.s->apply_schema_change(std::move(next), SchemaInstall::Drop);
    ASSERT_TRUE(r) << err(r);
  }
  for (uint64_t n = 61; n <= 70; ++n) put(n, "Doc");
  for (uint64_t n = 5; n <= 60; n += 11) put(n, "Doc");
  for (uint64_t n = 3; n <= 60; n += 13) remove(n);
  flush();
  const Manifest after = ns.s->manifest();
  for (const SearchLsmState& s : after.search_lsm) {
    ASSERT_EQ(s.segments.size(), 2u) << s.index_name;
    EXPECT_EQ(s.segments[0].role, SearchSegmentRole::Base);
  }
  const Snapshot snap = Snapshot::capture(*ns.s);
  for (const auto& p : points) {
    auto got = search_lsm::search_lsm_vector_search(snap, "emb", p, {}, 8, 64);
    ASSERT_TRUE(got) << err(got);
    ASSERT_EQ(got->kind, search_lsm::SearchLsmVectorOutcome::Kind::Hits);
    std::vector<std::pair<double, NodeId>> exact;
    for (const auto& [id, v] : vectors) exact.emplace_back(vector_metric_score(kMetricEuclidean, v, p), id);
    std::sort(exact.begin(), exact.end());
    ASSERT_EQ(got->hits.size(), 8u);
    for (size_t j = 0; j < 8; ++j) {
      EXPECT_EQ(got->hits[j].first, exact[j].second) << j;
      EXPECT_NEAR(got->hits[j].second, exact[j].first, 1e-5) << j;
    }
  }
  // Base and delta answer as one base rebuilt from all three tables does.
  const auto text_with_delta = text_answers(snap);
  auto outputs = rebuild_all(ns, after, false);
  ASSERT_TRUE(outputs) << err(outputs);
  expect_same_text(text_answers(snapshot_of(ns, install(ns, after, *outputs))), text_with_delta);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

NodeId wide_id(uint32_t n) {
  Uuid::Bytes b{};
  b[0] = 0x42;
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return NodeId(b);
}

// Row i's version at `lsn`: text of several kinds, the "tag" filter, other
// labels, vectors; none for a tombstone. At LSN 7 every fourth row moves to
// another label and the next one's body becomes a number.
std::optional<NodeWriteRecord> wide_row(uint32_t i, uint64_t lsn) {
  if ((i + lsn) % 9 == 4) return std::nullopt;
  const std::vector<std::string> words = {"alpha", "Beta", "gamma", "東京", "x1", "beta", "delta"};
  std::string text;
  // Some documents hold no token.
  const uint32_t n_words = i % 17 == 5 ? 0 : 2 + (i * lsn) % 13;
  for (uint32_t w = 0; w < n_words; ++w) text += words[(i + w * w + lsn) % words.size()] + " ";
  const Value body = lsn == 7 && i % 4 == 1 ? Value::i64(i) : Value::str(text);
  std::vector<PropertyMap::Entry> e{{"body", body}, {"vec", Value::vec({float(i % 7), 1})}};
  if (i % 3) e.emplace_back("tag", Value::str(i % 2 ? "red" : "blue"));
  if (i % 5 == 1) e.emplace_back("title", Value::i64(i));
  const bool other = i % 11 == 3 || (lsn == 7 && i % 4 == 0);
  return NodeWriteRecord{props(std::move(e)), 1, {other ? kOther : kDoc}};
}

// Rows [from, to) at `lsn`, every `step`th.
Table wide_table(uint32_t from, uint32_t to, uint64_t lsn, uint32_t step = 1) {
  const LabelDef declared{"Doc", {}};
  auto writer = ok(NodeSstWriter::create(declared, node_table_writer_options(to - from), 1000));
  for (uint32_t i = from; i < to; i += step) {
    SharedBytes payload;
    if (auto record = wide_row(i, lsn)) payload = ok(record->to_json());
    writer->push(NodeSstRow{payload, wide_id(i), lsn});
  }
  NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
  return Table{PlannedNodesSst{declared, "Doc", out.min_key.bytes(), out.bytes.size()}, out.bytes};
}

// The table rewritten with the overflow text of the given rows replaced;
// ids, LSNs and every other cell stay.
Table with_overflow_cells(const Table& t, const std::map<int64_t, std::string>& cells) {
  Table damaged = t;
  damaged.bytes = SharedBuffer::copy_of(
      flush_test::with_overflow_cells(std::string_view(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()), cells));
  damaged.planned.size_bytes = damaged.bytes.size();
  return damaged;
}

// An object's bytes with its own id (drawn per build, and so the footer
// CRC) blanked out.
std::string masked_id(std::string bytes, const Uuid& id) {
  const auto raw = id.bytes();
  const std::string needle(reinterpret_cast<const char*>(raw.data()), raw.size());
  for (size_t at = bytes.find(needle); at != std::string::npos; at = bytes.find(needle, at + 1)) {
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), needle.size(), '\0');
  }
  return bytes.substr(0, bytes.size() - 4);
}

StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild_as(bool serial, std::vector<PhysicalSearchLsmPlan> plans,
                                                               const Manifest& m, const std::vector<Table>& tables,
                                                               const StoreHandle* store = nullptr) {
  if (serial) ::setenv("VELKDB_SEARCH_BUILD_SERIAL", "1", 1);
  auto out = rebuild(std::move(plans), m, tables, {}, store);
  ::unsetenv("VELKDB_SEARCH_BUILD_SERIAL");
  return out;
}

// A text base built with its rows decoded and its payloads tokenised on
// the pool holds what the serial rebuild writes, for two text indexes over
// several batches of winners; the vector bases beside them are untouched.
TEST(BaseRebuild, PayloadsPreparedOnThePoolGiveTheSerialBases) {
  Manifest m = catalog();
  m.text_indexes.push_back(TextIndexDescriptor{"tagged", "Doc", {"tag", "body"}});
  // Updates, deletes and nodes only in the later table.
  const std::vector<Table> tables = {wide_table(0, 2600, 3), wide_table(900, 3300, 5)};
  const std::vector<PhysicalSearchLsmPlan> plans = {plan(m, SearchLsmKind::Text, "docs"),
                                                    plan(m, SearchLsmKind::Vector, "l2"),
                                                    plan(m, SearchLsmKind::Text, "tagged")};
  auto run = [&](bool serial) { return rebuild_as(serial, plans, m, tables); };
  auto masked = [](PreparedSearchLsmOutput& o) { return masked_id(file_bytes(o), o.segment->sst_id); };
  auto serial = run(true);
  auto pooled = run(false);
  ASSERT_TRUE(serial && pooled) << err(serial) << err(pooled);
  ASSERT_EQ(serial->size(), 3u);
  ASSERT_EQ(pooled->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto& a = serial->at(i);
    auto& b = pooled->at(i);
    ASSERT_TRUE(a.segment && b.segment);
    // A vector base's digest covers its own id; the text one does not.
    if (i != 1) {
      EXPECT_EQ(a.segment->content_xxh3, b.segment->content_xxh3) << i;
    }
    EXPECT_EQ(a.descriptor.kind_specific, b.descriptor.kind_specific) << i;
    EXPECT_EQ(a.object_len, b.object_len) << i;
    EXPECT_EQ(a.empty_proof, b.empty_proof) << i;
  }
  EXPECT_GT(text_counts(serial->at(0)).first, 2500u);
  EXPECT_NE(text_counts(serial->at(0)), text_counts(serial->at(2)));
  EXPECT_TRUE(masked(serial->at(0)) == masked(pooled->at(0)));
  EXPECT_TRUE(masked(serial->at(2)) == masked(pooled->at(2)));
}

// The rebuilt text base is, byte for byte, the base a builder writes when
// it is given each winner's plain image and tokenises and fingerprints it
// itself: newest versions over three tables with updates, deletions, label
// changes and a text property turned into a number; serial and pooled.
TEST(BaseRebuild, TextBaseEqualsTheOneBuiltFromPlainImages) {
  const Manifest m = catalog();
  const std::vector<Table> tables = {wide_table(0, 2600, 3), wide_table(900, 3300, 5), wide_table(1500, 3000, 7, 3)};
  const PhysicalSearchLsmPlan p = plan(m, SearchLsmKind::Text, "docs");
  const std::vector<std::string> filters = {"tag"};
  auto reference = [&]() -> std::string {
    search::IndexBuildConfig config = ok(search::IndexBuildConfig::from_env(256, 128, 3));
    config.memory_budget_bytes = uint64_t{64} << 20;
    auto b = ok(text_v4::TextV4ExternalBuilder::create(
        p.state, text_v4::TextV4BuildContext{p.selected_event_ranges, filters, Uuid::new_v7()}, config, false));
    const std::vector<std::string> text_properties = {"title", "body"};
    for (uint32_t i = 0; i < 3300; ++i) {
      const uint64_t lsn = i >= 1500 && i < 3000 && i % 3 == 0 ? 7 : (i >= 900 ? 5 : 3);
      const std::optional<NodeWriteRecord> row = wide_row(i, lsn);
      if (!row || row->labels != std::vector<uint32_t>{kDoc}) continue;
      auto image = text_v4::extract_image(text_properties, filters, true, row->properties);
      if (!image) continue;
      EXPECT_TRUE(b.push(text_v4::TextV4Mutation{wide_id(i), lsn, std::nullopt, std::move(*image)}).has_value());
    }
    auto artifact = ok(std::move(b).finish());
    EXPECT_TRUE(artifact.has_value());
    std::string bytes(artifact->length, '\0');
    EXPECT_TRUE(search::read_exact(artifact->file.fd(), {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()}));
    return masked_id(bytes, artifact->segment.sst_id);
  }();
  for (const bool serial : {true, false}) {
    auto out = rebuild_as(serial, {p}, m, tables);
    ASSERT_TRUE(out) << err(out);
    ASSERT_TRUE(out->at(0).segment);
    EXPECT_GT(text_counts(out->at(0)).first, 2000u);
    EXPECT_TRUE(masked_id(file_bytes(out->at(0)), out->at(0).segment->sst_id) == reference) << serial;
  }
}

// Rows that fail to decode: the first by merge order fails the rebuild,
// whichever slice or batch of winners it falls in, as in the serial rebuild.
TEST(BaseRebuild, TheFirstRowThatFailsToDecodeFailsThePooledRebuild) {
  const Manifest m = catalog();
  const std::vector<PhysicalSearchLsmPlan> plans = {plan(m, SearchLsmKind::Text, "docs")};
  const Table whole = wide_table(0, 4000, 3);
  const std::string first = "{\"body\": ]";
  const std::string later = "[1, 2]";
  struct Case {
    const char* name;
    std::map<int64_t, std::string> cells;
  } cases[] = {
      {"one row in a middle slice", {{1200, first}}},
      {"then a later slice of the batch", {{1200, first}, {1500, later}}},
      {"then the next batch", {{1200, first}, {2600, later}}},
      {"then an earlier slice of the next batch", {{1500, first}, {2050, later}}},
      {"the last row", {{3999, first}}},
  };
  const auto lone = rebuild_as(true, plans, m, {with_overflow_cells(whole, {{1200, first}})});
  const auto lone_later = rebuild_as(true, plans, m, {with_overflow_cells(whole, {{1200, later}})});
  ASSERT_FALSE(lone || lone_later);
  ASSERT_NE(lone.error().to_string(), lone_later.error().to_string()) << "the two cells must fail apart";
  for (const Case& c : cases) {
    const std::vector<Table> tables = {with_overflow_cells(whole, c.cells)};
    auto serial = rebuild_as(true, plans, m, tables);
    auto pooled = rebuild_as(false, plans, m, tables);
    ASSERT_FALSE(serial) << c.name;
    ASSERT_FALSE(pooled) << c.name;
    EXPECT_EQ(serial.error().to_string(), lone.error().to_string()) << c.name;
    EXPECT_EQ(pooled.error().to_string(), serial.error().to_string()) << c.name;
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The first error the node merge's full road (record payload written) meets
// over a table's rows, or "" when every row materialises.
std::string first_record_error(const Table& t) {
  auto cursor = check_compaction_input_schema(t.planned.declared.properties, t.bytes);
  if (!cursor) return cursor.error().to_string();
  if (auto r = cursor->activate(); !r) return r.error().to_string();
  while (cursor->head()) {
    if (auto row = cursor->materialise_current(t.planned.declared.properties); !row) return row.error().to_string();
    if (auto r = cursor->advance(); !r) return r.error().to_string();
  }
  return "";
}

// The rebuild reads the winners' values without writing their records, yet
// a row no record could hold (maps nested past the JSON reader's depth) fails it
// exactly as writing the record would, serial and pooled.
TEST(BaseRebuild, RowsNoRecordCanHoldFailAsTheirRecordWould) {
  const Manifest m = catalog();
  const std::vector<PhysicalSearchLsmPlan> plans = {plan(m, SearchLsmKind::Text, "docs")};
  const Table whole = wide_table(0, 3000, 3);
  bool passed = false;
  // Some depth must fail writing the record alone, past the table's reader.
  bool record_refused = false;
  // Maps nested `levels` deep (two JSON levels each) around a number or a
  // vector (one more), so that every depth near the reader's limit is met.
  for (const size_t levels : {1, 62, 63, 64}) {
    for (const char* inner : {"1", "[1.0]"}) {
      std::string nested = inner;
      for (size_t i = 0; i < levels; ++i) nested = "{\"$map\":{\"a\":" + nested + "}}";
      const std::string cell = "{\"body\":\"alpha beta\",\"deep\":" + nested + "}";
      const std::vector<Table> tables = {with_overflow_cells(whole, {{1300, cell}})};
      const std::string want = first_record_error(tables[0]);
      passed |= want.empty();
      record_refused |= want.find("nested deeper than") != std::string::npos;
      for (const bool serial : {true, false}) {
        auto got = rebuild_as(serial, plans, m, tables);
        EXPECT_EQ(got ? std::string() : got.error().to_string(), want)
            << levels << " " << inner << (serial ? " serial" : " pooled");
      }
    }
  }
  EXPECT_TRUE(passed && record_refused) << "the depths must both pass and fail the record check";
}

// The text base that copies the stored frames of the segments it replaces
// wherever its blocks match theirs is, byte for byte, the base that
// compresses every block: over deltas with updates of one document across
// deltas, deletions, a text property removed or turned into a number,
// terms of several blocks, a one-document and a textless flush, and then
// over that base with later deltas.
TEST(BaseRebuild, CopiedFramesGiveTheBaseThatCompressesEveryBlock) {
  Namespace ns;
  {
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    ASSERT_TRUE(ns.s->apply_schema_change(std::move(next), SchemaInstall::Create));
  }
  const std::vector<std::string> words = {"red", "green", "blue", "fast", "slow", "cat", "dog", "bird", "東京"};
  std::mt19937 rng(11);
  auto put = [&](uint64_t n, const std::string& label, std::optional<Value> text = {}) {
    std::string t;
    for (size_t i = 0, len = 1 + rng() % 6; i < len; ++i) t += (i ? " " : "") + words[rng() % words.size()];
    PropertyMap p = props({{"body", text ? *text : Value::str(t)}, {"n", Value::i64(static_cast<int64_t>(n))}});
    ASSERT_TRUE(ns.s->upsert_node(label, doc_id(n), NodeWriteRecord{p, 0, {}}));
  };
  auto flush = [&] {
    ASSERT_TRUE(ns.s->commit_batch());
    auto r = ns.s->flush(ns.s->manifest().schema);
    ASSERT_TRUE(r) << err(r);
  };
  // Each text index rebuilt both ways: with the store (frames copied), and
  // without it or with copying switched off (every block compressed).
  auto both_ways = [&](const Manifest& m) -> std::vector<PreparedSearchLsmOutput> {
    SearchLsmPolicy policy;
    policy.force_base_compaction = true;
    const std::vector<PhysicalSearchLsmPlan> plans = ok(plan_search_lsm_compaction(m, policy));
    EXPECT_EQ(plans.size(), 1u);
    const std::vector<Table> tables = nodes_tables(ns, m);
    auto copied = rebuild(plans, m, tables, {}, &ns.handle);
    auto compressed = rebuild(plans, m, tables);
    ::setenv(kBaseFrameReuseVar, "0", 1);
    auto switched_off = rebuild(plans, m, tables, {}, &ns.handle);
    ::unsetenv(kBaseFrameReuseVar);
    // Blocks written one by one as they close, not in batches on the pool.
    auto serial = rebuild_as(true, plans, m, tables, &ns.handle);
    EXPECT_TRUE(copied && compressed && switched_off && serial)
        << err(copied) << err(compressed) << err(switched_off) << err(serial);
    if (!copied || !compressed || !switched_off || !serial) return {};
    PreparedSearchLsmOutput& a = copied->at(0);
    PreparedSearchLsmOutput& b = compressed->at(0);
    EXPECT_TRUE(a.segment && b.segment);
    if (!a.segment || !b.segment) return {};
    EXPECT_GT(a.statistics.reused_frames, 0u);
    EXPECT_EQ(b.statistics.reused_frames, 0u);
    EXPECT_EQ(switched_off->at(0).statistics.reused_frames, 0u);
    EXPECT_EQ(a.segment->content_xxh3, b.segment->content_xxh3);
    EXPECT_EQ(a.descriptor.kind_specific, b.descriptor.kind_specific);
    EXPECT_EQ(a.empty_proof, b.empty_proof);
    EXPECT_TRUE(masked_id(file_bytes(a), a.segment->sst_id) == masked_id(file_bytes(b), b.segment->sst_id));
    EXPECT_TRUE(masked_id(file_bytes(switched_off->at(0)), switched_off->at(0).segment->sst_id) ==
                masked_id(file_bytes(b), b.segment->sst_id));
    EXPECT_EQ(serial->at(0).statistics.reused_frames, a.statistics.reused_frames);
    EXPECT_TRUE(masked_id(file_bytes(serial->at(0)), serial->at(0).segment->sst_id) ==
                masked_id(file_bytes(b), b.segment->sst_id));
    return std::move(*copied);
  };

  // Terms over most of 1500 documents: postings of several blocks each.
  // Ordinals are positions among the live documents, so blocks match the
  // deltas' only up to the first change: the later deltas change the last
  // few hundred documents.
  for (uint64_t n = 1; n <= 1500; ++n) put(n, n % 9 == 0 ? "Other" : "Doc");
  flush();
  for (uint64_t n = 1201; n <= 1500; n += 5) put(n, "Doc");
  for (uint64_t n = 1302; n <= 1500; n += 7) ASSERT_TRUE(ns.s->tombstone_node(doc_id(n)));
  for (uint64_t n = 1303; n <= 1500; n += 11) put(n, "Doc", Value::i64(static_cast<int64_t>(n)));
  for (uint64_t n = 1304; n <= 1500; n += 13) {
    ASSERT_TRUE(ns.s->upsert_node("Doc", doc_id(n), NodeWriteRecord{props({{"n", Value::i64(1)}}), 0, {}}));
  }
  flush();
  put(1600, "Doc");
  flush();
  put(1700, "Other");
  flush();
  const Manifest first = ns.s->manifest();
  for (const SearchLsmState& s : first.search_lsm) ASSERT_GE(s.segments.size(), 3u);
  std::vector<PreparedSearchLsmOutput> outputs = both_ways(first);
  ASSERT_EQ(outputs.size(), 1u);

  // That base serves under later deltas, which are folded into it again.
  const Manifest installed = install(ns, first, outputs);
  {
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.ssts = installed.ssts;
    next.search_lsm = installed.search_lsm;
    auto r = ns.s->apply_schema_change(std::move(next), SchemaInstall::Drop);
    ASSERT_TRUE(r) << err(r);
  }
  for (uint64_t n = 1701; n <= 1760; ++n) put(n, "Doc");
  for (uint64_t n = 1408; n <= 1500; n += 17) put(n, "Doc");
  flush();
  for (uint64_t n = 1410; n <= 1500; n += 19) ASSERT_TRUE(ns.s->tombstone_node(doc_id(n)));
  flush();
  const Manifest later = ns.s->manifest();
  for (const SearchLsmState& s : later.search_lsm) {
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.segments[0].role, SearchSegmentRole::Base);
  }
  both_ways(later);
}

// Runs the rebuild as the compaction does: with the base taken from the one
// delta where it may be, again without when a winner disproves it.
StorageResult<std::vector<PreparedSearchLsmOutput>> rebuild_from_delta(std::vector<PhysicalSearchLsmPlan> plans,
                                                                       const Manifest& m,
                                                                       const std::vector<Table>& tables,
                                                                       const StoreHandle& store, bool& disproved) {
  disproved = false;
  auto out = rebuild(plans, m, tables, {}, &store, true, &disproved);
  if (out || !disproved) return out;
  return rebuild(std::move(plans), m, tables, {}, &store);
}

// A Nodes table of Doc rows with the namespace's own ids, as a flush of
// writes the delta never saw would leave it.
Table unseen_table(const Manifest& m, const std::vector<std::tuple<NodeId, uint64_t, std::optional<PropertyMap>>>& rows) {
  auto it = m.schema.labels.find("Doc");
  const LabelDef declared = it != m.schema.labels.end() ? it->second : LabelDef{"Doc", {}};
  auto writer = ok(NodeSstWriter::create(declared, node_table_writer_options(rows.size()), 1000));
  for (const auto& [id, lsn, properties] : rows) {
    SharedBytes payload;
    if (properties) payload = ok(NodeWriteRecord{*properties, 1, {}}.to_json());
    writer->push(NodeSstRow{payload, id, lsn});
  }
  NodeSstOutput out = ok(NodeSstWriter::finish(std::move(writer)));
  return Table{PlannedNodesSst{declared, "Doc", out.min_key.bytes(), out.bytes.size()}, out.bytes};
}

// A base taken from the one delta it replaces is the object the rebuild
// writes from the winners, byte for byte (its own id apart); winners the
// delta does not hold, or holds at another version, send the rebuild back
// to re-reading them, with the same object as the result.
TEST(BaseRebuild, BaseTakenFromItsOneDeltaIsTheRebuiltBase) {
  const std::vector<std::string> words = {"red", "green", "blue", "fast", "slow", "cat", "dog", "bird", "東京", "café"};
  struct Store {
    Namespace ns;
    Store() {
      Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
      next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
      EXPECT_TRUE(ns.s->apply_schema_change(std::move(next), SchemaInstall::Create));
    }
  };
  std::mt19937 rng(29);
  auto put = [&](Store& st, uint64_t n, const std::string& label, std::optional<Value> text = {}) {
    std::string t;
    for (size_t i = 0, len = 1 + rng() % 6; i < len; ++i) t += (i ? " " : "") + words[rng() % words.size()];
    PropertyMap p = props({{"body", text ? *text : Value::str(t)}, {"n", Value::i64(static_cast<int64_t>(n))}});
    ASSERT_TRUE(st.ns.s->upsert_node(label, doc_id(n), NodeWriteRecord{p, 0, {}}));
  };
  auto flush = [](Store& st) {
    ASSERT_TRUE(st.ns.s->commit_batch());
    auto r = st.ns.s->flush(st.ns.s->manifest().schema);
    ASSERT_TRUE(r) << err(r);
  };
  // Both roads over the tables; whether the delta gave the base.
  auto both_roads = [&](Store& st, const std::vector<Table>& extra, bool want_from_delta, const std::string& name) {
    SCOPED_TRACE(name);
    const Manifest m = st.ns.s->manifest();
    SearchLsmPolicy policy;
    policy.force_base_compaction = true;
    const std::vector<PhysicalSearchLsmPlan> plans = ok(plan_search_lsm_compaction(m, policy));
    ASSERT_EQ(plans.size(), 1u);
    std::vector<Table> tables = nodes_tables(st.ns, m);
    tables.insert(tables.end(), extra.begin(), extra.end());
    bool disproved = false;
    auto taken = rebuild_from_delta(plans, m, tables, st.ns.handle, disproved);
    auto rebuilt = rebuild(plans, m, tables, {}, &st.ns.handle);
    bool serial_disproved = false;
    std::optional<StorageResult<std::vector<PreparedSearchLsmOutput>>> opened_serially;
    {
      test::ScopedEnv serial(kBaseFromDeltaOpenSeriallyVar, "1");
      test::ScopedEnv copied(kBaseFromDeltaCopyChunksVar, "1");
      test::ScopedEnv copied_records(kDocumentCheckCopiesVar, "1");
      opened_serially.emplace(rebuild_from_delta(plans, m, tables, st.ns.handle, serial_disproved));
    }
    bool first_disproved = false;
    std::optional<StorageResult<std::vector<PreparedSearchLsmOutput>>> frames_first;
    {
      test::ScopedEnv first(kBaseFromDeltaFramesFirstVar, "1");
      frames_first.emplace(rebuild_from_delta(plans, m, tables, st.ns.handle, first_disproved));
    }
    ASSERT_TRUE(*opened_serially) << err(*opened_serially);
    ASSERT_TRUE(*frames_first) << err(*frames_first);
    // The open's decodes on the pool or on its thread, the delta's bytes and
    // document records lent or copied, its frames checked in the open or
    // beside the merge: the same choice, the same object.
    for (auto* other : {&*opened_serially, &*frames_first}) {
      EXPECT_EQ((**other).at(0).statistics.base_from_delta, taken->at(0).statistics.base_from_delta);
      if (taken->at(0).segment) {
        PreparedSearchLsmOutput& t = taken->at(0);
        PreparedSearchLsmOutput& o = (**other).at(0);
        EXPECT_TRUE(masked_id(file_bytes(t), t.segment->sst_id) == masked_id(file_bytes(o), o.segment->sst_id));
      }
    }
    EXPECT_EQ(serial_disproved, disproved);
    EXPECT_EQ(first_disproved, disproved);
    ::setenv(kBaseFromDeltaVar, "0", 1);
    bool switched_disproved = false;
    auto switched_off = rebuild_from_delta(plans, m, tables, st.ns.handle, switched_disproved);
    ::unsetenv(kBaseFromDeltaVar);
    ASSERT_TRUE(taken && rebuilt && switched_off) << err(taken) << err(rebuilt) << err(switched_off);
    PreparedSearchLsmOutput& a = taken->at(0);
    PreparedSearchLsmOutput& b = rebuilt->at(0);
    EXPECT_EQ(a.statistics.base_from_delta, want_from_delta);

    EXPECT_FALSE(b.statistics.base_from_delta);
    EXPECT_FALSE(switched_off->at(0).statistics.base_from_delta);
    EXPECT_FALSE(switched_disproved);
    EXPECT_EQ(a.empty_proof, b.empty_proof);
    ASSERT_EQ(a.segment.has_value(), b.segment.has_value());
    if (!a.segment) return;
    EXPECT_EQ(a.segment->content_xxh3, b.segment->content_xxh3);
    EXPECT_EQ(a.segment->mutation_count, b.segment->mutation_count);
    EXPECT_EQ(a.segment->stats, b.segment->stats);
    EXPECT_EQ(a.descriptor.kind_specific, b.descriptor.kind_specific);
    EXPECT_EQ(a.descriptor.min_key, b.descriptor.min_key);
    EXPECT_EQ(a.descriptor.max_key, b.descriptor.max_key);
    EXPECT_EQ(a.statistics.output_rows, b.statistics.output_rows);
    EXPECT_TRUE(masked_id(file_bytes(a), a.segment->sst_id) == masked_id(file_bytes(b), b.segment->sst_id));
  };

  // One delta: terms over several posting blocks, unicode terms, nodes of
  // another label, a body that is a number, a node without a body.
  Store one;
  for (uint64_t n = 1; n <= 1500; ++n) put(one, n, n % 9 == 0 ? "Other" : "Doc");
  put(one, 1501, "Doc", Value::i64(7));
  ASSERT_TRUE(one.ns.s->upsert_node("Doc", doc_id(1502), NodeWriteRecord{props({{"n", Value::i64(1)}}), 0, {}}));
  flush(one);
  const Manifest m = one.ns.s->manifest();
  ASSERT_EQ(m.search_lsm.at(0).segments.size(), 1u);
  constexpr uint64_t kLater = uint64_t{1} << 40;
  both_roads(one, {}, true, "the delta alone");
  // Winners the delta need not hold: not indexable, or older than its own.
  both_roads(one,
             {unseen_table(m, {{doc_id(2), 1, body("slow cat")},
                               {doc_id(5000), kLater, props({{"body", Value::f64(1.5)}})},
                               {doc_id(5001), kLater, std::nullopt}})},
             true, "older versions, a number, a tombstone");
  both_roads(one, {unseen_table(m, {{doc_id(5000), kLater, body("red dog")}})}, false, "an indexable node it lacks");
  both_roads(one, {unseen_table(m, {{doc_id(7), kLater, body("blue bird")}})}, false, "a newer version of a document");
  both_roads(one, {unseen_table(m, {{doc_id(7), kLater, std::nullopt}})}, false, "a document deleted since");
  both_roads(one, {unseen_table(m, {{doc_id(7), kLater, props({{"body", Value::i64(3)}})}})}, false,
             "a document's text turned into a number");

  // The smallest build share (its smaller block limit still holds these
  // blocks); a delta larger than the share (800 KB) is read through the
  // range cache.
  {
    Store big;
    for (uint64_t n = 1; n <= 8000; ++n) put(big, n, "Doc");
    flush(big);
    test::ScopedEnv small("VELKDB_INDEX_BUILD_MEMORY_BYTES", "262144");
    both_roads(big, {}, true, "the smallest share, a delta above it");
    both_roads(one, {}, true, "the smallest share");
  }

  // Many dictionary blocks, the last ones of long terms whose blocks pass
  // the smallest share's record limit: only those refuse the delta.
  {
    Store wide;
    for (uint64_t n = 1; n <= 600; ++n) {
      const std::string t = "a" + std::to_string(n) + " b" + std::to_string(n % 300) + " " + std::string(240, 'z') +
                            std::to_string(n);
      put(wide, n, "Doc", Value::str(t));
    }
    flush(wide);
    both_roads(wide, {}, true, "many dictionary blocks");
    test::ScopedEnv small("VELKDB_INDEX_BUILD_MEMORY_BYTES", "262144");
    both_roads(wide, {}, false, "late dictionary blocks past the record limit");
  }

  // A one-document delta.
  Store single;
  put(single, 1, "Doc");
  flush(single);
  both_roads(single, {}, true, "one document");

  // Deletions, updates and a removed text over later deltas: never taken.
  for (uint64_t n = 1201; n <= 1500; n += 5) put(one, n, "Doc");
  for (uint64_t n = 1302; n <= 1500; n += 7) ASSERT_TRUE(one.ns.s->tombstone_node(doc_id(n)));
  for (uint64_t n = 1303; n <= 1500; n += 11) put(one, n, "Doc", Value::i64(static_cast<int64_t>(n)));
  flush(one);
  both_roads(one, {}, false, "two deltas");
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

// The delta object of `m`'s one text segment with one byte of a posting
// frame flipped: the frame's first (`last`: final) block of the term at
// `term` in the last dictionary block.
void damage_posting_frame(const Namespace& ns, const Manifest& m, const SstDescriptor& d, bool last) {
  const ObjectPath path = paths::join(ns.handle, {std::string_view(d.path)});
  auto got = ns.memory->get(path);
  ASSERT_TRUE(got);
  std::string bytes(got->payload.view());
  const SearchLsmState& state = m.search_lsm.at(0);
  auto object = ok(text_v4::open_segment(std::make_shared<BufferRangeSource>(SharedBuffer::copy_of(bytes)),
                                         bytes.size(), state, state.segments.at(0)));
  const auto& blocks = object->footer.dictionary_blocks;
  auto entries = ok(text_v4::decode_dictionary_block(*object, last ? blocks.size() - 1 : 0));
  const text_v4::TextV4TermEntry& e = last ? entries->back() : entries->front();
  ASSERT_FALSE(e.posting_blocks.empty());
  const text_v4::TextV4BlockRef& frame = (last ? e.posting_blocks.back() : e.posting_blocks.front()).block;
  bytes[frame.offset + frame.stored_len / 2] ^= 0x20;
  ASSERT_TRUE(ns.memory->put(path, Bytes(std::move(bytes))));
}

// A delta with a damaged posting frame is never the base, whether its
// frames are checked in the open or beside the merge: the rebuild re-reads
// every winner and writes the object the old road writes.
TEST(BaseRebuild, DeltaWithADamagedFrameIsRebuiltOnBothRoads) {
  const std::vector<std::string> words = {"red", "green", "blue", "fast", "slow", "cat", "dog", "bird"};
  for (bool last : {false, true}) {
    SCOPED_TRACE(last ? "a last frame" : "a first frame");
    Namespace ns;
    Manifest next = ns.s->manifest().next_version(ns.s->writer_id());
    next.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
    ASSERT_TRUE(ns.s->apply_schema_change(std::move(next), SchemaInstall::Create));
    std::mt19937 rng(31);
    // Enough documents for posting frames over several check tasks.
    for (uint64_t n = 1; n <= 3000; ++n) {
      std::string t;
      for (size_t i = 0, len = 1 + rng() % 6; i < len; ++i) t += (i ? " " : "") + words[rng() % words.size()];
      ASSERT_TRUE(ns.s->upsert_node("Doc", doc_id(n), NodeWriteRecord{body(t), 0, {}}));
    }
    ASSERT_TRUE(ns.s->commit_batch());
    ASSERT_TRUE(ns.s->flush(ns.s->manifest().schema));
    const Manifest m = ns.s->manifest();
    SearchLsmPolicy policy;
    policy.force_base_compaction = true;
    const std::vector<PhysicalSearchLsmPlan> plans = ok(plan_search_lsm_compaction(m, policy));
    ASSERT_EQ(plans.size(), 1u);
    ASSERT_EQ(plans[0].selected_descriptors.size(), 1u);
    const std::vector<Table> tables = nodes_tables(ns, m);
    bool sound_disproved = false;
    auto sound = rebuild_from_delta(plans, m, tables, ns.handle, sound_disproved);
    ASSERT_TRUE(sound) << err(sound);
    ASSERT_TRUE(sound->at(0).statistics.base_from_delta);

    damage_posting_frame(ns, m, plans[0].selected_descriptors[0], last);
    auto rebuilt = rebuild(plans, m, tables, {}, &ns.handle);
    bool disproved = false;
    auto beside = rebuild_from_delta(plans, m, tables, ns.handle, disproved);
    bool first_disproved = false;
    std::optional<StorageResult<std::vector<PreparedSearchLsmOutput>>> first;
    {
      test::ScopedEnv frames_first(kBaseFromDeltaFramesFirstVar, "1");
      first.emplace(rebuild_from_delta(plans, m, tables, ns.handle, first_disproved));
    }
    ASSERT_TRUE(rebuilt && beside && *first) << err(rebuilt) << err(beside) << err(*first);
    // Checked beside the merge, the bad frame turns up after the delta was
    // taken; checked first, the delta is never taken.
    EXPECT_TRUE(disproved);
    EXPECT_FALSE(first_disproved);
    PreparedSearchLsmOutput& b = rebuilt->at(0);
    for (auto* r : {&beside, &*first}) {
      PreparedSearchLsmOutput& o = (**r).at(0);
      EXPECT_FALSE(o.statistics.base_from_delta);
      ASSERT_TRUE(o.segment && b.segment);
      EXPECT_TRUE(masked_id(file_bytes(o), o.segment->sst_id) == masked_id(file_bytes(b), b.segment->sst_id));
    }
    PreparedSearchLsmOutput& a = sound->at(0);
    EXPECT_TRUE(masked_id(file_bytes(a), a.segment->sst_id) == masked_id(file_bytes(b), b.segment->sst_id));
  }
}

}  // namespace
}  // namespace velk
