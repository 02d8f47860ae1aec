#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/byte_codec.h"
#include "core/node_id.h"
#include "storage/search/segment_footer.h"

// Text v4 segments ("VELKFT04" ... "VFT4END!"): magic, version table,
// document table, postings region, dictionary blocks, filter posting blocks,
// footer, 20-byte trailer; regions back to back. Every rule here is checked
// by the reader; the writer produces exactly this.
namespace velk::text_v4 {

inline constexpr std::string_view kMagic = "VELKFT04";
inline constexpr std::string_view kTrailerMagic = "VFT4END!";
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kMaxFooterLen = 134217728;
inline constexpr uint32_t kMaxStoredLen = 268435456;
inline constexpr uint32_t kMaxRawLen = 536870912;
inline constexpr uint64_t kDocumentRecordLen = 40;
inline constexpr uint64_t kPostingBlockRefLen = 56;

using TextV4BlockRef = search::SearchBlockRef;
using TextV4FilterProperty = search::FilterPropertyEntry;

struct TextV4DocumentRecord {
  NodeId node_id;
  uint64_t lsn = 0;
  uint64_t fingerprint = 0;
  uint32_t token_count = 0;

  bool operator==(const TextV4DocumentRecord&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  // Checks the reserved bytes and the LSN.
  static StorageResult<TextV4DocumentRecord> decode(std::span<const uint8_t> bytes);
};

struct TextV4DocumentTableRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t count = 0;
  uint64_t checksum = 0;
  bool operator==(const TextV4DocumentTableRef&) const = default;
};

struct TextV4PostingsRegionRef {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t posting_block_count = 0;
  uint64_t digest = 0;
  bool operator==(const TextV4PostingsRegionRef&) const = default;
};

struct TextV4PostingBlockRef {
  uint64_t first_ordinal = 0;
  uint64_t last_ordinal = 0;
  uint32_t document_count = 0;
  uint32_t max_term_frequency = 0;
  uint32_t min_document_length = 0;
  TextV4BlockRef block;

  bool operator==(const TextV4PostingBlockRef&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<TextV4PostingBlockRef> decode(byte_codec::ByteReader& r);
};

struct TextV4TermEntry {
  std::string term;
  int64_t delta_df = 0;  // base: the df; delta: its signed change
  uint64_t live_df = 0;  // postings in this segment
  std::vector<TextV4PostingBlockRef> posting_blocks;

  bool operator==(const TextV4TermEntry&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<TextV4TermEntry> decode(byte_codec::ByteReader& r);
};

struct TextV4DictionaryBlockRef {
  std::string first_term;
  std::string last_term;
  uint32_t term_count = 0;
  TextV4BlockRef block;

  bool operator==(const TextV4DictionaryBlockRef&) const = default;
  void encode(byte_codec::ByteWriter& w) const;
  static byte_codec::CodecResult<TextV4DictionaryBlockRef> decode(byte_codec::ByteReader& r);
};

struct TextV4Footer {
  uint16_t footer_version = 1;
  search::SearchSegmentWireFooter wire;
  int64_t document_count = 0;  // base: live documents; delta: signed change
  int64_t total_length = 0;    // base: token total; delta: signed change
  TextV4DocumentTableRef document_table;
  TextV4PostingsRegionRef postings_region;
  std::vector<TextV4DictionaryBlockRef> dictionary_blocks;
  std::vector<TextV4FilterProperty> filter_properties;

  bool operator==(const TextV4Footer&) const = default;
};

// One decoded posting: the document, its length and the term's positions.
struct TextV4Posting {
  uint64_t ordinal = 0;
  uint32_t document_length = 0;
  std::vector<uint32_t> positions;
  // Set by the decoder; the positions may be left out when only scores are
  // wanted.
  uint32_t term_frequency = 0;
  bool operator==(const TextV4Posting&) const = default;
};

// A decoded filter posting: ordinals ascending, or a bitmap over all documents.
struct TextV4FilterPosting {
  bool dense = false;
  std::vector<uint64_t> ordinals;
  std::vector<uint8_t> bitmap;
};

inline uint64_t bitmap_bytes(uint64_t n) { return (n / 64 + (n % 64 != 0 ? 1 : 0)) * 8; }

StorageResult<std::vector<uint8_t>> encode_footer(const TextV4Footer& footer);
StorageResult<TextV4Footer> decode_footer_bytes(std::span<const uint8_t> bytes);
std::array<uint8_t, kTrailerLen> encode_trailer(uint64_t footer_len, uint32_t footer_crc32);
// (footer length, footer CRC-32)
StorageResult<std::pair<uint64_t, uint32_t>> decode_trailer(std::span<const uint8_t> bytes);

// The segment's content digest (its manifest content_xxh3).
StorageResult<uint64_t> content_digest(const search_delta::SearchVersionTableRef& version_table,
                                       int64_t document_delta, int64_t total_length_delta,
                                       const TextV4DocumentTableRef& documents,
                                       const TextV4PostingsRegionRef& postings,
                                       std::span<const TextV4DictionaryBlockRef> dictionary,
                                       std::span<const TextV4FilterProperty> filters);
// Text statistics of a segment; a base segment refuses negative counts.
StorageResult<SearchSegmentStats> segment_statistics(bool is_delta, int64_t document_delta,
                                                     int64_t total_length_delta);

// Region walk from the version table to the footer start.
StorageResult<void> check_regions(const TextV4Footer& footer, uint64_t footer_start);
StorageResult<void> check_filter_directory(const TextV4FilterProperty& property, uint64_t document_count);
StorageResult<void> check_block_limits(const TextV4BlockRef& block);

// Verifies stored bytes against their reference and decompresses them,
// never producing more than raw_len + 1 bytes. `label` names the block kind.
StorageResult<std::string> fetch_block(std::string_view stored, const TextV4BlockRef& ref, std::string_view label);
// The same into `out`, whose capacity is kept from block to block.
StorageResult<void> fetch_block_into(std::string_view stored, const TextV4BlockRef& ref, std::string_view label,
                                     std::string& out);
// One zstd frame of `raw` at `level`, and its reference at `offset`.
StorageResult<std::pair<std::string, TextV4BlockRef>> compress_block(std::string_view raw, int level, uint64_t offset);

std::string encode_posting_block(std::span<const TextV4Posting> postings);
// Every position is checked; without `keep_positions` none is stored (one
// allocation less per posting when the query has no phrase).
StorageResult<std::vector<TextV4Posting>> decode_posting_block(std::string_view raw, const TextV4PostingBlockRef& ref,
                                                               bool keep_positions = true);

std::string encode_dictionary_block(std::span<const TextV4TermEntry> entries);
StorageResult<std::vector<TextV4TermEntry>> decode_dictionary_payload(std::string_view raw);
StorageResult<void> check_dictionary_block(std::span<const TextV4TermEntry> entries,
                                           const TextV4DictionaryBlockRef& directory, uint64_t postings_offset,
                                           uint64_t postings_length, bool is_delta);

// Canonical unsigned LEB128 of at most ten bytes.
void append_varint(std::string& out, uint64_t v);
StorageResult<uint64_t> read_sparse_varint(std::string_view bytes, size_t& pos);
StorageResult<TextV4FilterPosting> decode_filter_posting(std::string_view raw, uint64_t cardinality,
                                                        search::FilterPostingEncoding encoding,
                                                        uint64_t document_count);

}  // namespace velk::text_v4
