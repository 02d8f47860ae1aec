// One edge scope compacted against an in-memory store: inputs written by
// the flush's edge table build, the merged table, its sidecars and its
// descriptor read back from the store.

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "lsm/flush_test_util.h"
#include "storage/lsm/edge_compaction.h"
#include "storage/lsm/flush_edge_tables.h"
#include "storage/lsm_base/flush_upload.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/store/memory_store.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

EdgeKey key(uint8_t b) {
  EdgeKey k{};
  k[0] = b;
  return k;
}

std::string w_json(std::string w) {
  std::string out;
  Value::str(std::move(w)).to_json(out);
  return out;
}

EdgeSstRecord row(uint8_t k, uint8_t p, uint64_t lsn, std::optional<std::string> w, bool tomb = false) {
  EdgeSstRecord r;
  r.key = key(k);
  r.partner = key(p);
  r.lsn = lsn;
  r.tombstone = tomb;
  r.property_values = {w ? std::optional(w_json(*w)) : std::nullopt};
  return r;
}

class EdgeScope : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryStore> store_ = InMemoryStore::create();
  StoreHandle handle_{store_, "", "ns"};
  CompactionContext ctx_{handle_, nullptr};
  Schema schema_;
  std::vector<SstDescriptor> inputs_;

  void declare(const std::string& type) {
    EdgeTypeDef t;
    t.name = type;
    t.src_label = "A";
    t.dst_label = "B";
    t.properties.push_back(PropertyDef{"w", DataTypeKind::Utf8});
    schema_.edge_types[type] = t;
  }

  // Writes one level-0 input as a flush would and stores it.
  void add_input(const std::string& type, EdgeSstDirection dir, std::vector<EdgeSstRecord> rows, uint64_t version) {
    const EdgeTypeDef* declared = &schema_.edge_types.at(type);
    auto built = build_flushed_edge_table(type, declared, rows, dir);
    ASSERT_TRUE(built) << built.error().to_string();
    FlushedSst sst = bind_flushed_edge_table(handle_, type, std::move(*built), version, version);
    const uint64_t n = sst.main.expected_length;
    ASSERT_TRUE(upload_object_payload(*store_, sst.main.path, std::move(sst.main.payload), n, {}));
    inputs_.push_back(sst.descriptor);
  }

  CompactionPick pick(uint32_t level, bool bottommost) const {
    CompactionPick p;
    for (const SstDescriptor& d : inputs_) p.inputs.push_back(&d);
    p.output_level = level;
    p.bottommost = bottommost;
    return p;
  }

  std::vector<Uuid> input_ids() const {
    std::vector<Uuid> ids;
    for (const SstDescriptor& d : inputs_) ids.push_back(d.id);
    return ids;
  }

  std::set<std::string> objects_at(uint32_t level) {
    std::set<std::string> names;
    for (auto& m : store_->list(paths::sst_level_dir(handle_, level, ""))) {
      EXPECT_TRUE(m);
      if (m) names.insert(m->location.as_str());
    }
    return names;
  }

  std::string object(const std::string& relative) {
    auto got = store_->get(paths::join(handle_, {std::string_view(relative)}));
    EXPECT_TRUE(got) << relative;
    return got ? got->payload.to_string() : std::string();
  }
};

TEST_F(EdgeScope, MergedTableIsUploadedUnderItsEncodedName) {
  const std::string type = "LIKES/\xc3\xbc x";
  const std::string encoded = "LIKES%2F%C3%BC%20x";
  declare(type);
  for (EdgeSstDirection dir : {EdgeSstDirection::Forward, EdgeSstDirection::Inverse}) {
    const bool fwd = dir == EdgeSstDirection::Forward;
    SCOPED_TRACE(fwd);
    inputs_.clear();
    add_input(type, dir, {row(1, 2, 5, "old"), row(1, 3, 6, "c")}, 3);
    add_input(type, dir, {row(1, 2, 9, "new"), row(2, 3, 7, std::nullopt, true)}, 5);
    auto r = compact_edge_scope(ctx_, schema_, type, pick(2, true), dir);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->replaced, input_ids());
    ASSERT_TRUE(r->sst);
    const SstDescriptor& d = *r->sst;
    const std::string id = d.id.to_string();
    const std::string word = fwd ? "edges-fwd" : "edges-inv";
    EXPECT_EQ(d.path, fmt::format("sst/level2/{}-{}-{}.{}csr", id, word, encoded, fwd ? "ep." : ""));
    EXPECT_EQ(d.kind, fwd ? SstKind::EdgesFwd : SstKind::EdgesInv);
    EXPECT_EQ(d.scope, type);
    EXPECT_EQ(d.level, 2u);
    EXPECT_EQ(d.row_count, 2u);
    EXPECT_EQ(d.min_lsn, 6u);
    EXPECT_EQ(d.max_lsn, 9u);
    EXPECT_EQ(d.schema_version_min, 3u);
    EXPECT_EQ(d.schema_version_max, 5u);
    EXPECT_FALSE(d.bloom);  // a small table gets no filter
    EXPECT_FALSE(r->bloom_written);

    std::set<std::string> want{paths::join(handle_, {std::string_view(d.path)}).as_str()};
    if (fwd) want.insert(paths::sst_level_dir(handle_, 2, fmt::format("{}-edges-fwd-{}.epidx", id, encoded)).as_str());
    EXPECT_EQ(objects_at(2), want);

    const std::string bytes = object(d.path);
    EXPECT_EQ(bytes.size(), d.size_bytes);
    auto reader = EdgeSstReader::open(Bytes(bytes));
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto edges = (*reader)->partners();
    ASSERT_TRUE(edges);
    ASSERT_EQ(edges->size(), 2u);
    EXPECT_EQ((*edges)[0], (EdgeEntry{key(1), key(2), 9, false}));
    EXPECT_EQ((*edges)[1], (EdgeEntry{key(1), key(3), 6, false}));
    auto w = (*reader)->property_column("w");
    ASSERT_TRUE(w && *w);
    EXPECT_EQ((**w)[0], w_json("new"));
    store_ = InMemoryStore::create();
    handle_.store = store_;
    ctx_.store = handle_;
  }
}

TEST_F(EdgeScope, EveryEdgeDroppedUploadsNothing) {
  declare("T");
  add_input("T", EdgeSstDirection::Forward, {row(1, 2, 5, "x")}, 1);
  add_input("T", EdgeSstDirection::Forward, {row(1, 2, 8, std::nullopt, true)}, 1);
  auto r = compact_edge_scope(ctx_, schema_, "T", pick(1, true), EdgeSstDirection::Forward);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->sst);
  EXPECT_FALSE(r->bloom_written);
  EXPECT_EQ(r->replaced, input_ids());
  EXPECT_TRUE(objects_at(1).empty());

  // Not bottommost: the tombstone must stay to hide older versions.
  auto kept = compact_edge_scope(ctx_, schema_, "T", pick(1, false), EdgeSstDirection::Forward);
  ASSERT_TRUE(kept) << kept.error().to_string();
  ASSERT_TRUE(kept->sst);
  EXPECT_EQ(kept->sst->row_count, 1u);
  EXPECT_EQ(std::get<kind_stats::EdgesStats>(kept->sst->kind_specific.value).tombstone_count, 1u);
}

TEST_F(EdgeScope, LargeTableGetsBloomSidecar) {
  declare("T");
  std::vector<EdgeSstRecord> rows;
  for (uint32_t i = 0; i < 12000; ++i) {
    EdgeSstRecord r = row(0, 1, 1 + i, std::nullopt);
    r.key[1] = static_cast<uint8_t>(i >> 8);
    r.key[2] = static_cast<uint8_t>(i);
    rows.push_back(r);
  }
  add_input("T", EdgeSstDirection::Inverse, rows, 1);
  auto r = compact_edge_scope(ctx_, schema_, "T", pick(3, false), EdgeSstDirection::Inverse);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->sst);
  EXPECT_TRUE(r->bloom_written);
  ASSERT_TRUE(r->sst->bloom);
  EXPECT_EQ(r->sst->bloom->path, fmt::format("sst/level3/{}-edges-inv-T.bloom", r->sst->id.to_string()));
  EXPECT_EQ(r->sst->bloom->key_count, 12000u);
  EXPECT_EQ(object(r->sst->bloom->path).size(), r->sst->bloom->size_bytes);
}

TEST_F(EdgeScope, MissingInputFailsBeforeAnyUpload) {
  declare("T");
  add_input("T", EdgeSstDirection::Forward, {row(1, 2, 5, "x")}, 1);
  inputs_.push_back(inputs_[0]);
  inputs_.back().path = "sst/level0/gone.csr";
  auto r = compact_edge_scope(ctx_, schema_, "T", pick(1, false), EdgeSstDirection::Forward);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().get_if<ObjectStoreError>()) << r.error().to_string();
  EXPECT_TRUE(objects_at(1).empty());
}

TEST_F(EdgeScope, ScopesRunSideBySideWithResultsInJobOrder) {
  // Scope i holds i + 1 live edges over two inputs; its own rows tell its
  // result apart from the others'.
  std::deque<std::vector<SstDescriptor>> inputs;
  std::vector<EdgeScopeJob> jobs;
  for (uint8_t i = 0; i < 6; ++i) {
    const std::string type = "T" + std::to_string(i);
    declare(type);
    const EdgeSstDirection dir = i % 2 ? EdgeSstDirection::Inverse : EdgeSstDirection::Forward;
    inputs_.clear();
    std::vector<EdgeSstRecord> older, newer;
    for (uint8_t k = 0; k <= i; ++k) (k % 2 ? newer : older).push_back(row(1, 10 + k, 5 + k, "w"));
    if (older.empty() || newer.empty()) newer.push_back(row(1, 10, 50, "newest"));
    add_input(type, dir, older.empty() ? newer : older, 1);
    add_input(type, dir, newer, 2);
    inputs.push_back(inputs_);
    EdgeScopeJob job{type, {}, dir};
    for (const SstDescriptor& d : inputs.back()) job.pick.inputs.push_back(&d);
    job.pick.output_level = 1;
    jobs.push_back(std::move(job));
  }
  for (const uint64_t budget : {uint64_t{1} << 30, uint64_t{1}}) {
    SCOPED_TRACE(budget);
    auto r = compact_edge_scopes(ctx_, schema_, jobs, budget);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      const EdgeScopeCompaction& c = (*r)[i];
      ASSERT_TRUE(c.sst);
      EXPECT_EQ(c.sst->scope, jobs[i].scope);
      EXPECT_EQ(c.sst->kind, i % 2 ? SstKind::EdgesInv : SstKind::EdgesFwd);
      EXPECT_EQ(c.sst->row_count, i + 1);
      EXPECT_EQ(c.replaced, (std::vector<Uuid>{inputs[i][0].id, inputs[i][1].id}));
      // Ids are taken in job order, whichever scope ends first.
      if (i > 0) EXPECT_LT((*r)[i - 1].sst->id, c.sst->id);
    }
  }

  // Two scopes fail: the error is the first one's in job order.
  inputs[2][1].path = "sst/level0/gone-2.csr";
  inputs[4][0].path = "sst/level0/gone-4.csr";
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = compact_edge_scopes(ctx_, schema_, jobs, uint64_t{1} << 30);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("gone-2"), std::string::npos) << r.error().to_string();
  }
}

}  // namespace
}  // namespace velk
