// Vector base objects, their spool rows and the read-only vector graphs:
// the decoders over arbitrary bytes. The first byte picks the decoder.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "storage/search/vector/vector_graph.h"
#include "storage/search/vector/vector_v5_reader.h"
#include "storage/search/vector/vector_v5_spool.h"
#include "storage/store/testing/range_sources.h"

using namespace velk;

namespace {

void fuzz_object(const uint8_t* data, size_t size) {
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(std::string(reinterpret_cast<const char*>(data), size));
  auto reader = vector_v5::open(source, size);
  if (!reader) return;
  // The encoding is canonical: what decodes re-encodes to the same bytes.
  const auto& f = (*reader)->footer;
  byte_codec::ByteWriter w;
  vector_v5::encode_footer(w, f);
  VELK_FUZZ_CHECK(w.size() == (*reader)->object_len - 20 - (*reader)->footer_offset, "footer round trip length");
  VELK_FUZZ_CHECK(w.size() == vector_v5::footer_encoded_len(f), "footer length formula");
  for (const auto& page : f.pages) {
    const auto& b = page.navigation;
    auto raw = vector_v5::decode_block(std::span<const uint8_t>(data + b.offset, b.stored_len), b, "navigation page");
    if (!raw) continue;
    VELK_FUZZ_CHECK(raw->size() == b.raw_len, "decoded block length");
    (void)vector_v5::decode_navigation_page(*raw);
  }
}

void fuzz_navigation(const uint8_t* data, size_t size) {
  auto page = vector_v5::decode_navigation_page(std::span<const uint8_t>(data, size));
  if (!page) return;
  byte_codec::ByteWriter w;
  vector_v5::encode_navigation_page(w, *page);
  // Repeated map keys collapse, so only a page without them re-encodes whole.
  VELK_FUZZ_CHECK(w.size() <= size, "navigation page re-encodes no longer");
  auto again = vector_v5::decode_navigation_page(w.view());
  VELK_FUZZ_CHECK(again && *again == *page, "navigation page round trip");
}

void fuzz_spool_row(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const uint64_t dimension = data[0] % 8;
  auto row = vector_v5::decode_spool_payload(std::string(reinterpret_cast<const char*>(data + 1), size - 1), dimension);
  if (!row) return;
  VELK_FUZZ_CHECK(row->components.size() == dimension, "spool row dimension");
  VELK_FUZZ_CHECK(row->payload.size() == size - 1, "spool row keeps its payload");
}

void fuzz_graph(const uint8_t* data, size_t size) {
  auto g = vector_graph::decode(std::span<const uint8_t>(data, size));
  if (!g) return;
  const uint64_t n = g->rows();
  VELK_FUZZ_CHECK(n == 0 || g->entry < n, "entry in range");
  for (const auto& list : g->neighbors) {
    for (uint32_t x : list) VELK_FUZZ_CHECK(x < n, "neighbour in range");
  }
  // Searches over a validated graph never leave it.
  std::vector<float> q(g->dimension, 0.5f);
  auto hits = vector_graph::search_unfiltered(*g, q, 5, 8);
  VELK_FUZZ_CHECK(hits.size() <= std::min<uint64_t>(n, 5), "hit count");
  std::vector<VectorGraphFilter> filters;
  for (const auto& [prop, keys] : g->postings) filters.push_back({prop, {Value::boolean(true), Value::str("x")}});
  (void)vector_graph::search(*g, q, 5, 8, filters);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: fuzz_object(data + 1, size - 1); break;
    case 1: fuzz_navigation(data + 1, size - 1); break;
    case 2: fuzz_spool_row(data + 1, size - 1); break;
    default: fuzz_graph(data + 1, size - 1); break;
  }
  return 0;
}
