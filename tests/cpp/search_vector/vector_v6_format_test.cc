#include "storage/search/vector/vector_v6_format.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/checksum.h"

namespace velk {
namespace {

using namespace vector_v6;

NodeId node(uint8_t last, uint8_t first = 0) {
  std::array<uint8_t, 16> b{};
  b[0] = first;
  b[15] = last;
  return NodeId::from_bytes(b);
}

search::SearchBlockRef block(uint64_t offset, uint32_t len, uint64_t xxh3) {
  return search::SearchBlockRef{offset, len, len + 10, 0xC0FFEE, xxh3};
}

Footer sample_footer() {
  Footer f;
  f.binding.generation_id = Uuid::from_bytes(std::array<uint8_t, 16>{1, 2, 3});
  f.binding.index_name = "emb";
  f.binding.catalog_signature = "sig";
  f.binding.segment.format = SearchSegmentFormat::VectorV6;
  f.binding.segment.live_payload_count = 3;
  f.binding.segment.complete_filter_properties = {"genre"};
  f.binding.version_table.offset = 8;
  f.binding.version_table.record_count = 4;
  f.dimension = 3;
  f.metric = 2;
  f.live_delta = -2;
  f.pages = {VectorPageRef{0, 2, node(1), node(2), 5, 9, block(300, 40, 77)},
             VectorPageRef{2, 1, node(3), node(3), 4, 4, block(340, 20, 78)}};
  search::FilterPropertyEntry genre{"genre", 3, {}};
  genre.values.push_back(search::FilterValueRef{NativeFilterValue(std::string("jazz")), 2,
                                                search::FilterPostingEncoding::Sparse, block(360, 3, 79)});
  f.filters = {genre};
  return f;
}

std::string err_of(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

TEST(VectorV6Footer, RoundTripsAndSizesThePageDirectory) {
  const Footer f = sample_footer();
  auto bytes = encode_footer(f);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto back = decode_footer_bytes(*bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, f);

  Footer more = f;
  more.pages.push_back(f.pages[1]);
  EXPECT_EQ(encode_footer(more)->size(), bytes->size() + kPageRefLen);
  // The signed live delta survives as two's complement.
  EXPECT_EQ(decode_footer_bytes(*bytes)->live_delta, -2);
}

TEST(VectorV6Footer, DecodeRefusesMalformedBytes) {
  auto good = *encode_footer(sample_footer());
  auto with = [&](auto edit) {
    auto b = good;
    edit(b);
    return err_of(decode_footer_bytes(b));
  };
  EXPECT_EQ(err_of(decode_footer_bytes({})), "invariant violation: vector v6 footer length is invalid");
  // The variant follows the u16 version. Counted back from the end: the
  // filter list, its count, two page entries, the page count, the live delta
  // and then the metric.
  const size_t metric_at = good.size() - (4 + 8 + 8 + 2 * kPageRefLen + 8) - ([&] {
                             byte_codec::ByteWriter w;
                             for (const auto& e : sample_footer().filters) e.encode(w);
                             return w.size();
                           })();
  struct Case {
    std::string name;
    std::string got;
  };
  const std::vector<Case> cases = {
      {"variant 1", with([](auto& b) { b[2] = 1; })},
      {"metric 3", with([&](auto& b) { b[metric_at] = 3; })},
      {"trailing byte", with([](auto& b) { b.push_back(0); })},
      {"truncated", with([](auto& b) { b.pop_back(); })},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.got.starts_with("invariant violation: vector v6 footer decode failed: ")) << c.name << ": " << c.got;
  }
  auto metric_two = good;
  metric_two[metric_at] = 1;
  EXPECT_EQ(decode_footer_bytes(metric_two)->metric, 1u);  // the offset above really is the metric
}

TEST(VectorV6ContentDigest, BindsContentButNotLineage) {
  const Footer f = sample_footer();
  auto digest = [](const Footer& g) {
    return *content_digest(g.binding.version_table, g.dimension, g.metric, g.live_delta, g.pages, g.filters);
  };
  const uint64_t base = digest(f);
  EXPECT_NE(base, 0u);

  // Golden: domain string, digest version 6, variant 0, then the fields.
  byte_codec::ByteWriter w;
  w.str("VelkDB/VectorV6Content/v1");
  w.u16(6);
  w.u32(0);
  f.binding.version_table.encode(w);
  w.u32(3);
  w.u32(2);
  w.i64(-2);
  w.u64(2);
  for (const auto& p : f.pages) p.encode(w);
  w.u64(1);
  f.filters[0].encode(w);
  EXPECT_EQ(base, checksum::xxh3_64_nonzero(w.view()));

  std::vector<std::pair<std::string, Footer>> changed;
  auto edit = [&](std::string name, auto fn) {
    Footer g = f;
    fn(g);
    changed.emplace_back(std::move(name), std::move(g));
  };
  edit("page crc", [](Footer& g) { g.pages[1].block.crc32 ^= 1; });
  edit("page raw digest", [](Footer& g) { g.pages[0].block.xxh3 ^= 1; });
  edit("posting crc", [](Footer& g) { g.filters[0].values[0].block.crc32 ^= 1; });
  edit("version table", [](Footer& g) { g.binding.version_table.min_lsn = 1; });
  edit("live delta", [](Footer& g) { g.live_delta = 2; });
  for (const auto& [name, g] : changed) EXPECT_NE(digest(g), base) << name;

  Footer renamed = f;
  renamed.binding.index_name = "other";
  renamed.binding.catalog_signature = "other";
  EXPECT_EQ(digest(renamed), base);
}

TEST(VectorV6Trailer, RoundTripsAndChecksItsMagic) {
  auto t = encode_trailer(1234, 0xDEADBEEF);
  auto back = decode_trailer(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 1234u);
  EXPECT_EQ(back->second, 0xDEADBEEFu);
  EXPECT_EQ(std::string(t.begin(), t.begin() + 8), "VVG6END!");
  t[0] = 'X';
  EXPECT_EQ(err_of(decode_trailer(t)), "invariant violation: vector v6 trailer magic/length mismatch");
  EXPECT_EQ(err_of(decode_trailer(std::span<const uint8_t>(t).first(19))),
            "invariant violation: vector v6 trailer magic/length mismatch");
}

TEST(VectorV6Page, RoundTripsAndChecksRowsAgainstTheDirectory) {
  const std::vector<VectorRow> rows = {{node(1), 7, 0x11, {1, -0.0f, 3}}, {node(2, 1), 5, 0x22, {4, 5, 6}}};
  auto raw = encode_page(3, rows);
  EXPECT_EQ(raw.size(), 96u);  // 8 + 2 * (32 + 4 * 3)
  const VectorPageRef ref{0, 2, node(1), node(2, 1), 5, 7, {}};
  auto back = decode_page(raw, ref, 3);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, rows);
  EXPECT_TRUE(std::signbit((*back)[0].vector[1]));

  auto put_f32 = [](std::vector<uint8_t>& b, size_t at, float x) {
    uint32_t u = std::bit_cast<uint32_t>(x);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(u >> (8 * i));
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> raw;
    VectorPageRef ref;
    uint32_t dimension;
    std::string want;
  };
  auto edited = [&](auto fn) {
    auto b = raw;
    fn(b);
    return b;
  };
  auto with_ref = [&](auto fn) {
    VectorPageRef r = ref;
    fn(r);
    return r;
  };
  const std::string pre = "invariant violation: vector v6 page ";
  const std::vector<Case> cases = {
      {"short header", {1, 0, 0}, ref, 3, pre + "header is inconsistent"},
      {"row count differs", raw, with_ref([](auto& r) { r.rows = 3; }), 3, pre + "header is inconsistent"},
      {"dimension differs", raw, ref, 4, pre + "header is inconsistent"},
      {"one byte short", edited([](auto& b) { b.pop_back(); }), ref, 3, pre + "length is inconsistent"},
      {"LSN zero", edited([](auto& b) { std::fill(b.begin() + 8 + 16, b.begin() + 8 + 24, 0); }), ref, 3,
       pre + "contains LSN zero"},
      {"NaN component", edited([&](auto& b) { put_f32(b, 8 + 44 + 32, std::nanf("")); }), ref, 3,
       pre + "contains a non-finite component"},
      {"infinite component", edited([&](auto& b) { put_f32(b, 8 + 32 + 8, -INFINITY); }), ref, 3,
       pre + "contains a non-finite component"},
      {"first NodeId", raw, with_ref([](auto& r) { r.first_node_id = node(0); }), 3,
       pre + "disagrees with its directory entry"},
      {"last NodeId", raw, with_ref([](auto& r) { r.last_node_id = node(3, 1); }), 3,
       pre + "disagrees with its directory entry"},
      {"min LSN", raw, with_ref([](auto& r) { r.min_lsn = 4; }), 3, pre + "disagrees with its directory entry"},
      {"max LSN", raw, with_ref([](auto& r) { r.max_lsn = 8; }), 3, pre + "disagrees with its directory entry"},
  };
  for (const auto& c : cases) EXPECT_EQ(err_of(decode_page(c.raw, c.ref, c.dimension)), c.want) << c.name;

  // Rows out of order, with a directory entry that matches the ends.
  const std::vector<VectorRow> unsorted = {rows[1], rows[0]};
  const VectorPageRef uref{0, 2, node(2, 1), node(1), 5, 7, {}};
  EXPECT_EQ(err_of(decode_page(encode_page(3, unsorted), uref, 3)), pre + "disagrees with its directory entry");
}

}  // namespace
}  // namespace velk
