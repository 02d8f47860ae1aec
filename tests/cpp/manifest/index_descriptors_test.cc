#include "storage/manifest/index_descriptors.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace velk {
namespace {

using manifest_test::error_message;
using manifest_test::error_text;

template <class F>
std::string read_error(std::string_view text, F&& read) {
  return error_message(manifest_test::read_doc(text, read));
}

auto bloom = [](json::Reader& r) { return BloomDescriptor::from_json(r); };
auto unique = [](json::Reader& r) { return UniquePropertyIndexDescriptor::from_json(r); };
auto equality = [](json::Reader& r) { return EqualityIndexDescriptor::from_json(r); };
auto composite = [](json::Reader& r) { return CompositeEqualityIndexDescriptor::from_json(r); };
auto label_index = [](json::Reader& r) { return LabelIndexDescriptor::from_json(r); };
auto locator = [](json::Reader& r) { return NodeLocatorDescriptor::from_json(r); };

TEST(IndexDescriptorsJson, DefaultsOfOptionalKeys) {
  auto u = manifest_test::read_doc(R"({"property":"e","path":"p","size_bytes":1,"entry_count":2,"comment":{"a":[1,2]}})", unique);
  ASSERT_TRUE(u) << error_text(u);
  EXPECT_EQ(u->format, IndexFormat::BincodeV0);
  EXPECT_FALSE(u->paged);
  EXPECT_FALSE(u->paged_build_unsupported);

  auto e = manifest_test::read_doc(R"({"property":"e","path":"p","size_bytes":4294967296,"distinct_values":2,"paged":null})", equality);
  ASSERT_TRUE(e) << error_text(e);
  EXPECT_EQ(e->key_encoding, EqualityKeyEncoding::StringV0);
  EXPECT_FALSE(e->mixed_type_complete);
  EXPECT_EQ(e->size_bytes, 4294967296u);

  auto c = manifest_test::read_doc(R"([["a","b"],"p",1,2,true,{"tuple_v1":null},{"paged_v1":null}])", composite);
  ASSERT_TRUE(c) << error_text(c);
  EXPECT_TRUE(c->mixed_type_complete);
  EXPECT_EQ(c->format, IndexFormat::PagedV1);

  auto l = manifest_test::read_doc(R"({"path":"p","size_bytes":1,"label_count":2,"posting_count":3,"per_label_counts":[[3,5],[1,0]]})", label_index);
  ASSERT_TRUE(l) << error_text(l);
  EXPECT_EQ((*l)->per_label_counts, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{3, 5}, {1, 0}}));

  auto n = manifest_test::read_doc(R"({"path":"p","size_bytes":1,"entry_count":2})", locator);
  ASSERT_TRUE(n) << error_text(n);
  EXPECT_FALSE((*n)->property_pages);
  auto none = manifest_test::read_doc("null", bloom);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(IndexDescriptorsJson, UppercaseUuidWrittenBackLowerCase) {
  auto n = manifest_test::read_doc(
      R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":{"id":"67E5504410B1426F9247BB680E5FE0C8",)"
      R"("parent_sst_id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","path":"pp","size_bytes":1,"format_version":65535,)"
      R"("node_count":1,"cell_count":2,"property_count":3,"page_count":4,"content_xxh3":18446744073709551615}})",
      locator);
  ASSERT_TRUE(n) << error_text(n);
  std::string out;
  (*n)->to_json(out);
  EXPECT_EQ(out,
            R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":{"id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("parent_sst_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"pp","size_bytes":1,"format_version":65535,)"
            R"("node_count":1,"cell_count":2,"property_count":3,"page_count":4,"content_xxh3":18446744073709551615}})");
}

TEST(IndexDescriptorsJson, Refusals) {
  EXPECT_EQ(read_error(R"({"path":"p","size_bytes":4294967296,"key_count":1,"bits_per_key":1,"block_count":1,"xxhash3_64":1})", bloom),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_error(R"({"path":"p","size_bytes":1,"key_count":1,"bits_per_key":256,"block_count":1,"xxhash3_64":1})", bloom),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_error("{}", bloom), "missing field `path`");
  EXPECT_EQ(read_error(R"({"path":"x"})", bloom), "missing field `size_bytes`");
  EXPECT_EQ(read_error(R"(["x",1])", bloom), "invalid length 2, expected struct BloomDescriptor with 6 elements");
  EXPECT_EQ(read_error(R"(["x",1,1,1,1,1,1])", bloom), "trailing characters");
  EXPECT_EQ(read_error("5", bloom), "invalid type: integer `5`, expected struct BloomDescriptor");
  EXPECT_EQ(read_error(R"({"property":"e","path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"tuple_v1"})", equality),
            "unknown variant `tuple_v1`, expected `string_v0` or `scalar_v1`");
  EXPECT_EQ(read_error(R"({"properties":[],"path":"p","size_bytes":1,"distinct_values":2,"key_encoding":"scalar_v1"})", composite),
            "unknown variant `scalar_v1`, expected `tuple_v1`");
  EXPECT_EQ(read_error(R"({"property":"e","path":"p","size_bytes":1,"entry_count":2,"format":null})", unique),
            "expected value");
  EXPECT_EQ(read_error(R"({"property":"e","path":"p","size_bytes":1,"entry_count":2,"format":"Paged_v1"})", unique),
            "unknown variant `Paged_v1`, expected `bincode_v0` or `paged_v1`");
  EXPECT_EQ(read_error(R"({"property":"e","property":"e","path":"p","size_bytes":1,"entry_count":2})", unique),
            "duplicate field `property`");
  EXPECT_EQ(read_error(R"({"path":"p","size_bytes":1,"label_count":2,"posting_count":3,"per_label_counts":[[1]]})", label_index),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_error(R"({"path":"p","size_bytes":1,"label_count":2,"posting_count":3,"per_label_counts":[[1,2,3]]})", label_index),
            "trailing characters");
  EXPECT_EQ(read_error(R"({"path":"p","size_bytes":1,"entry_count":2,"property_pages":{"parent_sst_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}})", locator),
            "missing field `id`");
  auto null_list = manifest_test::read_doc("null", [](json::Reader& r) { return UniquePropertyIndexDescriptor::list_from_json(r); });
  EXPECT_EQ(error_message(null_list), "invalid type: null, expected a sequence");
}

}  // namespace
}  // namespace velk
