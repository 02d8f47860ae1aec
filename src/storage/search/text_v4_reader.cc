#include "storage/search/text_v4_reader.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "storage/search/segment_footer.h"

namespace velk::text_v4 {

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> span_of(const Bytes& b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

constexpr size_t kDocumentChunk = 512;


bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

StorageResult<ByteRange> block_range(const TextV4BlockRef& b) {
  uint64_t end = 0;
  if (__builtin_add_overflow(b.offset, b.stored_len, &end)) return std::unexpected(inv("text v4 block range overflows"));
  return ByteRange{b.offset, end};
}

StorageResult<void> decode_footer(const TextV4Footer& f, uint64_t footer_start, const SearchLsmState& state,
                                  const SearchSegmentRef& seg) {
  if (f.footer_version != 1 || state.kind != SearchIndexKind::Text) {
    return std::unexpected(inv("text v4 footer version/generation kind is unsupported"));
  }
  VELK_TRY(f.wire.check_lineage(search::SearchSegmentLineage::of(state), seg));
  if (f.wire.version_table.offset != kMagic.size()) {
    return std::unexpected(inv("text v4 version table does not immediately follow magic"));
  }
  const uint64_t digest =
      VELK_TRY(content_digest(f.wire.version_table, f.document_count, f.total_length, f.document_table,
                              f.postings_region, f.dictionary_blocks, f.filter_properties));
  const bool is_base = seg.role == SearchSegmentRole::Base;
  if (is_base && f.document_count < 0) {
    return std::unexpected(inv("text v4 base document count is negative or exceeds u64"));
  }
  if (is_base && f.total_length < 0) return std::unexpected(inv("text v4 base total length is negative or exceeds u64"));
  std::vector<std::string> names;
  for (const auto& p : f.filter_properties) names.push_back(p.name);
  const auto expected_stats = VELK_TRY(segment_statistics(!is_base, f.document_count, f.total_length));
  if (seg.content_xxh3 != digest || seg.live_payload_count != f.document_table.count ||
      seg.complete_filter_properties != names || seg.stats != expected_stats ||
      (is_base && (seg.suppress_count != 0 || seg.mutation_count != f.document_table.count ||
                   static_cast<uint64_t>(f.document_count) != f.document_table.count))) {
    return std::unexpected(inv("text v4 footer disagrees with segment statistics/content"));
  }
  return check_regions(f, footer_start);
}

StorageResult<std::shared_ptr<const TextV4Segment>> open_segment(std::shared_ptr<RangeSource> source,
                                                                 uint64_t len, const SearchLsmState& state,
                                                                 const SearchSegmentRef& seg,
                                                                 std::shared_ptr<const PostingBlockCache> posting_cache,
                                                                 std::string cache_identity) {
  profile::record(search::kFooterDecodeCounter, 0);
  if (len < kMagic.size() + kTrailerLen) return std::unexpected(inv("text v4 body is too short"));
  auto probe = VELK_TRY(source->read_ranges(std::vector<ByteRange>{{0, kMagic.size()}, {len - kTrailerLen, len}}));
  if (probe.size() != 2 || probe[0].size() != kMagic.size() || probe[1].size() != kTrailerLen ||
      probe[0].view() != kMagic) {
    return std::unexpected(inv("text v4 magic/trailer range probes are malformed"));
  }
  auto [footer_len, footer_crc] = VELK_TRY(decode_trailer(span_of(probe[1])));
  if (footer_len == 0 || footer_len > kMaxFooterLen) return std::unexpected(inv("text v4 footer length is invalid"));
  if (footer_len > len - kTrailerLen) return std::unexpected(inv("text v4 footer starts before object"));
  const uint64_t footer_start = len - kTrailerLen - footer_len;
  auto footer_bytes = VELK_TRY(source->read_range(footer_start, len - kTrailerLen));
  if (footer_bytes.size() != footer_len) {
    return std::unexpected(
        inv(fmt::format("text v4 footer range returned {} bytes, expected {}", footer_bytes.size(), footer_len)));
  }
  if (checksum::crc32(span_of(footer_bytes)) != footer_crc) {
    return std::unexpected(inv("text v4 footer checksum mismatch"));
  }
  auto footer = VELK_TRY(decode_footer_bytes(span_of(footer_bytes)));
  VELK_TRY(decode_footer(footer, footer_start, state, seg));
  auto out = std::make_shared<TextV4Segment>();
  out->source = std::move(source);
  out->object_len = len;
  out->footer = std::move(footer);
  out->footer_start = footer_start;
  out->is_delta = seg.role == SearchSegmentRole::Delta;
  if (posting_cache && !cache_identity.empty()) {
    out->posting_cache = std::move(posting_cache);
    out->cache_identity = std::move(cache_identity);
  }
  return std::shared_ptr<const TextV4Segment>(std::move(out));
}

StorageResult<std::shared_ptr<const DictionaryBlock>> decode_dictionary_block(const TextV4Segment& s, size_t index) {
  const auto& dir = s.footer.dictionary_blocks[index];
  {
    std::lock_guard lock(s.cache_mu);
    auto it = s.dictionary_cache.find(dir.block.offset);
    if (it != s.dictionary_cache.end()) return it->second;
  }
  const auto range = VELK_TRY(block_range(dir.block));
  auto stored = VELK_TRY(s.source->read_range(range.start, range.end));
  const auto raw = VELK_TRY(fetch_block(stored.view(), dir.block, "dictionary block"));
  auto entries = VELK_TRY(decode_dictionary_payload(raw));
  VELK_TRY(check_dictionary_block(entries, dir, s.footer.postings_region.offset, s.footer.postings_region.length,
                                  s.is_delta));
  auto shared = std::make_shared<const DictionaryBlock>(std::move(entries));
  std::lock_guard lock(s.cache_mu);
  s.dictionary_cache[dir.block.offset] = shared;
  return std::shared_ptr<const DictionaryBlock>(shared);
}

StorageResult<std::vector<std::pair<std::string, int64_t>>> dictionary_block_step(const TextV4Segment& s,
                                                                                   size_t index) {
  const size_t count = s.footer.dictionary_blocks.size();
  if (index >= count) {
    return std::unexpected(inv(fmt::format("text v4 dictionary block {} leaves the {}-block directory", index, count)));
  }
  auto block = VELK_TRY(decode_dictionary_block(s, index));
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(block->size());
  for (const auto& e : *block) out.emplace_back(e.term, e.delta_df);
  return out;
}

StorageResult<std::optional<TextV4TermEntry>> lookup_term(const TextV4Segment& s, std::string_view term) {
  const auto& dir = s.footer.dictionary_blocks;
  auto it = std::lower_bound(dir.begin(), dir.end(), term,
                             [](const TextV4DictionaryBlockRef& d, std::string_view t) { return d.last_term < t; });
  if (it == dir.end() || term < it->first_term) return std::optional<TextV4TermEntry>();
  auto block = VELK_TRY(decode_dictionary_block(s, static_cast<size_t>(it - dir.begin())));
  auto hit = std::lower_bound(block->begin(), block->end(), term,
                              [](const TextV4TermEntry& e, std::string_view t) { return e.term < t; });
  if (hit == block->end() || hit->term != term) return std::optional<TextV4TermEntry>();
  return std::optional<TextV4TermEntry>(*hit);
}

bool term_lookup_is_resident(const TextV4Segment& s, std::string_view term) {
  const auto& dir = s.footer.dictionary_blocks;
  auto it = std::lower_bound(dir.begin(), dir.end(), term,
                             [](const TextV4DictionaryBlockRef& d, std::string_view t) { return d.last_term < t; });
  if (it == dir.end() || term < it->first_term) return true;
  std::lock_guard lock(s.cache_mu);
  return s.dictionary_cache.contains(it->block.offset);
}

StorageResult<std::vector<std::string>> expand_prefix(const TextV4Segment& s, std::string_view prefix,
                                                      size_t limit) {
  std::vector<std::string> out;
  if (prefix.empty() || limit == 0) return out;
  const auto& dir = s.footer.dictionary_blocks;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (dir[i].last_term < prefix) continue;
    if (!out.empty() && !starts_with(dir[i].first_term, prefix)) break;
    auto block = VELK_TRY(decode_dictionary_block(s, i));
    for (const auto& e : *block) {
      if (starts_with(e.term, prefix)) {
        out.push_back(e.term);
        if (out.size() == limit) return out;
      } else if (std::string_view(e.term) > prefix) {
        return out;
      }
    }
  }
  return out;
}

StorageResult<uint64_t> posting_cursor_next(std::vector<TextV4Cursor>& cursors, std::span<const size_t> batch,
                                            const TextV4Segment& s, TextV4SearchCounters& counters) {
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0 && batch[i] <= batch[i - 1]) {
      return std::unexpected(inv("text v4 posting cursor batch is not strictly increasing"));
    }
    if (batch[i] >= cursors.size()) return std::unexpected(inv("text v4 posting cursor index leaves query plan"));
  }
  std::vector<std::pair<size_t, size_t>> loads;  // (cursor, block)
  for (size_t c : batch) {
    auto& cur = cursors[c];
    cur.postings.clear();
    cur.current = 0;
    if (cur.next_block < cur.blocks.size()) loads.emplace_back(c, cur.next_block++);
  }
  if (loads.empty()) return uint64_t{0};
  if (__builtin_add_overflow(counters.fetched_blocks, loads.size(), &counters.fetched_blocks)) {
    return std::unexpected(inv("text v4 fetched block count overflows"));
  }
  // Cached blocks are served without a fetch; the rest go out as one request.
  const PostingBlockCache* cache = s.posting_cache.get();
  std::vector<std::shared_ptr<const DecodedPostings>> cached(loads.size());
  std::vector<ByteRange> ranges;
  std::vector<size_t> fetched;  // indices into `loads`
  ranges.reserve(loads.size());
  for (size_t i = 0; i < loads.size(); ++i) {
    const auto& cur = cursors[loads[i].first];
    const auto& ref = cur.blocks[loads[i].second];
    if (cache) cached[i] = cache->find(s.cache_identity, ref, cur.keep_positions);
    if (cached[i]) continue;
    ranges.push_back(VELK_TRY(block_range(ref.block)));
    fetched.push_back(i);
  }
  std::vector<Bytes> buffers;
  if (!ranges.empty()) {
    buffers = VELK_TRY(s.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(inv("text v4 source returned wrong posting block count"));
    }
  }
  uint64_t stored = 0;
  uint64_t largest = 0;
  size_t next_fetched = 0;
  for (size_t i = 0; i < loads.size(); ++i) {
    auto& cur = cursors[loads[i].first];
    const auto& ref = cur.blocks[loads[i].second];
    if (cached[i]) {
      // A hit passed the same length checks when it was decoded.
      cur.postings = *cached[i];
      stored = byte_codec::saturating_add(stored, ref.block.stored_len);
      largest = std::max<uint64_t>(largest, ref.block.raw_len);
    } else {
      const auto& buffer = buffers[next_fetched++];
      const auto raw = VELK_TRY(fetch_block(buffer.view(), ref.block, "posting block"));
      auto postings = VELK_TRY(decode_posting_block(raw, ref, cur.keep_positions));
      stored = byte_codec::saturating_add(stored, buffer.size());
      largest = std::max<uint64_t>(largest, raw.size());
      if (cache) {
        auto shared = std::make_shared<const DecodedPostings>(std::move(postings));
        cache->insert(s.cache_identity, ref, cur.keep_positions, shared);
        cur.postings = *shared;
      } else {
        cur.postings = std::move(postings);
      }
    }
    if (__builtin_add_overflow(counters.decoded_postings, cur.postings.size(), &counters.decoded_postings)) {
      return std::unexpected(inv("text v4 decoded posting count overflows"));
    }
    if (cur.skip_floor) {
      const uint64_t floor = *cur.skip_floor;
      cur.skip_floor.reset();
      auto it = std::upper_bound(cur.postings.begin(), cur.postings.end(), floor,
                                 [](uint64_t f, const TextV4Posting& p) { return f < p.ordinal; });
      if (it == cur.postings.end()) {
        return std::unexpected(inv("text v4 block-max seek target disagrees with posting metadata"));
      }
      cur.current = static_cast<size_t>(it - cur.postings.begin());
    }
  }
  // Modeled as if every block were fetched, so a hit never changes a
  // reservation's outcome.
  uint64_t modeled = byte_codec::saturating_add(72 * uint64_t{batch.size()}, 16 * uint64_t{loads.size()});
  modeled = byte_codec::saturating_add(modeled, 32 * uint64_t{loads.size()});
  modeled = byte_codec::saturating_add(modeled, stored);
  return byte_codec::saturating_add(modeled, largest);
}

StorageResult<std::shared_ptr<const ScoredPostings>> load_scored_block(const TextV4Segment& s,
                                                                      const TextV4PostingBlockRef& ref,
                                                                      TextV4SearchCounters& counters) {
  if (counters.fetched_blocks == UINT64_MAX) return std::unexpected(inv("text v4 fetched block count overflows"));
  ++counters.fetched_blocks;
  const PostingBlockCache* cache = s.posting_cache.get();
  std::shared_ptr<const ScoredPostings> postings;
  if (cache) postings = cache->find_scored(s.cache_identity, ref);
  if (!postings) {
    const auto range = VELK_TRY(block_range(ref.block));
    auto stored = VELK_TRY(s.source->read_range(range.start, range.end));
    const auto raw = VELK_TRY(fetch_block(stored.view(), ref.block, "posting block"));
    const auto full = VELK_TRY(decode_posting_block(raw, ref, false));
    ScoredPostings scored;
    scored.reserve(full.size());
    for (const auto& p : full) scored.push_back({p.ordinal, p.document_length, p.term_frequency});
    postings = std::make_shared<const ScoredPostings>(std::move(scored));
    if (cache) cache->insert_scored(s.cache_identity, ref, postings);
  }
  if (__builtin_add_overflow(counters.decoded_postings, postings->size(), &counters.decoded_postings)) {
    return std::unexpected(inv("text v4 decoded posting count overflows"));
  }
  return postings;
}

namespace {

// Every block when the entry is made; its shape and ends when it is found
// again (the key already names the term's first block and block count).
StorageResult<void> check_scored_term(const ScoredTermBlocks& term, std::span<const TextV4PostingBlockRef> blocks,
                                      bool every_block) {
  const auto mismatch = [] { return std::unexpected(inv("text v4 kept term does not match its posting blocks")); };
  if (term.block_count() != blocks.size() || term.front_starts.size() != term.block_starts.size() ||
      term.block_starts.back() != term.postings.size() || term.front_starts.back() != term.fronts.size()) {
    return mismatch();
  }
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!every_block && b != 0 && b + 1 != blocks.size()) continue;
    const auto postings = term.block(b);
    if (postings.empty() || postings.size() != blocks[b].document_count || term.front(b).empty() ||
        postings.front().ordinal != blocks[b].first_ordinal || postings.back().ordinal != blocks[b].last_ordinal) {
      return mismatch();
    }
  }
  return {};
}

}  // namespace

StorageResult<std::shared_ptr<const ScoredTermBlocks>> find_scored_term(const TextV4Segment& s,
                                                                       std::span<const TextV4PostingBlockRef> blocks) {
  const PostingBlockCache* cache = s.posting_cache.get();
  if (!cache || blocks.empty()) return nullptr;
  auto term = cache->find_term(s.cache_identity, blocks.front(), blocks.size());
  if (term) VELK_TRY(check_scored_term(*term, blocks, false));
  return term;
}

StorageResult<std::shared_ptr<const ScoredTermBlocks>> keep_scored_term(const TextV4Segment& s,
                                                                       std::span<const TextV4PostingBlockRef> blocks,
                                                                       TextV4SearchCounters& counters) {
  const PostingBlockCache* cache = s.posting_cache.get();
  if (!cache || blocks.empty()) return nullptr;
  if (auto held = VELK_TRY(find_scored_term(s, blocks))) return held;
  auto term = std::make_shared<ScoredTermBlocks>();
  uint64_t total = 0;
  for (const auto& b : blocks) total += b.document_count;
  if (total >= UINT32_MAX) return nullptr;
  term->postings.reserve(total);
  term->block_starts.reserve(blocks.size() + 1);
  term->front_starts.reserve(blocks.size() + 1);
  for (const auto& b : blocks) {
    auto block = VELK_TRY(load_scored_block(s, b, counters));
    term->block_starts.push_back(static_cast<uint32_t>(term->postings.size()));
    term->front_starts.push_back(static_cast<uint32_t>(term->fronts.size()));
    term->postings.insert(term->postings.end(), block->begin(), block->end());
    append_block_front(*block, term->fronts);
  }
  term->block_starts.push_back(static_cast<uint32_t>(term->postings.size()));
  term->front_starts.push_back(static_cast<uint32_t>(term->fronts.size()));
  term->fronts.shrink_to_fit();
  VELK_TRY(check_scored_term(*term, blocks, true));
  std::shared_ptr<const ScoredTermBlocks> kept = std::move(term);
  cache->insert_term(s.cache_identity, blocks.front(), blocks.size(), kept);
  return kept;
}

StorageResult<ByteRange> document_record_range(const TextV4Footer& f, uint64_t ordinal) {
  if (ordinal >= f.document_table.count) return std::unexpected(inv("text v4 document ordinal leaves table"));
  uint64_t start = 0;
  if (__builtin_mul_overflow(ordinal, kDocumentRecordLen, &start) ||
      __builtin_add_overflow(start, f.document_table.offset, &start) || start > UINT64_MAX - kDocumentRecordLen) {
    return std::unexpected(inv("text v4 document offset overflows"));
  }
  return ByteRange{start, start + kDocumentRecordLen};
}

namespace {

bool keeps_document_tables() {
  return env::per_environment([] { return env::switch_default_on("VELKDB_TEXT_KEEP_DOCUMENT_TABLE"); });
}

// The whole table, decoded; none when a record fails its checks, so that
// only a search that needs that record fails, as by range.
StorageResult<std::shared_ptr<const std::vector<TextV4DocumentRecord>>> read_document_table(const TextV4Segment& s) {
  using R = std::shared_ptr<const std::vector<TextV4DocumentRecord>>;
  const uint64_t count = s.footer.document_table.count;
  const uint64_t start = s.footer.document_table.offset;
  uint64_t end = 0;
  if (__builtin_add_overflow(start, count * kDocumentRecordLen, &end)) return R();
  const std::vector<ByteRange> whole{ByteRange{start, end}};
  auto buffers = VELK_TRY(s.source->read_ranges(whole));
  if (buffers.size() != 1 || buffers[0].size() != count * kDocumentRecordLen) {
    return std::unexpected(inv("text v4 source returned a short document table"));
  }
  const auto bytes = span_of(buffers[0]);
  auto table = std::make_shared<std::vector<TextV4DocumentRecord>>();
  table->reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto record = TextV4DocumentRecord::decode(bytes.subspan(i * kDocumentRecordLen, kDocumentRecordLen));
    if (!record) return R();
    table->push_back(*record);
  }
  profile::record("search::document_table_read", 0);
  return R(std::move(table));
}

}  // namespace

uint64_t kept_document_table_bytes(const TextV4Segment& s) {
  const uint64_t count = s.footer.document_table.count;
  if (count > kKeptDocumentTableBytes / kDocumentRecordLen || !keeps_document_tables()) return 0;
  return count * sizeof(TextV4DocumentRecord);
}

StorageResult<std::vector<TextV4DocumentRecord>> decode_document_records(const TextV4Segment& s,
                                                                         std::span<const uint64_t> ordinals) {
  if (s.keeps_document_table.load(std::memory_order_relaxed) && kept_document_table_bytes(s) > 0) {
    std::shared_ptr<const std::vector<TextV4DocumentRecord>> table;
    {
      std::lock_guard g(s.cache_mu);
      table = s.document_table;
    }
    if (!table) {
      // Read without the lock: two first searches may both read it.
      table = VELK_TRY(read_document_table(s));
      if (table) {
        std::lock_guard g(s.cache_mu);
        if (!s.document_table) s.document_table = table;
      }
    }
    if (table) {
      std::vector<TextV4DocumentRecord> out;
      out.reserve(ordinals.size());
      for (uint64_t ordinal : ordinals) {
        if (ordinal >= table->size()) return std::unexpected(inv("text v4 document ordinal leaves table"));
        out.push_back((*table)[ordinal]);
      }
      return out;
    }
  }
  std::vector<TextV4DocumentRecord> out;
  out.reserve(ordinals.size());
  for (size_t first = 0; first < ordinals.size(); first += kDocumentChunk) {
    const size_t last = std::min(ordinals.size(), first + kDocumentChunk);
    std::vector<ByteRange> ranges;
    for (size_t i = first; i < last; ++i) ranges.push_back(VELK_TRY(document_record_range(s.footer, ordinals[i])));
    auto buffers = VELK_TRY(s.source->read_ranges(ranges));
    if (buffers.size() != ranges.size()) {
      return std::unexpected(inv("text v4 source returned wrong document record count"));
    }
    for (const auto& b : buffers) out.push_back(VELK_TRY(TextV4DocumentRecord::decode(span_of(b))));
  }
  return out;
}

}  // namespace velk::text_v4
