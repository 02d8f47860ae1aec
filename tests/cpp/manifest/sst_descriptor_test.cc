#include "storage/manifest/sst_descriptor.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

auto read_sst(std::string_view text) {
  return manifest_test::read_doc(text, [](json::Reader& r) { return SstDescriptor::from_json(r); });
}

std::string write(const SstDescriptor& d) {
  std::string out;
  EXPECT_TRUE(d.to_json(out));
  return out;
}

SstDescriptor bare() {
  SstDescriptor d;
  d.id = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  d.scope = "Person";
  d.path = "sst/level0/a.parquet";
  d.kind_specific = KindSpecificStats{KindSpecificStats::Nodes{0}};
  return d;
}

constexpr std::string_view kBareText =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","kind":"Nodes","scope":"Person","level":0,)"
    R"("path":"sst/level0/a.parquet","size_bytes":0,"row_count":0,"created_at":"1970-01-01T00:00:00Z",)"
    R"("min_key":"AAAAAAAAAAAAAAAAAAAAAA==","max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":0,"max_lsn":0,)"
    R"("schema_version_min":0,"schema_version_max":0,"property_stats":[],"kind_specific":{"kind":"Nodes","tombstone_count":0},)"
    R"("bloom":null,"unique_property_indices":[],"equality_property_indices":[],"composite_equality_indices":[],)"
    R"("label_index":null,"node_locator":null,"per_label_property_stats":[]})";

TEST(SstDescriptorJson, BareDescriptorWritesAll23Keys) {
  const std::string text = write(bare());
  EXPECT_EQ(text, kBareText);
  auto back = read_sst(text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, bare());
  EXPECT_EQ(write(*back), text);
}

TEST(SstDescriptorJson, FullDescriptorRoundTripsByteIdentical) {
  SstDescriptor d = bare();
  d.kind = SstKind::EdgesFwd;
  d.level = 4294967295u;
  d.size_bytes = UINT64_MAX;
  d.created_at = timestamp::Timestamp{1714972089, 123456789};
  for (int i = 0; i < 16; ++i) d.max_key[i] = static_cast<std::uint8_t>(0xF0 + i);
  d.property_stats.push_back({"name", 1, StatScalar{StatScalar::Utf8{"a"}}, StatScalar{StatScalar::Utf8{"z"}}, ByteString{1, 2}});
  KindSpecificStats::Edges edges;
  edges.degree_histogram.add(7);
  d.kind_specific = KindSpecificStats{edges};
  d.bloom = BloomDescriptor{"sst/level0/a.bloom", 68, 10, 10, 1, 99};
  d.unique_property_indices.push_back({"email", "p", 1, 2, IndexFormat::PagedV1, PagedPropertyIndexDescriptor{"q", 3}, false});
  d.equality_property_indices.push_back({"age", "p2", 1, 2, EqualityKeyEncoding::ScalarV1, true, IndexFormat::BincodeV0, std::nullopt, true});
  d.composite_equality_indices.push_back({{"a", "b"}, "p3", 1, 2, true, CompositeKeyEncoding::TupleV1, IndexFormat::BincodeV0, std::nullopt, false});
  d.label_index = LabelIndexDescriptor{"li", 5, 2, 17, IndexFormat::PagedV1, {{0, 12}, {3, 5}}};
  NodePropertyPagesDescriptor pages{*Uuid::parse("00000000-0000-7000-8000-000000000001"), d.id, "pp", 1, 2, 3, 4, 5, 6, 7};
  d.node_locator = NodeLocatorDescriptor{"nl", 1, 2, pages};
  d.per_label_property_stats.push_back({7, "age", 0, StatScalar{StatScalar::Int32{1}}, std::nullopt, std::nullopt});
  const std::string text = write(d);
  auto back = read_sst(text);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, d);
  EXPECT_EQ(write(*back), text);
  EXPECT_NE(text.find(R"("created_at":"2024-05-06T05:08:09.123456789Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("per_label_counts":[[0,12],[3,5]])"), std::string::npos);
  EXPECT_NE(text.find(R"("key_encoding":"scalar_v1","mixed_type_complete":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("mixed_type_complete":true,"key_encoding":"tuple_v1")"), std::string::npos);

  // One changed field or a dropped sub-record makes the descriptors unequal.
  auto copy = *back;
  copy.row_count = 1;
  EXPECT_NE(copy, d);
  copy.row_count = 0;
  copy.bloom.reset();
  EXPECT_NE(copy, d);
}

TEST(SstDescriptorJson, RequiredKeysDefaultsAndArrayForm) {
  // Only the fifteen required keys; unknown and top-level "format" keys skipped.
  auto minimal = read_sst(
      R"({"kind_specific":{"kind":"Nodes","tombstone_count":0},"format":"paged_v1","property_pages":{},"note":{"a":[1,2]},)"
      R"("id":"{67E55044-10B1-426F-9247-BB680E5FE0C8}","kind":"Nodes","scope":"Person","level":0,"path":"sst/level0/a.parquet",)"
      R"("size_bytes":0,"row_count":0,"created_at":"1970-01-01T02:00:00+02:00","min_key":"AAAAAAAAAAAAAAAAAAAAAA==",)"
      R"("max_key":"AAAAAAAAAAAAAAAAAAAAAA==","min_lsn":0,"max_lsn":0,"schema_version_min":0,"schema_version_max":0,"bloom":null})");
  ASSERT_TRUE(minimal) << error_text(minimal);
  EXPECT_EQ(*minimal, bare());

  auto arr = read_sst(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","Nodes","Person",0,"sst/level0/a.parquet",0,0,)"
                      R"("1970-01-01T00:00:00Z","AAAAAAAAAAAAAAAAAAAAAA==","AAAAAAAAAAAAAAAAAAAAAA==",0,0,0,0,[],)"
                      R"({"kind":"Nodes","tombstone_count":0}])");
  ASSERT_TRUE(arr) << error_text(arr);
  EXPECT_EQ(*arr, bare());
  auto short_arr = read_sst(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","Nodes","Person",0,"p",0,0,)"
                            R"("1970-01-01T00:00:00Z","AAAAAAAAAAAAAAAAAAAAAA==","AAAAAAAAAAAAAAAAAAAAAA==",0,0,0,0])");
  EXPECT_EQ(error_message(short_arr), "invalid length 14, expected struct SstDescriptor with 23 elements");
}

std::string with(std::string_view key, std::string_view value) {
  std::string text(kBareText);
  const std::string k = "\"" + std::string(key) + "\":";
  const size_t at = text.find(k) + k.size();
  size_t end = at;
  int depth = 0;
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return text.substr(0, at) + std::string(value) + text.substr(end);
}

std::string without(std::string_view key) {
  std::string text = with(key, "");
  const std::string k = "\"" + std::string(key) + "\":";
  const size_t at = text.find(k);
  text.erase(at, k.size());
  if (text[at] == ',') {
    text.erase(at, 1);
  } else {
    text.erase(at - 1, 1);
  }
  return text;
}

TEST(SstDescriptorJson, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {without("created_at"), "missing field `created_at`"},
      {without("kind_specific"), "missing field `kind_specific`"},
      {with("kind", R"("Edges")"),
       "unknown variant `Edges`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
      {with("kind", R"("nodes")"),
       "unknown variant `nodes`, expected one of `Nodes`, `EdgesFwd`, `EdgesInv`, `VectorGraph`, `TextIndex`"},
      {with("row_count", R"(0,"row_count":0)"), "duplicate field `row_count`"},
      {with("property_stats", "null"), "invalid type: null, expected a sequence"},
      {with("level", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAA")"), "expected 16 bytes, got 15"},
      {with("min_key", R"("")"), "expected 16 bytes, got 0"},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAAAA")"), "base64 decode: Invalid padding"},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAAAA===")"), "base64 decode: Invalid symbol 61, offset 22."},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAAAA== ")"), "base64 decode: Invalid symbol 32, offset 24."},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAAAB==")"), "base64 decode: Invalid last symbol 66, offset 21."},
      {with("min_key", R"("AAAAAAAAAAAAAAAAAAAA-A==")"), "base64 decode: Invalid symbol 45, offset 20."},
      {with("min_key", "null"), "invalid type: null, expected a string"},
      {with("id", R"("67e55044")"), "UUID parsing failed: "},
      {with("id", "5"), "invalid type: integer `5`, expected a formatted UUID string"},
      {"[]", "invalid length 0, expected struct SstDescriptor with 23 elements"},
      {"true", "invalid type: boolean `true`, expected struct SstDescriptor"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read_sst(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message.substr(0, message.size()), message) << text;
  }
  // A key text written with escapes reads as the plain text.
  auto escaped = read_sst(with("max_key", R"("\u0041AAAAAAAAAAAAAAAAAAAAA==")"));
  ASSERT_TRUE(escaped) << error_text(escaped);
}

TEST(SstDescriptorJson, KeyErrorsStandAfterTheDescriptor) {
  const std::string text = with("max_key", R"("AAAA")");
  auto r = read_sst(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "expected 16 bytes, got 3");
  // max_key is followed by more members, so the position is past its string.
  EXPECT_EQ(r.error().column, text.find(R"("AAAA")") + 6);
  const std::string last = R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","Nodes","Person",0,"p",0,0,"1970-01-01T00:00:00Z","AAAAAAAAAAAAAAAAAAAAAA==","AAAA"] )";
  auto r2 = read_sst(last);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().column, last.size() - 1);  // past the closing bracket
}

}  // namespace
}  // namespace velk
