#include "vector_v6_test_segment.h"

#include <gtest/gtest.h>

#include "storage/search/spool_io.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_reader.h"
#include "storage/search/version_reader.h"
#include "storage/store/testing/range_sources.h"

namespace velk::vector_v6::testing {

NodeId node(uint32_t i) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x42;
  for (int k = 0; k < 4; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  return NodeId::from_bytes(b);
}

VectorIndexDescriptor descriptor(uint32_t dim, VectorMetric metric) {
  VectorIndexDescriptor d;
  d.name = "emb";
  d.label = "Doc";
  d.property = "emb";
  d.dim = dim;
  d.metric = metric;
  d.r = 16;
  d.l_build = 32;
  d.alpha = 1.2f;
  return d;
}

SearchLsmState context() {
  SearchLsmState s;
  s.index_name = "emb";
  s.kind = SearchIndexKind::Vector;
  s.catalog_signature = "search-lsm-v1:abc";
  s.generation_id = Uuid::from_bytes(std::array<uint8_t, 16>{7, 7, 7});
  return s;
}

VectorSegmentIdentity identity(std::vector<std::string> filters) {
  return VectorSegmentIdentity{{{5, 6}}, std::move(filters), Uuid::from_bytes(std::array<uint8_t, 16>{1, 2, 3})};
}

std::string read_object(VectorV6Output& out) {
  std::string bytes(out.length, '\0');
  auto r = search::pread_exact(out.file.fd(), 0, {reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(r);
  return bytes;
}

namespace {

std::vector<uint8_t> fetch(const std::string& object, const search::SearchBlockRef& b, std::string_view label) {
  std::span<const uint8_t> stored(reinterpret_cast<const uint8_t*>(object.data()) + b.offset, b.stored_len);
  auto raw = fetch_block(stored, b, label);
  EXPECT_TRUE(raw) << raw.error().to_string();
  return raw ? *raw : std::vector<uint8_t>{};
}

}  // namespace

DecodedSegment decode_segment(VectorV6Output& out, const VectorIndexDescriptor& d) {
  DecodedSegment seg;
  const std::string object = read_object(out);
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(object);
  auto opened = open(object.size(), *source, search::SearchSegmentLineage::of(context()), out.segment, d);
  EXPECT_TRUE(opened) << opened.error().to_string();
  if (!opened) return seg;
  seg.footer = opened->footer;
  for (const auto& p : seg.footer.pages) {
    auto rows = decode_page(fetch(object, p.block, "vector page"), p, d.dim);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) seg.rows.insert(seg.rows.end(), rows->begin(), rows->end());
  }
  const uint64_t n = seg.rows.size();
  for (const auto& e : seg.footer.filters) {
    auto& values = seg.postings[e.name];
    for (const auto& v : e.values) {
      auto set = decode_filter_posting(fetch(object, v.block, "filter posting block"), n, v.cardinality,
                                       v.encoding == search::FilterPostingEncoding::Dense);
      EXPECT_TRUE(set) << set.error().to_string();
      if (!set) continue;
      auto& ordinals = values[v.value.ordered_key()];
      for (uint64_t o = 0; o < n; ++o) {
        if (set->contains(o)) ordinals.push_back(o);
      }
    }
  }
  auto table = search_delta::read_version_header(source, seg.footer.binding.version_table);
  EXPECT_TRUE(table) << table.error().to_string();
  if (!table) return seg;
  EXPECT_TRUE(search_delta::scrub_version_pages(*table));
  for (size_t p = 0; p < table->directory.size(); ++p) {
    auto records = search_delta::read_version_page(*table, p);
    EXPECT_TRUE(records) << records.error().to_string();
    if (records) seg.versions.insert(seg.versions.end(), records->begin(), records->end());
  }
  return seg;
}

}  // namespace velk::vector_v6::testing
