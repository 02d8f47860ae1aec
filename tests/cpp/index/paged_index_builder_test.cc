#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index_test_util.h"
#include "core/checksum.h"
#include "storage/index/node_locator_sidecar.h"
#include "storage/index/paged_index_builder.h"
#include "storage/index/paged_index_reader.h"
#include "storage/store/store_handle.h"
#include "storage/store/testing/range_sources.h"

namespace velk {
namespace {

StorageError inv(std::string m) { return StorageError::invariant(m); }

std::string read_all(SpoolFile& f, uint64_t n) {
  std::string out(n, '\0');
  EXPECT_TRUE(spool_read_exact(f.fd(), std::span(reinterpret_cast<uint8_t*>(out.data()), n)).has_value());
  return out;
}

IndexNodeKey node(uint32_t i) {
  IndexNodeKey id{};
  for (int b = 0; b < 4; ++b) id[b] = uint8_t(i >> (24 - 8 * b));
  id[15] = 0x5a;
  return id;
}
std::string key_of(const IndexNodeKey& id) { return std::string(reinterpret_cast<const char*>(id.data()), 16); }
std::string u64_le(uint64_t v) {
  std::string s;
  paged_le::put_u64(s, v);
  return s;
}

PagedIndexHeader header_of(std::string_view object, PagedIndexKind kind) {
  auto h = PagedIndexHeader::decode(object, kind);
  EXPECT_TRUE(h.has_value());
  return h ? *h : PagedIndexHeader{};
}

std::string page_of(std::string_view object, uint32_t p) { return std::string(object.substr(64 + 4096 * size_t{p}, 4096)); }

TEST(PagedIndexBuilderTest, NoKeyGivesOneEmptyLeaf) {
  test::SpoolDir dir;
  auto s = PagedIndexBuilder(PagedIndexKind::Equality).finish_spooled();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->page_len, 4160u);
  EXPECT_EQ(s->total_size, 4160u);
  EXPECT_FALSE(s->value_spool.has_value());
  std::string obj = test::object_bytes(*s);
  EXPECT_EQ(header_of(obj, PagedIndexKind::Equality), (PagedIndexHeader{0, 4160, 0, 1, 1, PagedIndexKind::Equality, true}));
  std::string leaf = page_of(obj, 0);
  EXPECT_TRUE(PagedIndexPage::verify(leaf, true).has_value());
  EXPECT_EQ(paged_le::get_u32(leaf, 8), kPagedNoLeaf);

  auto mem = InMemoryPagedIndexBuilder(PagedIndexKind::NodeLocator).finish_parts();
  ASSERT_TRUE(mem.has_value());
  EXPECT_EQ(mem->first.bytes.size(), 4160u);
  EXPECT_EQ(mem->first.bytes.substr(64), obj.substr(64));
}

TEST(PagedIndexBuilderTest, LeavesFillExactlyAndLinkInOrder) {
  test::SpoolDir dir;
  // 40-byte entries: 102 fill a leaf's 4080 bytes exactly.
  for (uint32_t n : {102u, 103u, 205u}) {
    PagedIndexBuilder b(PagedIndexKind::Unique);
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_TRUE(*b.push_inline_value(fmt::format("key-{:016}", i), key_of(node(i))));
    auto s = std::move(b).finish_spooled();
    ASSERT_TRUE(s.has_value());
    std::string obj = test::object_bytes(*s);
    PagedIndexHeader h = header_of(obj, PagedIndexKind::Unique);
    const uint32_t leaves = (n + 101) / 102;
    EXPECT_EQ(h.leaf_page_count, leaves) << n;
    EXPECT_EQ(h.page_count, leaves == 1 ? 1u : leaves + 1) << n;
    EXPECT_EQ(h.root_page, leaves == 1 ? 0u : leaves) << n;
    EXPECT_EQ(h.entry_count, n);
    for (uint32_t p = 0; p < h.page_count; ++p) {
      std::string page = page_of(obj, p);
      EXPECT_TRUE(PagedIndexPage::verify(page, true).has_value()) << p;
      const uint32_t want_link = (p + 1 < leaves) ? p + 1 : kPagedNoLeaf;
      EXPECT_EQ(paged_le::get_u32(page, 8), want_link) << p;
    }
  }
}

// The pages of an in-memory builder, wherever they ended up.
std::string pages_of(InMemoryPagedIndexBuilder::Pages& p) {
  if (!p.spool) return p.bytes;
  EXPECT_TRUE(p.bytes.empty());
  return read_all(*p.spool, p.len);
}

TEST(PagedIndexBuilderTest, InMemoryAndSpooledBuildersWriteTheSameBytes) {
  test::SpoolDir dir;
  // Spooled builds whose pages and separators reach their spools in writes
  // of `batch` bytes (0: one write each, as they come).
  auto spooled = [](std::optional<size_t> batch) {
    PagedIndexBuilder spooled_loc(PagedIndexKind::NodeLocator), spooled_rec(PagedIndexKind::NodeRecord);
    if (batch) {
      spooled_loc.set_write_batch_bytes(*batch);
      spooled_rec.set_write_batch_bytes(*batch);
    }
    // Enough ids for three levels.
    for (uint32_t i = 0; i < 100000; ++i) {
      EXPECT_TRUE(*spooled_loc.push_inline_value(key_of(node(i)), u64_le(i)));
      EXPECT_TRUE(*spooled_rec.push_external_value(key_of(node(i)), fmt::format("record {}", i)));
    }
    auto sl = std::move(spooled_loc).finish_spooled();
    auto sr = std::move(spooled_rec).finish_spooled();
    EXPECT_TRUE(sl && sr);
    return sl && sr ? std::pair{test::object_bytes(*sl), test::object_bytes(*sr)} : std::pair<std::string, std::string>{};
  };
  const auto [loc, rec] = spooled(std::nullopt);
  ASSERT_FALSE(loc.empty());
  for (const size_t batch : {size_t{0}, size_t{3 * 4096 + 1}}) {
    const auto [l, r] = spooled(batch);
    EXPECT_TRUE(l == loc) << batch;
    EXPECT_TRUE(r == rec) << batch;
  }
  PagedIndexHeader h = header_of(loc, PagedIndexKind::NodeLocator);
  EXPECT_EQ(h.leaf_page_count, 690u);  // 145 entries of 28 bytes per leaf
  EXPECT_EQ(h.page_count, 690u + 4 + 1);
  // Pages held in memory: all of them, the default (finished pages move to
  // a spool along the way), and one page (each leaf moves once the next is
  // cut, and the internal pages and header land after the spooled leaves).
  for (const uint64_t in_memory : {UINT64_MAX, InMemoryPagedIndexBuilder::kDefaultPagesInMemory, uint64_t{1}}) {
    InMemoryPagedIndexBuilder mem_loc(PagedIndexKind::NodeLocator, in_memory);
    InMemoryPagedIndexBuilder mem_rec(PagedIndexKind::NodeRecord, in_memory);
    for (uint32_t i = 0; i < 100000; ++i) {
      ASSERT_TRUE(mem_loc.push_locator(node(i), i).has_value());
      ASSERT_TRUE(mem_rec.push_record(node(i), fmt::format("record {}", i)).has_value());
    }
    auto ml = std::move(mem_loc).finish_parts();
    auto mr = std::move(mem_rec).finish_spooled_parts();
    ASSERT_TRUE(ml && mr);
    EXPECT_EQ(ml->first.spool.has_value(), in_memory != UINT64_MAX) << in_memory;
    EXPECT_TRUE(pages_of(ml->first) == loc) << in_memory;
    EXPECT_EQ(ml->second, "");
    ASSERT_TRUE(mr->values.has_value());
    EXPECT_TRUE(pages_of(mr->pages) + read_all(*mr->values, mr->values_len) == rec) << in_memory;
  }
}

// Keys whose lengths rise and fall, so a separator taken from a last key
// kept in place would show any byte left over from a longer key before it.
TEST(PagedIndexBuilderTest, LastKeysKeptInPlaceGiveTheBytesOfFreshOnes) {
  test::SpoolDir dir;
  auto build = [](std::optional<std::string> fresh) {
    test::ScopedEnv road("VELKDB_PAGED_KEY_FRESH_STRINGS", std::move(fresh));
    PagedIndexBuilder inline_b(PagedIndexKind::Unique), external_b(PagedIndexKind::Equality);
    InMemoryPagedIndexBuilder mem(PagedIndexKind::NodeLocator);
    for (uint32_t i = 0; i < 30000; ++i) {
      const std::string key = fmt::format("{:06d}", i) + std::string((i * 7919) % 61, static_cast<char>('a' + i % 26));
      EXPECT_TRUE(*inline_b.push_inline_value(key, fmt::format("v{}", i)));
      EXPECT_TRUE(*external_b.push_external_value(key, fmt::format("posting {}", i)));
      EXPECT_TRUE(mem.push_locator(node(i), i).has_value());
    }
    auto a = std::move(inline_b).finish_spooled();
    auto b = std::move(external_b).finish_spooled();
    auto m = std::move(mem).finish_parts();
    EXPECT_TRUE(a && b && m);
    if (!a || !b || !m) return std::vector<std::string>{};
    return std::vector<std::string>{test::object_bytes(*a), test::object_bytes(*b), pages_of(m->first)};
  };
  const std::vector<std::string> kept = build(std::nullopt);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_GT(header_of(kept[0], PagedIndexKind::Unique).page_count, 100u);
  const std::vector<std::string> fresh = build("1");
  ASSERT_EQ(fresh.size(), 3u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_TRUE(kept[i] == fresh[i]) << "object " << i;
}

TEST(PagedIndexBuilderTest, OversizedEntriesAreLeftOutAndCounted) {
  test::SpoolDir dir;
  PagedIndexBuilder b(PagedIndexKind::Unique);
  ASSERT_TRUE(*b.push_inline_value("b", std::string(16, 'v')));
  // 4 + 1 + 4072 = 4077 bytes of key and value: over a page.
  auto skipped = b.push_inline_value("m", std::string(4076, 'v'));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(*skipped);
  // The order check still uses the last admitted key.
  EXPECT_EQ(b.push_inline_value("b", "").error(), inv("paged-index input keys must be strictly ascending"));
  ASSERT_TRUE(*b.push_inline_value("c", std::string(4075, 'v')));  // exactly 4080
  EXPECT_EQ(b.push_inline_value(std::string(65536, 'k'), "").error(), inv("paged-index key exceeds 65535 bytes"));
  auto s = std::move(b).finish_spooled();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->entry_count, 2u);
  EXPECT_EQ(s->skipped_entries, 1u);
  EXPECT_EQ(header_of(test::object_bytes(*s), PagedIndexKind::Unique).leaf_page_count, 2u);

  PagedIndexBuilder eq(PagedIndexKind::Equality);
  EXPECT_TRUE(*eq.push_external_value(std::string(4062, 'a'), "posting-"));
  EXPECT_FALSE(*eq.push_external_value(std::string(4063, 'b'), "posting-"));
  EXPECT_EQ(eq.skipped_entries(), 1u);
  auto eqs = std::move(eq).finish_spooled();
  ASSERT_TRUE(eqs.has_value());
  EXPECT_EQ(eqs->value_len, 8u);  // no value bytes for the left-out entry
  EXPECT_EQ(eqs->skipped_entries, 1u);
}

TEST(PagedIndexBuilderTest, SeparatorsFitTellsWhetherTheFinishCanStackLevels) {
  test::SpoolDir dir;
  // Greatest keys of up to 2034 bytes still pack two per internal page.
  struct Case {
    std::vector<size_t> key_sizes;
    bool fits;
  };
  const Case cases[] = {
      {{4060}, true},               // one leaf needs no internal level
      {{2034, 2034, 2034}, true},   // one entry per leaf
      {{2035, 2035, 2035}, false},  // and one key too long to pair up
      {{3000, 1500}, false},        // the long key closes the first leaf
      {{1500, 3000}, false},        // the current leaf's last key counts too
      {{1, 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key_sizes));
    PagedIndexBuilder b(PagedIndexKind::Unique);
    char first = 'a';
    for (size_t n : c.key_sizes) ASSERT_TRUE(*b.push_inline_value(std::string(n, first++), std::string(16, 'v')));
    EXPECT_EQ(b.separators_fit(), c.fits);
    auto s = std::move(b).finish_spooled();
    EXPECT_EQ(s.has_value(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(s.error(), inv("paged-index separator fanout is below two"));
    }
  }
}

TEST(PagedIndexBuilderTest, RefusesBadInput) {
  test::SpoolDir dir;
  PagedIndexBuilder b(PagedIndexKind::Unique);
  ASSERT_TRUE(*b.push_inline_value("abc", ""));
  EXPECT_EQ(b.push_inline_value("abc", "").error(), inv("paged-index input keys must be strictly ascending"));
  EXPECT_EQ(b.push_inline_value("ab", "").error(), inv("paged-index input keys must be strictly ascending"));
  EXPECT_TRUE(*b.push_inline_value("abcd", ""));
  EXPECT_EQ(b.push_external_value("x", "v").error(), inv("inline paged index received an external value"));
  PagedIndexBuilder e(PagedIndexKind::EdgePoint);
  EXPECT_EQ(e.push_inline_value("x", "v").error(), inv("external paged index received an inline value"));

  InMemoryPagedIndexBuilder m(PagedIndexKind::NodeLocator);
  ASSERT_TRUE(m.push_locator(node(2), 0).has_value());
  EXPECT_EQ(m.push_locator(node(2), 1).error(), inv("paged-index input keys must be strictly ascending"));
  EXPECT_EQ(std::move(m).finish_spooled_parts().error(), inv("in-memory paged-index values require finish_parts"));
  EXPECT_EQ(InMemoryPagedIndexBuilder(PagedIndexKind::NodeRecord).finish_parts().error(),
            inv("spooled paged-index values require finish_spooled_parts"));
}

TEST(PagedIndexBuilderTest, SeparatorFanout) {
  test::SpoolDir dir;
  // One entry per leaf; the longest separator decides.
  for (size_t len : {2034u, 2035u}) {
    PagedIndexBuilder b(PagedIndexKind::Unique);
    ASSERT_TRUE(*b.push_inline_value(std::string(len, 'a'), std::string(16, 'v')));
    ASSERT_TRUE(*b.push_inline_value(std::string(len, 'b'), std::string(16, 'v')));
    auto s = std::move(b).finish_spooled();
    if (len == 2034) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(header_of(test::object_bytes(*s), PagedIndexKind::Unique).root_page, 2u);
    } else {
      EXPECT_EQ(s.error(), inv("paged-index separator fanout is below two"));
    }
  }
  // A single leaf builds no level, whatever its key.
  PagedIndexBuilder one(PagedIndexKind::Unique);
  ASSERT_TRUE(*one.push_inline_value(std::string(4000, 'a'), ""));
  EXPECT_TRUE(std::move(one).finish_spooled().has_value());
}

TEST(PagedIndexBuilderTest, DamagedScratchOrValueSpoolFailsTheFinish) {
  test::SpoolDir dir;
  PagedIndexBuilder b(PagedIndexKind::Unique);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(*b.push_inline_value(fmt::format("key-{:016}", i), key_of(node(i))));
  ASSERT_TRUE(b.separator_scratch().write_at(12, "X").has_value());  // first key byte of the first record
  EXPECT_EQ(std::move(b).finish_spooled().error(), inv("paged-index separator scratch checksum mismatch"));

  PagedIndexBuilder e(PagedIndexKind::Equality);
  ASSERT_TRUE(*e.push_external_value("k", "0123456789abcdef"));
  ASSERT_TRUE(e.value_spool().write_at(16, "x").has_value());
  EXPECT_EQ(std::move(e).finish_spooled().error(),
            inv("paged-index value spool length changed while building sidecar"));
  EXPECT_TRUE(dir.empty());
}

TEST(PagedIndexBuilderTest, SpoolDirectoryIsEmptyAfterBuilds) {
  for (bool unnamed : {true, false}) {
    test::SpoolDir dir;
    set_spool_unnamed_files_allowed(unnamed);
    {
      PagedIndexBuilder b(PagedIndexKind::Equality);
      for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(*b.push_external_value(fmt::format("k{:05}", i), key_of(node(i))));
      auto s = std::move(b).finish_spooled();
      ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(dir.empty());
      PagedIndexBuilder bad(PagedIndexKind::Equality);
      for (uint32_t i = 0; i < 500; ++i) ASSERT_TRUE(*bad.push_external_value(fmt::format("k{:05}", i), "v"));
      ASSERT_TRUE(bad.separator_scratch().write_at(0, "\xff\xff\xff\xff").has_value());
      EXPECT_FALSE(std::move(bad).finish_spooled().has_value());
    }
    set_spool_unnamed_files_allowed(true);
    EXPECT_TRUE(dir.empty()) << unnamed;
  }
}

TEST(NodeLocatorSidecarTest, TwoIndexesBackToBackReadBack) {
  test::SpoolDir dir;
  // Pages in memory, and pages moved to spools as they are cut; records
  // written one by one, gathered past a small write size (some records
  // larger than it) and at the default: the same object every way.
  auto record = [](uint32_t i) { return i % 50 == 7 ? std::string(300 + i, char('a' + i % 26)) : fmt::format("record-{}", i); };
  std::string kept;
  for (const auto& [in_memory, write_bytes] :
       {std::pair{InMemoryPagedIndexBuilder::kDefaultPagesInMemory, InMemoryPagedIndexBuilder::kDefaultValueWriteBytes},
        std::pair{uint64_t{1}, uint64_t{0}}, std::pair{uint64_t{1}, uint64_t{64}},
        std::pair{InMemoryPagedIndexBuilder::kDefaultPagesInMemory, uint64_t{64}}}) {
    SCOPED_TRACE(fmt::format("pages {} writes {}", in_memory, write_bytes));
    NodeLocatorSidecarBuilder b(in_memory, write_bytes);
    for (uint32_t i = 0; i < 400; ++i) ASSERT_TRUE(b.push_row(node(i * 2), record(i)).has_value());
    auto s = std::move(b).finish();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->entry_count, 400u);
    EXPECT_EQ(s->page_spools.size(), in_memory == 1 ? 2u : 0u);
    std::string obj;
    for (const auto& p : s->parts) obj += p;
    for (SpoolFile& f : s->page_spools) obj += read_all(f, *f.file_size());
    ASSERT_TRUE(s->value_spool.has_value());
    obj += read_all(*s->value_spool, s->value_len);
    EXPECT_EQ(obj.size(), s->total_size);

    velk::testing::MemoryRangeSource src(obj);
    std::vector<std::string> keys = {key_of(node(10)), key_of(node(11)), key_of(node(798)), key_of(node(114))};
    auto loc = PagedIndexReader(src, 0, PagedIndexKind::NodeLocator).lookup_batch(keys, std::nullopt);
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->values, (std::map<std::string, std::string>{
                               {keys[0], u64_le(5)}, {keys[2], u64_le(399)}, {keys[3], u64_le(57)}}));
    const uint64_t base = header_of(obj, PagedIndexKind::NodeLocator).values_offset;
    auto rec = PagedIndexReader(src, base, PagedIndexKind::NodeRecord).lookup_batch(keys, std::nullopt);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->values, (std::map<std::string, std::string>{
                               {keys[0], "record-5"}, {keys[2], "record-399"}, {keys[3], record(57)}}));

    auto handle = StoreHandle::open("memory://acme");
    ASSERT_TRUE(handle.has_value());
    auto o = node_locator_sidecar_object(*handle, 2, Uuid::from_bytes(node(1)), std::move(*s));
    EXPECT_EQ(o.relative_path, fmt::format("sst/level2/{}-nodes.nloc2", Uuid::from_bytes(node(1)).to_string()));
    EXPECT_EQ(o.payload.length, obj.size());
    if (kept.empty()) kept = obj;
    EXPECT_TRUE(obj == kept);
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(PagedIndexBuilderTest, ExternalValuesFromAStream) {
  test::SpoolDir dir;
  SpoolFile src;
  ASSERT_TRUE(src.write_all("streamed value").has_value());
  ASSERT_TRUE(src.rewind().has_value());
  // Small values wait in the builder's buffer; a large one and a stream go
  // straight to the spool after it, in order.
  const std::string big(70000, 'B');
  PagedIndexBuilder b(PagedIndexKind::EdgePoint);
  ASSERT_TRUE(*b.push_external_value("a", "inline copy"));
  ASSERT_TRUE(*b.push_external_value("a2", big));
  ASSERT_TRUE(*b.push_external_value("a3", "small"));
  ASSERT_TRUE(*b.push_external_stream("b", src.fd(), 14, checksum::crc32(std::string_view("streamed value"))));
  ASSERT_TRUE(*b.push_external_value("c", "last"));
  auto s = std::move(b).finish_spooled();
  ASSERT_TRUE(s.has_value());
  velk::testing::MemoryRangeSource mem(test::object_bytes(*s));
  auto r = PagedIndexReader(mem, 0, PagedIndexKind::EdgePoint)
               .lookup_batch(std::vector<std::string>{"a", "a2", "a3", "b", "c"}, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->values, (std::map<std::string, std::string>{
                           {"a", "inline copy"}, {"a2", big}, {"a3", "small"}, {"b", "streamed value"}, {"c", "last"}}));

  ASSERT_TRUE(src.rewind().has_value());
  PagedIndexBuilder c(PagedIndexKind::EdgePoint);
  EXPECT_EQ(c.push_external_stream("a", src.fd(), 15, 0).error(),
            StorageError::invariant("paged-index external scratch length changed"));
}

}  // namespace
}  // namespace velk
