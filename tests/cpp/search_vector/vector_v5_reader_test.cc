#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "storage/search/vector/vector_v5_search.h"
#include "storage/store/testing/range_sources.h"
#include "vector_v5_fixture.h"

namespace velk {
namespace {

using test::build_v5;
using test::error_text;
using test::footer_of;
using test::open_bytes;
using test::read_object;
using test::V5Build;
using test::v5_id;
using test::V5TempDir;
using test::with_footer;

// A one-row, one-page object of dimension 3.
const std::string& one_row_object() {
  static const std::string bytes = [] {
    V5TempDir dir;
    V5Build b;
    b.settings.spool_dir = dir.path();
    auto out = build_v5({{v5_id(1), {1.0f, 2.0f, 3.0f}, {}}}, VectorMetric::Cosine, b);
    return read_object(**out);
  }();
  return bytes;
}

std::string open_message(const std::string& bytes) {
  auto r = open_bytes(bytes);
  return r ? std::string() : error_text(r.error());
}

std::string tiny(uint64_t footer_len) {
  return std::string("VIDUZE05") + vector_v5::encode_trailer(footer_len, 0);
}

TEST(VectorV5Reader, TrailerAndFooterLocation) {
  EXPECT_EQ(open_message(std::string(27, 'x')), "vector v5 body too short");
  for (uint64_t len = 1; len <= 8; ++len) EXPECT_EQ(open_message(tiny(len)), "vector v5 footer overlaps header");
  EXPECT_EQ(open_message(tiny(9)), "vector v5 footer starts before object");
  EXPECT_EQ(open_message(tiny(268435456)), "vector v5 footer starts before object");
  EXPECT_EQ(open_message(tiny(0)), "vector v5 footer length 0 is invalid");
  EXPECT_EQ(open_message(tiny(268435457)), "vector v5 footer length 268435457 is invalid");
  std::string bad_magic = one_row_object();
  bad_magic[0] = 'X';
  EXPECT_EQ(open_message(bad_magic), "vector v5 magic mismatch");
  std::string bad_trailer = one_row_object();
  bad_trailer[bad_trailer.size() - 20] = 'X';
  EXPECT_EQ(open_message(bad_trailer), "vector v5 trailer magic mismatch");
  std::string bad_crc = one_row_object();
  bad_crc[bad_crc.size() - 1] ^= 1;
  EXPECT_EQ(open_message(bad_crc), "vector v5 footer checksum mismatch");

  // One byte more in the footer range than the twelve fields.
  const std::string& obj = one_row_object();
  const uint64_t flen = byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(obj.data()) + obj.size() - 12);
  std::string footer = obj.substr(obj.size() - 20 - flen, flen) + '\0';
  std::string longer = obj.substr(0, obj.size() - 20 - flen) + footer +
                       vector_v5::encode_trailer(footer.size(), checksum::crc32(footer));
  EXPECT_EQ(open_message(longer),
            "vector v5 footer decode failed: Slice had bytes remaining after deserialization");
  EXPECT_EQ(open_message(obj), "");
}

TEST(VectorV5Reader, FooterRules) {
  const auto base = footer_of(one_row_object());
  using Edit = std::function<void(vector_v5::Footer&)>;
  struct Case {
    const char* what;
    Edit edit;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"metric case", [](auto& f) { f.metric = "Cosine"; }, "vector v5 unknown metric `Cosine`"},
      {"version", [](auto& f) { f.format_version = 4; }, "vector v5 unsupported format version 4"},
      {"points", [](auto& f) { f.point_count = 2; }, "vector v5 page rows do not equal point count"},
      {"bf", [](auto& f) { f.branch_factor = 1; }, "vector v5 footer has invalid build parameters"},
      {"props", [](auto& f) { f.filter_properties = {"a", "a"}; }, "vector v5 filter properties are not strictly sorted"},
      {"props ok", [](auto& f) { f.filter_properties = {"a", "b"}; }, ""},
      {"-0 scale", [](auto& f) { f.nodes[0].scale = -0.0f; f.nodes[0].codes.assign(3, 0); }, ""},
      {"0 scale code", [](auto& f) { f.nodes[0].scale = 0.0f; }, "vector v5 centroid has invalid coordinates"},
      {"negative scale", [](auto& f) { f.nodes[0].scale = -1.0f; }, "vector v5 centroid has invalid coordinates"},
      {"nan scale", [](auto& f) { f.nodes[0].scale = NAN; }, "vector v5 centroid has invalid coordinates"},
      {"short codes", [](auto& f) { f.nodes[0].codes.pop_back(); }, "vector v5 centroid has invalid coordinates"},
      {"exact len", [](auto& f) { f.pages[0].exact.raw_len += 4; }, "vector v5 exact page declared length mismatch"},
      {"overlap", [](auto& f) { f.pages[0].exact.offset -= 1; }, "vector v5 page blocks overlap or leave object bounds"},
      {"before magic", [](auto& f) { f.pages[0].navigation.offset = 7; }, "vector v5 page blocks overlap or leave object bounds"},
      {"block size", [](auto& f) { f.pages[0].navigation.stored_len = 0; }, "vector v5 page block size is invalid"},
      {"leaf out", [](auto& f) { f.nodes[0].leaf_page = 1; }, "vector v5 leaf page out of range"},
      {"root", [](auto& f) { f.root = 1; }, "vector v5 footer root out of range"},
      {"both", [](auto& f) { f.nodes[0].children = {0}; }, "vector v5 centroid must be either branch or leaf"},
      {"two leaves one page",
       [](auto& f) {
         auto leaf = f.nodes[0];
         f.nodes = {leaf, leaf, leaf};
         f.nodes[0].leaf_page.reset();
         f.nodes[0].children = {1, 2};
       },
       "vector v5 page is referenced by multiple leaves"},
      {"shared child",
       [](auto& f) {
         auto leaf = f.nodes[0];
         f.nodes = {leaf, leaf};
         f.nodes[0].leaf_page.reset();
         f.nodes[0].children = {1, 1};
       },
       "vector v5 centroid tree shares a child"},
      {"cycle",
       [](auto& f) {
         auto leaf = f.nodes[0];
         f.nodes = {leaf, leaf, leaf};
         f.nodes[0].leaf_page.reset();
         f.nodes[0].children = {1, 2};
         f.nodes[1].leaf_page.reset();
         f.nodes[1].children = {0};
       },
       "vector v5 centroid tree contains a cycle"},
      {"unreachable",
       [](auto& f) {
         auto extra = f.nodes[0];
         extra.leaf_page.reset();
         extra.children = {0};
         f.nodes.push_back(extra);
       },
       "vector v5 centroid tree has unreachable nodes/pages"},
      {"children", [](auto& f) { auto leaf = f.nodes[0]; f.nodes = {leaf, leaf}; f.nodes[0].leaf_page.reset(); f.nodes[0].children = {1, 5}; },
       "vector v5 centroid children are invalid"},
  };
  for (const auto& c : cases) {
    auto f = base;
    c.edit(f);
    EXPECT_EQ(open_message(with_footer(one_row_object(), f)), c.message) << c.what;
  }
}

TEST(VectorV5Reader, OpensInTwoRoundTrips) {
  auto src = std::make_shared<velk::testing::MemoryRangeSource>(one_row_object());
  auto r = vector_v5::open(src, src->bytes().size());
  ASSERT_TRUE(r);
  EXPECT_EQ(src->ranges_calls(), 1u);
  EXPECT_EQ(src->range_calls(), 1u);
  EXPECT_EQ((*r)->metric, VectorMetric::Cosine);
  EXPECT_EQ((*r)->footer.point_count, 1u);
}

TEST(VectorV5Reader, BlockDecoding) {
  const std::string& obj = one_row_object();
  auto f = footer_of(obj);
  const auto& nav = f.pages[0].navigation;
  auto stored = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(obj.data()) + nav.offset, nav.stored_len);
  auto ok = vector_v5::decode_block(stored, nav, "navigation page");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), nav.raw_len);
  auto page = vector_v5::decode_navigation_page(*ok);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->node_ids, std::vector<NodeId>{v5_id(1)});
  EXPECT_EQ(page->codes.size(), 3u);
  EXPECT_TRUE(page->filters.empty());

  struct Case {
    VectorV5BlockRef ref;
    size_t len;
    const char* message;
  };
  auto shorter = nav;
  shorter.raw_len -= 1;  // the stream inflates one byte too long
  auto longer = nav;
  longer.raw_len += 1;
  auto crc = nav;
  crc.crc32 ^= 1;
  const Case cases[] = {
      {shorter, nav.stored_len, "vector v5 navigation page raw length mismatch"},
      {longer, nav.stored_len, "vector v5 navigation page raw length mismatch"},
      {crc, nav.stored_len, "vector v5 navigation page checksum mismatch"},
      {nav, nav.stored_len - 1u, "vector v5 navigation page compressed length mismatch"},
  };
  for (const auto& c : cases) {
    auto r = vector_v5::decode_block(stored.first(c.len), c.ref, "navigation page");
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), c.message);
  }

  // The search reports the same for a navigation block declared one byte short.
  auto g = f;
  g.pages[0].navigation.raw_len -= 1;
  auto reader = open_bytes(with_footer(obj, g));
  ASSERT_TRUE(reader);
  const search::SearchWorkspacePool pool(1 << 20);
  VectorV5SearchParams p;
  p.query = {1, 1, 1};
  p.k = 1;
  auto res = vector_v5::search(*reader, p, pool);
  ASSERT_FALSE(res);
  EXPECT_EQ(error_text(res.error()), "vector v5 navigation page raw length mismatch");
}

TEST(VectorV5Format, NavigationPageChecks) {
  // 65 rows: two words per bitmap, bits 1..63 of the second clear.
  vector_v5::NavigationPage p;
  for (uint32_t i = 0; i < 65; ++i) p.node_ids.push_back(v5_id(i));
  // Codes spread over the whole int8 range, so order and sign must survive.
  for (int i = 0; i < 65; ++i) p.codes.push_back(static_cast<int8_t>(i * 37 - 128));
  p.scales.assign(65, 0.5f);
  p.filters["flag"]["b:1"] = {~uint64_t{0}, 1};
  byte_codec::ByteWriter w;
  vector_v5::encode_navigation_page(w, p);
  EXPECT_EQ(w.size(), vector_v5::navigation_raw_len(65, 1, p.filters));
  auto back = vector_v5::decode_navigation_page(w.view());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  auto extra = w.take();
  // Cut inside the run of codes: ids, the code count, then 10 of 65 codes.
  const std::vector<uint8_t> cut(extra.begin(), extra.begin() + 8 + 65 * 16 + 8 + 10);
  EXPECT_FALSE(vector_v5::decode_navigation_page(cut));
  extra.push_back(0);
  EXPECT_FALSE(vector_v5::decode_navigation_page(extra));
}

TEST(VectorV5Format, FooterWriterRefusesOversizedFooters) {
  vector_v5::Footer f;
  f.metric = "dot";
  f.filter_properties = {std::string(268435456, 'x')};
  V5TempDir dir;
  auto file = SpoolFile::create(dir.path());
  ASSERT_TRUE(file);
  auto r = vector_v5::write_footer(*file, f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(error_text(r.error()).starts_with("vector v5 external footer length ")) << error_text(r.error());
  EXPECT_EQ(file->len(), 0u);
}

}  // namespace
}  // namespace velk
