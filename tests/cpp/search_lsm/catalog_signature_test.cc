#include "storage/search_lsm/catalog_signature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "storage/search_lsm/barrier_record.h"

namespace velk {
namespace {

PropertyDef prop(std::string name, DataType t, bool indexed, bool unique = false, bool nullable = false) {
  PropertyDef p;
  p.name = std::move(name);
  p.data_type = t;
  p.indexed = indexed;
  p.unique = unique;
  p.nullable = nullable;
  return p;
}

// Label Doc: native filters "tag" (LargeUtf8) and "title" (Utf8); "flag" is
// unique, "code" unique only, "body" and "vec" never filters.
Manifest catalog() {
  Manifest m;
  LabelDef doc;
  doc.name = "Doc";
  doc.properties = {prop("title", DataTypeKind::Utf8, true),
                    prop("body", DataTypeKind::Utf8, false),
                    prop("tag", DataTypeKind::LargeUtf8, true),
                    prop("flag", DataTypeKind::Bool, true, true),
                    prop("code", DataTypeKind::Utf8, false, true),
                    prop("vec", DataType::float_vector(3), true)};
  m.schema.labels["Doc"] = doc;
  LabelDef other;
  other.name = "Other";
  other.properties = {prop("name", DataTypeKind::Utf8, true)};
  m.schema.labels["Other"] = other;
  m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"title", "body", "title"}});
  VectorIndexDescriptor v;
  v.name = "emb";
  v.label = "Doc";
  v.property = "vec";
  v.dim = 3;
  v.metric = VectorMetric::Dot;
  v.r = 32;
  v.l_build = 64;
  v.alpha = 1.2f;
  v.quantization = VectorQuantization::Int8;
  m.vector_indexes.push_back(v);
  return m;
}

std::string lsm_sig(const Manifest& m, SearchLsmKind k, std::string_view name) {
  return search_lsm_catalog_signature(m, k, name).value_or("<none>");
}

// The goldens are b3sum of the digest inputs laid out byte by byte from the
// field tables, independently of this code.
TEST(CatalogSignature, MatchesIndependentlyHashedInputs) {
  const Manifest m = catalog();
  EXPECT_EQ(text_catalog_signature(m.text_indexes[0]),
            "search-lsm-v1:05e0531a4f8fe8de0918dd895aff28e7cc2c7988891f0e34eca72538494f657d");
  EXPECT_EQ(lsm_sig(m, SearchLsmKind::Text, "docs"),
            "search-lsm-v1:ec1ebccfbbf8dc163dd7d466ec441eb57a16d64f1a047b960316695cdaefda4d");
  EXPECT_EQ(lsm_sig(m, SearchLsmKind::Vector, "emb"),
            "search-lsm-v1:f7b3a9cd61a64e6888dd2a43d5d91675cf1742f6e46acbf84d0c6fd29cec55b6");
  EXPECT_EQ(vector_catalog_signature(m.schema.labels, m.vector_indexes[0]), lsm_sig(m, SearchLsmKind::Vector, "emb"));

  SstDescriptor text_sst;
  text_sst.id = Uuid(Uuid::Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  text_sst.kind = SstKind::TextIndex;
  text_sst.scope = "docs";
  text_sst.size_bytes = 1000;
  text_sst.row_count = 5;
  text_sst.min_key.fill(0x11);
  text_sst.max_key.fill(0x22);
  text_sst.min_lsn = 3;
  text_sst.max_lsn = 9;
  text_sst.kind_specific = KindSpecificStats{KindSpecificStats::TextIndex{5, 40, 77}};
  EXPECT_EQ(legacy_base_segment_id(text_sst, SearchSegmentFormat::TextV3Base, {}), 0xb6b1951c56f85583ull);

  SstDescriptor vec_sst;
  vec_sst.id = Uuid(Uuid::Bytes{16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  vec_sst.kind = SstKind::VectorGraph;
  vec_sst.scope = "emb";
  vec_sst.size_bytes = 2048;
  vec_sst.row_count = 7;
  vec_sst.max_key.fill(0xff);
  vec_sst.min_lsn = 1;
  vec_sst.max_lsn = 20;
  vec_sst.kind_specific = KindSpecificStats{KindSpecificStats::VectorGraph{3, "dot", 7, 32, 64, 1.2f, 4}};
  const std::vector<std::string> filters = {"tag", "title"};
  EXPECT_EQ(legacy_base_segment_id(vec_sst, SearchSegmentFormat::VectorV5Base, filters), 0x27a6b7bdf43319d7ull);
  // Order of the filter names is part of the identity.
  const std::vector<std::string> swapped = {"title", "tag"};
  EXPECT_NE(legacy_base_segment_id(vec_sst, SearchSegmentFormat::VectorV5Base, swapped), 0x27a6b7bdf43319d7ull);
}

TEST(CatalogSignature, DescriptorJsonAndFilterProperties) {
  const Manifest m = catalog();
  EXPECT_EQ(text_catalog_descriptor_json(m.text_indexes[0]),
            R"({"name":"docs","label":"Doc","properties":["title","body","title"]})");
  EXPECT_EQ(vector_catalog_descriptor_json(m.schema.labels, m.vector_indexes[0]),
            R"([{"name":"emb","label":"Doc","property":"vec","dim":3,"metric":"dot","r":32,"l_build":64,)"
            R"("alpha":1.2,"quantization":"int8"},)"
            R"([["code","Utf8",false,true],["flag","Bool",true,true],["tag","LargeUtf8",true,false],)"
            R"(["title","Utf8",true,false]]])");
  VectorIndexDescriptor nan = m.vector_indexes[0];
  nan.label = "Missing";
  nan.alpha = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(vector_catalog_descriptor_json(m.schema.labels, nan),
            R"([{"name":"emb","label":"Missing","property":"vec","dim":3,"metric":"dot","r":32,"l_build":64,)"
            R"("alpha":null,"quantization":"int8"},[]])");

  EXPECT_EQ(native_filter_properties(m.schema.labels, "Doc"), (std::vector<std::string>{"tag", "title"}));
  EXPECT_TRUE(native_filter_properties(m.schema.labels, "Missing").empty());
}

TEST(CatalogSignature, FollowsTheFilterSchemaOnly) {
  const Manifest base = catalog();
  auto title = [](Manifest& m) -> PropertyDef& { return m.schema.labels["Doc"].properties[0]; };
  struct Change {
    const char* name;
    std::function<void(Manifest&)> apply;
    bool changes;
  };
  const Change changes[] = {
      {"unique on an indexed Utf8", [&](Manifest& m) { title(m).unique = true; }, true},
      {"Utf8 to LargeUtf8", [&](Manifest& m) { title(m).data_type = DataTypeKind::LargeUtf8; }, true},
      {"a new indexed Bool", [](Manifest& m) { m.schema.labels["Doc"].properties.push_back(prop("ok", DataTypeKind::Bool, true)); }, true},
      {"index dropped", [&](Manifest& m) { title(m).indexed = false; }, true},
      {"nullable", [&](Manifest& m) { title(m).nullable = true; }, false},
      {"an indexed Int64", [](Manifest& m) { m.schema.labels["Doc"].properties.push_back(prop("n", DataTypeKind::Int64, true)); }, false},
      {"another label", [](Manifest& m) { m.schema.labels["Other"].properties[0].unique = true; }, false},
      {"declared order", [](Manifest& m) { auto& p = m.schema.labels["Doc"].properties; std::swap(p[0], p[2]); }, false},
  };
  for (const Change& c : changes) {
    Manifest m = catalog();
    c.apply(m);
    EXPECT_EQ(lsm_sig(m, SearchLsmKind::Text, "docs") != lsm_sig(base, SearchLsmKind::Text, "docs"), c.changes) << c.name;
    EXPECT_EQ(lsm_sig(m, SearchLsmKind::Vector, "emb") != lsm_sig(base, SearchLsmKind::Vector, "emb"), c.changes) << c.name;
    EXPECT_EQ(text_catalog_signature(m.text_indexes[0]), text_catalog_signature(base.text_indexes[0])) << c.name;
  }

  // Properties are hashed sorted and de-duplicated; their declared list is not.
  TextIndexDescriptor reordered{"docs", "Doc", {"body", "title"}};
  EXPECT_EQ(text_catalog_signature(reordered), text_catalog_signature(base.text_indexes[0]));
  EXPECT_NE(text_catalog_descriptor_json(reordered), text_catalog_descriptor_json(base.text_indexes[0]));

  // alpha by its bit pattern: +0.0, -0.0 and NaN are three identities.
  std::vector<std::string> sigs;
  for (float a : {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    VectorIndexDescriptor v = base.vector_indexes[0];
    v.alpha = a;
    sigs.push_back(vector_catalog_signature(base.schema.labels, v));
  }
  EXPECT_NE(sigs[0], sigs[1]);
  EXPECT_NE(sigs[0], sigs[2]);
  EXPECT_NE(sigs[1], sigs[2]);

  Manifest twice = catalog();
  twice.vector_indexes.push_back(twice.vector_indexes[0]);
  twice.vector_indexes.back().dim = 8;
  EXPECT_FALSE(search_lsm_catalog_signature(twice, SearchLsmKind::Vector, "emb"));
  EXPECT_TRUE(search_lsm_catalog_signature(twice, SearchLsmKind::Text, "docs"));
  EXPECT_FALSE(search_lsm_catalog_signature(base, SearchLsmKind::Text, "emb"));
  EXPECT_FALSE(search_lsm_catalog_signature(base, SearchLsmKind::Vector, "Emb"));
}

TEST(CompatBarrierPredicate, RecognisesOnlyTheCanonicalDescriptor) {
  SearchLsmState text;
  text.index_name = "docs";
  text.kind = SearchLsmKind::Text;
  SearchLsmState vec = text;
  vec.kind = SearchLsmKind::Vector;
  const SstDescriptor t = search_lsm::new_barrier_output(text, Uuid::new_v7(), 0, "sst/level0/a.slb", 100);
  const SstDescriptor v = search_lsm::new_barrier_output(vec, Uuid::new_v7(), 2, "sst/level2/b.slb", 100);
  EXPECT_TRUE(t.is_compat_barrier());
  EXPECT_TRUE(v.is_compat_barrier());

  using Edit = std::function<void(SstDescriptor&)>;
  const std::pair<Edit, bool> cases[] = {
      {[](SstDescriptor& d) { d.size_bytes = 28; }, false},
      {[](SstDescriptor& d) { d.size_bytes = 29; }, true},
      {[](SstDescriptor& d) { d.size_bytes = 1048604; }, true},
      {[](SstDescriptor& d) { d.size_bytes = 1048605; }, false},
      {[](SstDescriptor& d) { d.path = ".slb"; }, true},
      {[](SstDescriptor& d) { d.path = "sst/level0/a.sl"; }, false},
      {[](SstDescriptor& d) { d.id = Uuid{}; }, false},
      {[](SstDescriptor& d) { d.max_lsn = 1; }, false},
      {[](SstDescriptor& d) { d.min_key[15] = 1; }, false},
      {[](SstDescriptor& d) { d.schema_version_max = 1; }, false},
      {[](SstDescriptor& d) { d.bloom = BloomDescriptor{}; }, false},
      {[](SstDescriptor& d) { d.kind = SstKind::Nodes; }, false},
      {[](SstDescriptor& d) { d.scope = "elsewhere"; d.level = 7; }, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const SstDescriptor& base : {t, v}) {
      SstDescriptor d = base;
      cases[i].first(d);
      EXPECT_EQ(d.is_compat_barrier(), cases[i].second) << "case " << i << " kind " << sst_kind_name(d.kind);
    }
  }

  auto graph = [&](auto edit) {
    SstDescriptor d = v;
    edit(std::get<KindSpecificStats::VectorGraph>(d.kind_specific.value));
    return d.is_compat_barrier();
  };
  EXPECT_FALSE(graph([](auto& g) { g.metric = "Compat-Barrier"; }));
  EXPECT_FALSE(graph([](auto& g) { g.alpha = -0.0f; }));
  EXPECT_FALSE(graph([](auto& g) { g.entry_medoid = 1; }));
  SstDescriptor crossed = t;
  crossed.kind = SstKind::VectorGraph;
  EXPECT_FALSE(crossed.is_compat_barrier());
  SstDescriptor counted = t;
  std::get<KindSpecificStats::TextIndex>(counted.kind_specific.value).term_count = 1;
  EXPECT_FALSE(counted.is_compat_barrier());
}

}  // namespace
}  // namespace velk
