#include "storage/search/text_v3_format.h"

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <zstd.h>

#include "core/checksum.h"
#include "core/result.h"
#include "storage/search/segment_footer.h"
#include "storage/zstd_context.h"

namespace velk::text_v3 {

using byte_codec::ByteReader;
using byte_codec::CodecResult;

namespace {

StorageError inv(std::string_view m) { return StorageError::invariant(m); }

std::unexpected<StorageError> fail(std::string_view m) { return std::unexpected(inv(m)); }

constexpr size_t kBlockRefLen = 20;
constexpr size_t kPostingBlockRefLen = 36;
// u64 string length, u32 df, u64 block count.
constexpr size_t kMinTermEntryLen = 20;
// Two empty strings and a block reference.
constexpr size_t kMinDictionaryRefLen = 36;
// The decompression buffer grows from here, so a forged raw_len costs
// nothing until real output arrives.
constexpr size_t kInitialRawBuffer = 1 << 20;

CodecResult<NodeId> read_node_id(ByteReader& r) {
  auto raw = VELK_TRY(r.fixed<16>());
  return NodeId(raw);
}

CodecResult<DictionaryBlockRef> decode_dictionary_ref(ByteReader& r) {
  DictionaryBlockRef d;
  d.first_term = VELK_TRY(r.str());
  d.last_term = VELK_TRY(r.str());
  d.block = VELK_TRY(decode_block_ref(r));
  return d;
}

CodecResult<Footer> decode_footer_fields(ByteReader& r) {
  Footer f;
  f.format_version = VELK_TRY(r.u16());
  f.document_count = VELK_TRY(r.u32());
  f.total_tokens = VELK_TRY(r.u64());
  f.document_table_offset = VELK_TRY(r.u64());
  f.document_table_len = VELK_TRY(r.u64());
  f.term_count = VELK_TRY(r.u64());
  f.min_node_id = VELK_TRY(read_node_id(r));
  f.max_node_id = VELK_TRY(read_node_id(r));
  const uint64_t n = VELK_TRY(r.seq_len(kMinDictionaryRefLen));
  f.dictionary_blocks.reserve(byte_codec::reserve_hint(n, sizeof(DictionaryBlockRef)));
  for (uint64_t i = 0; i < n; ++i) f.dictionary_blocks.push_back(VELK_TRY(decode_dictionary_ref(r)));
  VELK_TRY(search::expect_end(r));
  return f;
}

StorageResult<uint32_t> read_u32_field(std::string_view raw, size_t& pos, std::string_view field) {
  const uint64_t v = VELK_TRY(read_varint(raw, pos));
  if (v > UINT32_MAX) return fail(fmt::format("text v3 {} exceeds u32", field));
  return static_cast<uint32_t>(v);
}

}  // namespace

CodecResult<BlockRef> decode_block_ref(ByteReader& r) {
  BlockRef b;
  b.offset = VELK_TRY(r.u64());
  b.stored_len = VELK_TRY(r.u32());
  b.raw_len = VELK_TRY(r.u32());
  b.crc32 = VELK_TRY(r.u32());
  return b;
}

CodecResult<PostingBlockRef> decode_posting_block_ref(ByteReader& r) {
  PostingBlockRef p;
  p.block = VELK_TRY(decode_block_ref(r));
  p.first_ordinal = VELK_TRY(r.u32());
  p.last_ordinal = VELK_TRY(r.u32());
  p.max_term_frequency = VELK_TRY(r.u32());
  p.min_document_length = VELK_TRY(r.u32());
  return p;
}

CodecResult<TermEntry> decode_term_entry(ByteReader& r) {
  TermEntry e;
  e.term = VELK_TRY(r.str());
  e.document_frequency = VELK_TRY(r.u32());
  const uint64_t n = VELK_TRY(r.seq_len(kPostingBlockRefLen));
  e.posting_blocks.reserve(byte_codec::reserve_hint(n, sizeof(PostingBlockRef)));
  for (uint64_t i = 0; i < n; ++i) e.posting_blocks.push_back(VELK_TRY(decode_posting_block_ref(r)));
  return e;
}

StorageResult<Footer> decode_footer(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  auto f = decode_footer_fields(r);
  if (!f) return fail(fmt::format("text v3 footer decode failed: {}", f.error().message()));
  return std::move(*f);
}

StorageResult<void> check_footer(const Footer& f, uint64_t footer_offset) {
  if (f.format_version != kFormatVersion) {
    return fail(fmt::format("text v3 footer version {} is unsupported", f.format_version));
  }
  if (f.document_count == 0) return fail("text v3 non-empty object declares zero documents");
  if (f.min_node_id > f.max_node_id) return fail("text v3 NodeId bounds are reversed");
  if (f.document_table_offset != kMagic.size()) return fail("text v3 document table must immediately follow the magic");
  const uint64_t table_len = uint64_t{f.document_count} * kDocumentEntryLen;
  if (f.document_table_len != table_len) {
    return fail(fmt::format("text v3 document table length {}, expected {}", f.document_table_len, table_len));
  }
  const uint64_t table_end = kMagic.size() + table_len;
  if (table_end > footer_offset) return fail("text v3 document table overlaps the footer");
  if (f.term_count == 0 && !f.dictionary_blocks.empty()) return fail("text v3 empty vocabulary has dictionary blocks");
  if (f.term_count != 0 && f.dictionary_blocks.empty()) return fail("text v3 non-empty vocabulary has no dictionary");
  uint64_t previous_end = table_end;
  for (size_t i = 0; i < f.dictionary_blocks.size(); ++i) {
    const auto& d = f.dictionary_blocks[i];
    if (d.first_term.empty() || d.first_term > d.last_term ||
        (i > 0 && d.first_term <= f.dictionary_blocks[i - 1].last_term)) {
      return fail("text v3 dictionary directory is not strictly sorted");
    }
    VELK_TRY(check_block_ref("dictionary", d.block, footer_offset));
    if (d.block.offset < previous_end) return fail("text v3 dictionary blocks overlap or are out of order");
    previous_end = d.block.offset + d.block.stored_len;
  }
  return {};
}

StorageResult<void> check_block_ref(std::string_view kind, const BlockRef& ref, uint64_t footer_offset) {
  if (ref.stored_len < 1 || ref.stored_len > kMaxStoredLen || ref.raw_len < 1 || ref.raw_len > kMaxRawLen) {
    return fail(fmt::format("text v3 {} block lengths are invalid", kind));
  }
  uint64_t end = 0;
  if (__builtin_add_overflow(ref.offset, uint64_t{ref.stored_len}, &end)) {
    return fail("text v3 block range overflows u64");
  }
  if (ref.offset < kMagic.size() || end > footer_offset) {
    return fail(fmt::format("text v3 {} block is outside the data section", kind));
  }
  return {};
}

StorageResult<std::string> decode_block(std::string_view kind, std::string_view stored, const BlockRef& ref) {
  if (stored.size() != ref.stored_len) {
    return fail(fmt::format("text v3 {} range returned {} bytes, expected {}", kind, stored.size(), ref.stored_len));
  }
  if (checksum::crc32(stored) != ref.crc32) return fail(fmt::format("text v3 {} block checksum mismatch", kind));
  if (ref.raw_len > kMaxRawLen) return fail(fmt::format("text v3 {} raw block length exceeds the format limit", kind));
  const auto decompression = [&](std::string_view why) {
    return fail(fmt::format("text v3 {} decompression failed: {}", kind, why));
  };
  ZSTD_DCtx* ds = zstd_context::thread_decompressor();
  if (!ds) return decompression("out of memory");
  // One byte past raw_len tells an overlong block from an exact one.
  const size_t limit = size_t{ref.raw_len} + 1;
  std::string out;
  out.resize(std::min(limit, kInitialRawBuffer));
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t produced = 0;
  bool complete = false;
  while (produced < limit) {
    if (produced == out.size()) out.resize(std::min(limit, out.size() * 2));
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const size_t hint = ZSTD_decompressStream(ds, &ob, &in);
    if (ZSTD_isError(hint)) return decompression(ZSTD_getErrorName(hint));
    const bool progressed = ob.pos > produced;
    produced = ob.pos;
    if (hint == 0 && in.pos == in.size) {
      complete = true;
      break;
    }
    // Input used up mid-frame with room left: the frame is cut short.
    if (in.pos == in.size && !progressed && ob.pos < ob.size) break;
  }
  if (!complete && produced < limit) return decompression("incomplete frame");
  if (produced != ref.raw_len) {
    return fail(fmt::format("text v3 decompressed block range returned {} bytes, expected {}", produced, ref.raw_len));
  }
  out.resize(produced);
  return out;
}

StorageResult<std::string> read_block_from_bytes(std::string_view kind, std::string_view object, const BlockRef& ref,
                                                 uint64_t footer_offset) {
  VELK_TRY(check_block_ref(kind, ref, footer_offset));
  if (footer_offset > object.size()) return fail(fmt::format("text v3 {} block is outside the data section", kind));
  return decode_block(kind, object.substr(ref.offset, ref.stored_len), ref);
}

StorageResult<std::vector<TermEntry>> decode_dictionary_block(std::string_view raw) {
  ByteReader r(raw);
  auto decode = [&]() -> CodecResult<std::vector<TermEntry>> {
    const uint64_t n = VELK_TRY(r.seq_len(kMinTermEntryLen));
    std::vector<TermEntry> out;
    out.reserve(byte_codec::reserve_hint(n, sizeof(TermEntry)));
    for (uint64_t i = 0; i < n; ++i) out.push_back(VELK_TRY(decode_term_entry(r)));
    VELK_TRY(search::expect_end(r));
    return out;
  };
  auto entries = decode();
  if (!entries) return fail(fmt::format("text v3 dictionary block decode failed: {}", entries.error().message()));
  return std::move(*entries);
}

StorageResult<void> check_dictionary_block(std::span<const TermEntry> entries, const DictionaryBlockRef& directory,
                                           uint32_t document_count, uint64_t footer_offset) {
  if (entries.empty() || entries.size() > kMaxDictionaryTerms) {
    return fail("text v3 dictionary block entry count is invalid");
  }
  bool ordered = entries.front().term == directory.first_term && entries.back().term == directory.last_term;
  for (size_t i = 1; ordered && i < entries.size(); ++i) ordered = entries[i - 1].term < entries[i].term;
  if (!ordered) return fail("text v3 dictionary block bounds/order mismatch");
  for (const auto& e : entries) {
    if (e.term.empty() || e.document_frequency == 0 || e.document_frequency > document_count) {
      return fail("text v3 dictionary term metadata is invalid");
    }
    const auto too_few = [] { return fail("text v3 term block count cannot contain its document frequency"); };
    if (e.posting_blocks.empty()) return too_few();
    for (size_t i = 0; i < e.posting_blocks.size(); ++i) {
      const auto& b = e.posting_blocks[i];
      VELK_TRY(check_block_ref("posting", b.block, footer_offset));
      if (b.first_ordinal > b.last_ordinal || b.last_ordinal >= document_count || b.max_term_frequency == 0 ||
          (i > 0 && e.posting_blocks[i - 1].last_ordinal >= b.first_ordinal) || b.min_document_length == 0) {
        return fail("text v3 posting block metadata is invalid");
      }
    }
    if (byte_codec::saturating_mul(kMaxPostingRecords, e.posting_blocks.size()) < e.document_frequency) {
      return too_few();
    }
  }
  return {};
}

StorageResult<std::vector<PostingRecord>> decode_posting_block(std::string_view raw, uint32_t document_count) {
  size_t pos = 0;
  const uint64_t n = VELK_TRY(read_varint(raw, pos));
  if (n > kMaxPostingRecords) {
    return fail(fmt::format("text v3 posting block has {} records, limit is {}", n, kMaxPostingRecords));
  }
  std::vector<PostingRecord> out;
  out.reserve(n);
  uint32_t previous = 0;
  for (uint64_t i = 0; i < n; ++i) {
    PostingRecord rec;
    const uint32_t delta = VELK_TRY(read_u32_field(raw, pos, "document delta"));
    if (i == 0) {
      rec.ordinal = delta;
    } else if (__builtin_add_overflow(previous, delta, &rec.ordinal)) {
      return fail("text v3 document delta overflows");
    }
    if (rec.ordinal >= document_count || (i > 0 && rec.ordinal <= previous)) {
      return fail("text v3 posting document ordinal is invalid");
    }
    previous = rec.ordinal;
    rec.term_frequency = VELK_TRY(read_u32_field(raw, pos, "term frequency"));
    rec.document_length = VELK_TRY(read_u32_field(raw, pos, "document length"));
    const uint64_t count = VELK_TRY(read_varint(raw, pos));
    if (static_cast<uint32_t>(rec.term_frequency - 1) >= rec.document_length || count != rec.term_frequency) {
      return fail("text v3 term frequency/position count is invalid");
    }
    if (raw.size() - pos < rec.term_frequency) {
      return fail("text v3 position count exceeds the remaining posting payload");
    }
    try {
      rec.positions.reserve(rec.term_frequency);
    } catch (const std::exception& e) {
      return fail(fmt::format("text v3 position allocation for {} entries failed: {}", rec.term_frequency, e.what()));
    }
    uint32_t position = 0;
    for (uint32_t k = 0; k < rec.term_frequency; ++k) {
      const uint32_t field = VELK_TRY(read_u32_field(raw, pos, "position delta"));
      if (k == 0) {
        position = field;
      } else if (__builtin_add_overflow(position, field, &position)) {
        return fail("text v3 position delta overflows");
      }
      if (position >= rec.document_length || (k > 0 && position <= rec.positions.back())) {
        return fail("text v3 posting positions are invalid");
      }
      rec.positions.push_back(position);
    }
    out.push_back(std::move(rec));
  }
  if (pos != raw.size()) return fail("text v3 posting block has trailing bytes");
  return out;
}

StorageResult<void> check_posting_block(std::span<const PostingRecord> records, const PostingBlockRef& ref) {
  if (records.empty()) return fail("text v3 posting block is empty");
  uint32_t max_tf = 0;
  uint32_t min_len = UINT32_MAX;
  for (const auto& r : records) {
    max_tf = std::max(max_tf, r.term_frequency);
    min_len = std::min(min_len, r.document_length);
  }
  if (records.front().ordinal != ref.first_ordinal || records.back().ordinal != ref.last_ordinal ||
      max_tf != ref.max_term_frequency || min_len != ref.min_document_length) {
    return fail("text v3 posting block metadata does not match its payload");
  }
  return {};
}

StorageResult<uint64_t> read_varint(std::string_view bytes, size_t& pos) {
  uint64_t v = 0;
  size_t at = pos;
  for (int i = 0;; ++i) {
    if (at >= bytes.size()) return fail("text v3 varint is truncated");
    const auto b = static_cast<uint8_t>(bytes[at++]);
    if (i == 9 && b > 1) return fail("text v3 varint overflows u64");
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) break;
  }
  pos = at;
  return v;
}

}  // namespace velk::text_v3
