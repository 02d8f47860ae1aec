#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "index_test_util.h"
#include "storage/index/equality_index_reader.h"
#include "storage/index/paged_index_builder.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

StorageError inv(std::string m) { return StorageError::invariant(m); }

NodeId nid(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[0] = n;
  return NodeId::from_bytes(b);
}
std::string ids(std::initializer_list<uint8_t> ns) {
  std::string out;
  for (uint8_t n : ns) out.append(reinterpret_cast<const char*>(nid(n).bytes().data()), 16);
  return out;
}

std::string build(PagedIndexKind kind, const std::vector<std::pair<std::string, std::string>>& entries) {
  PagedIndexBuilder b(kind);
  for (const auto& [k, v] : entries)
    EXPECT_TRUE(paged_index_kind_is_external(kind) ? *b.push_external_value(k, v) : *b.push_inline_value(k, v));
  auto s = std::move(b).finish_spooled();
  EXPECT_TRUE(s.has_value());
  return test::object_bytes(*s);
}

class EqualityIndexReaderTest : public ::testing::Test {
 protected:
  test::SpoolDir dir_;
};

TEST_F(EqualityIndexReaderTest, PostingsCheckAlignmentOfTheBytesRead) {
  std::string obj = build(PagedIndexKind::Equality,
                          {{"a", ids({1})}, {"b", ids({2}) + "12345678"}, {"c", ids({3, 4})}, {"d", ""}});
  velk::testing::MemoryRangeSource src(obj);
  std::vector<std::string> keys = {"c", "b", "a", "zz", "a"};
  EXPECT_EQ(EqualityIndexReader::postings(src, keys, std::nullopt).error(),
            inv("equality paged-index posting is not NodeId-aligned"));
  auto one = EqualityIndexReader::postings(src, keys, 1);
  ASSERT_TRUE(one.has_value());
  using P = std::map<std::string, std::vector<NodeId>>;
  EXPECT_EQ(one->postings, (P{{"a", {nid(1)}}, {"b", {nid(2)}}, {"c", {nid(3)}}}));
  EXPECT_TRUE(one->stats.external_values_truncated);

  auto none = EqualityIndexReader::postings(src, std::vector<std::string>{"a", "c", "d"}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->postings, (P{{"a", {}}, {"c", {}}, {"d", {}}}));
  EXPECT_TRUE(none->stats.external_values_truncated);
  EXPECT_EQ(none->stats.bytes_read, 64u + 4096);

  auto all = EqualityIndexReader::postings_by_text(std::nullopt, src, std::vector<std::string>{"c", "d"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->postings, (P{{"c", {nid(3), nid(4)}}, {"d", {}}}));
  EXPECT_EQ(EqualityIndexReader::postings(src, keys, uint64_t{1} << 60)->stats.external_values_truncated,
            false);  // the cap saturates instead of wrapping
}

TEST_F(EqualityIndexReaderTest, KeysMustBeText) {
  std::string obj = build(PagedIndexKind::Equality, {{"ok", ids({1})}, {"x\xff", ids({2})}});
  velk::testing::MemoryRangeSource src(obj);
  EXPECT_EQ(EqualityIndexReader::postings_by_text(std::nullopt, src, std::vector<std::string>{"x\xff"}).error(),
            inv("equality index key utf8: invalid utf-8 sequence of 1 bytes from index 1"));
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(src, 10).error(),
            inv("equality prefix key utf8: invalid utf-8 sequence of 1 bytes from index 1"));

  struct Case {
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", std::nullopt},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_error_text(c.bytes), c.text) << c.bytes;
}

TEST_F(EqualityIndexReaderTest, UniqueValuesAreOneNodeId) {
  std::string obj = build(PagedIndexKind::Unique, {{"a", ids({1})}, {"b", ids({2})}});
  velk::testing::MemoryRangeSource src(obj);
  auto r = UniquePagedIndexReader::lookup(src, std::vector<std::string>{"b", "q", "a"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->owners, (std::map<std::string, NodeId>{{"a", nid(1)}, {"b", nid(2)}}));

  // The width check comes before the key's text.
  std::string bad = build(PagedIndexKind::Unique, {{"\xff", "12345678"}});
  velk::testing::MemoryRangeSource bsrc(bad);
  EXPECT_EQ(UniquePagedIndexReader::lookup(bsrc, std::vector<std::string>{"\xff"}).error(),
            inv("unique paged-index value is not 16 bytes"));
  std::string bad_key = build(PagedIndexKind::Unique, {{"\xff", ids({1})}});
  velk::testing::MemoryRangeSource ksrc(bad_key);
  EXPECT_EQ(UniquePagedIndexReader::lookup(ksrc, std::vector<std::string>{"\xff"}).error(),
            inv("unique index key utf8: invalid utf-8 sequence of 1 bytes from index 0"));
}

TEST_F(EqualityIndexReaderTest, OrderedPrefixTakesIdsInKeyOrderUpToTheLimit) {
  std::string obj = build(PagedIndexKind::Equality, {{"a", ids({1, 2, 3})}, {"b", ids({4, 5, 6, 7})}, {"c", ids({8})}});
  using P = std::map<std::string, std::vector<NodeId>>;
  {
    velk::testing::MemoryRangeSource src(obj);
    // Damage past what the cut posting reads: it is not checksummed.
    const uint64_t values = PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->values_offset;
    src.mutable_bytes()[values + 48 + 40] ^= 1;
    auto r = EqualityIndexReader::ordered_prefix(src, 5);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->postings, (P{{"a", {nid(1), nid(2), nid(3)}}, {"b", {nid(4), nid(5)}}}));
    EXPECT_TRUE(r->stats.external_values_truncated);
    EXPECT_EQ(r->stats.external_value_bytes, 48u + 64);
    EXPECT_EQ(r->stats.pages_read, 1u);
    EXPECT_EQ(r->stats.leaf_entries_decoded, 3u);
    EXPECT_EQ(EqualityIndexReader::ordered_prefix(src, 8).error(),
              inv("equality prefix external-value checksum mismatch"));
  }
  velk::testing::MemoryRangeSource src(obj);
  // Met exactly at the end of a posting: the next entry is not selected.
  auto exact = EqualityIndexReader::ordered_prefix(src, 7);
  EXPECT_EQ(exact->postings.size(), 2u);
  EXPECT_TRUE(exact->stats.external_values_truncated);
  auto whole = EqualityIndexReader::ordered_prefix(src, 8);
  EXPECT_EQ(whole->postings.size(), 3u);
  EXPECT_FALSE(whole->stats.external_values_truncated);

  const uint64_t before = src.requests();
  auto zero = EqualityIndexReader::ordered_prefix(src, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->postings.empty());
  EXPECT_FALSE(zero->stats.external_values_truncated);
  EXPECT_EQ(src.requests(), before + 1);
  src.mutable_bytes()[7] = '1';
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(src, 0).error(), inv(std::string(kPagedV1Refusal)));

  velk::testing::MemoryRangeSource empty(build(PagedIndexKind::Equality, {}));
  auto e = EqualityIndexReader::ordered_prefix(empty, 5);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->postings.empty());
  EXPECT_EQ(e->stats.pages_read, 1u);
  EXPECT_FALSE(e->stats.external_values_truncated);
}

TEST_F(EqualityIndexReaderTest, RangePostingsReadWholePagesOfWholePostings) {
  // Enough keys for several leaf pages; every posting holds two ids.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 600; ++i) entries.emplace_back(fmt::format("k{:04}", i), ids({uint8_t(i), uint8_t(i + 1)}));
  std::string obj = build(PagedIndexKind::Equality, entries);
  velk::testing::MemoryRangeSource src(obj);

  auto first = EqualityIndexReader::range_postings(src, 3);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->entry_count, 600u);
  EXPECT_TRUE(first->more);
  // The whole first page is read, past the window, with no posting cut.
  ASSERT_GT(first->postings.size(), 3u);
  ASSERT_LT(first->postings.size(), 600u);
  size_t i = 0;
  for (const auto& [key, posting] : first->postings) {
    EXPECT_EQ(key, entries[i].first);
    EXPECT_EQ(posting, (std::vector<NodeId>{nid(uint8_t(i)), nid(uint8_t(i + 1))}));
    ++i;
  }
  const size_t one_page = first->postings.size();
  auto two = EqualityIndexReader::range_postings(src, one_page + 1);
  EXPECT_GT(two->postings.size(), one_page + 1);
  EXPECT_TRUE(two->more);
  for (uint64_t window : {uint64_t{600}, uint64_t{1} << 62}) {
    auto all = EqualityIndexReader::range_postings(src, window);
    EXPECT_EQ(all->postings.size(), 600u);
    EXPECT_FALSE(all->more);
  }

  // Every posting read whole is checked; one beyond the window is not read.
  const uint64_t values = PagedIndexHeader::decode(obj, PagedIndexKind::Equality)->values_offset;
  src.mutable_bytes()[values + 599 * 32] ^= 1;
  EXPECT_TRUE(EqualityIndexReader::range_postings(src, 3).has_value());
  EXPECT_EQ(EqualityIndexReader::range_postings(src, 600).error(),
            inv("equality prefix external-value checksum mismatch"));
  src.mutable_bytes()[7] = '1';
  EXPECT_EQ(EqualityIndexReader::range_postings(src, 3).error(), inv(std::string(kPagedV1Refusal)));
}

TEST_F(EqualityIndexReaderTest, OrderedPrefixFaults) {
  std::string obj = build(PagedIndexKind::Equality, {{"a", ids({1})}, {"b", std::string(20, 'x')}});
  velk::testing::MemoryRangeSource src(obj);
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(src, 5).error(), inv("unaligned equality prefix posting"));

  // A leaf linking to itself whose entry holds no ids: the walk is bounded.
  std::string loop = build(PagedIndexKind::Equality, {{"a", ""}});
  std::string page = loop.substr(64, 4096);
  paged_le::set_u32(page, 8, 0);
  PagedIndexPage::restamp(page, true);
  loop.replace(64, 4096, page);
  velk::testing::MemoryRangeSource lsrc(loop);
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(lsrc, 5).error(), inv(std::string(kPagedLeafWalkBound)));

  auto ctx = runtime::QueryContext::with_timeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(src, 5, &ctx).error().kind(), StorageError::Kind::Timeout);

  velk::testing::MemoryRangeSource cut(obj.substr(0, 64 + 10));
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(cut, 5).error(), inv("truncated paged-index u32"));
  velk::testing::MemoryRangeSource short_page(obj.substr(0, 64 + 4095));
  EXPECT_EQ(EqualityIndexReader::ordered_prefix(short_page, 5).error(), inv("short paged-index page"));
}

}  // namespace
}  // namespace velk
