// Compaction of one Nodes scope over tables written by real flushes: the
// merged or rebuilt tables answer every snapshot read as their inputs did,
// and every object they name is in the store under a name of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "flush_fixture.h"
#include "flush_test_util.h"
#include "snapshot/snapshot_fixture.h"
#include "storage/lsm/compaction_picker.h"
#include "storage/lsm/flush_table_build.h"
#include "storage/lsm/node_row_sinks.h"
#include "storage/lsm/node_scope_compaction.h"
#include "storage/manifest_store/sst_index.h"
#include "storage/session/writer_session.h"

namespace velk {
namespace {

using flush_test::RuleStore;

NodeId node(uint64_t n) { return NodeId(Uuid::from_u64_pair(0x0123456789abcdefull, n)); }

// Noise no codec shrinks much: a table holding it is large enough for its
// writer to keep a bloom filter.
std::string noise(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>('!' + rng() % 90);
  return s;
}

Schema schema() {
  Schema s;
  s.labels["A"] = LabelDef{"A", {{"name", DataTypeKind::Utf8, true, false, true}, {"age", DataTypeKind::Int64, true}}};
  s.labels["P/q"] = LabelDef{"P/q", {{"name", DataTypeKind::Utf8, true, false, true}}};
  s.indexes.push_back(IndexDef{"a_name_age", "A", {"name", "age"}});
  return s;
}

struct Answers {
  std::vector<std::optional<StoredNode>> nodes;
  std::vector<std::vector<StoredNode>> scans;
  std::vector<std::vector<StoredNode>> by_property;
  std::vector<uint64_t> counts;
  bool operator==(const Answers&) const = default;
};

// Member by member, so a failure names the read that differs.
void expect_same(const Answers& got, const Answers& want) {
  EXPECT_EQ(got.nodes, want.nodes);
  EXPECT_EQ(got.scans, want.scans);
  EXPECT_EQ(got.counts, want.counts);
  EXPECT_EQ(got.by_property, want.by_property);
}

class NodeScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<RuleStore>();
    handle_ = StoreHandle{store_, "", "ns"};
    auto s = WriterSession::open(handle_);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    s_ = std::move(*s);
  }

  void upsert(uint64_t n, std::optional<std::string_view> label, PropertyMap props) {
    auto r = s_->upsert_node(label, node(n), NodeWriteRecord{std::move(props), 0, {}});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  void remove(uint64_t n) { ASSERT_TRUE(s_->tombstone_node(node(n)).has_value()); }
  void flush(const Schema& with = schema()) {
    auto r = s_->flush(with);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(*r);
  }

  std::vector<const SstDescriptor*> nodes_tables(const Manifest& m) const {
    std::vector<const SstDescriptor*> out;
    for (const SstDescriptor& d : m.ssts) {
      if (d.kind == SstKind::Nodes) out.push_back(&d);
    }
    return out;
  }

  StorageResult<void> compact(const std::vector<const SstDescriptor*>& ssts, PreparedCompaction& out,
                              bool single_scope = true, bool full = false, const std::string& scope = "") {
    const CompactionContext ctx{handle_, nullptr};
    return compact_nodes_scope(ctx, scope, ssts, schema(), s_->manifest(), 8388608, 10, full,
                               single_scope, out);
  }

  // The session's manifest with the prepared tables in place of those they
  // replace.
  Manifest installed(const Manifest& base, const PreparedCompaction& p) const {
    Manifest m = base;
    std::erase_if(m.ssts, [&](const SstDescriptor& d) {
      return std::find(p.removed_sst_ids.begin(), p.removed_sst_ids.end(), d.id) != p.removed_sst_ids.end();
    });
    m.ssts.insert(m.ssts.end(), p.new_ssts.begin(), p.new_ssts.end());
    return m;
  }

  Answers read(const Manifest& m, const std::vector<uint64_t>& ids) const {
    snapshot_test::Fixture f;
    f.store = handle_;
    f.manifest->manifest = m;
    f.manifest->sst_index = std::make_shared<const SstIndex>(SstIndex::build(m));
    f.working = m.label_dict;
    const Snapshot s = f.read();
    using snapshot_test::ok;
    Answers a;
    for (uint64_t n : ids) a.nodes.push_back(ok(s.lookup_node_by_id(node(n))));
    const std::vector<std::string> projection = {"name", "age"};
    for (const char* label : {"A", "B", ""}) {
      a.scans.push_back(ok(s.scan_label(label)));
      a.scans.push_back(ok(s.read_projected_node_properties(label, {}, projection, 100)));
      a.counts.push_back(ok(s.count_nodes(std::string_view(label))));
    }
    for (const char* v : {"ann", "bob", "cy", "dee"}) {
      a.by_property.push_back(ok(s.lookup_nodes_by_property("A", "name", v)));
      a.by_property.push_back(ok(s.lookup_nodes_by_property("", "name", v)));
    }
    return a;
  }

  // Every object a Nodes descriptor names.
  static std::vector<std::string> named_objects(const SstDescriptor& d) {
    std::vector<std::string> out = {d.path};
    if (d.bloom) out.push_back(d.bloom->path);
    for (const auto& i : d.unique_property_indices) out.push_back(i.path);
    for (const auto& i : d.equality_property_indices) out.push_back(i.path);
    for (const auto& i : d.composite_equality_indices) out.push_back(i.path);
    if (d.label_index) out.push_back(d.label_index->path);
    if (d.node_locator) {
      out.push_back(d.node_locator->path);
      if (d.node_locator->property_pages) out.push_back(d.node_locator->property_pages->path);
    }
    return out;
  }
  bool stored(const std::string& relative) const { return store_->exists(paths::join(handle_, {relative})); }

  // Two flushes: the second overwrites, deletes and adds nodes of the first.
  // The last write of all deletes node 5.
  void two_flushes() {
    upsert(1, "A", {{"name", Value::str("ann")}, {"age", Value::i64(30)}});
    upsert(2, "A", {{"name", Value::str("bob")}, {"blob", Value::str(noise(400000))}});
    upsert(3, "B", {{"name", Value::str("cy")}});
    upsert(4, std::nullopt, {{"free", Value::boolean(true)}});
    upsert(5, "A", {{"name", Value::str("dee")}});
    flush();
    upsert(1, "A", {{"name", Value::str("ann")}, {"age", Value::i64(31)}});
    remove(3);
    upsert(6, "B", {{"name", Value::str("bob")}});
    remove(5);
    flush();
  }

  std::shared_ptr<RuleStore> store_;
  StoreHandle handle_;
  std::unique_ptr<WriterSession> s_;
  const std::vector<uint64_t> ids_ = {1, 2, 3, 4, 5, 6, 7};
};

// Two level-0 tables merge into one level-1 table that reads back the same
// nodes; only an authoritative merge drops the winning tombstones.
TEST_F(NodeScopeTest, MergeOfTwoFlushesReadsBackTheSameNodes) {
  two_flushes();
  const Manifest base = s_->manifest();
  const auto inputs = nodes_tables(base);
  ASSERT_EQ(inputs.size(), 2u);
  const Answers want = read(base, ids_);
  ASSERT_TRUE(want.nodes[0] && !want.nodes[2] && !want.nodes[4]);

  struct Case {
    bool single_scope;
    uint64_t rows;
    uint64_t tombstones;
  };
  for (const Case c : {Case{true, 4, 0}, Case{false, 6, 2}}) {
    SCOPED_TRACE(c.single_scope);
    PreparedCompaction out;
    auto r = compact(inputs, out, c.single_scope);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    ASSERT_EQ(out.nodes_rewrites.size(), 1u);
    ASSERT_EQ(out.new_ssts.size(), 1u);
    const SstDescriptor& m = out.new_ssts[0];
    EXPECT_EQ(out.nodes_rewrites[0].removed, (std::vector<SstDescriptor>{*inputs[0], *inputs[1]}));
    EXPECT_EQ(out.nodes_rewrites[0].added, m);
    EXPECT_EQ(out.removed_sst_ids, (std::vector<Uuid>{inputs[0]->id, inputs[1]->id}));

    EXPECT_EQ(m.level, 1u);
    EXPECT_EQ(m.scope, "");
    EXPECT_EQ(m.path, "sst/level1/" + m.id.to_string() + "-nodes-.parquet");
    EXPECT_EQ(m.row_count, c.rows);
    EXPECT_EQ(std::get<kind_stats::NodesStats>(m.kind_specific.value).tombstone_count, c.tombstones);
    // The input max_lsn holds even though the row carrying it (the delete
    // of node 5) may be gone.
    EXPECT_EQ(m.max_lsn, inputs[1]->max_lsn);
    EXPECT_EQ(m.min_key, inputs[0]->min_key);

    // The big row makes a bloom sidecar, counted once, at the output level.
    ASSERT_TRUE(m.bloom);
    EXPECT_EQ(m.bloom->path, "sst/level1/" + m.id.to_string() + "-nodes-.bloom");
    EXPECT_EQ(out.bloom_sidecars_written, 1u);

    // The table is in the current form with the sidecars the schema asks
    // for, so the next pass leaves it alone.
    EXPECT_TRUE(nodes_sst_form_current(m));
    EXPECT_FALSE(sidecars_need_rewrite(m, collect_index_property_defs(schema()), schema().indexes));
    EXPECT_FALSE(m.equality_property_indices.empty());
    EXPECT_FALSE(m.composite_equality_indices.empty());
    for (const std::string& p : named_objects(m)) {
      EXPECT_TRUE(p.starts_with("sst/level1/" + m.id.to_string() + "-nodes")) << p;
      EXPECT_TRUE(stored(p)) << p;
    }

    const Manifest after = installed(base, out);
    expect_same(read(after, ids_), want);
    PreparedCompaction again;
    ASSERT_TRUE(compact(nodes_tables(after), again).has_value());
    EXPECT_TRUE(again.nodes_rewrites.empty());
    EXPECT_TRUE(again.new_ssts.empty());
  }
}

// When every node of the scope was deleted, the authoritative merge
// replaces its tables with nothing and uploads nothing.
TEST_F(NodeScopeTest, MergeThatLeavesNoRowRemovesTheTablesAndUploadsNothing) {
  upsert(1, "A", {{"name", Value::str("ann")}});
  upsert(2, "B", {});
  flush();
  remove(1);
  remove(2);
  flush();
  const Manifest base = s_->manifest();
  const auto inputs = nodes_tables(base);
  ASSERT_EQ(inputs.size(), 2u);
  const size_t objects = store_->object_count();

  PreparedCompaction out;
  auto r = compact(inputs, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(out.nodes_rewrites.size(), 1u);
  EXPECT_EQ(out.nodes_rewrites[0].removed.size(), 2u);
  EXPECT_FALSE(out.nodes_rewrites[0].added);
  EXPECT_EQ(out.removed_sst_ids, (std::vector<Uuid>{inputs[0]->id, inputs[1]->id}));
  EXPECT_TRUE(out.new_ssts.empty());
  EXPECT_EQ(out.bloom_sidecars_written, 0u);
  EXPECT_EQ(store_->object_count(), objects);

  const Answers after = read(installed(base, out), {1, 2});
  EXPECT_EQ(after.nodes, (std::vector<std::optional<StoredNode>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(after.counts, (std::vector<uint64_t>{0, 0, 0}));
}

// A single table whose data is fine but whose node access bundle is stale
// keeps its Parquet object, id and path, and gets a new locator and new
// property pages under a fresh name; the pages the manifest lists now are
// left as they are. Under a full compaction it is merged instead.
TEST_F(NodeScopeTest, StaleAccessBundleIsRebuiltBesideTheTable) {
  upsert(1, "A", {{"name", Value::str("ann")}, {"age", Value::i64(30)}});
  upsert(2, "B", {{"name", Value::str("bob")}});
  upsert(3, "A", {});
  remove(3);
  flush();
  Manifest base = s_->manifest();
  ASSERT_EQ(nodes_tables(base).size(), 1u);
  SstDescriptor& table = *std::find_if(base.ssts.begin(), base.ssts.end(),
                                       [](const SstDescriptor& d) { return d.kind == SstKind::Nodes; });
  ASSERT_TRUE(table.node_locator && table.node_locator->property_pages);
  const std::string old_pages_path = table.node_locator->property_pages->path;
  const ObjectPath old_pages = paths::join(handle_, {old_pages_path});
  const std::string old_pages_bytes = std::string(store_->get(old_pages).value().payload.view());
  // Pages of an older layout, whose size the current form does not accept.
  table.node_locator->property_pages->format_version = 0;
  ASSERT_FALSE(nodes_sst_form_current(table));
  const Answers want = read(base, {1, 2, 3});

  const size_t objects = store_->object_count();
  PreparedCompaction out;
  auto r = compact(nodes_tables(base), out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(store_->object_count(), objects + 2);

  ASSERT_EQ(out.nodes_rewrites.size(), 1u);
  ASSERT_EQ(out.new_ssts.size(), 1u);
  const SstDescriptor& rebuilt = out.new_ssts[0];
  EXPECT_EQ(out.nodes_rewrites[0].removed, std::vector<SstDescriptor>{table});
  EXPECT_EQ(out.nodes_rewrites[0].added, rebuilt);
  EXPECT_EQ(out.removed_sst_ids, std::vector<Uuid>{table.id});
  EXPECT_EQ(out.bloom_sidecars_written, 0u);

  SstDescriptor same = rebuilt;
  same.node_locator = table.node_locator;
  EXPECT_EQ(same, table);  // only the access bundle differs
  const NodeLocatorDescriptor& loc = *rebuilt.node_locator;
  ASSERT_TRUE(loc.property_pages);
  EXPECT_EQ(loc.entry_count, 3u);
  EXPECT_EQ(loc.property_pages->id, table.id);
  EXPECT_EQ(loc.property_pages->parent_sst_id, table.id);
  EXPECT_EQ(loc.property_pages->node_count, 3u);
  const std::string name_id = loc.path.substr(std::string("sst/level0/").size(), 36);
  EXPECT_NE(name_id, table.id.to_string());
  EXPECT_EQ(loc.path, "sst/level0/" + name_id + "-nodes.nloc2");
  EXPECT_EQ(loc.property_pages->path, "sst/level0/" + name_id + "-nodes.npp");
  EXPECT_TRUE(stored(loc.path) && stored(loc.property_pages->path));
  EXPECT_EQ(std::string(store_->get(old_pages).value().payload.view()), old_pages_bytes);
  EXPECT_TRUE(nodes_sst_form_current(rebuilt));

  const Manifest after = installed(base, out);
  expect_same(read(after, {1, 2, 3}), want);
  PreparedCompaction again;
  ASSERT_TRUE(compact(nodes_tables(after), again).has_value());
  EXPECT_TRUE(again.new_ssts.empty());

  // A descriptor whose row count the table does not have is refused
  // before anything is uploaded.
  Manifest wrong = base;
  for (SstDescriptor& d : wrong.ssts) d.row_count += d.kind == SstKind::Nodes;
  const size_t before_wrong = store_->object_count();
  PreparedCompaction refused;
  r = compact(nodes_tables(wrong), refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  EXPECT_NE(r.error().to_string().find("rebuilt node access bundle row count differs from parent Nodes SST"),
            std::string::npos);
  EXPECT_TRUE(refused.nodes_rewrites.empty());
  EXPECT_EQ(store_->object_count(), before_wrong);

  PreparedCompaction full;
  r = compact(nodes_tables(base), full, true, /*full=*/true);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(full.new_ssts.size(), 1u);
  EXPECT_NE(full.new_ssts[0].id, table.id);
  EXPECT_EQ(full.new_ssts[0].path, "sst/level1/" + full.new_ssts[0].id.to_string() + "-nodes-.parquet");
  EXPECT_EQ(full.new_ssts[0].row_count, 2u);  // the delete of node 3 was dropped
  expect_same(read(installed(base, full), {1, 2, 3}), want);
}

// A row the property pages cannot hold leaves a table without pages; a
// rebuild cannot give it any, so the table is left as it is instead of
// being rebuilt by every pass.
TEST_F(NodeScopeTest, TableWhosePagesCannotBeBuiltIsLeftAsItIs) {
  upsert(1, "A", {{"name", Value::str("ann")}});
  upsert(2, "A", {{std::string(1100, 'n'), Value::i64(1)}});
  flush();
  const auto inputs = nodes_tables(s_->manifest());
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_FALSE(inputs[0]->node_locator->property_pages);
  const size_t objects = store_->object_count();
  PreparedCompaction out;
  auto r = compact(inputs, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(out.nodes_rewrites.empty());
  EXPECT_TRUE(out.removed_sst_ids.empty());
  EXPECT_EQ(store_->object_count(), objects);
}

// A table flushed before its property was indexed lacks the index the
// schema now asks for: the scope is rewritten in place at level 1 with it.
TEST_F(NodeScopeTest, TableWithoutAnIndexTheSchemaNowHasIsRewrittenWithIt) {
  upsert(1, "A", {{"name", Value::str("ann")}});
  upsert(2, "A", {{"name", Value::str("bob")}});
  Schema unindexed = schema();
  unindexed.labels.erase("P/q");
  unindexed.labels["A"].properties[0].indexed = false;
  unindexed.indexes.clear();
  flush(unindexed);
  const Manifest base = s_->manifest();
  const auto inputs = nodes_tables(base);
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_TRUE(inputs[0]->equality_property_indices.empty());
  const Answers want = read(base, {1, 2});

  PreparedCompaction out;
  auto r = compact(inputs, out);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(out.new_ssts.size(), 1u);
  const SstDescriptor& m = out.new_ssts[0];
  EXPECT_NE(m.id, inputs[0]->id);
  EXPECT_EQ(m.level, 1u);
  ASSERT_EQ(m.equality_property_indices.size(), 1u);
  EXPECT_EQ(m.equality_property_indices[0].property, "name");
  EXPECT_TRUE(stored(m.equality_property_indices[0].path));
  EXPECT_EQ(out.removed_sst_ids, std::vector<Uuid>{inputs[0]->id});
  expect_same(read(installed(base, out), {1, 2}), want);
}

// A labelled scope's tables carry the label's typed columns and indexes but
// no composite index; the scope's name is one encoded piece of every
// object name, whatever bytes it holds.
TEST_F(NodeScopeTest, LabelledScopeMergesUnderItsEncodedName) {
  const Schema sch = schema();
  const LabelDef& label = *sch.label("P/q");
  auto write = [&](std::vector<NodeSstRow> rows) {
    auto writer = flush_test::ok(NodeSstWriter::create(label, node_table_writer_options(rows.size()), 100));
    for (NodeSstRow& r : rows) writer->push(std::move(r));
    NodeSstOutput t = flush_test::ok(NodeSstWriter::finish(std::move(writer)));
    SstDescriptor d;
    d.id = Uuid::new_v7();
    d.scope = "P/q";
    d.path = "sst/level0/" + d.id.to_string() + "-table.parquet";
    describe_nodes_table(d, t);
    flush_test::put(*store_, paths::join(handle_, {d.path}), std::string(t.bytes.view()));
    return d;
  };
  auto record = [](const char* name, std::string blob = {}) {
    PropertyMap p{{"name", Value::str(name)}};
    if (!blob.empty()) p.insert("blob", Value::str(std::move(blob)));
    return flush_test::ok(NodeWriteRecord{std::move(p), 1, {}}.to_json());
  };
  const std::vector<SstDescriptor> tables = {
      write({{record("a", noise(400000)), node(1), 1}, {record("b"), node(2), 2}}),
      write({{record("c"), node(2), 3}, {nullptr, node(3), 4}}),
  };
  PreparedCompaction out;
  auto r = compact({&tables[0], &tables[1]}, out, true, false, "P/q");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(out.new_ssts.size(), 1u);
  const SstDescriptor& m = out.new_ssts[0];
  EXPECT_EQ(m.scope, "P/q");
  EXPECT_EQ(m.row_count, 2u);
  EXPECT_EQ(m.max_lsn, 4u);
  const std::string stem = "sst/level1/" + m.id.to_string() + "-nodes";
  EXPECT_EQ(m.path, stem + "-P%2Fq.parquet");
  ASSERT_TRUE(m.bloom);
  EXPECT_EQ(m.bloom->path, stem + "-P%2Fq.bloom");
  ASSERT_EQ(m.equality_property_indices.size(), 1u);
  EXPECT_EQ(m.equality_property_indices[0].property, "name");
  EXPECT_TRUE(m.equality_property_indices[0].path.starts_with(stem + "-P%2Fq.")) << m.equality_property_indices[0].path;
  EXPECT_TRUE(m.composite_equality_indices.empty());
  EXPECT_FALSE(sidecars_need_rewrite(m, label.properties, {}));
  EXPECT_TRUE(nodes_sst_form_current(m));
  for (const std::string& p : named_objects(m)) {
    EXPECT_EQ(p.find('/', std::string("sst/level1/").size()), std::string::npos) << p;
    EXPECT_TRUE(stored(p)) << p;
  }
}

// A failed upload fails the scope with the store's error and prepares
// nothing; the objects uploaded before it stay unreferenced, and a later
// attempt succeeds.
TEST_F(NodeScopeTest, FailedUploadReturnsTheErrorAndPreparesNothing) {
  two_flushes();
  Manifest stale = s_->manifest();
  for (SstDescriptor& d : stale.ssts) {
    if (d.kind == SstKind::Nodes && d.node_locator && d.node_locator->property_pages) {
      d.node_locator->property_pages->format_version = 0;
    }
  }
  const auto merged = nodes_tables(s_->manifest());
  // One stale table alone takes the bundle rebuild.
  const std::vector<const SstDescriptor*> rebuilt = {nodes_tables(stale)[0]};

  struct Case {
    const char* what;
    const std::vector<const SstDescriptor*>* inputs;
    const char* fails;
  };
  const Case cases[] = {
      {"merged table", &merged, ".parquet"},   {"bloom", &merged, ".bloom"},
      {"equality index", &merged, ".eqidx"},   {"locator", &merged, ".nloc2"},
      {"pages", &merged, ".npp"},              {"rebuilt locator", &rebuilt, ".nloc2"},
      {"rebuilt pages", &rebuilt, ".npp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_->clear();
    store_->on_put({c.fails, {}, ObjectStoreError::generic("Rule", "injected put failure"), -1});
    PreparedCompaction out;
    auto r = compact(*c.inputs, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::ObjectStore);
    EXPECT_NE(r.error().to_string().find("injected put failure"), std::string::npos) << r.error().to_string();
    EXPECT_TRUE(out.nodes_rewrites.empty());
    EXPECT_TRUE(out.new_ssts.empty());
    EXPECT_TRUE(out.removed_sst_ids.empty());
    EXPECT_EQ(out.bloom_sidecars_written, 0u);

    store_->clear();
    PreparedCompaction retry;
    r = compact(*c.inputs, retry);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(retry.new_ssts.size(), 1u);
  }
}

}  // namespace
}  // namespace velk
