#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/lsm/compaction_picker.h"
#include "storage/lsm_base/compaction_settings.h"

namespace velk {
namespace {

constexpr uint64_t MiB = 1048576;
constexpr uint64_t kMax = UINT64_MAX;
constexpr uint64_t kBase = kDefaultCompactionBaseBytes;
constexpr uint64_t kRatio = kDefaultCompactionLevelRatio;

// A Nodes table in the current layout: a ".nloc2" locator whose property
// pages belong to it and cover its rows.
SstDescriptor nodes_table(uint32_t level, uint64_t size, uint64_t id) {
  SstDescriptor d;
  d.id = Uuid::from_u64_pair(1, id);
  d.kind = SstKind::Nodes;
  d.level = level;
  d.size_bytes = size;
  d.row_count = 10;
  NodePropertyPagesDescriptor pages;
  pages.id = d.id;
  pages.parent_sst_id = d.id;
  pages.format_version = 1;
  pages.node_count = 10;
  pages.size_bytes = 272;
  d.node_locator = NodeLocatorDescriptor{"sst/level0/x.nloc2", 100, 10, pages};
  return d;
}

// A group of tables given as (level, size); the descriptors outlive the
// pointers the picker returns.
struct Group {
  std::deque<SstDescriptor> tables;
  std::vector<const SstDescriptor*> refs;

  explicit Group(std::vector<std::pair<uint32_t, uint64_t>> levels_sizes) {
    for (const auto& [level, size] : levels_sizes) add(nodes_table(level, size, tables.size()));
  }
  void add(SstDescriptor d) {
    tables.push_back(std::move(d));
    refs.push_back(&tables.back());
  }
  // Positions of the pick's inputs in the group.
  std::vector<size_t> positions(const CompactionPick& p) const {
    std::vector<size_t> out;
    for (const SstDescriptor* in : p.inputs) {
      for (size_t i = 0; i < refs.size(); ++i) {
        if (refs[i] == in) out.push_back(i);
      }
    }
    return out;
  }
};

struct Want {
  std::vector<size_t> inputs;
  uint32_t output_level;
  bool bottommost;
};

TEST(CompactionPickerTest, LevelPick) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> tables;
    uint64_t base = kBase;
    uint64_t ratio = kRatio;
    std::optional<Want> want;
  };
  const std::vector<Case> cases{
      {"level 0 only, whatever its size, goes to level 1", {{0, 500 * MiB}, {0, 700 * MiB}}, kBase, kRatio,
       Want{{0, 1}, 1, true}},
      {"one level-0 table alone", {{0, MiB}}, kBase, kRatio, std::nullopt},
      {"empty group", {}, kBase, kRatio, std::nullopt},
      {"3 + 4 MiB fit level 1", {{0, 3 * MiB}, {1, 4 * MiB}}, kBase, kRatio, Want{{0, 1}, 1, true}},
      {"5 + 5 MiB overflow the deepest level", {{0, 5 * MiB}, {1, 5 * MiB}}, kBase, kRatio, Want{{0, 1}, 2, true}},
      {"a deeper level is left alone", {{0, MiB}, {1, 2 * MiB}, {2, 50 * MiB}}, kBase, kRatio,
       Want{{0, 1}, 1, false}},
      {"level 1 alone within its target", {{1, MiB}, {2, 50 * MiB}}, kBase, kRatio, std::nullopt},
      {"a total equal to the target stays", {{0, 4 * MiB}, {1, 4 * MiB}}, kBase, kRatio, Want{{0, 1}, 1, true}},
      {"one byte over the target moves down", {{0, 4 * MiB}, {1, 4 * MiB + 1}}, kBase, kRatio,
       Want{{0, 1}, 2, true}},
      {"level 2 takes what level 1 cannot", {{0, 5 * MiB}, {1, 5 * MiB}, {2, 20 * MiB}}, kBase, kRatio,
       Want{{0, 1, 2}, 2, true}},
      {"levels 0 and 3: small input moves to level 1", {{0, MiB}, {3, 900 * MiB}, {0, MiB}}, kBase, kRatio,
       Want{{0, 2}, 1, false}},
      {"levels 0 and 3: big input tests every empty level", {{0, 500 * MiB}, {0, 500 * MiB}, {3, 10 * MiB}}, kBase,
       kRatio, Want{{0, 1, 2}, 4, true}},
      // 8 MiB * 2^62 wraps to 0 in plain arithmetic; saturated it covers all.
      {"a huge ratio saturates", {{0, 10 * MiB}, {0, 10 * MiB}, {3, MiB}}, kBase, uint64_t{1} << 62,
       Want{{0, 1}, 2, false}},
      {"a huge base covers every total", {{0, kMax}, {0, kMax}, {1, 1}}, kMax, kRatio, Want{{0, 1, 2}, 1, true}},
      {"level 0 in list order, then levels ascending", {{2, MiB}, {1, MiB}, {0, MiB}, {1, MiB}, {0, MiB}}, kBase,
       kRatio, Want{{2, 4, 1, 3}, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g(c.tables);
    const auto pick = pick_compaction_level(g.refs, c.base, c.ratio);
    ASSERT_EQ(pick.has_value(), c.want.has_value());
    if (!pick) continue;
    EXPECT_EQ(g.positions(*pick), c.want->inputs);
    EXPECT_EQ(pick->output_level, c.want->output_level);
    EXPECT_EQ(pick->bottommost, c.want->bottommost);
  }
}

TEST(CompactionPickerTest, LevelTargetsGrowAndSaturate) {
  EXPECT_EQ(compaction_level_target(1, kBase, kRatio), 8388608u);
  EXPECT_EQ(compaction_level_target(2, kBase, kRatio), 83886080u);
  EXPECT_EQ(compaction_level_target(3, kBase, kRatio), 838860800u);
  EXPECT_EQ(compaction_level_target(30, kBase, kRatio), kMax);
  EXPECT_EQ(compaction_level_target(3, uint64_t{1} << 40, uint64_t{1} << 30), kMax);
}

TEST(CompactionPickerTest, SettingsFallBackToTheirDefaults) {
  struct Case {
    std::optional<std::string> value;
    uint64_t base, ratio;
  };
  const std::vector<Case> cases{
      {std::nullopt, kBase, kRatio},
      {"", kBase, kRatio},
      {"0", kBase, kRatio},
      {"1", 1, kRatio},
      {"2", 2, 2},
      {"+3", 3, 3},
      {"++3", kBase, kRatio},
      {" 5", kBase, kRatio},
      {"5 ", kBase, kRatio},
      {"5MiB", kBase, kRatio},
      {"-5", kBase, kRatio},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", kBase, kRatio},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(compaction_base_bytes_from(c.value), c.base);
    EXPECT_EQ(compaction_level_ratio_from(c.value), c.ratio);
  }
}

TEST(CompactionPickerTest, SelectionRewritesWholeGroupWhenFullOrStale) {
  const std::vector<PropertyDefRepr> no_props;
  const std::vector<IndexDef> no_indexes;
  {
    // The level pick comes first, full or not.
    Group g({{0, MiB}, {0, MiB}, {2, 100 * MiB}});
    auto pick = select_compaction_inputs(g.refs, kBase, kRatio, no_props, no_indexes, true);
    ASSERT_TRUE(pick);
    EXPECT_EQ(g.positions(*pick), (std::vector<size_t>{0, 1}));
    EXPECT_EQ(pick->output_level, 1u);
    EXPECT_FALSE(pick->bottommost);
  }
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> tables;
    bool full;
    std::optional<uint32_t> output_level;  // nullopt: no pick
  };
  for (const Case& c : std::vector<Case>{
           {"full, one level-2 table", {{2, MiB}}, true, 2},
           {"full, one level-0 table goes to level 1", {{0, MiB}}, true, 1},
           {"full, empty group", {}, true, std::nullopt},
           {"current tables, not full", {{0, MiB}, {3, MiB}}, false, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    Group g(c.tables);
    auto pick = select_compaction_inputs(g.refs, kBase, kRatio, no_props, no_indexes, c.full);
    ASSERT_EQ(pick.has_value(), c.output_level.has_value());
    if (!pick) continue;
    EXPECT_EQ(pick->inputs, g.refs);
    EXPECT_EQ(pick->output_level, *c.output_level);
    EXPECT_TRUE(pick->bottommost);
  }
  {
    // One table in the old locator form rewrites the whole group in place.
    Group g({{3, MiB}, {1, MiB}});
    g.tables[1].node_locator->path = "sst/level1/x.nloc";
    auto pick = select_compaction_inputs(g.refs, kBase, kRatio, no_props, no_indexes, false);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->inputs, g.refs);
    EXPECT_EQ(pick->output_level, 3u);
    EXPECT_TRUE(pick->bottommost);
  }
  {
    // So does one lacking the equality index an indexed string requires.
    Group g({{1, MiB}});
    const std::vector<PropertyDefRepr> props{{"name", DataTypeKind::Utf8, false, false, true}};
    auto pick = select_compaction_inputs(g.refs, kBase, kRatio, props, no_indexes, false);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->output_level, 1u);
  }
}

TEST(CompactionPickerTest, CurrentNodesForm) {
  using Mutate = void (*)(SstDescriptor&);
  struct Case {
    const char* name;
    Mutate mutate;
    bool current;
  };
  for (const Case& c : std::vector<Case>{
           {"as built", [](SstDescriptor&) {}, true},
           {"pages larger than the minimum", [](SstDescriptor& d) { d.node_locator->property_pages->size_bytes = 9000; },
            true},
           {"edge table", [](SstDescriptor& d) { d.kind = SstKind::EdgesFwd; }, false},
           {"no locator", [](SstDescriptor& d) { d.node_locator.reset(); }, false},
           {"old locator", [](SstDescriptor& d) { d.node_locator->path = "sst/level0/x.nloc"; }, false},
           {"no property pages", [](SstDescriptor& d) { d.node_locator->property_pages.reset(); }, false},
           {"pages format 2", [](SstDescriptor& d) { d.node_locator->property_pages->format_version = 2; }, false},
           {"pages of another id", [](SstDescriptor& d) { d.node_locator->property_pages->id = Uuid::new_v7(); },
            false},
           {"pages of another parent",
            [](SstDescriptor& d) { d.node_locator->property_pages->parent_sst_id = Uuid::new_v7(); }, false},
           {"pages missing a row", [](SstDescriptor& d) { d.node_locator->property_pages->node_count = 9; }, false},
           {"pages too small", [](SstDescriptor& d) { d.node_locator->property_pages->size_bytes = 271; }, false},
       }) {
    SCOPED_TRACE(c.name);
    SstDescriptor d = nodes_table(1, MiB, 7);
    c.mutate(d);
    EXPECT_EQ(nodes_sst_form_current(d), c.current);
  }
}

EqualityIndexDescriptor paged_equality(std::string property, bool complete) {
  EqualityIndexDescriptor e;
  e.property = std::move(property);
  e.path = "sst/level0/x.eqidx";
  e.format = IndexFormat::PagedV1;
  e.mixed_type_complete = complete;
  return e;
}

CompositeEqualityIndexDescriptor composite(std::vector<std::string> properties, std::string path, bool complete,
                                           bool unsupported = false) {
  CompositeEqualityIndexDescriptor e;
  e.properties = std::move(properties);
  e.path = std::move(path);
  e.format = IndexFormat::PagedV1;
  e.mixed_type_complete = complete;
  e.paged_build_unsupported = unsupported;
  return e;
}

TEST(CompactionPickerTest, SidecarsNeedRewrite) {
  const PropertyDefRepr indexed_name{"name", DataTypeKind::Utf8, false, false, true};
  const PropertyDefRepr indexed_flag{"flag", DataTypeKind::Bool, false, false, true};
  const PropertyDefRepr indexed_age{"age", DataTypeKind::Int64, false, false, true};
  const PropertyDefRepr plain_name{"name", DataTypeKind::LargeUtf8, false, false, false};
  const IndexDef by_pair{"pair", "", {"a", "b"}};

  UniquePropertyIndexDescriptor legacy_unique;
  legacy_unique.property = "k";
  legacy_unique.format = IndexFormat::BincodeV0;
  UniquePropertyIndexDescriptor declined_unique = legacy_unique;
  declined_unique.paged_build_unsupported = true;
  UniquePropertyIndexDescriptor twinned_unique = legacy_unique;
  twinned_unique.paged = PagedPropertyIndexDescriptor{"sst/level0/x.uidx", 10};
  EqualityIndexDescriptor legacy_equality = paged_equality("name", true);
  legacy_equality.format = IndexFormat::BincodeV0;
  EqualityIndexDescriptor declined_equality = paged_equality("name", false);
  declined_equality.path.clear();
  declined_equality.paged_build_unsupported = true;

  struct Case {
    const char* name;
    std::vector<UniquePropertyIndexDescriptor> unique;
    std::vector<EqualityIndexDescriptor> equality;
    std::vector<CompositeEqualityIndexDescriptor> composites;
    std::vector<PropertyDefRepr> props;
    std::vector<IndexDef> indexes;
    bool rewrite;
  };
  const std::vector<Case> cases{
      {"nothing declared, nothing built", {}, {}, {}, {}, {}, false},
      {"legacy-only unique sidecar", {legacy_unique}, {}, {}, {}, {}, true},
      {"unique sidecar the paged build declined", {declined_unique}, {}, {}, {}, {}, false},
      {"unique sidecar with its paged twin", {twinned_unique}, {}, {}, {}, {}, false},
      {"legacy-only equality sidecar", {}, {legacy_equality}, {}, {indexed_name}, {}, true},
      {"indexed string without equality index", {}, {}, {}, {indexed_name}, {}, true},
      {"indexed string with an incomplete one", {}, {paged_equality("name", false)}, {}, {indexed_name}, {}, true},
      {"indexed string covered", {}, {paged_equality("name", true)}, {}, {indexed_name}, {}, false},
      {"indexed string whose build could not cover a key", {}, {declined_equality}, {}, {indexed_name}, {}, false},
      {"indexed bool covered by another property only", {}, {paged_equality("name", true)}, {},
       {indexed_name, indexed_flag}, {}, true},
      {"indexed Int64 needs no equality index", {}, {}, {}, {indexed_age}, {}, false},
      {"string not indexed", {}, {}, {}, {plain_name}, {}, false},
      {"composite missing", {}, {}, {}, {}, {by_pair}, true},
      {"composite of other order", {}, {}, {composite({"b", "a"}, "p", true)}, {}, {by_pair}, true},
      {"composite incomplete", {}, {}, {composite({"a", "b"}, "p", false)}, {}, {by_pair}, true},
      {"composite without object", {}, {}, {composite({"a", "b"}, "", true)}, {}, {by_pair}, true},
      {"composite declined by the paged build", {}, {}, {composite({"a", "b"}, "", true, true)}, {}, {by_pair},
       false},
      {"composite covered", {}, {}, {composite({"a", "b"}, "p", true)}, {}, {by_pair}, false},
      {"empty definition matches an entry without properties", {}, {}, {composite({}, "p", true)}, {},
       {IndexDef{"none", "", {}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SstDescriptor d = nodes_table(0, MiB, 1);
    d.unique_property_indices = c.unique;
    d.equality_property_indices = c.equality;
    d.composite_equality_indices = c.composites;
    EXPECT_EQ(sidecars_need_rewrite(d, c.props, c.indexes), c.rewrite);
  }
}

}  // namespace
}  // namespace velk
