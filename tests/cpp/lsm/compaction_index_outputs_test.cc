// The search index outputs of a compaction: adopting a current whole-index
// artifact, re-adopting its barrier, marking it stale, and installing what
// was adopted.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compaction_fixture.h"
#include "storage/lsm/compaction_index_outputs.h"
#include "storage/search_lsm/barrier_record.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_lsm/state_validation.h"
#include "storage/store/paths.h"

namespace velk {
namespace {

using compaction_test::Fixture;
using compaction_test::merge_of;

struct IndexFixture : Fixture {
  TextIndexDescriptor decl{"notes", "Doc", {"body"}};
  SstDescriptor artifact;

  // Two flushed Nodes tables and a text index whose artifact starts with
  // `magic`, reaches `lsn` and has a build record.
  void declare(std::string magic, uint64_t lsn, bool json_record = false, int declarations = 1) {
    commit_and_flush();
    commit_and_flush();
    artifact.id = Uuid::new_v7();
    artifact.kind = SstKind::TextIndex;
    artifact.scope = decl.name;
    artifact.level = 1;
    artifact.path = "sst/level1/" + artifact.id.to_string() + "-text-index-notes.ft";
    const std::string body = magic + "-rest-of-the-index";
    artifact.size_bytes = body.size();
    artifact.row_count = 2;
    artifact.max_lsn = lsn;
    artifact.kind_specific.value = KindSpecificStats::TextIndex{2, 5, 10};
    ASSERT_TRUE(rs->put(paths::join(h, {artifact.path}), Bytes(body)).has_value());
    publish_successor([&](Manifest& m) {
      m.schema.labels["Doc"] =
          LabelDef{"Doc", {PropertyDef{"body", DataTypeKind::Utf8, true, false, false}}};
      for (int i = 0; i < declarations; ++i) m.text_indexes.push_back(decl);
      m.ssts.push_back(artifact);
      m.search_index_builds.push_back(SearchIndexBuildState{
          SstKind::TextIndex, decl.name,
          json_record ? text_catalog_descriptor_json(decl) : text_catalog_signature(decl), lsn});
    });
  }

  StorageResult<CompactionIndexOutputs> outputs(const std::vector<SstDescriptor>& added = {},
                                                const std::vector<Uuid>& removed = {}) {
    return compaction_index_outputs(CompactionContext{h, nullptr}, s->manifest(), added, removed, {}, {});
  }
};

const SearchIndexKey kStale{SstKind::TextIndex, "notes"};

TEST(CompactionIndexOutputsTest, CurrentArtifactIsAdoptedWithAFreshBarrier) {
  for (bool json_record : {false, true}) {
    SCOPED_TRACE(json_record);
    IndexFixture f;
    f.declare("VELKFT03", 1000, json_record);
    auto r = f.outputs();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->stale_indexes.empty());
    EXPECT_TRUE(r->removed_barrier_ids.empty());
    ASSERT_EQ(r->adopted.size(), 1u);
    const AdoptedSearchState& a = r->adopted[0];
    EXPECT_EQ(a.state.index_name, "notes");
    EXPECT_EQ(a.state.status, SearchLsmStatus::Active);
    EXPECT_EQ(a.state.coverage.size(), 2u);
    EXPECT_EQ(a.state.compat_barrier_sst_id, a.barrier.id);
    EXPECT_TRUE(a.barrier.is_compat_barrier());
    EXPECT_EQ(a.barrier.level, f.artifact.level);
    auto stored = f.rs->get(paths::join(f.h, {a.barrier.path}));
    ASSERT_TRUE(stored.has_value());
    const Bytes& bytes = stored->payload;
    EXPECT_EQ(bytes.size(), a.barrier.size_bytes);
    auto decoded = search_lsm::decode_barrier_record(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, a.state);
  }
}

TEST(CompactionIndexOutputsTest, ArtifactThatIsNotCurrentIsStale) {
  struct Case {
    const char* what;
    std::string magic;
    uint64_t lsn;
    int declarations;
    bool newer_nodes;
  };
  const std::vector<Case> cases = {
      {"vector magic in a text artifact", "VIDUZE05", 1000, 1, false},
      {"behind the Nodes frontier", "VELKFT03", 1, 1, false},
      {"declared twice", "VELKFT03", 1000, 2, false},
      {"behind a Nodes table the pass writes", "VELKFT03", 1000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexFixture f;
    f.declare(c.magic, c.lsn, false, c.declarations);
    std::vector<SstDescriptor> added;
    if (c.newer_nodes) {
      added.push_back(f.tables(SstKind::Nodes).front());
      added.back().id = Uuid::new_v7();
      added.back().max_lsn = 2000;
    }
    auto r = f.outputs(added);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_TRUE(r->adopted.empty());
    // Every declaration is looked at, so a name declared twice is reported twice.
    EXPECT_EQ(r->stale_indexes, std::vector<SearchIndexKey>(c.declarations, kStale));
  }
}

TEST(CompactionIndexOutputsTest, NoIndexReadsNothingAndAManagedIndexIsLeftAlone) {
  {
    Fixture f;
    f.commit_and_flush();
    auto r = compaction_index_outputs(CompactionContext{f.h, nullptr}, f.s->manifest(), {}, {}, {}, {});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->adopted.empty() && r->stale_indexes.empty() && r->removed_barrier_ids.empty());
  }
  IndexFixture f;
  f.declare("VELKFT03", 1000);
  f.publish_successor([](Manifest& m) {
    SearchLsmState s;
    s.kind = SearchIndexKind::Text;
    s.index_name = "notes";
    s.catalog_signature = *search_lsm_catalog_signature(m, SearchIndexKind::Text, "notes");
    s.generation_id = Uuid::new_v7();
    m.search_lsm.push_back(s);
  });
  auto r = f.outputs();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->adopted.empty() && r->stale_indexes.empty() && r->removed_barrier_ids.empty());
}

TEST(CompactionIndexOutputsTest, OneValidBarrierIsReadoptedTwoAreGivenUp) {
  IndexFixture f;
  f.declare("VELKFT03", 1000);
  auto first = f.outputs();
  ASSERT_TRUE(first.has_value() && first->adopted.size() == 1);
  const AdoptedSearchState a = first->adopted[0];

  // The barrier is listed but its state is not (an install that never
  // happened): the pass re-adopts it instead of writing another.
  f.publish_successor([&](Manifest& m) { m.ssts.push_back(a.barrier); });
  auto again = f.outputs();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  ASSERT_EQ(again->adopted.size(), 1u);
  EXPECT_EQ(again->adopted[0].barrier, a.barrier);
  EXPECT_EQ(again->adopted[0].state, a.state);

  // A second barrier of the same index: neither is used, both are given up
  // and the artifact is adopted anew.
  auto other = f.outputs({}, {a.barrier.id});
  ASSERT_TRUE(other.has_value() && other->adopted.size() == 1);
  const AdoptedSearchState b = other->adopted[0];
  ASSERT_NE(b.barrier.id, a.barrier.id);
  f.publish_successor([&](Manifest& m) { m.ssts.push_back(b.barrier); });
  auto both = f.outputs();
  ASSERT_TRUE(both.has_value()) << both.error().to_string();
  std::vector<Uuid> given_up = both->removed_barrier_ids;
  std::sort(given_up.begin(), given_up.end());
  std::vector<Uuid> expected = {a.barrier.id, b.barrier.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(given_up, expected);
  ASSERT_EQ(both->adopted.size(), 1u);
  EXPECT_NE(both->adopted[0].barrier.id, a.barrier.id);
  EXPECT_NE(both->adopted[0].barrier.id, b.barrier.id);
}

TEST(CompactionIndexOutputsTest, InstallAddsAdoptedStatesThatStillFitTheNodesTables) {
  IndexFixture f;
  f.declare("VELKFT03", 1000);
  const Manifest basis = f.s->manifest();
  auto r = f.outputs();
  ASSERT_TRUE(r.has_value() && r->adopted.size() == 1);

  // Adopted alone: the barrier table and the state are installed.
  {
    PreparedCompaction p = merge_of(basis, f.tables(SstKind::Nodes), false);
    p.removed_sst_ids.clear();
    p.new_ssts.clear();
    p.index_outputs = *r;
    auto installed = f.s->install_compaction(p);
    ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
    EXPECT_TRUE(installed->published);
    EXPECT_EQ(installed->new_ssts_written, 1u);
    const Manifest& m = f.s->manifest();
    ASSERT_EQ(m.search_lsm.size(), 1u);
    EXPECT_EQ(m.search_lsm[0], r->adopted[0].state);
    EXPECT_EQ(m.ssts.back(), r->adopted[0].barrier);
    EXPECT_TRUE(validate_search_lsm_states(m).has_value());
  }

  // Prepared again from the first basis, the adopted generation now exists.
  PreparedCompaction stale = merge_of(basis, f.tables(SstKind::EdgesFwd), false);
  stale.index_outputs = *r;
  auto refused = f.s->install_compaction(stale);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "precondition failed: abandoning prepared compaction: physically replaced Search-LSM generation "
            "'notes' changed after prepare");
}

TEST(CompactionIndexOutputsTest, AdoptedStateOverReplacedNodesIsDroppedButTablesInstall) {
  IndexFixture f;
  f.declare("VELKFT03", 1000);
  const Manifest basis = f.s->manifest();
  auto r = f.outputs();
  ASSERT_TRUE(r.has_value() && r->adopted.size() == 1);
  const auto nodes = f.tables(SstKind::Nodes);
  PreparedCompaction p = merge_of(basis, nodes, true);
  p.index_outputs = *r;
  auto installed = f.s->install_compaction(p);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->source_ssts_removed, 2u);
  EXPECT_EQ(installed->new_ssts_written, 1u);
  const Manifest& m = f.s->manifest();
  EXPECT_TRUE(m.search_lsm.empty());
  EXPECT_EQ(std::count_if(m.ssts.begin(), m.ssts.end(), [](const SstDescriptor& d) { return d.is_compat_barrier(); }),
            0);
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(CompactionIndexOutputsTest, NodesRewriteMovesCoverageToTheOutputUnderAFreshBarrier) {
  IndexFixture f;
  f.declare("VELKFT03", 1000);
  {
    auto r = f.outputs();
    ASSERT_TRUE(r.has_value() && r->adopted.size() == 1);
    PreparedCompaction adopt = merge_of(f.s->manifest(), f.tables(SstKind::Nodes), false);
    adopt.removed_sst_ids.clear();
    adopt.new_ssts.clear();
    adopt.index_outputs = *r;
    ASSERT_TRUE(f.s->install_compaction(adopt).has_value());
  }
  const Manifest basis = f.s->manifest();
  const SearchLsmState before = basis.search_lsm.at(0);
  const auto inputs = f.tables(SstKind::Nodes);
  PreparedCompaction p = merge_of(basis, inputs, true);
  const SstDescriptor output = p.new_ssts.front();

  auto installed = f.s->install_compaction(p);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(installed->source_ssts_removed, 3u);  // two inputs and the old barrier
  EXPECT_EQ(installed->new_ssts_written, 2u);     // the output and the new barrier
  const Manifest& m = f.s->manifest();
  EXPECT_TRUE(validate_search_lsm_states(m).has_value()) << validate_search_lsm_states(m).error().to_string();
  ASSERT_EQ(m.search_lsm.size(), 1u);
  const SearchLsmState& after = m.search_lsm[0];
  ASSERT_EQ(after.coverage.size(), 1u);
  EXPECT_EQ(after.coverage[0].node_sst_id, output.id);
  EXPECT_EQ(after.coverage[0].node_sst_max_lsn, output.max_lsn);
  EXPECT_EQ(after.coverage[0].event_ranges, (std::vector<SearchEventRange>{{0, 2}}));
  EXPECT_TRUE(std::holds_alternative<CoverageDisposition::LogicalRewrite>(after.coverage[0].disposition.value));
  ASSERT_TRUE(after.compat_barrier_sst_id && before.compat_barrier_sst_id);
  EXPECT_NE(*after.compat_barrier_sst_id, *before.compat_barrier_sst_id);
  EXPECT_EQ(after.generation_id, before.generation_id);
  auto barrier = std::find_if(m.ssts.begin(), m.ssts.end(),
                              [&](const SstDescriptor& d) { return d.id == *after.compat_barrier_sst_id; });
  ASSERT_NE(barrier, m.ssts.end());
  auto stored = f.rs->get(paths::join(f.h, {barrier->path}));
  ASSERT_TRUE(stored.has_value());
  const Bytes& bytes = stored->payload;
  EXPECT_TRUE(search_lsm::check_barrier_record(
                  after, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                  .has_value());
  EXPECT_FALSE(std::any_of(m.ssts.begin(), m.ssts.end(),
                           [&](const SstDescriptor& d) { return d.id == *before.compat_barrier_sst_id; }));
}

}  // namespace
}  // namespace velk
