#include <gtest/gtest.h>

#include "storage/manifest/search_index_decl.h"
#include "storage/manifest/wal_segment_descriptor.h"
#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

auto read_vector(std::string_view t) {
  return manifest_test::read_doc(t, [](json::Reader& r) { return VectorIndexDescriptor::from_json(r); });
}

TEST(WalSegmentJson, DigestIsLeftOutWhenAbsent) {
  WalSegmentDescriptor w{1, "wal/0000000000000001.wal", 5, std::nullopt};
  std::string out;
  w.to_json(out);
  EXPECT_EQ(out, R"({"seq":1,"path":"wal/0000000000000001.wal","last_lsn":5})");
  auto null = manifest_test::read_doc(R"({"seq":1,"path":"wal/0000000000000001.wal","last_lsn":5,"xxh3":null})",
                                      [](json::Reader& r) { return WalSegmentDescriptor::from_json(r); });
  ASSERT_TRUE(null) << error_text(null);
  EXPECT_EQ(*null, w);
  w.xxh3 = 18446744073709551615u;
  out.clear();
  w.to_json(out);
  EXPECT_EQ(out, R"({"seq":1,"path":"wal/0000000000000001.wal","last_lsn":5,"xxh3":18446744073709551615})");
  auto back = manifest_test::read_doc(out, [](json::Reader& r) { return WalSegmentDescriptor::from_json(r); });
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, w);
  auto missing = manifest_test::read_doc(R"({"path":"p"})", [](json::Reader& r) { return WalSegmentDescriptor::from_json(r); });
  EXPECT_EQ(error_message(missing), "missing field `seq`");
}

TEST(VectorIndexJson, DefaultsAndSpellings) {
  auto v = read_vector(R"({"name":"v","label":"L","property":"p","dim":4294967295,"metric":"dot","r":1,"l_build":2,"alpha":1,"x":[]})");
  ASSERT_TRUE(v) << error_text(v);
  EXPECT_EQ(v->metric, VectorMetric::Dot);
  EXPECT_EQ(v->quantization, VectorQuantization::None);
  std::string out;
  ASSERT_TRUE(v->to_json(out));
  EXPECT_EQ(out, R"({"name":"v","label":"L","property":"p","dim":4294967295,"metric":"dot","r":1,"l_build":2,"alpha":1.0,"quantization":"none"})");

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"name":"v","label":"L","property":"p","dim":4294967296,"metric":"dot","r":1,"l_build":2,"alpha":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"v","label":"L","property":"p","dim":1,"metric":"Cosine","r":1,"l_build":2,"alpha":1})",
       "unknown variant `Cosine`, expected one of `cosine`, `dot`, `euclidean`"},
      {R"({"name":"v","label":"L","property":"p","dim":1,"metric":"dot","r":1,"l_build":2,"alpha":null})",
       "invalid type: null, expected f32"},
      {R"({"name":"v","label":"L","property":"p","dim":1,"metric":"dot","r":-1,"l_build":2,"alpha":1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"v","label":"L","property":"p","dim":1,"r":1})", "missing field `metric`"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(error_message(read_vector(text)), message) << text;
}

TEST(SearchDeclarationsJson, TextIndexAndBuildState) {
  auto t = manifest_test::read_doc(R"({"name":"t","label":"L","properties":[]})",
                                   [](json::Reader& r) { return TextIndexDescriptor::from_json(r); });
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_TRUE(t->properties.empty());
  auto b = manifest_test::read_doc(R"(["VectorGraph","v","sig",9])",
                                   [](json::Reader& r) { return SearchIndexBuildState::from_json(r); });
  ASSERT_TRUE(b) << error_text(b);
  EXPECT_EQ(static_cast<int>(b->kind), 3);
  std::string out;
  b->to_json(out);
  EXPECT_EQ(out, R"({"kind":"VectorGraph","name":"v","catalog_signature":"sig","max_node_lsn":9})");
  auto missing = manifest_test::read_doc(R"({"name":"t","label":"L"})",
                                         [](json::Reader& r) { return TextIndexDescriptor::from_json(r); });
  EXPECT_EQ(error_message(missing), "missing field `properties`");
}

}  // namespace
}  // namespace velk
