#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "node_property_pages_test_util.h"
#include "storage/sst/nodes/node_property_pages.h"

namespace velk {
namespace {

using npp_test::error_of;

NodeIdBytes id(uint8_t last) {
  NodeIdBytes b{};
  b[15] = last;
  return b;
}

// A header for an object without properties, laid out as the writer does.
NodePropertyPagesHeader empty_header() {
  NodePropertyPagesHeader h;
  h.parent_sst_id = id(7);
  h.node_count = 3;
  h.flags = 1;
  h.catalog_offset = h.index_offset = h.payload_offset = h.footer_offset = 192;
  h.footer_length = 80;
  h.catalog_xxh3 = h.index_xxh3 = h.payload_xxh3 = checksum::xxh3_64(std::span<const uint8_t>());
  return h;
}

template <size_t N>
void set_u32(std::array<uint8_t, N>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
template <size_t N>
void fix_crc(std::array<uint8_t, N>& b, size_t at) {
  set_u32(b, at, checksum::crc32(std::span<const uint8_t>(b.data(), at)));
}

TEST(NodePropertyPagesFormat, HeaderRoundTripAndCheckOrder) {
  const auto h = empty_header();
  auto bytes = h.encode();
  auto back = NodePropertyPages::decode_header(bytes);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->header_crc, checksum::crc32(std::span<const uint8_t>(bytes.data(), 188)));
  auto with_crc = h;
  with_crc.header_crc = back->header_crc;
  EXPECT_EQ(*back, with_crc);

  struct Case {
    const char* name;
    std::function<void(std::array<uint8_t, 192>&)> damage;
    bool refix_crc;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"flags 0", [](auto& b) { set_u32(b, 12, 0); }, true, "ok"},
      {"flags 2", [](auto& b) { set_u32(b, 12, 2); }, true, "corrupted: node property header reserved bytes non-zero"},
      {"byte 133", [](auto& b) { b[133] = 1; }, true, "corrupted: node property header reserved bytes non-zero"},
      {"byte 170", [](auto& b) { b[170] = 1; }, true, "corrupted: node property header reserved bytes non-zero"},
      {"version 2", [](auto& b) { b[8] = 2; }, true, "corrupted: unsupported node property header version=2 len=192"},
      {"magic", [](auto& b) { b[0] = 'X'; }, true, "corrupted: node property header magic mismatch"},
      // The CRC is tested before the reserved bytes.
      {"crc before reserved", [](auto& b) { b[170] = 1; }, false, "corrupted: node property header CRC mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes;
    c.damage(b);
    if (c.refix_crc) fix_crc(b, 188);
    EXPECT_EQ(error_of(NodePropertyPages::decode_header(b)), c.want);
  }
  // Length is tested first: a 191-byte prefix of a header with a bad magic.
  auto b = bytes;
  b[0] = 'X';
  EXPECT_EQ(error_of(NodePropertyPages::decode_header(std::span<const uint8_t>(b.data(), 191))),
            "corrupted: node property header length mismatch");
}

TEST(NodePropertyPagesFormat, FooterCheckOrderAndBinding) {
  auto h = empty_header();
  const auto hb = h.encode();
  h.header_crc = NodePropertyPages::decode_header(hb)->header_crc;
  NodePropertyPagesFooter f;
  f.parent_sst_id = h.parent_sst_id;
  f.header_crc = h.header_crc;
  f.object_digest = NodePropertyPages::object_digest(hb, h);
  f.object_length = 272;
  f.node_count = 3;
  auto fb = f.encode();
  auto back = NodePropertyPages::decode_footer(fb);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(*back, f);
  EXPECT_TRUE(NodePropertyPages::check_footer_binding(f, h, hb, h.header_crc, 272));
  EXPECT_EQ(error_of(NodePropertyPages::check_footer_binding(f, h, hb, h.header_crc, 273)),
            "corrupted: node property footer does not bind the header and object");
  auto other = f;
  other.node_count = 4;
  EXPECT_FALSE(NodePropertyPages::check_footer_binding(other, h, hb, h.header_crc, 272));

  // The reserved word is tested before the CRC.
  auto bad = fb;
  bad[72] = 1;
  EXPECT_EQ(error_of(NodePropertyPages::decode_footer(bad)), "corrupted: node property footer reserved bytes non-zero");
  bad = fb;
  bad[50] ^= 1;
  EXPECT_EQ(error_of(NodePropertyPages::decode_footer(bad)), "corrupted: node property footer CRC mismatch");
  EXPECT_EQ(error_of(NodePropertyPages::decode_footer(std::span<const uint8_t>(fb.data(), 79))),
            "corrupted: node property footer magic/length mismatch");
}

TEST(NodePropertyPagesFormat, CheckSections) {
  NodePropertyLimits limits;
  EXPECT_EQ(*NodePropertyPages::check_sections(empty_header(), 272, limits), 0u);

  // One property, one page of 50 stored bytes, a catalog of 93 bytes.
  NodePropertyPagesHeader h = empty_header();
  h.cell_count = 2;
  h.property_count = 1;
  h.page_count = 1;
  h.catalog_length = 93;
  h.index_offset = 285;
  h.index_length = 100;
  h.payload_offset = 385;
  h.payload_length = 50;
  h.footer_offset = 435;
  EXPECT_EQ(*NodePropertyPages::check_sections(h, 515, limits), 1u);

  struct Case {
    const char* name;
    std::function<void(NodePropertyPagesHeader&)> change;
    uint64_t length;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"object size", [](auto&) {}, 516, "corrupted: node property sections are not exact and contiguous"},
      {"index length", [](auto& x) { x.page_count = 2; }, 515, "corrupted: node property sections are not exact and contiguous"},
      {"catalog ceiling", [](auto& x) { x.catalog_length = 16777217; }, 515,
       "corrupted: node property catalog length 16777217 exceeds configured ceiling 16777216"},
      {"payload end", [](auto& x) { x.payload_length = UINT64_MAX; }, 515,
       "corrupted: node property payload end overflows"},
      {"property ceiling", [](auto& x) { x.property_count = 65537; }, 515,
       "corrupted: node property count 65537 exceeds configured ceiling 65536"},
      {"no properties with cells", [](auto& x) { x.property_count = 0; }, 515,
       "corrupted: node property empty/non-empty section accounting disagrees"},
      {"no cells but sections", [](auto& x) { x.cell_count = 0; }, 515,
       "corrupted: non-empty node property object has an empty required section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = h;
    c.change(x);
    EXPECT_EQ(error_of(NodePropertyPages::check_sections(x, c.length, limits)), c.want);
  }
}

std::vector<uint8_t> catalog_of(const std::vector<std::pair<std::string, uint32_t>>& props) {
  std::vector<uint8_t> out;
  uint64_t offset = 0;
  uint32_t k = 0;
  for (const auto& [name, pages] : props) {
    NodePropertyCatalogEntry e;
    e.name = name;
    e.property_ordinal = k++;
    e.index_offset = offset;
    e.page_count = pages;
    e.cell_count = 1;
    e.min_node_id = e.max_node_id = id(1);
    e.encode(out);
    offset += 100ull * pages;
  }
  return out;
}

TEST(NodePropertyPagesFormat, DecodeCatalog) {
  auto header_for = [](const std::vector<uint8_t>& cat, uint32_t props, uint32_t pages) {
    NodePropertyPagesHeader h;
    h.catalog_length = cat.size();
    h.property_count = props;
    h.page_count = pages;
    h.index_length = 100ull * pages;
    h.cell_count = props;
    return h;
  };
  auto cat = catalog_of({{"a", 1}, {"ab", 2}});
  auto entries = NodePropertyPages::decode_catalog(cat, header_for(cat, 2, 3), 1024);
  ASSERT_TRUE(entries) << error_of(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].name, "ab");
  EXPECT_EQ((*entries)[1].index_offset, 100u);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t props, pages;
    uint64_t max_name;
    const char* want;
  };
  auto trailing = cat;
  trailing.push_back(0);
  auto reserved = cat;
  reserved[2] = 1;
  auto bad_utf8 = catalog_of({{"\xff", 1}});
  const std::vector<Case> cases = {
      {"ab before a", catalog_of({{"ab", 1}, {"a", 1}}), 2, 2, 1024,
       "corrupted: node property catalog order, identity, or range is invalid"},
      {"equal names", catalog_of({{"a", 1}, {"a", 1}}), 2, 2, 1024,
       "corrupted: node property catalog order, identity, or range is invalid"},
      {"trailing byte", trailing, 2, 3, 1024, "corrupted: node property catalog totals or trailing bytes are invalid"},
      {"reserved", reserved, 2, 3, 1024, "corrupted: node property catalog reserved bytes invalid"},
      {"truncated entry", std::vector<uint8_t>(cat.begin(), cat.begin() + 120), 2, 3, 1024,
       "corrupted: node property catalog entry truncated"},
      {"name at ceiling", catalog_of({{"abc", 1}}), 1, 1, 3, "ok"},
      {"name above ceiling", catalog_of({{"abcd", 1}}), 1, 1, 3,
       "corrupted: node property catalog name has invalid 4-byte length"},
      {"not UTF-8", bad_utf8, 1, 1, 1024,
       "corrupted: node property name is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"span beyond index", cat, 2, 2, 1024, "corrupted: node property catalog index span exceeds index section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(NodePropertyPages::decode_catalog(c.bytes, header_for(c.bytes, c.props, c.pages), c.max_name)),
              c.want);
  }
}

TEST(NodePropertyPagesFormat, PageIndexEntries) {
  NodePropertyPageIndexEntry e;
  e.property_ordinal = 2;
  e.page_ordinal = 0;
  e.first_node_id = id(1);
  e.last_node_id = id(5);
  e.first_ordinal = 1;
  e.last_ordinal = 5;
  e.stored_length = 80;
  e.decoded_length = 80;
  e.row_count = 2;
  e.page_crc = 9;
  e.page_xxh3 = 10;
  std::vector<uint8_t> bytes;
  e.encode(bytes);
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(*NodePropertyPageIndexEntry::decode(bytes), e);
  for (auto [at, v] : {std::pair<size_t, uint8_t>{84, 2}, {86, 1}}) {
    auto bad = bytes;
    bad[84] = 1;
    bad[at] = v;
    EXPECT_EQ(error_of(NodePropertyPageIndexEntry::decode(bad)), "corrupted: node property page-index flags invalid");
  }

  EXPECT_TRUE(NodePropertyPages::check_page_entry(e, 2, 0, nullptr, 80, 1 << 20));
  auto next = e;
  next.page_ordinal = 1;
  next.page_offset = 80;
  next.first_node_id = id(6);
  next.last_node_id = id(9);
  next.first_ordinal = 6;
  next.last_ordinal = 9;
  EXPECT_TRUE(NodePropertyPages::check_page_entry(next, 2, 1, &e, 160, 1 << 20));

  struct Case {
    const char* name;
    std::function<void(NodePropertyPageIndexEntry&)> change;
    const char* want;
  };
  const char* invalid = "corrupted: node property page index entry 1 is invalid";
  const std::vector<Case> cases = {
      {"ids touch", [](auto& x) { x.first_node_id = id(5); },
       "corrupted: node property page ranges overlap or payload is not contiguous"},
      {"gap in payload", [](auto& x) { x.page_offset = 81; },
       "corrupted: node property page ranges overlap or payload is not contiguous"},
      {"codec 0 lengths differ", [](auto& x) { x.stored_length = 70; x.page_offset = 80; }, invalid},
      {"codec 1 lengths differ", [](auto& x) { x.stored_length = 70; x.codec = 1; }, "ok"},
      {"decoded too small", [](auto& x) { x.decoded_length = x.stored_length = 79; }, invalid},
      {"wrong page ordinal", [](auto& x) { x.page_ordinal = 2; }, invalid},
      {"beyond page ceiling", [](auto& x) { x.decoded_length = x.stored_length = (1 << 20) + 1; }, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = next;
    c.change(x);
    EXPECT_EQ(error_of(NodePropertyPages::check_page_entry(x, 2, 1, &e, 1ull << 40, 1 << 20)), c.want);
  }
}

TEST(NodePropertyPagesFormat, PageChecksumBindsPlace) {
  const std::vector<uint8_t> page = {1, 2, 3};
  const auto base = node_property_page_checksum(page, id(1), 0, 0);
  EXPECT_NE(base, node_property_page_checksum(page, id(1), 0, 1));
  EXPECT_NE(base, node_property_page_checksum(page, id(1), 1, 0));
  EXPECT_NE(base, node_property_page_checksum(page, id(2), 0, 0));
  std::vector<uint8_t> in(24, 0);
  in[15] = 1;
  in.insert(in.end(), page.begin(), page.end());
  EXPECT_EQ(base, checksum::xxh3_64(in));
}

TEST(NodePropertyPagesFormat, Utf8ErrorText) {
  EXPECT_EQ(utf8_error_text("ok \xc3\xa9"), std::nullopt);
  EXPECT_EQ(*utf8_error_text("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
  EXPECT_EQ(*utf8_error_text("a\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 1");
  EXPECT_EQ(*utf8_error_text("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  // Past runs of eight ASCII bytes, and inside one.
  EXPECT_EQ(utf8_error_text("0123456789abcdef\xc3\xa9 ghijklmnop"), std::nullopt);
  EXPECT_EQ(*utf8_error_text("0123456789abcdef\xff"), "invalid utf-8 sequence of 1 bytes from index 16");
  EXPECT_EQ(*utf8_error_text("012345\xc3\xa9" "789abcdefgh\xe2\x82"), "incomplete utf-8 byte sequence from index 19");
  EXPECT_EQ(*utf8_error_text("0123\x80" "56789abc"), "invalid utf-8 sequence of 1 bytes from index 4");
}

}  // namespace
}  // namespace velk
