#include "storage/manifest/stats.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

auto read_scalar(std::string_view text) {
  return manifest_test::read_doc(text, [](json::Reader& r) { return StatScalar::from_json(r); });
}
auto read_kind(std::string_view text) {
  return manifest_test::read_doc(text, [](json::Reader& r) { return KindSpecificStats::from_json(r); });
}

std::string histogram_text(size_t n) {
  std::string s = R"({"counts":[)";
  for (size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + R"(],"max_degree":3,"sum_degree":4})";
}

TEST(StatScalarJson, EveryVariantRoundTrips) {
  using S = StatScalar;
  const std::pair<S, const char*> cases[] = {
      {S{S::Bool{true}}, R"({"type":"Bool","value":true})"},
      {S{S::Int32{-7}}, R"({"type":"Int32","value":-7})"},
      {S{S::Int64{INT64_MIN}}, R"({"type":"Int64","value":-9223372036854775808})"},
      {S{S::Float32{0.1f}}, R"({"type":"Float32","value":0.1})"},
      {S{S::Float64{2.5}}, R"({"type":"Float64","value":2.5})"},
      {S{S::Utf8{"a\"b\n"}}, R"({"type":"Utf8","value":"a\"b\n"})"},
      {S{S::LargeUtf8{"x"}}, R"({"type":"LargeUtf8","value":"x"})"},
      {S{S::Binary{{0, 255}}}, R"({"type":"Binary","value":[0,255]})"},
      {S{S::Date32{19000}}, R"({"type":"Date32","value":19000})"},
      {S{S::TimestampMicrosUtc{1}}, R"({"type":"TimestampMicrosUtc","value":1})"},
  };
  for (const auto& [scalar, text] : cases) {
    std::string out = "{";
    ASSERT_TRUE(StatScalar::to_json(out, "min", scalar));
    EXPECT_EQ(out, std::string("{\"min\":") + text);
    auto back = read_scalar(text);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(**back, scalar) << text;
  }
  std::string absent = "{";
  ASSERT_TRUE(StatScalar::to_json(absent, "max", std::nullopt));
  EXPECT_EQ(absent, R"({"max":null)");
  auto null = read_scalar("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(*null);
}

TEST(StatScalarJson, ReadingRules) {
  auto swapped = read_scalar(R"({"value":7,"type":"Int32"})");
  ASSERT_TRUE(swapped) << error_text(swapped);
  EXPECT_EQ(**swapped, StatScalar{StatScalar::Int32{7}});
  auto int_as_float = read_scalar(R"({"type":"Float64","value":3,"extra":{"a":[1]}})");
  ASSERT_TRUE(int_as_float) << error_text(int_as_float);
  EXPECT_EQ(**int_as_float, StatScalar{StatScalar::Float64{3.0}});
  auto positional = read_scalar(R"(["Utf8","z"])");
  ASSERT_TRUE(positional) << error_text(positional);
  EXPECT_EQ(**positional, StatScalar{StatScalar::Utf8{"z"}});

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"type":"Int32","value":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"value":1})", "missing field `type`"},
      {R"({"type":"Int64"})", "missing field `value`"},
      {R"({"type":"Int64","type":"Int64","value":1})", "duplicate field `type`"},
      {R"({"type":"int32","value":1})",
       "unknown variant `int32`, expected one of `Bool`, `Int32`, `Int64`, `Float32`, `Float64`, `Utf8`, "
       "`LargeUtf8`, `Binary`, `Date32`, `TimestampMicrosUtc`"},
      {R"({"type":"Float64","value":null})", "invalid type: null, expected f64"},
      {R"({"type":"Binary","value":[256]})", "invalid value: integer `256`, expected u8"},
      {R"("Int32")", "invalid type: string \"Int32\", expected adjacently tagged enum StatScalar"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(error_message(read_scalar(text)), message) << text;
}

TEST(StatScalarJson, NonFiniteIsRefusedByTheWriter) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string out = "{";
    EXPECT_FALSE(StatScalar::to_json(out, "min", StatScalar{StatScalar::Float64{v}}));
    EXPECT_FALSE(StatScalar::to_json(out, "max", StatScalar{StatScalar::Float32{static_cast<float>(v)}}));
  }
  // NaN equals nothing; signed zeros are equal.
  EXPECT_NE(StatScalar{StatScalar::Float64{std::nan("")}}, StatScalar{StatScalar::Float64{std::nan("")}});
  EXPECT_EQ(StatScalar{StatScalar::Float32{0.0f}}, StatScalar{StatScalar::Float32{-0.0f}});
}

TEST(ColumnStatsJson, RoundTripAndDefaults) {
  PropertyColumnStats c{"age", 3, StatScalar{StatScalar::Int64{1}}, std::nullopt, ByteString{}};
  std::string out;
  ASSERT_TRUE(c.to_json(out));
  EXPECT_EQ(out, R"({"name":"age","null_count":3,"min":{"type":"Int64","value":1},"max":null,"ndv_estimate":[]})");
  auto back = manifest_test::read_doc(out, [](json::Reader& r) { return PropertyColumnStats::from_json(r); });
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, c);
  ASSERT_TRUE(back->ndv_estimate.has_value());  // [] is present, not absent

  auto minimal = manifest_test::read_doc(R"({"property":"p","null_count":0,"label_id":4294967295})",
                                         [](json::Reader& r) { return PerLabelPropertyStat::from_json(r); });
  ASSERT_TRUE(minimal) << error_text(minimal);
  EXPECT_EQ(minimal->label_id, 4294967295u);
  EXPECT_FALSE(minimal->min || minimal->max || minimal->ndv_estimate);
  auto big = manifest_test::read_doc(R"({"property":"p","null_count":0,"label_id":4294967296})",
                                     [](json::Reader& r) { return PerLabelPropertyStat::from_json(r); });
  EXPECT_EQ(error_message(big), "invalid value: integer `4294967296`, expected u32");
  auto no_name = manifest_test::read_doc(R"({"null_count":0})",
                                         [](json::Reader& r) { return PropertyColumnStats::from_json(r); });
  EXPECT_EQ(error_message(no_name), "missing field `name`");
}

TEST(DegreeHistogram, BucketsByFloorLog2) {
  DegreeHistogram h;
  for (std::uint64_t d : {1, 2, 3, 1024}) h.add(d);
  EXPECT_EQ(h.counts[0], 1u);
  EXPECT_EQ(h.counts[1], 2u);
  EXPECT_EQ(h.counts[10], 1u);
  EXPECT_EQ(h.max_degree, 1024u);
  EXPECT_EQ(h.sum_degree, 1030u);
  h.counts[5] = UINT32_MAX;
  h.add(32);
  EXPECT_EQ(h.counts[5], UINT32_MAX);
}

TEST(KindSpecificStatsJson, VariantsRoundTripWithKindFirst) {
  using K = KindSpecificStats;
  K::Edges edges;
  edges.key_count = 2;
  edges.degree_histogram.add(5);
  const K cases[] = {K{K::Nodes{4}}, K{edges}, K{K::VectorGraph{8, "cosine", 10, 32, 64, 1.2f, 3}},
                     K{K::TextIndex{1, 2, 3}}};
  for (const K& k : cases) {
    std::string out;
    ASSERT_TRUE(k.to_json(out));
    EXPECT_EQ(out.rfind(std::string(R"({"kind":")") + K::kind_name(k.kind()) + "\"", 0), 0u) << out;
    auto back = read_kind(out);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, k);
  }
  std::string nodes;
  ASSERT_TRUE(K{K::Nodes{0}}.to_json(nodes));
  EXPECT_EQ(nodes, R"({"kind":"Nodes","tombstone_count":0})");
  std::string vg;
  const K graph{K::VectorGraph{8, "l2", 1, 2, 3, 1.2f, 0}};
  ASSERT_TRUE(graph.to_json(vg));
  EXPECT_EQ(vg, R"({"kind":"VectorGraph","dim":8,"metric":"l2","point_count":1,"r":2,"l_build":3,"alpha":1.2,"entry_medoid":0})");
  const K nan_graph{K::VectorGraph{8, "l2", 1, 2, 3, std::nanf(""), 0}};
  EXPECT_FALSE(nan_graph.to_json(vg));
}

TEST(KindSpecificStatsJson, KindAnywhereAndRefusals) {
  auto last = read_kind(R"({"key_count":1,"tombstone_count":2,"degree_histogram":)" + histogram_text(64) +
                        R"(,"note":{"a":[1]},"kind":"Edges"})");
  ASSERT_TRUE(last) << error_text(last);
  const auto& e = std::get<KindSpecificStats::Edges>(last->value);
  EXPECT_EQ(e.tombstone_count, 2u);
  EXPECT_EQ(e.degree_histogram.counts[63], 1u);
  auto positional = read_kind(R"(["TextIndex",1,2,3])");
  ASSERT_TRUE(positional) << error_text(positional);
  EXPECT_EQ(*positional, (KindSpecificStats{KindSpecificStats::TextIndex{1, 2, 3}}));

  const std::pair<std::string, std::string> refusals[] = {
      {R"({"key_count":1,"tombstone_count":2,"degree_histogram":)" + histogram_text(63) + R"(,"kind":"Edges"})",
       "DegreeHistogram counts must have 64 entries, got 63"},
      {R"({"kind":"Edges","key_count":1,"tombstone_count":2,"degree_histogram":)" + histogram_text(65) + "}",
       "DegreeHistogram counts must have 64 entries, got 65"},
      {R"({"kind":"Edges","key_count":1,"tombstone_count":2})", "missing field `degree_histogram`"},
      {R"({"kind":"EdgesFwd"})", "unknown variant `EdgesFwd`, expected one of `Nodes`, `Edges`, `VectorGraph`, `TextIndex`"},
      {R"({"tombstone_count":1})", "missing field `kind`"},
      {R"({"kind":"Nodes","tombstone_count":1,"kind":"Nodes"})", "duplicate field `kind`"},
      {R"({"tombstone_count":1,"kind":"Nodes","kind":"Nodes"})", "duplicate field `kind`"},
      {R"({"kind":"VectorGraph","dim":1,"metric":"m","point_count":1,"r":1,"l_build":1,"alpha":null,"entry_medoid":0})",
       "invalid type: null, expected f32"},
      {R"(["TextIndex",1,2])", "invalid length 2, expected struct variant KindSpecificStats::TextIndex with 3 elements"},
  };
  for (const auto& [text, message] : refusals) EXPECT_EQ(error_message(read_kind(text)), message) << text;
}

}  // namespace
}  // namespace velk
