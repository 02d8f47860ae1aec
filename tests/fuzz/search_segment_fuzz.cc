// Text v4 segments and their version tables: the trailer, footer, block,
// posting, dictionary, filter and version-table decoders over arbitrary
// object bytes. The footer's own lineage serves as the manifest's, so that
// inputs get past the lineage check and reach the block decoders.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "storage/search/text_v4_search.h"
#include "storage/search/version_reader.h"
#include "storage/store/testing/range_sources.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 28) return 0;
  auto trailer = text_v4::decode_trailer(std::span<const uint8_t>(data + size - 20, 20));
  if (!trailer || trailer->first == 0 || trailer->first > size - 20) return 0;
  auto footer = text_v4::decode_footer_bytes(
      std::span<const uint8_t>(data + size - 20 - trailer->first, static_cast<size_t>(trailer->first)));
  if (!footer) return 0;
  SearchLsmState state;
  state.kind = SearchIndexKind::Text;
  state.generation_id = footer->wire.generation_id;
  state.index_name = footer->wire.index_name;
  state.catalog_signature = footer->wire.catalog_signature;
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(bytes);

  // The version table on its own, whatever the rest of the object holds.
  if (auto table = search_delta::read_version_header(source, footer->wire.version_table)) {
    (void)search_delta::scrub_version_pages(*table);
    std::vector<NodeId> ids{footer->wire.version_table.min_node_id, footer->wire.version_table.max_node_id};
    auto found = search_delta::read_version_pages(*table, ids);
    if (found) VELK_FUZZ_CHECK(found->size() == 2, "one slot per requested id");
  }

  auto segment = text_v4::open_segment(source, size, state, footer->wire.segment);
  if (!segment) return 0;
  const auto& s = **segment;
  for (size_t i = 0; i < s.footer.dictionary_blocks.size() && i < 4; ++i) {
    auto block = text_v4::dictionary_block_step(s, i);
    if (!block || block->empty()) continue;
    text::TextQueryTerms q;
    q.terms.push_back(block->front().first);
    q.prefixes.push_back(block->front().first.substr(0, 1));
    text_v4::GlobalBm25Statistics stats;
    stats.document_count = 1000000;
    stats.total_length = 1000000;
    stats.document_frequencies[block->front().first] = 1;
    for (const auto& [term, df] : *block) stats.document_frequencies[term] = 1;
    search::SearchWorkspacePool pool(1ull << 28);
    std::vector<text_v4::NativeFilterClause> clauses;
    for (const auto& p : s.footer.filter_properties) {
      if (!p.values.empty()) clauses.push_back({p.name, {p.values.front().value}});
    }
    auto hits = text_v4::exact_search(s, q, clauses, stats, 10, pool, nullptr);
    if (hits) VELK_FUZZ_CHECK(hits->hits.size() <= 10, "at most k hits");
  }
  return 0;
}
