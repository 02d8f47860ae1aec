// Legacy text index bodies over arbitrary bytes: the v2 body decoder (the
// input behind the v2 magic), the text v3 whole-object decode with the
// in-memory search, the ranged open and search, and the posting and
// dictionary block decoders on the raw input itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "storage/search/text_in_memory.h"
#include "storage/store/testing/range_sources.h"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  if (auto records = text_v3::decode_posting_block(bytes, 1u << 20)) {
    VELK_FUZZ_CHECK(records->size() <= 256, "record limit");
    for (size_t i = 1; i < records->size(); ++i) {
      VELK_FUZZ_CHECK((*records)[i - 1].ordinal < (*records)[i].ordinal, "ordinals ascend");
    }
  }
  (void)text_v3::decode_dictionary_block(bytes);

  static const search::SearchWorkspacePool pool(uint64_t{1} << 34);
  if (auto v2 = text_index::decode_legacy_body("VELKFT02" + bytes)) {
    VELK_FUZZ_CHECK(v2->node_ids.size() == v2->document_count, "one id per document");
    text::TextQueryTerms q;
    if (!v2->postings.empty()) {
      q.terms.push_back(v2->postings.begin()->first);
      q.phrases.push_back({v2->postings.begin()->first, v2->postings.rbegin()->first});
    }
    auto hits = text_index::search_in_memory(*v2, std::nullopt, q, 1 << 20, pool);
    (void)hits;
  }
  auto whole = text_v3::decode_whole(bytes);
  if (whole) {
    VELK_FUZZ_CHECK(whole->node_ids.size() == whole->footer.document_count, "one id per document");
    VELK_FUZZ_CHECK(whole->terms.size() == whole->footer.term_count, "declared term count");
    text::TextQueryTerms q;
    if (!whole->terms.empty()) {
      q.terms.push_back(whole->terms.begin()->first);
      q.phrases.push_back({whole->terms.begin()->first, whole->terms.rbegin()->first});
      q.prefixes.push_back(whole->terms.rbegin()->first.substr(0, 1));
    }
    const auto index = text_index::from_text_v3(std::move(*whole));
    auto hits = text_index::search_in_memory(index, 5, q, text_v3::kDefaultResultByteLimit, pool);
    if (hits) VELK_FUZZ_CHECK(hits->size() <= 5, "at most k hits");
  }
  auto source = std::make_shared<velk::testing::MemoryRangeSource>(bytes);
  auto reader = text_v3::open_ranged(source, size);
  if (!reader) return 0;
  const auto& dir = (*reader)->footer.dictionary_blocks;
  text::TextQueryTerms q;
  for (size_t i = 0; i < dir.size() && i < 3; ++i) {
    q.terms.push_back(dir[i].first_term);
    q.prefixes.push_back(dir[i].last_term.substr(0, 1));
  }
  std::sort(q.terms.begin(), q.terms.end());
  q.terms.erase(std::unique(q.terms.begin(), q.terms.end()), q.terms.end());
  std::sort(q.prefixes.begin(), q.prefixes.end());
  q.prefixes.erase(std::unique(q.prefixes.begin(), q.prefixes.end()), q.prefixes.end());
  text_v3::TextV3SearchState state;
  auto hits = text_v3::ranged_search(**reader, q, 5, state, text_v3::kDefaultResultByteLimit, pool, nullptr);
  if (hits) VELK_FUZZ_CHECK(hits->size() <= 5, "at most k hits");
  return 0;
}
