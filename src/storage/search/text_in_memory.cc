#include "storage/search/text_in_memory.h"

#include <algorithm>
#include <queue>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/result.h"
#include "storage/search/scored_documents.h"
#include "storage/text/bm25.h"

namespace velk::text_index {

using byte_codec::saturating_add;
using byte_codec::saturating_mul;
using text_v3::kHitBytes;
using text_v3::TextV3Hit;

namespace {

constexpr size_t kMaxPrefixTerms = 64;

// Better: higher score by the total order, then smaller NodeId.
bool better(const TextV3Hit& a, const TextV3Hit& b) {
  const int64_t ka = search::total_order_key(a.score);
  const int64_t kb = search::total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.node_id < b.node_id;
}

struct BetterHit {
  bool operator()(const TextV3Hit& a, const TextV3Hit& b) const { return better(a, b); }
};

const TextIndexPosting* posting_at(const std::vector<TextIndexPosting>& list, uint32_t ordinal) {
  const auto it = std::lower_bound(list.begin(), list.end(), ordinal,
                                   [](const TextIndexPosting& p, uint32_t o) { return p.ordinal < o; });
  return it != list.end() && it->ordinal == ordinal ? &*it : nullptr;
}

// Ordinals where the phrase occurs.
std::unordered_set<uint32_t> phrase_matches(const InMemoryTextIndex& index, const std::vector<std::string>& phrase) {
  std::unordered_set<uint32_t> out;
  std::vector<const std::vector<TextIndexPosting>*> lists;
  for (const auto& token : phrase) {
    const auto it = index.postings.find(token);
    if (it == index.postings.end()) return out;
    lists.push_back(&it->second);
  }
  if (lists.empty()) return out;
  for (const auto& first : *lists[0]) {
    std::vector<const TextIndexPosting*> at{&first};
    for (size_t i = 1; i < lists.size() && at.size() == i; ++i) {
      if (const auto* p = posting_at(*lists[i], first.ordinal)) at.push_back(p);
    }
    if (at.size() != lists.size()) continue;
    bool matched = lists.size() == 1 && !first.positions.empty();
    for (size_t k = 0; !matched && k < first.positions.size(); ++k) {
      matched = true;
      for (size_t i = 1; matched && i < at.size(); ++i) {
        const uint64_t want = uint64_t{first.positions[k]} + i;
        matched = want <= UINT32_MAX &&
                  std::binary_search(at[i]->positions.begin(), at[i]->positions.end(), static_cast<uint32_t>(want));
      }
    }
    if (matched) out.insert(first.ordinal);
  }
  return out;
}

std::unexpected<StorageError> fail(std::string_view m) { return std::unexpected(StorageError::invariant(m)); }

constexpr std::string_view kV2Magic = "VELKFT02";

byte_codec::CodecResult<InMemoryTextIndex> decode_v2_fields(byte_codec::ByteReader& r) {
  InMemoryTextIndex index;
  index.document_count = VELK_TRY(r.u32());
  index.total_tokens = VELK_TRY(r.u64());
  const uint64_t n = VELK_TRY(r.seq_len(16));
  index.node_ids.reserve(byte_codec::reserve_hint(n, sizeof(NodeId)));
  for (uint64_t i = 0; i < n; ++i) index.node_ids.emplace_back(VELK_TRY(r.fixed<16>()));
  const uint64_t m = VELK_TRY(r.seq_len(4));
  index.document_lengths.reserve(byte_codec::reserve_hint(m, 4));
  for (uint64_t i = 0; i < m; ++i) index.document_lengths.push_back(VELK_TRY(r.u32()));
  const uint64_t t = VELK_TRY(r.seq_len(16));
  for (uint64_t i = 0; i < t; ++i) {
    std::string term = VELK_TRY(r.str());
    const uint64_t p = VELK_TRY(r.seq_len(16));
    std::vector<TextIndexPosting> list;
    list.reserve(byte_codec::reserve_hint(p, sizeof(TextIndexPosting)));
    for (uint64_t j = 0; j < p; ++j) {
      TextIndexPosting posting;
      posting.ordinal = VELK_TRY(r.u32());
      posting.term_frequency = VELK_TRY(r.u32());
      const uint64_t q = VELK_TRY(r.seq_len(4));
      posting.positions.reserve(byte_codec::reserve_hint(q, 4));
      for (uint64_t k = 0; k < q; ++k) posting.positions.push_back(VELK_TRY(r.u32()));
      list.push_back(std::move(posting));
    }
    // A term listed twice keeps its later list.
    index.postings.insert_or_assign(std::move(term), std::move(list));
  }
  return index;
}

// What the searches rely on: one length per document, ordinals inside the
// table, ordinals and positions strictly ascending.
StorageResult<void> check_v2(const InMemoryTextIndex& index) {
  if (index.node_ids.size() != index.document_count || index.document_lengths.size() != index.document_count) {
    return fail("text index v2 node_ids, document_lengths and document_count disagree");
  }
  for (const auto& [term, list] : index.postings) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].ordinal >= index.document_count) {
        return fail(fmt::format("text index v2 posting ordinal {} is outside the document table", list[i].ordinal));
      }
      if (i > 0 && list[i].ordinal <= list[i - 1].ordinal) {
        return fail(fmt::format("text index v2 postings of {} do not ascend by ordinal", term));
      }
      const auto& pos = list[i].positions;
      if (std::adjacent_find(pos.begin(), pos.end(), std::greater_equal<uint32_t>()) != pos.end()) {
        return fail(fmt::format("text index v2 positions of {} do not ascend", term));
      }
    }
  }
  return {};
}

}  // namespace

StorageResult<InMemoryTextIndex> decode_legacy_body(std::string_view body) {
  if (body.size() < 8) return fail("text index body too short for magic");
  const std::string_view magic = body.substr(0, 8);
  if (magic == text_v3::kMagic) return from_text_v3(VELK_TRY(text_v3::decode_whole(body)));
  if (magic != kV2Magic) {
    std::string list;
    for (size_t i = 0; i < magic.size(); ++i) {
      list += fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<unsigned>(static_cast<uint8_t>(magic[i])));
    }
    return fail(fmt::format("text index magic mismatch: [{}]", list));
  }
  byte_codec::ByteReader r(body.substr(8));
  auto decoded = decode_v2_fields(r);
  if (!decoded) return fail(fmt::format("text index v2 decode failed: {}", decoded.error().message()));
  VELK_TRY(check_v2(*decoded));
  decoded->sorted_node_ids = decoded->node_ids;
  std::sort(decoded->sorted_node_ids.begin(), decoded->sorted_node_ids.end());
  return std::move(*decoded);
}

InMemoryTextIndex from_text_v3(text_v3::DecodedTextV3 decoded) {
  InMemoryTextIndex index;
  index.document_count = decoded.footer.document_count;
  index.total_tokens = decoded.footer.total_tokens;
  index.node_ids = std::move(decoded.node_ids);
  index.document_lengths = std::move(decoded.document_lengths);
  index.postings = std::move(decoded.terms);
  index.sorted_node_ids = index.node_ids;
  std::sort(index.sorted_node_ids.begin(), index.sorted_node_ids.end());
  return index;
}

uint64_t max_result_bytes() {
  return search::env_usize("VELKDB_SEARCH_MAX_RESULT_BYTES", text_v3::kDefaultResultByteLimit);
}

StorageResult<std::vector<TextV3Hit>> search_in_memory(const InMemoryTextIndex& index, std::optional<uint64_t> k,
                                                       const text::TextQueryTerms& query, uint64_t result_byte_limit,
                                                       const search::SearchWorkspacePool& pool) {
  const uint64_t n = index.document_count;
  const uint64_t keep = k ? std::min(*k, n) : std::min(n, result_byte_limit / kHitBytes + 1);
  const uint64_t per_document = query.phrases.empty() ? 64 : 160;
  auto lease = VELK_TRY(pool.acquire("legacy full-text search",
                                     saturating_add(saturating_mul(keep, kHitBytes), saturating_mul(n, per_document))));
  const double avgdl = n == 0 ? 1.0 : std::max(static_cast<double>(index.total_tokens) / static_cast<double>(n), 1.0);

  std::set<std::string, std::less<>> lookup(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) lookup.insert(phrase.begin(), phrase.end());
  for (const auto& prefix : query.prefixes) {
    size_t taken = 0;
    for (auto it = index.postings.lower_bound(prefix);
         it != index.postings.end() && it->first.starts_with(prefix) && taken < kMaxPrefixTerms; ++it, ++taken) {
      lookup.insert(it->first);
    }
  }

  std::optional<std::unordered_set<uint32_t>> filter;
  for (const auto& phrase : query.phrases) {
    auto matches = phrase_matches(index, phrase);
    if (filter) std::erase_if(matches, [&](uint32_t o) { return !filter->contains(o); });
    filter = std::move(matches);
    if (filter->empty()) return std::vector<TextV3Hit>();
  }

  std::unordered_map<uint32_t, double> scores;
  for (const auto& term : lookup) {
    const auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    const double idf = text::bm25_idf(n, it->second.size());
    for (const auto& p : it->second) {
      if (filter && !filter->contains(p.ordinal)) continue;
      const double w =
          p.term_frequency == 0
              ? 0.0
              : text::bm25_term_score(p.term_frequency, index.document_lengths[p.ordinal], avgdl, idf);
      scores[p.ordinal] += w;
    }
  }

  std::priority_queue<TextV3Hit, std::vector<TextV3Hit>, BetterHit> heap;
  for (const auto& [ordinal, score] : scores) {
    if (keep == 0) break;
    TextV3Hit hit{index.node_ids[ordinal], score};
    if (heap.size() < keep) {
      heap.push(hit);
    } else if (better(hit, heap.top())) {
      heap.pop();
      heap.push(hit);
    }
  }
  std::vector<TextV3Hit> hits;
  hits.reserve(heap.size());
  for (; !heap.empty(); heap.pop()) hits.push_back(heap.top());
  std::sort(hits.begin(), hits.end(), better);
  if (!k && hits.size() > result_byte_limit / kHitBytes) {
    return std::unexpected(StorageError(StorageError::SearchResultLimitExceeded{
        "full-text", saturating_mul(hits.size(), kHitBytes), result_byte_limit}));
  }
  return hits;
}

}  // namespace velk::text_index
