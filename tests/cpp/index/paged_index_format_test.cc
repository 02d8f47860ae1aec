#include <gtest/gtest.h>

#include <string>

#include "index_test_util.h"
#include "storage/index/paged_index_format.h"

namespace velk {
namespace {

StorageError inv(std::string m) { return StorageError::invariant(m); }

PagedIndexHeader equality_header() {
  PagedIndexHeader h;
  h.kind = PagedIndexKind::Equality;
  h.page_count = 3;
  h.leaf_page_count = 2;
  h.root_page = 2;
  h.entry_count = 9;
  h.values_offset = 64 + 3 * 4096;
  return h;
}

TEST(PagedIndexFormatTest, HeaderRoundTripsAndV1SkipsItsChecksum) {
  PagedIndexHeader h = equality_header();
  std::string b = h.encode();
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(*PagedIndexHeader::decode(b + std::string(36, 'x'), PagedIndexKind::Equality), h);

  PagedIndexHeader v1 = h;
  v1.is_v2 = false;
  std::string b1 = v1.encode();
  b1[44] = 0x5a;  // V1 never reads its checksum field
  EXPECT_EQ(*PagedIndexHeader::decode(b1, PagedIndexKind::Equality), v1);
  EXPECT_EQ(PagedIndexHeader::require_integrity_envelope(false).error(), inv(std::string(kPagedV1Refusal)));
  // The same bytes as V2 fail on the checksum.
  b1[7] = '2';
  EXPECT_EQ(PagedIndexHeader::decode(b1, PagedIndexKind::Equality).error(), inv("paged-index header checksum mismatch"));

  // The empty index.
  PagedIndexHeader e{0, 4160, 0, 1, 1, PagedIndexKind::Unique, true};
  EXPECT_EQ(*PagedIndexHeader::decode(e.encode(), PagedIndexKind::Unique), e);
}

TEST(PagedIndexFormatTest, HeaderFaults) {
  auto v1_with = [](auto mutate) {
    PagedIndexHeader h = equality_header();
    h.is_v2 = false;
    mutate(h);
    return h.encode();
  };
  std::string good = v1_with([](auto&) {});
  std::string kind7 = good;
  kind7[8] = 7;
  std::string kind0 = good;
  kind0[8] = 0;
  std::string page_size = good;
  page_size[13] = 0x20;  // 8192
  std::string magic = good;
  magic[0] = 'X';
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"63 bytes", good.substr(0, 63), "invalid paged-index header"},
      {"magic", magic, "invalid paged-index header"},
      {"kind 7", kind7, "paged index has unknown kind 7"},
      {"kind 0", kind0, "paged index has unknown kind 0"},
      {"page size", page_size, "unsupported paged-index page size 8192"},
      {"no leaf", v1_with([](auto& h) { h.leaf_page_count = 0; }), "invalid paged-index header bounds"},
      {"leaves past pages", v1_with([](auto& h) { h.leaf_page_count = 4; }), "invalid paged-index header bounds"},
      {"root at page count", v1_with([](auto& h) { h.root_page = 3; }), "invalid paged-index header bounds"},
      {"values offset", v1_with([](auto& h) { h.values_offset += 1; }), "invalid paged-index header bounds"},
  };
  for (const auto& c : cases) {
    auto r = PagedIndexHeader::decode(c.bytes, PagedIndexKind::Equality);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), inv(c.message)) << c.name;
  }
  EXPECT_EQ(PagedIndexHeader::decode(good, PagedIndexKind::NodeLocator).error(),
            inv("paged-index kind mismatch: expected NodeLocator, got Equality"));
}

TEST(PagedIndexFormatTest, PageChecksumsDifferByVersion) {
  std::string body;
  paged_le::put_u16(body, 2);
  body += "ab";
  paged_le::put_u16(body, 1);
  body += "v";
  for (bool v2 : {true, false}) {
    std::string page = *PagedIndexPage::encode(v2, kPagedLeafPage, 1, 7, body);
    ASSERT_EQ(page.size(), 4096u);
    EXPECT_TRUE(PagedIndexPage::verify(page, v2).has_value());
    page[8] = 9;  // the next-leaf link: covered by V2 only
    EXPECT_EQ(PagedIndexPage::verify(page, v2).has_value(), !v2);
    page[100] ^= 1;
    EXPECT_EQ(PagedIndexPage::verify(page, v2).error(), inv("paged-index page checksum mismatch"));
    EXPECT_EQ(PagedIndexPage::verify(page.substr(0, 4095), v2).error(), inv("short paged-index page"));
  }
  EXPECT_EQ(PagedIndexPage::encode(true, 0, 0, 0, std::string(4081, 'x')).error(), inv("paged-index page overflow"));
}

TEST(PagedIndexFormatTest, LeafLayoutsFollowKindAndVersion) {
  std::string body;
  paged_le::put_u16(body, 3);
  body += "key";
  paged_le::put_u64(body, 40);
  paged_le::put_u32(body, 32);
  paged_le::put_u32(body, 0xabcd);
  std::string page = *PagedIndexPage::encode(true, 0, 1, kPagedNoLeaf, body);
  auto v2 = PagedIndexPage::decode_leaf(page, PagedIndexKind::Equality, true);
  ASSERT_TRUE(v2.has_value());
  ASSERT_EQ(v2->size(), 1u);
  EXPECT_EQ((*v2)[0].key, "key");
  EXPECT_EQ((*v2)[0].external->offset, 40u);
  EXPECT_EQ((*v2)[0].external->length, 32u);
  EXPECT_EQ((*v2)[0].external->checksum, 0xabcdu);
  auto v1 = PagedIndexPage::decode_leaf(page, PagedIndexKind::Equality, false);
  EXPECT_FALSE((*v1)[0].external->checksum.has_value());

  // An entry count past the real entries runs into zero padding (empty
  // entries) and finally off the buffer.
  std::string short_page = page.substr(0, 38);
  paged_le::set_u32(short_page, 4, 2);
  EXPECT_EQ(PagedIndexPage::decode_leaf(short_page, PagedIndexKind::Equality, true).error(),
            inv("truncated paged-index u16"));
  paged_le::set_u32(page, 4, 3);
  auto padded = PagedIndexPage::decode_leaf(page, PagedIndexKind::Equality, true);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ((*padded)[2].key, "");
  struct Case {
    size_t cut;
    PagedIndexKind kind;
    std::string message;
  };
  const Case cases[] = {
      {7, PagedIndexKind::Equality, "truncated paged-index u32"},
      {20, PagedIndexKind::Equality, "truncated paged-index page"},
      {25, PagedIndexKind::Equality, "truncated paged-index u64"},
      {35, PagedIndexKind::Equality, "truncated paged-index u32"},
      {22, PagedIndexKind::Unique, "truncated paged-index u16"},
      {23, PagedIndexKind::Unique, "truncated paged-index page"},
  };
  paged_le::set_u32(page, 4, 1);
  for (const auto& c : cases)
    EXPECT_EQ(PagedIndexPage::decode_leaf(page.substr(0, c.cut), c.kind, true).error(), inv(c.message)) << c.cut;

  std::string ibody;
  paged_le::put_u16(ibody, 1);
  ibody += "m";
  paged_le::put_u32(ibody, 5);
  std::string internal = *PagedIndexPage::encode(true, 1, 1, kPagedNoLeaf, ibody);
  auto ie = PagedIndexPage::decode_internal(internal);
  ASSERT_TRUE(ie.has_value());
  EXPECT_EQ((*ie)[0].key, "m");
  EXPECT_EQ((*ie)[0].child, 5u);
  EXPECT_EQ(PagedIndexPage::decode_internal(internal.substr(0, 20)).error(), inv("truncated paged-index u32"));
}

TEST(PagedIndexFormatTest, RangesCheckOverflow) {
  EXPECT_EQ(*PagedIndexPage::byte_range(10, 2), (ByteRange{10 + 64 + 8192, 10 + 64 + 3 * 4096}));
  EXPECT_EQ(PagedIndexPage::byte_range(UINT64_MAX - 63, 0).error(), inv("paged-index page offset overflow"));
  EXPECT_EQ(PagedIndexPage::byte_range(UINT64_MAX - 64 - 4096 * 2, 2).error(), inv("paged-index page end overflow"));
  EXPECT_EQ(*external_value_range(100, 0, 0), (ByteRange{100, 100}));
  EXPECT_EQ(external_value_range(UINT64_MAX, 1, 0).error(), inv("paged-index external value offset overflow"));
  EXPECT_EQ(external_value_range(UINT64_MAX - 1, 1, 1).error(), inv("paged-index external value end overflow"));
  EXPECT_EQ(paged_values_start(UINT64_MAX, 64).error(), inv("paged-index values offset overflow"));
}

}  // namespace
}  // namespace velk
