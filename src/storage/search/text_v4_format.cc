#include "storage/search/text_v4_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

#include "core/checksum.h"
#include "storage/zstd_context.h"

namespace velk::text_v4 {

using byte_codec::ByteReader;
using byte_codec::ByteWriter;
using byte_codec::CodecResult;

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }


bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

constexpr std::string_view kContentDomain = "VelkDB/TextV4Content/v1";

// Footer lists reserve at most about 1 MiB ahead of their data.
constexpr uint64_t kMaxReservedDictionaryRefs = 11915;
constexpr uint64_t kMaxReservedFilterEntries = 18724;
constexpr uint64_t kMaxReservedTermEntries = 16384;

void encode_doc_table(ByteWriter& w, const TextV4DocumentTableRef& d) {
  w.u64(d.offset);
  w.u64(d.length);
  w.u64(d.count);
  w.u64(d.checksum);
}

void encode_postings_ref(ByteWriter& w, const TextV4PostingsRegionRef& p) {
  w.u64(p.offset);
  w.u64(p.length);
  w.u64(p.posting_block_count);
  w.u64(p.digest);
}

}  // namespace

void TextV4DocumentRecord::encode(ByteWriter& w) const {
  w.raw(std::span<const uint8_t>(node_id.bytes()));
  w.u64(lsn);
  w.u64(fingerprint);
  w.u32(token_count);
  w.u32(0);
}

StorageResult<TextV4DocumentRecord> TextV4DocumentRecord::decode(std::span<const uint8_t> b) {
  if (b.size() != kDocumentRecordLen) {
    return std::unexpected(
        inv(fmt::format("text v4 document record range returned {} bytes, expected {}", b.size(), kDocumentRecordLen)));
  }
  if (byte_codec::load_u32_le(b.data() + 36) != 0) return std::unexpected(inv("text v4 document record is malformed"));
  TextV4DocumentRecord r;
  r.node_id = NodeId::from_bytes(std::span<const uint8_t, 16>(b.data(), 16));
  r.lsn = byte_codec::load_u64_le(b.data() + 16);
  r.fingerprint = byte_codec::load_u64_le(b.data() + 24);
  r.token_count = byte_codec::load_u32_le(b.data() + 32);
  if (r.lsn == 0) return std::unexpected(inv("text v4 document record uses LSN zero"));
  return r;
}

void TextV4PostingBlockRef::encode(ByteWriter& w) const {
  w.u64(first_ordinal);
  w.u64(last_ordinal);
  w.u32(document_count);
  w.u32(max_term_frequency);
  w.u32(min_document_length);
  block.encode(w);
}

CodecResult<TextV4PostingBlockRef> TextV4PostingBlockRef::decode(ByteReader& r) {
  TextV4PostingBlockRef p;
  p.first_ordinal = VELK_TRY(r.u64());
  p.last_ordinal = VELK_TRY(r.u64());
  p.document_count = VELK_TRY(r.u32());
  p.max_term_frequency = VELK_TRY(r.u32());
  p.min_document_length = VELK_TRY(r.u32());
  p.block = VELK_TRY(search::SearchBlockRef::decode(r));
  return p;
}

void TextV4TermEntry::encode(ByteWriter& w) const {
  w.str(term);
  w.i64(delta_df);
  w.u64(live_df);
  w.seq_len(posting_blocks.size());
  for (const auto& b : posting_blocks) b.encode(w);
}

CodecResult<TextV4TermEntry> TextV4TermEntry::decode(ByteReader& r) {
  TextV4TermEntry e;
  e.term = VELK_TRY(r.str());
  e.delta_df = VELK_TRY(r.i64());
  e.live_df = VELK_TRY(r.u64());
  const uint64_t n = VELK_TRY(r.seq_len(kPostingBlockRefLen));
  e.posting_blocks.reserve(std::min<uint64_t>(n, kMaxReservedTermEntries));
  for (uint64_t i = 0; i < n; ++i) e.posting_blocks.push_back(VELK_TRY(TextV4PostingBlockRef::decode(r)));
  return e;
}

void TextV4DictionaryBlockRef::encode(ByteWriter& w) const {
  w.str(first_term);
  w.str(last_term);
  w.u32(term_count);
  block.encode(w);
}

CodecResult<TextV4DictionaryBlockRef> TextV4DictionaryBlockRef::decode(ByteReader& r) {
  TextV4DictionaryBlockRef d;
  d.first_term = VELK_TRY(r.str());
  d.last_term = VELK_TRY(r.str());
  d.term_count = VELK_TRY(r.u32());
  d.block = VELK_TRY(search::SearchBlockRef::decode(r));
  return d;
}

StorageResult<std::vector<uint8_t>> encode_footer(const TextV4Footer& f) {
  ByteWriter w;
  w.u16(f.footer_version);
  f.wire.encode(w);
  w.i64(f.document_count);
  w.i64(f.total_length);
  encode_doc_table(w, f.document_table);
  encode_postings_ref(w, f.postings_region);
  w.seq_len(f.dictionary_blocks.size());
  for (const auto& d : f.dictionary_blocks) d.encode(w);
  w.seq_len(f.filter_properties.size());
  for (const auto& p : f.filter_properties) p.encode(w);
  if (w.size() == 0 || w.size() > kMaxFooterLen) return std::unexpected(inv("text v4 footer exceeds its wire limit"));
  return w.take();
}

namespace {

CodecResult<TextV4Footer> decode_footer_fields(ByteReader& r) {
  TextV4Footer f;
  f.footer_version = VELK_TRY(r.u16());
  f.wire = VELK_TRY(search::SearchSegmentWireFooter::decode(r));
  f.document_count = VELK_TRY(r.i64());
  f.total_length = VELK_TRY(r.i64());
  f.document_table.offset = VELK_TRY(r.u64());
  f.document_table.length = VELK_TRY(r.u64());
  f.document_table.count = VELK_TRY(r.u64());
  f.document_table.checksum = VELK_TRY(r.u64());
  f.postings_region.offset = VELK_TRY(r.u64());
  f.postings_region.length = VELK_TRY(r.u64());
  f.postings_region.posting_block_count = VELK_TRY(r.u64());
  f.postings_region.digest = VELK_TRY(r.u64());
  const uint64_t nd = VELK_TRY(r.seq_len(8 + 8 + 4 + 28));
  f.dictionary_blocks.reserve(std::min(nd, kMaxReservedDictionaryRefs));
  for (uint64_t i = 0; i < nd; ++i) f.dictionary_blocks.push_back(VELK_TRY(TextV4DictionaryBlockRef::decode(r)));
  const uint64_t nf = VELK_TRY(r.seq_len(8 + 8 + 8));
  f.filter_properties.reserve(std::min(nf, kMaxReservedFilterEntries));
  for (uint64_t i = 0; i < nf; ++i) f.filter_properties.push_back(VELK_TRY(search::FilterPropertyEntry::decode(r)));
  VELK_TRY(search::expect_end(r));
  return f;
}

}  // namespace

StorageResult<TextV4Footer> decode_footer_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kMaxFooterLen) return std::unexpected(inv("text v4 footer length is invalid"));
  ByteReader r(bytes);
  auto f = decode_footer_fields(r);
  if (!f) return std::unexpected(inv(fmt::format("text v4 footer decode failed: {}", f.error().message())));
  return std::move(*f);
}

std::array<uint8_t, kTrailerLen> encode_trailer(uint64_t footer_len, uint32_t footer_crc32) {
  std::array<uint8_t, kTrailerLen> out;
  std::memcpy(out.data(), kTrailerMagic.data(), 8);
  std::memcpy(out.data() + 8, &footer_len, 8);
  std::memcpy(out.data() + 16, &footer_crc32, 4);
  return out;
}

StorageResult<std::pair<uint64_t, uint32_t>> decode_trailer(std::span<const uint8_t> b) {
  if (b.size() != kTrailerLen || std::memcmp(b.data(), kTrailerMagic.data(), 8) != 0) {
    return std::unexpected(inv("text v4 trailer magic/length mismatch"));
  }
  return std::pair{byte_codec::load_u64_le(b.data() + 8), byte_codec::load_u32_le(b.data() + 16)};
}

StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& version_table,
                                       int64_t document_delta, int64_t total_length_delta,
                                       const TextV4DocumentTableRef& documents,
                                       const TextV4PostingsRegionRef& postings,
                                       std::span<const TextV4DictionaryBlockRef> dictionary,
                                       std::span<const TextV4FilterProperty> filters) {
  ByteWriter w;
  w.str(kContentDomain);
  w.u16(4);
  version_table.encode(w);
  w.i64(document_delta);
  w.i64(total_length_delta);
  encode_doc_table(w, documents);
  encode_postings_ref(w, postings);
  w.seq_len(dictionary.size());
  for (const auto& d : dictionary) d.encode(w);
  w.seq_len(filters.size());
  for (const auto& p : filters) p.encode(w);
  if (w.size() == 0 || w.size() > kMaxFooterLen) {
    return std::unexpected(inv("text v4 content digest exceeds its wire limit"));
  }
  return checksum::xxh3_64_nonzero(w.view());
}

StorageResult<SearchSegmentStats> segment_statistics(bool is_delta, int64_t document_delta,
                                                     int64_t total_length_delta) {
  SearchSegmentStats::Text t;
  if (is_delta) {
    t.doc_count = SearchStatCount{SearchStatCount::Delta{document_delta}};
    t.total_len = SearchStatCount{SearchStatCount::Delta{total_length_delta}};
  } else {
    if (document_delta < 0) return std::unexpected(inv("text v4 base document count is negative or exceeds u64"));
    if (total_length_delta < 0) return std::unexpected(inv("text v4 base total length is negative or exceeds u64"));
    t.doc_count = SearchStatCount{SearchStatCount::Absolute{static_cast<uint64_t>(document_delta)}};
    t.total_len = SearchStatCount{SearchStatCount::Absolute{static_cast<uint64_t>(total_length_delta)}};
  }
  return SearchSegmentStats{t};
}

StorageResult<void> check_block_limits(const TextV4BlockRef& b) {
  if (b.stored_len < 1 || b.stored_len > kMaxStoredLen || b.raw_len < 1 || b.raw_len > kMaxRawLen || b.xxh3 == 0) {
    return std::unexpected(inv("text v4 block reference exceeds wire limits"));
  }
  return {};
}

namespace {

// The end of a block, checked for overflow and limits.
StorageResult<uint64_t> block_end(const TextV4BlockRef& b) {
  uint64_t end = 0;
  if (add_overflows(b.offset, b.stored_len, end)) return std::unexpected(inv("text v4 block range overflows"));
  VELK_TRY(check_block_limits(b));
  return end;
}

}  // namespace

StorageResult<void> check_filter_directory(const TextV4FilterProperty& p, uint64_t n) {
  if (p.name.empty() || p.document_count != n) return std::unexpected(inv("text v4 filter directory is inconsistent"));
  for (size_t i = 1; i < p.values.size(); ++i) {
    if (NativeFilterValue::compare(p.values[i - 1].value, p.values[i].value) >= 0) {
      return std::unexpected(inv("text v4 filter directory is inconsistent"));
    }
  }
  for (const auto& v : p.values) {
    if (v.cardinality == 0 || v.cardinality > n) return std::unexpected(inv("text v4 filter cardinality is inconsistent"));
    if (v.encoding == search::FilterPostingEncoding::Dense) {
      if (v.block.raw_len != bitmap_bytes(n)) {
        return std::unexpected(inv("text v4 dense filter posting length is inconsistent"));
      }
    } else if (v.block.raw_len == 0 || v.block.raw_len > 10 * v.cardinality) {
      return std::unexpected(inv("text v4 sparse filter posting length is inconsistent"));
    }
    VELK_TRY(check_block_limits(v.block));
  }
  return {};
}

StorageResult<void> check_regions(const TextV4Footer& f, uint64_t footer_start) {
  const auto& vt = f.wire.version_table;
  uint64_t vt_end = 0;
  if (add_overflows(vt.offset, vt.length, vt_end)) return std::unexpected(inv("text v4 version range overflows"));
  const auto& d = f.document_table;
  uint64_t doc_len = 0;
  if (__builtin_mul_overflow(d.count, kDocumentRecordLen, &doc_len)) {
    return std::unexpected(inv("text v4 document table length overflows"));
  }
  if (d.offset != vt_end || d.length != doc_len || d.checksum == 0) {
    return std::unexpected(inv("text v4 document table reference is inconsistent"));
  }
  uint64_t doc_end = 0;
  if (add_overflows(d.offset, d.length, doc_end)) return std::unexpected(inv("text v4 document table range overflows"));
  const auto& p = f.postings_region;
  if (p.offset != doc_end || p.digest == 0) return std::unexpected(inv("text v4 postings region reference is inconsistent"));
  uint64_t cursor = 0;
  if (add_overflows(p.offset, p.length, cursor)) return std::unexpected(inv("text v4 postings region overflows"));
  if (cursor > footer_start) return std::unexpected(inv("text v4 postings region overlaps footer"));
  for (size_t i = 0; i < f.dictionary_blocks.size(); ++i) {
    const auto& e = f.dictionary_blocks[i];
    if (e.first_term.empty() || e.term_count < 1 || e.first_term > e.last_term ||
        (i > 0 && e.first_term <= f.dictionary_blocks[i - 1].last_term)) {
      return std::unexpected(inv("text v4 sparse dictionary is not strictly ordered"));
    }
    const uint64_t end = VELK_TRY(block_end(e.block));
    if (e.block.offset != cursor || end > footer_start) {
      return std::unexpected(inv("text v4 dictionary block ranges are not contiguous"));
    }
    cursor = end;
  }
  for (size_t i = 0; i < f.filter_properties.size(); ++i) {
    const auto& e = f.filter_properties[i];
    if (i > 0 && e.name <= f.filter_properties[i - 1].name) {
      return std::unexpected(inv("text v4 filter directory is not strictly ordered"));
    }
    VELK_TRY(check_filter_directory(e, d.count));
    for (const auto& v : e.values) {
      const uint64_t end = VELK_TRY(block_end(v.block));
      if (v.block.offset != cursor || end > footer_start) {
        return std::unexpected(inv("text v4 filter posting block ranges are not contiguous"));
      }
      cursor = end;
    }
  }
  if (cursor != footer_start) return std::unexpected(inv("text v4 payload blocks do not end at footer"));
  return {};
}

StorageResult<void> fetch_block_into(std::string_view stored, const TextV4BlockRef& ref, std::string_view label,
                                     std::string& out) {
  if (stored.size() != ref.stored_len) {
    return std::unexpected(
        inv(fmt::format("text v4 {} range returned {} bytes, expected {}", label, stored.size(), ref.stored_len)));
  }
  if (checksum::crc32(stored) != ref.crc32) {
    return std::unexpected(inv(fmt::format("text v4 {} compressed checksum mismatch", label)));
  }
  VELK_TRY(check_block_limits(ref));
  // A query fetches many small blocks: the thread's context, reset, costs
  // nothing where a fresh one would allocate and clear its windows.
  ZSTD_DCtx* ds = zstd_context::thread_decompressor();
  if (!ds) return std::unexpected(inv(fmt::format("text v4 {} decoder failed: {}", label, "out of memory")));
  // One byte of headroom tells an over-long frame from an exact one. The
  // bytes are written before they are read: a reused buffer is not cleared.
  out.resize_and_overwrite(size_t{ref.raw_len} + 1, [](char*, size_t n) { return n; });
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  size_t hint = 1;
  while (in.pos < in.size && ob.pos < ob.size) {
    hint = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(hint)) {
      return std::unexpected(inv(fmt::format("text v4 {} decode failed: {}", label, ZSTD_getErrorName(hint))));
    }
  }
  if (hint != 0 && ob.pos < ob.size) {
    return std::unexpected(inv(fmt::format("text v4 {} decode failed: {}", label, "truncated zstd frame")));
  }
  out.resize(ob.pos);
  if (out.size() != ref.raw_len) {
    return std::unexpected(
        inv(fmt::format("text v4 {} range returned {} bytes, expected {}", label, out.size(), ref.raw_len)));
  }
  if (checksum::xxh3_64_nonzero(bytes_of(out)) != ref.xxh3) {
    return std::unexpected(inv(fmt::format("text v4 {} raw checksum mismatch", label)));
  }
  return {};
}

StorageResult<std::string> fetch_block(std::string_view stored, const TextV4BlockRef& ref, std::string_view label) {
  std::string out;
  VELK_TRY(fetch_block_into(stored, ref, label, out));
  return out;
}

StorageResult<std::pair<std::string, TextV4BlockRef>> compress_block(std::string_view raw, int level, uint64_t offset) {
  if (raw.empty() || raw.size() > kMaxRawLen) return std::unexpected(inv("text v4 block exceeds its wire limit"));
  // One context per thread: a fresh one per block costs more than small
  // blocks take to compress.
  ZSTD_CCtx* ctx = zstd_context::thread_compressor();
  if (!ctx) return std::unexpected(inv("text v4 block compression failed: cannot create compression context"));
  std::string out;
  size_t n = 0;
  // Compressed straight into the string, which is not cleared first.
  out.resize_and_overwrite(ZSTD_compressBound(raw.size()), [&](char* p, size_t cap) {
    n = ZSTD_compressCCtx(ctx, p, cap, raw.data(), raw.size(), level);
    return ZSTD_isError(n) ? size_t{0} : n;
  });
  if (ZSTD_isError(n)) return std::unexpected(inv(fmt::format("text v4 block compression failed: {}", ZSTD_getErrorName(n))));
  if (out.size() > kMaxStoredLen) return std::unexpected(inv("text v4 block exceeds its wire limit"));
  TextV4BlockRef ref;
  ref.offset = offset;
  ref.stored_len = static_cast<uint32_t>(out.size());
  ref.raw_len = static_cast<uint32_t>(raw.size());
  ref.crc32 = checksum::crc32(out);
  ref.xxh3 = checksum::xxh3_64_nonzero(bytes_of(raw));
  return std::pair{std::move(out), ref};
}

std::string encode_posting_block(std::span<const TextV4Posting> postings) {
  ByteWriter w;
  w.u32(static_cast<uint32_t>(postings.size()));
  for (const auto& p : postings) {
    w.u64(p.ordinal);
    w.u32(p.document_length);
    w.u32(static_cast<uint32_t>(p.positions.size()));
    for (uint32_t pos : p.positions) w.u32(pos);
  }
  return std::string(reinterpret_cast<const char*>(w.data().data()), w.size());
}

StorageResult<std::vector<TextV4Posting>> decode_posting_block(std::string_view raw, const TextV4PostingBlockRef& ref,
                                                               bool keep_positions) {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  if (raw.size() < 4) return std::unexpected(inv("text v4 posting block header is inconsistent"));
  const uint32_t count = byte_codec::load_u32_le(p);
  const auto disagrees = [] { return inv("text v4 posting block disagrees with directory"); };
  if (count == 0) return std::unexpected(disagrees());
  if (count != ref.document_count) return std::unexpected(inv("text v4 posting block header is inconsistent"));
  std::vector<TextV4Posting> out;
  out.reserve(std::min<uint64_t>(count, (raw.size() - 4) / 16));
  size_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (raw.size() - at < 16) return std::unexpected(inv("text v4 posting prefix is truncated"));
    TextV4Posting post;
    post.ordinal = byte_codec::load_u64_le(p + at);
    post.document_length = byte_codec::load_u32_le(p + at + 8);
    const uint32_t tf = byte_codec::load_u32_le(p + at + 12);
    at += 16;
    if (tf == 0 || tf > post.document_length) return std::unexpected(inv("text v4 posting tf/document length is invalid"));
    if ((raw.size() - at) / 4 < tf) return std::unexpected(inv("text v4 posting positions are truncated"));
    post.term_frequency = tf;
    if (keep_positions) post.positions.resize(tf);
    uint32_t previous = 0;
    for (uint32_t k = 0; k < tf; ++k) {
      const uint32_t pos = byte_codec::load_u32_le(p + at + 4 * size_t{k});
      if (pos >= post.document_length || (k > 0 && pos <= previous)) {
        return std::unexpected(inv("text v4 posting positions are inconsistent"));
      }
      previous = pos;
      if (keep_positions) post.positions[k] = pos;
    }
    at += 4 * size_t{tf};
    out.push_back(std::move(post));
  }
  if (at != raw.size() || out.front().ordinal != ref.first_ordinal || out.back().ordinal != ref.last_ordinal) {
    return std::unexpected(disagrees());
  }
  uint32_t max_tf = 0;
  uint32_t min_len = UINT32_MAX;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && out[i].ordinal <= out[i - 1].ordinal) return std::unexpected(disagrees());
    max_tf = std::max(max_tf, out[i].term_frequency);
    min_len = std::min(min_len, out[i].document_length);
  }
  if (max_tf != ref.max_term_frequency || min_len != ref.min_document_length) return std::unexpected(disagrees());
  return out;
}

std::string encode_dictionary_block(std::span<const TextV4TermEntry> entries) {
  ByteWriter w;
  w.seq_len(entries.size());
  for (const auto& e : entries) e.encode(w);
  return std::string(reinterpret_cast<const char*>(w.data().data()), w.size());
}

StorageResult<std::vector<TextV4TermEntry>> decode_dictionary_payload(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxRawLen) return std::unexpected(inv("text v4 dictionary block length is invalid"));
  ByteReader r(raw);
  auto decode = [&]() -> CodecResult<std::vector<TextV4TermEntry>> {
    const uint64_t n = VELK_TRY(r.seq_len(8 + 8 + 8 + 8));
    std::vector<TextV4TermEntry> out;
    out.reserve(std::min(n, kMaxReservedTermEntries));
    for (uint64_t i = 0; i < n; ++i) out.push_back(VELK_TRY(TextV4TermEntry::decode(r)));
    VELK_TRY(search::expect_end(r));
    return out;
  };
  auto entries = decode();
  if (!entries) {
    return std::unexpected(inv(fmt::format("text v4 dictionary block decode failed: {}", entries.error().message())));
  }
  return std::move(*entries);
}

StorageResult<void> check_dictionary_block(std::span<const TextV4TermEntry> entries,
                                           const TextV4DictionaryBlockRef& dir, uint64_t postings_offset,
                                           uint64_t postings_length, bool is_delta) {
  const auto disagrees = [] { return inv("text v4 dictionary block disagrees with sparse directory"); };
  if (entries.empty() || entries.size() != dir.term_count || entries.front().term != dir.first_term ||
      entries.back().term != dir.last_term) {
    return std::unexpected(disagrees());
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].term <= entries[i - 1].term) return std::unexpected(disagrees());
  }
  uint64_t region_end = 0;
  if (add_overflows(postings_offset, postings_length, region_end)) {
    return std::unexpected(inv("text v4 postings region overflows"));
  }
  const auto stats = [] { return inv("text v4 term entry statistics are inconsistent"); };
  const auto directory = [] { return inv("text v4 posting directory is inconsistent"); };
  for (const auto& e : entries) {
    if (is_delta ? (e.delta_df == 0 && e.live_df < 1)
                 : (e.delta_df <= 0 || static_cast<uint64_t>(e.delta_df) != e.live_df)) {
      return std::unexpected(stats());
    }
    if (e.posting_blocks.empty()) {
      if (e.live_df != 0) return std::unexpected(stats());
      continue;
    }
    if (e.live_df == 0) return std::unexpected(inv("text v4 term live df/block presence is inconsistent"));
    uint64_t sum = 0;
    uint64_t prev_end = 0;
    for (size_t i = 0; i < e.posting_blocks.size(); ++i) {
      const auto& b = e.posting_blocks[i];
      if (b.document_count == 0 || b.max_term_frequency == 0 || b.min_document_length == 0 ||
          b.first_ordinal > b.last_ordinal ||
          (i > 0 && b.first_ordinal <= e.posting_blocks[i - 1].last_ordinal)) {
        return std::unexpected(directory());
      }
      const uint64_t end = VELK_TRY(block_end(b.block));
      if ((i > 0 && b.block.offset != prev_end) || b.block.offset < postings_offset || end > region_end) {
        return std::unexpected(directory());
      }
      prev_end = end;
      if (add_overflows(sum, b.document_count, sum)) return std::unexpected(stats());
    }
    if (sum != e.live_df) return std::unexpected(stats());
  }
  return {};
}

void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

StorageResult<uint64_t> read_sparse_varint(std::string_view bytes, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0;; ++i) {
    if (pos >= bytes.size()) return std::unexpected(inv("text v4 sparse varint is truncated"));
    const auto b = static_cast<uint8_t>(bytes[pos++]);
    if (i == 9) {
      if ((b & 0x7f) > 1) return std::unexpected(inv("text v4 sparse varint overflows"));
      if (b & 0x80) return std::unexpected(inv("text v4 sparse varint is too long"));
    }
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) {
      if (i >= 1 && b == 0) return std::unexpected(inv("text v4 sparse varint is not canonical"));
      return v;
    }
  }
}

StorageResult<TextV4FilterPosting> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                        search::FilterPostingEncoding encoding, uint64_t n) {
  TextV4FilterPosting out;
  if (encoding == search::FilterPostingEncoding::Dense) {
    out.dense = true;
    if (raw.size() != bitmap_bytes(n)) return std::unexpected(inv("text v4 dense filter bitmap length is inconsistent"));
    uint64_t bits = 0;
    for (size_t w = 0; w < raw.size() / 8; ++w) {
      bits += std::popcount(byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(raw.data()) + 8 * w));
    }
    bool past_end = false;
    if (n % 64 != 0 && !raw.empty()) {
      const uint64_t last = byte_codec::load_u64_le(reinterpret_cast<const uint8_t*>(raw.data()) + raw.size() - 8);
      past_end = (last >> (n % 64)) != 0;
    }
    if (bits != cardinality || past_end) {
      return std::unexpected(inv("text v4 dense filter bitmap/cardinality is inconsistent"));
    }
    out.bitmap.assign(raw.begin(), raw.end());
    return out;
  }
  out.ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  size_t pos = 0;
  uint64_t ordinal = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    const uint64_t v = VELK_TRY(read_sparse_varint(raw, pos));
    if (i == 0) {
      ordinal = v;
    } else {
      if (v == 0) return std::unexpected(inv("text v4 sparse filter ordinals are not increasing"));
      if (add_overflows(ordinal, v, ordinal)) return std::unexpected(inv("text v4 filter ordinal overflows"));
    }
    if (ordinal >= n) return std::unexpected(inv("text v4 sparse filter ordinal leaves document table"));
    out.ordinals.push_back(ordinal);
  }
  if (pos != raw.size()) return std::unexpected(inv("text v4 sparse filter posting has trailing bytes"));
  return out;
}

}  // namespace velk::text_v4
