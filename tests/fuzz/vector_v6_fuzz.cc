// Vector delta segments: the trailer, footer, block, page and filter posting
// decoders over arbitrary bytes. The footer's own binding serves as the
// manifest's, so inputs get past the lineage check to the directory checks.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "storage/search/vector/vector_v6_blocks.h"
#include "storage/search/vector/vector_v6_postings.h"
#include "storage/search/vector/vector_v6_reader.h"
#include "storage/store/testing/range_sources.h"

using namespace velk;

namespace {

uint64_t take_u64(const uint8_t*& data, size_t& size) {
  uint64_t v = 0;
  for (int i = 0; i < 8 && size > 0; ++i, ++data, --size) v |= uint64_t{*data} << (8 * i);
  return v;
}

void fuzz_segment(const uint8_t* data, size_t size) {
  if (size < vector_v6::kMinObjectLen) return;
  auto trailer = vector_v6::decode_trailer(std::span<const uint8_t>(data + size - 20, 20));
  if (!trailer || trailer->first == 0 || trailer->first > size - 20) return;
  std::span<const uint8_t> footer_bytes(data + size - 20 - trailer->first, static_cast<size_t>(trailer->first));
  auto footer = vector_v6::decode_footer_bytes(footer_bytes);
  if (!footer) return;
  // The encoding is canonical: what decodes re-encodes to the same bytes.
  auto again = vector_v6::encode_footer(*footer);
  VELK_FUZZ_CHECK(again && std::equal(again->begin(), again->end(), footer_bytes.begin(), footer_bytes.end()),
                  "footer round trip");

  search::SearchSegmentLineage lineage{footer->binding.generation_id, footer->binding.index_name,
                                       footer->binding.catalog_signature, false};
  VectorIndexDescriptor descriptor;
  descriptor.name = footer->binding.index_name;
  descriptor.dim = footer->dimension;
  descriptor.metric = static_cast<VectorMetric>(footer->metric);
  velk::testing::MemoryRangeSource source(std::string(reinterpret_cast<const char*>(data), size));
  auto opened = vector_v6::open(size, source, lineage, footer->binding.segment, descriptor);
  if (!opened) return;
  // The directory checks put every block inside the object.
  auto block = [&](const search::SearchBlockRef& b, std::string_view label) {
    return vector_v6::fetch_block(std::span<const uint8_t>(data + b.offset, b.stored_len), b, label);
  };
  for (const auto& page : opened->footer.pages) {
    if (auto raw = block(page.block, "vector page")) (void)vector_v6::decode_page(*raw, page, footer->dimension);
  }
  const uint64_t rows = footer->binding.segment.live_payload_count;
  for (const auto& e : opened->footer.filters) {
    for (const auto& v : e.values) {
      if (auto raw = block(v.block, "filter posting block")) {
        (void)vector_v6::decode_filter_posting(*raw, rows, v.cardinality,
                                               v.encoding == search::FilterPostingEncoding::Dense);
      }
    }
  }
}

void fuzz_posting(const uint8_t* data, size_t size) {
  const uint64_t rows = take_u64(data, size) % 100000;
  const uint64_t cardinality = take_u64(data, size) % 100000;
  if (size == 0) return;
  const bool dense = *data & 1;
  ++data;
  --size;
  auto set = vector_v6::decode_filter_posting(std::span<const uint8_t>(data, size), rows, cardinality, dense);
  if (!set) return;
  // A decoded posting rebuilds to a posting with the same rows.
  vector_v6::PostingBuilder builder(rows);
  uint64_t count = 0;
  for (uint64_t o = 0; o < rows; ++o) {
    if (!set->contains(o)) continue;
    ++count;
    VELK_FUZZ_CHECK(builder.add(o).has_value(), "decoded ordinals rebuild");
  }
  VELK_FUZZ_CHECK(count == cardinality, "decoded cardinality");
  auto self = vector_v6::union_filter_row_sets(*set, *set, rows);
  VELK_FUZZ_CHECK(self.has_value(), "union with itself");
  for (uint64_t o = 0; o < rows; ++o) VELK_FUZZ_CHECK(self->contains(o) == set->contains(o), "union keeps rows");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  if (mode & 1) {
    fuzz_posting(data + 1, size - 1);
  } else {
    fuzz_segment(data + 1, size - 1);
  }
  return 0;
}
