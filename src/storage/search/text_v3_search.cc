#include "storage/search/text_v3_search.h"

#include <algorithm>
#include <queue>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/result.h"
#include "storage/search/scored_documents.h"
#include "storage/text/bm25.h"

namespace velk::text_v3 {

using byte_codec::saturating_add;
using byte_codec::saturating_mul;

namespace {

std::unexpected<StorageError> fail(std::string_view m) { return std::unexpected(StorageError::invariant(m)); }

// First directory entry whose last term is not smaller than `term`.
size_t lower_bound_entry(std::span<const DictionaryBlockRef> directory, std::string_view term) {
  return std::partition_point(directory.begin(), directory.end(),
                              [&](const DictionaryBlockRef& d) { return d.last_term < term; }) -
         directory.begin();
}

StorageResult<uint64_t> block_end(const BlockRef& b, uint64_t footer_offset, std::string_view overlap) {
  uint64_t end = 0;
  if (__builtin_add_overflow(b.offset, uint64_t{b.stored_len}, &end)) return fail("text v3 block range overflows u64");
  if (end > footer_offset) return fail(overlap);
  return end;
}

uint64_t planning_estimate(const TextV3Reader& reader, const std::set<std::string, std::less<>>& terms,
                           const text::TextQueryTerms& query) {
  const auto& dir = reader.footer.dictionary_blocks;
  uint64_t bytes = 1048576;
  std::set<size_t> blocks;
  for (const auto& t : terms) {
    bytes = saturating_add(bytes, 64 + t.size());
    if (auto b = find_dictionary_block(dir, t)) blocks.insert(*b);
  }
  for (const auto& p : query.prefixes) {
    const size_t at = lower_bound_entry(dir, p);
    for (size_t b = at; b < std::min(dir.size(), at + 2); ++b) blocks.insert(b);
  }
  for (size_t b : blocks) {
    bytes = saturating_add(bytes, saturating_add(dir[b].block.stored_len, saturating_mul(4, dir[b].block.raw_len)));
  }
  return bytes;
}

uint64_t posting_estimate(const std::map<std::string, TermEntry, std::less<>>& found, std::optional<uint64_t> k,
                          uint64_t documents, uint64_t result_byte_limit) {
  uint64_t bytes = saturating_add(1048576, saturating_mul(128, found.size()));
  for (const auto& [term, e] : found) {
    uint64_t max_stored = 0;
    uint64_t max_raw = 0;
    for (const auto& b : e.posting_blocks) {
      max_stored = std::max<uint64_t>(max_stored, b.block.stored_len);
      max_raw = std::max<uint64_t>(max_raw, b.block.raw_len);
    }
    uint64_t t = saturating_add(saturating_mul(2, term.size()), 32);
    t = saturating_add(t, saturating_mul(40, e.posting_blocks.size()));
    t = saturating_add(t, saturating_add(max_stored, saturating_mul(5, max_raw)));
    bytes = saturating_add(bytes, saturating_add(t, 10240));
  }
  const uint64_t allowance = k ? saturating_mul(kHitBytes, std::min(*k, documents))
                               : std::min(result_byte_limit, saturating_mul(kHitBytes, documents));
  return saturating_add(bytes, allowance);
}

// Whether every phrase occurs at the candidate; every phrase term has a cursor.
bool phrases_match(uint32_t candidate, const std::vector<std::vector<std::string>>& phrases,
                   const std::map<std::string, size_t, std::less<>>& cursor_of,
                   const std::vector<PostingCursor>& cursors) {
  const auto at_candidate = [&](const std::string& term) -> const PostingRecord* {
    const auto& c = cursors[cursor_of.find(term)->second];
    return c.has_record() && c.record().ordinal == candidate ? &c.record() : nullptr;
  };
  for (const auto& phrase : phrases) {
    if (phrase.empty()) continue;
    const PostingRecord* first = at_candidate(phrase.front());
    if (first == nullptr) return false;
    bool matched = phrase.size() == 1;
    for (size_t p = 0; !matched && p < first->positions.size(); ++p) {
      matched = true;
      for (size_t i = 1; matched && i < phrase.size(); ++i) {
        const uint64_t want = uint64_t{first->positions[p]} + i;
        const PostingRecord* rec = at_candidate(phrase[i]);
        matched = rec != nullptr && want <= UINT32_MAX &&
                  std::binary_search(rec->positions.begin(), rec->positions.end(), static_cast<uint32_t>(want));
      }
    }
    if (!matched) return false;
  }
  return true;
}

// Heap order: the root is the worst hit (lower score, then larger ordinal).
struct BetterHit {
  bool operator()(const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) const {
    const int64_t ka = search::total_order_key(a.first);
    const int64_t kb = search::total_order_key(b.first);
    if (ka != kb) return ka > kb;
    return a.second < b.second;
  }
};

StorageResult<std::map<uint32_t, NodeId>> resolve_ordinals(const TextV3Reader& reader, std::vector<uint32_t> ordinals) {
  std::map<uint32_t, NodeId> out;
  if (ordinals.empty()) return out;
  std::sort(ordinals.begin(), ordinals.end());
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  if (ordinals.back() >= reader.footer.document_count) return fail("text v3 result ordinal exceeds the document table");
  // Gaps of up to four unwanted entries are cheaper read than requested apart.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (uint32_t o : ordinals) {
    if (!spans.empty() && o <= std::min<uint64_t>(uint64_t{spans.back().second} + 5, UINT32_MAX)) {
      spans.back().second = o;
    } else {
      spans.emplace_back(o, o);
    }
  }
  const std::unordered_set<uint32_t> wanted(ordinals.begin(), ordinals.end());
  const uint64_t base = reader.footer.document_table_offset;
  for (size_t group = 0; group < spans.size(); group += kSpansPerRequest) {
    const size_t end = std::min(spans.size(), group + kSpansPerRequest);
    std::vector<ByteRange> ranges;
    for (size_t s = group; s < end; ++s) {
      uint64_t start = 0;
      uint64_t stop = 0;
      if (__builtin_add_overflow(base, kDocumentEntryLen * spans[s].first, &start) ||
          __builtin_add_overflow(base, kDocumentEntryLen * (uint64_t{spans[s].second} + 1), &stop)) {
        return fail("text v3 document span offset overflows u64");
      }
      ranges.push_back({start, stop});
    }
    auto buffers = VELK_TRY(reader.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) return fail("text v3 range source returned the wrong document span count");
    for (size_t s = group; s < end; ++s) {
      const auto [first, last] = spans[s];
      if (last < first) return fail("text v3 document span is reversed");
      const Bytes& buf = buffers[s - group];
      const uint64_t expected = kDocumentEntryLen * (uint64_t{last} - first + 1);
      if (buf.size() != expected) {
        return fail(fmt::format("text v3 document span range returned {} bytes, expected {}", buf.size(), expected));
      }
      for (uint64_t offset = 0; offset <= uint64_t{last} - first; ++offset) {
        const uint64_t ordinal = first + offset;
        if (ordinal > UINT32_MAX) return fail("text v3 document ordinal overflows u32");
        if (!wanted.contains(static_cast<uint32_t>(ordinal))) continue;
        const uint64_t at = kDocumentEntryLen * offset;
        if (at + 16 > buf.size()) return fail("text v3 document id lies outside its span");
        const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + at;
        out.emplace(static_cast<uint32_t>(ordinal), NodeId::from_bytes(std::span<const uint8_t, 16>(p, 16)));
      }
    }
  }
  return out;
}

}  // namespace

std::optional<size_t> find_dictionary_block(std::span<const DictionaryBlockRef> directory, std::string_view term) {
  const size_t at = lower_bound_entry(directory, term);
  if (at == directory.size() || directory[at].first_term > term) return std::nullopt;
  return at;
}

StorageResult<const std::vector<TermEntry>*> fetch_dictionary_block(const TextV3Reader& reader, DictionaryCache& cache,
                                                                    size_t index) {
  if (auto it = cache.find(index); it != cache.end()) return &it->second;
  const auto& dir = reader.footer.dictionary_blocks;
  if (index >= dir.size()) return fail(fmt::format("text v3 dictionary block {} is absent", index));
  const BlockRef& b = dir[index].block;
  const uint64_t end = VELK_TRY(block_end(b, reader.footer_offset, "text v3 dictionary block overlaps the footer"));
  auto stored = VELK_TRY(reader.source->read_range(b.offset, end));
  const std::string raw = VELK_TRY(decode_block("dictionary", stored.view(), b));
  auto entries = VELK_TRY(decode_dictionary_block(raw));
  VELK_TRY(check_dictionary_block(entries, dir[index], reader.footer.document_count, reader.footer_offset));
  return &cache.emplace(index, std::move(entries)).first->second;
}

StorageResult<std::optional<TermEntry>> lookup_term(const TextV3Reader& reader, DictionaryCache& cache,
                                                    std::string_view term) {
  const auto index = find_dictionary_block(reader.footer.dictionary_blocks, term);
  if (!index) return std::optional<TermEntry>();
  const auto* entries = VELK_TRY(fetch_dictionary_block(reader, cache, *index));
  const auto it = std::lower_bound(entries->begin(), entries->end(), term,
                                   [](const TermEntry& e, std::string_view t) { return e.term < t; });
  if (it == entries->end() || it->term != term) return std::optional<TermEntry>();
  return std::optional<TermEntry>(*it);
}

StorageResult<void> fetch_posting_blocks(const TextV3Reader& reader, std::vector<PostingCursor>& cursors,
                                         std::span<const size_t> indexes) {
  struct Request {
    size_t cursor;
    size_t block;
  };
  std::vector<Request> requests;
  std::vector<ByteRange> ranges;
  for (size_t c : indexes) {
    if (c >= cursors.size()) return fail("text v3 posting cursor index is outside the query plan");
    const auto& cur = cursors[c];
    if (cur.next_block >= cur.posting_blocks.size()) {
      return fail(fmt::format("text v3 cursor for {} has no next posting block", cur.term));
    }
    const BlockRef& b = cur.posting_blocks[cur.next_block].block;
    const uint64_t end = VELK_TRY(block_end(b, reader.footer_offset, "text v3 posting block overlaps the footer"));
    requests.push_back({c, cur.next_block});
    ranges.push_back({b.offset, end});
  }
  if (requests.empty()) return {};
  auto buffers = VELK_TRY(reader.source->read_ranges(ranges));
  if (buffers.size() != requests.size()) return fail("text v3 range source returned the wrong posting block count");
  for (size_t i = 0; i < requests.size(); ++i) {
    auto& cur = cursors[requests[i].cursor];
    const PostingBlockRef& ref = cur.posting_blocks[requests[i].block];
    const std::string raw = VELK_TRY(decode_block("posting", buffers[i].view(), ref.block));
    auto records = VELK_TRY(decode_posting_block(raw, reader.footer.document_count));
    if (requests[i].block != cur.next_block || cur.has_record()) {
      return fail(fmt::format("text v3 cursor for {} received an out-of-order block", cur.term));
    }
    VELK_TRY(check_posting_block(records, ref));
    if (cur.previous_seen && cur.previous_last >= records.front().ordinal) {
      return fail(fmt::format("text v3 term {} postings are not strictly sorted across blocks", cur.term));
    }
    if (__builtin_add_overflow(cur.decoded, records.size(), &cur.decoded)) {
      return fail("text v3 decoded posting count overflows usize");
    }
    if (cur.decoded > cur.df) {
      return fail(fmt::format("text v3 term {} declares df {}, decoded at least {}", cur.term, cur.df, cur.decoded));
    }
    if (requests[i].block + 1 == cur.posting_blocks.size() && cur.decoded != cur.df) {
      return fail(fmt::format("text v3 term {} declares df {}, decoded {}", cur.term, cur.df, cur.decoded));
    }
    cur.previous_seen = true;
    cur.previous_last = records.back().ordinal;
    cur.current = std::move(records);
    cur.position = 0;
    cur.next_block += 1;
  }
  return {};
}

StorageResult<std::vector<TextV3Hit>> ranged_search(const TextV3Reader& reader, const text::TextQueryTerms& query,
                                                    std::optional<uint64_t> k, TextV3SearchState& state,
                                                    uint64_t result_byte_limit,
                                                    const search::SearchWorkspacePool& pool,
                                                    const runtime::QueryContext* ctx) {
  if (k && *k == 0) return std::vector<TextV3Hit>();
  const runtime::CancellationToken* cancel = ctx ? &ctx->cancel : nullptr;
  const auto& dir = reader.footer.dictionary_blocks;
  std::set<std::string, std::less<>> term_set(query.terms.begin(), query.terms.end());
  for (const auto& phrase : query.phrases) term_set.insert(phrase.begin(), phrase.end());

  auto planning =
      VELK_TRY(pool.acquire("full-text dictionary planning", planning_estimate(reader, term_set, query), cancel));
  std::map<std::string, TermEntry, std::less<>> found;
  {
    DictionaryCache cache;
    for (const auto& prefix : query.prefixes) {
      std::vector<std::string> collected;
      size_t blocks_read = 0;
      bool done = false;
      for (size_t at = lower_bound_entry(dir, prefix); !done && at < dir.size() && collected.size() < kMaxPrefixTerms;
           ++at) {
        if (blocks_read == 2) return fail("text v3 prefix expansion crosses more than two dictionary blocks");
        const auto* entries = VELK_TRY(fetch_dictionary_block(reader, cache, at));
        ++blocks_read;
        for (const auto& e : *entries) {
          if (e.term < prefix) continue;
          if (!e.term.starts_with(prefix)) {
            done = true;
            break;
          }
          collected.push_back(e.term);
          if (collected.size() == kMaxPrefixTerms) break;
        }
      }
      term_set.insert(collected.begin(), collected.end());
    }
    for (const auto& term : term_set) {
      auto entry = VELK_TRY(lookup_term(reader, cache, term));
      if (entry) found.emplace(term, std::move(*entry));
    }
  }
  planning.release();
  for (const auto& phrase : query.phrases) {
    for (const auto& t : phrase) {
      if (!found.contains(t)) return std::vector<TextV3Hit>();
    }
  }
  if (found.empty()) return std::vector<TextV3Hit>();

  const uint64_t documents = reader.footer.document_count;
  const double avgdl = static_cast<double>(reader.footer.total_tokens) / static_cast<double>(documents);
  auto posting_lease = VELK_TRY(pool.acquire("full-text posting search",
                                             posting_estimate(found, k, documents, result_byte_limit), cancel));

  std::vector<PostingCursor> cursors;
  std::map<std::string, size_t, std::less<>> cursor_of;
  std::vector<size_t> refill;
  for (auto& [term, e] : found) {
    PostingCursor c;
    c.idf = text::bm25_idf(documents, e.document_frequency);
    c.term = term;
    c.posting_blocks = std::move(e.posting_blocks);
    c.df = e.document_frequency;
    cursor_of.emplace(term, cursors.size());
    refill.push_back(cursors.size());
    cursors.push_back(std::move(c));
  }
  VELK_TRY(fetch_posting_blocks(reader, cursors, refill));

  std::vector<std::pair<double, uint32_t>> hits;
  std::priority_queue<std::pair<double, uint32_t>, std::vector<std::pair<double, uint32_t>>, BetterHit> heap;
  for (;;) {
    std::optional<uint32_t> candidate;
    for (const auto& c : cursors) {
      if (c.has_record() && (!candidate || c.record().ordinal < *candidate)) candidate = c.record().ordinal;
    }
    if (!candidate) break;
    if (state.visited_documents != UINT64_MAX) ++state.visited_documents;
    if ((state.visited_documents & 0x3ff) == 0 && ctx && ctx->deadline_passed()) {
      return std::unexpected(StorageError::timeout());
    }
    if (phrases_match(*candidate, query.phrases, cursor_of, cursors)) {
      double score = 0.0;
      for (const auto& c : cursors) {
        if (c.has_record() && c.record().ordinal == *candidate) {
          score += text::bm25_term_score(c.record().term_frequency, c.record().document_length, avgdl, c.idf);
        }
      }
      if (k) {
        const bool full = heap.size() == *k;
        heap.emplace(score, *candidate);
        if (full) heap.pop();
      } else {
        const uint64_t needed = saturating_mul(hits.size() + 1, kHitBytes);
        if (needed > result_byte_limit) {
          return std::unexpected(
              StorageError(StorageError::SearchResultLimitExceeded{"full-text", needed, result_byte_limit}));
        }
        hits.emplace_back(score, *candidate);
      }
    }
    refill.clear();
    for (size_t i = 0; i < cursors.size(); ++i) {
      auto& c = cursors[i];
      if (!c.has_record() || c.record().ordinal != *candidate) continue;
      if (++c.position == c.current.size()) {
        c.current.clear();
        c.position = 0;
        if (c.next_block < c.posting_blocks.size()) refill.push_back(i);
      }
    }
    VELK_TRY(fetch_posting_blocks(reader, cursors, refill));
  }
  for (; !heap.empty(); heap.pop()) hits.push_back(heap.top());

  std::vector<uint32_t> ordinals;
  ordinals.reserve(hits.size());
  for (const auto& h : hits) ordinals.push_back(h.second);
  const auto ranked = search::rank_scored_documents(std::move(hits));
  const auto node_ids = VELK_TRY(resolve_ordinals(reader, std::move(ordinals)));
  std::vector<TextV3Hit> out;
  out.reserve(ranked.size());
  for (const auto& [ordinal, score] : ranked) {
    const auto it = node_ids.find(ordinal);
    if (it == node_ids.end()) return fail(fmt::format("text v3 missing NodeId for document {}", ordinal));
    out.push_back({it->second, score});
  }
  posting_lease.release();
  return out;
}

}  // namespace velk::text_v3
