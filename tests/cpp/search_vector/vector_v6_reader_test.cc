#include "storage/search/vector/vector_v6_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/search/vector/vector_v6_builder.h"
#include "storage/store/testing/range_sources.h"
#include "vector_v6_test_segment.h"

namespace velk {
namespace {

using namespace vector_v6;

NodeId node(uint8_t last) {
  std::array<uint8_t, 16> b{};
  b[15] = last;
  return NodeId::from_bytes(b);
}

// A segment whose footer, directories and manifest entry agree. The reader
// opens it without fetching blocks, so block bytes are filler.
struct Fixture {
  search::SearchSegmentLineage lineage;
  SearchSegmentRef manifest;
  VectorIndexDescriptor descriptor;
  Footer footer;
  uint64_t padding = 0;  // bytes between the last block and the footer

  Fixture() {
    lineage.generation_id = Uuid::from_bytes(std::array<uint8_t, 16>{9, 9});
    lineage.index_name = "emb";
    lineage.catalog_signature = "sig";
    descriptor.name = "emb";
    descriptor.dim = 2;
    descriptor.metric = VectorMetric::Euclidean;

    auto& vt = footer.binding.version_table;
    vt.offset = 8;
    vt.record_count = 4;
    vt.live_count = 3;
    vt.suppress_count = 1;
    vt.page_count = 1;
    vt.length = 160 + 48 * 4 + 80;
    vt.min_node_id = node(1);
    vt.max_node_id = node(4);
    vt.min_lsn = 3;
    vt.max_lsn = 9;
    vt.semantic_digest = 0x1234;
    uint64_t at = 8 + vt.length;
    auto blk = [&](uint32_t stored, uint32_t raw) {
      search::SearchBlockRef b{at, stored, raw, 0, 0x99};
      at += stored;
      return b;
    };
    footer.dimension = 2;
    footer.metric = 2;
    footer.live_delta = 2;
    footer.pages = {VectorPageRef{0, 2, node(1), node(2), 3, 9, blk(30, 88)},
                    VectorPageRef{2, 1, node(4), node(4), 5, 5, blk(20, 48)}};
    search::FilterPropertyEntry genre{"genre", 3, {}};
    genre.values.push_back(search::FilterValueRef{NativeFilterValue(std::string("jazz")), 2,
                                                  search::FilterPostingEncoding::Sparse, blk(5, 2)});
    genre.values.push_back(search::FilterValueRef{NativeFilterValue(std::string("rock")), 1,
                                                  search::FilterPostingEncoding::Dense, blk(6, 8)});
    footer.filters = {genre};

    manifest.format = SearchSegmentFormat::VectorV6;
    manifest.min_lsn = 3;
    manifest.max_lsn = 9;
    manifest.mutation_count = 4;
    manifest.live_payload_count = 3;
    manifest.suppress_count = 1;
    manifest.complete_filter_properties = {"genre"};
    manifest.stats = SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Delta{2}}}};
    seal();
  }

  // Recomputes the digest into the manifest and the binding, as a builder would.
  void seal() {
    manifest.content_xxh3 = *content_digest(footer.binding.version_table, footer.dimension, footer.metric,
                                            footer.live_delta, footer.pages, footer.filters);
    footer.binding.generation_id = lineage.generation_id;
    footer.binding.index_name = lineage.index_name;
    footer.binding.catalog_signature = lineage.catalog_signature;
    footer.binding.segment = manifest;
  }

  std::string object() const {
    const auto& last = footer.filters.back().values.back().block;
    std::string out(kMagic);
    out.resize(last.offset + last.stored_len + padding, 'x');
    auto bytes = *encode_footer(footer);
    out.append(bytes.begin(), bytes.end());
    auto t = encode_trailer(bytes.size(), checksum::crc32(bytes));
    out.append(t.begin(), t.end());
    return out;
  }
};

std::string open_error(const std::string& object, const Fixture& f) {
  velk::testing::MemoryRangeSource source(object);
  auto r = open(object.size(), source, f.lineage, f.manifest, f.descriptor);
  return r ? std::string("ok") : r.error().to_string();
}

TEST(VectorV6Reader, OpensAConsistentSegmentWithTwoRequests) {
  Fixture f;
  const std::string object = f.object();
  velk::testing::MemoryRangeSource source(object);
  auto r = open(object.size(), source, f.lineage, f.manifest, f.descriptor);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->footer, f.footer);
  EXPECT_EQ(r->footer_start, f.footer.filters[0].values[1].block.offset + 6);
  EXPECT_EQ(source.ranges_calls(), 1u);
  EXPECT_EQ(source.range_calls(), 1u);
}

TEST(VectorV6Reader, RefusesBrokenObjects) {
  const std::string pre = "invariant violation: vector v6 ";
  struct Case {
    std::string name;
    std::function<std::string()> run;
    std::string want;
  };
  auto with_object = [](std::function<void(std::string&)> edit) {
    return [edit] {
      Fixture f;
      std::string o = f.object();
      edit(o);
      return open_error(o, f);
    };
  };
  // Edits the fixture; `reseal` keeps the manifest in step with the footer.
  auto with_fixture = [](std::function<void(Fixture&)> edit, bool reseal) {
    return [edit, reseal] {
      Fixture f;
      edit(f);
      if (reseal) f.seal();
      return open_error(f.object(), f);
    };
  };
  auto store_footer = [](Fixture& f) { f.footer.binding.segment = f.manifest; };
  const std::vector<Case> cases = {
      {"27 bytes", [] { return open_error(std::string(27, 'x'), Fixture()); }, pre + "body is too short"},
      {"28 bytes naming a 9-byte footer",
       [] {
         std::string o(kMagic);
         auto t = encode_trailer(9, 0);
         o.append(t.begin(), t.end());
         return open_error(o, Fixture());
       },
       pre + "footer starts before object"},
      {"bad magic", with_object([](std::string& o) { o[0] = 'X'; }), pre + "magic/trailer range probes are malformed"},
      {"bad trailer", with_object([](std::string& o) { o[o.size() - 20] = 'X'; }),
       pre + "trailer magic/length mismatch"},
      {"footer length zero",
       with_object([](std::string& o) { std::fill(o.end() - 12, o.end() - 4, '\0'); }),
       pre + "footer length is invalid"},
      {"flipped footer byte", with_object([](std::string& o) { o[o.size() - 30] ^= 1; }),
       pre + "footer checksum mismatch"},
      {"dimension differs from the descriptor", with_fixture([](Fixture& f) { f.descriptor.dim = 3; }, false),
       pre + "footer configuration is unsupported"},
      {"segment differs from the manifest in one field",
       with_fixture([](Fixture& f) { f.manifest.equal_lsn_conflict_count = 1; }, false),
       "invariant violation: search segment wire footer disagrees with manifest lineage"},
      {"version table min_lsn differs",
       with_fixture([](Fixture& f) { f.footer.binding.version_table.min_lsn = 4; }, true),
       "invariant violation: search segment wire footer disagrees with version-table statistics"},
      {"version table not at offset 8",
       with_fixture(
           [&](Fixture& f) {
             f.footer.binding.version_table.offset = 9;
             f.seal();
             store_footer(f);
           },
           false),
       pre + "version table does not immediately follow magic"},
      {"one flipped digest bit",
       with_fixture(
           [&](Fixture& f) {
             f.manifest.content_xxh3 ^= 1;
             store_footer(f);
           },
           false),
       pre + "footer disagrees with segment statistics/content"},
      {"live delta differs from the stats",
       with_fixture(
           [&](Fixture& f) {
             f.manifest.stats =
                 SearchSegmentStats{SearchSegmentStats::Vector{SearchStatCount{SearchStatCount::Delta{1}}}};
             store_footer(f);
           },
           false),
       pre + "footer disagrees with segment statistics/content"},
      {"second page skips an ordinal", with_fixture([](Fixture& f) { f.footer.pages[1].first_ordinal = 3; }, true),
       pre + "page directory is inconsistent"},
      {"pages out of NodeId order", with_fixture([](Fixture& f) { f.footer.pages[1].first_node_id = node(2); }, true),
       pre + "page directory is inconsistent"},
      {"page gap in the block offsets", with_fixture([](Fixture& f) { f.footer.pages[1].block.offset += 1; }, true),
       pre + "block directory contains an invalid range"},
      {"zero raw digest", with_fixture([](Fixture& f) { f.footer.pages[0].block.xxh3 = 0; }, true),
       pre + "block directory contains invalid limits"},
      {"rows disagree with the live count",
       with_fixture(
           [](Fixture& f) {
             f.manifest.live_payload_count = 2;
             f.footer.binding.version_table.live_count = 2;
             f.footer.binding.version_table.suppress_count = 2;
             f.manifest.suppress_count = 2;
           },
           true),
       pre + "page directory live count is inconsistent"},
      {"filter values out of order",
       with_fixture([](Fixture& f) { std::swap(f.footer.filters[0].values[0].value, f.footer.filters[0].values[1].value); },
                    true),
       pre + "filter directory is inconsistent"},
      {"cardinality above rows", with_fixture([](Fixture& f) { f.footer.filters[0].values[0].cardinality = 4; }, true),
       pre + "filter cardinality is inconsistent"},
      {"sparse posting longer than ten bytes an ordinal",
       with_fixture([](Fixture& f) { f.footer.filters[0].values[0].block.raw_len = 21; }, true),
       pre + "sparse filter length is inconsistent"},
      {"dense posting of the wrong length",
       with_fixture([](Fixture& f) { f.footer.filters[0].values[1].block.raw_len = 16; }, true),
       pre + "dense filter length is inconsistent"},
      {"blocks end before the footer", with_fixture([](Fixture& f) { f.padding = 1; }, true),
       pre + "payload blocks do not end at footer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

TEST(VectorV6Reader, ScansAndFiltersABuiltSegment) {
  const auto d = vector_v6::testing::descriptor(4, VectorMetric::Cosine);
  BuildSettings s;
  s.max_rows_per_page = 16;
  auto b = VectorV6ExternalBuilder::create(d, vector_v6::testing::context(), vector_v6::testing::identity(), s).value();
  std::mt19937 rng(3);
  const std::vector<std::string> genres = {"jazz", "pop", "rock"};
  std::vector<std::pair<std::string, int64_t>> truth;  // per live ordinal
  std::vector<std::vector<float>> vectors;
  for (uint32_t i = 0; i < 300; ++i) {
    VectorPayload p;
    for (int k = 0; k < 4; ++k) p.vector.push_back(float(int(rng() % 9) - 4) + 0.5f);
    const std::string g = genres[rng() % 3];
    const int64_t year = 2000 + rng() % 4;
    p.filters = {{"genre", NativeFilterValue(g)}, {"year", NativeFilterValue(year)}};
    truth.emplace_back(g, year);
    vectors.push_back(p.vector);
    ASSERT_TRUE(b.push({vector_v6::testing::node(i), 1 + i, std::nullopt, p}));
  }
  auto out = std::move(b).finish().value();
  ASSERT_TRUE(out);
  velk::testing::MemoryRangeSource source(vector_v6::testing::read_object(*out));
  auto opened = open(source.bytes().size(), source, search::SearchSegmentLineage::of(vector_v6::testing::context()),
                     out->segment, d);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Footer& f = opened->footer;

  const std::vector<float> query = {1, -2, 0.5f, 3};
  uint64_t ordinal = 0;
  for (size_t p = 0; p < f.pages.size(); ++p) {
    auto rows = read_page(source, f, p);
    ASSERT_TRUE(rows) << rows.error().to_string();
    for (const auto& r : *rows) {
      EXPECT_EQ(r.vector, vectors[ordinal]);
      EXPECT_EQ(score_row(0, r.vector, query), static_cast<float>(vector_metric_score(0, vectors[ordinal], query)));
      ++ordinal;
    }
  }
  EXPECT_EQ(ordinal, 300u);
  EXPECT_EQ(score_row(0, vectors[0], std::vector<float>(4, 0.0f)), 0.0f);

  const std::vector<FilterClause> clauses = {
      {"genre", {NativeFilterValue(std::string("jazz")), NativeFilterValue(std::string("rock")),
                 NativeFilterValue(std::string("blues"))}},
      {"year", {NativeFilterValue(int64_t{2001})}},
      {"unindexed", {NativeFilterValue(true)}},
  };
  auto set = query_filter_rows(source, f, clauses);
  ASSERT_TRUE(set && set->has_value()) << (set ? "none" : set.error().to_string());
  for (uint64_t o = 0; o < 300; ++o) {
    const bool want = truth[o].first != "pop" && truth[o].second == 2001;
    EXPECT_EQ((*set)->contains(o), want) << o;
  }
  auto none = query_filter_rows(source, f, std::span(clauses).subspan(2));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto empty = query_filter_rows(source, f, std::vector<FilterClause>{{"genre", {NativeFilterValue(std::string("x"))}}});
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_FALSE((*empty)->contains(0));
}

}  // namespace
}  // namespace velk
