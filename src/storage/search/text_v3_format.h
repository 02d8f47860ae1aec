#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_codec.h"
#include "core/node_id.h"
#include "storage/storage_error.h"

// Whole-corpus text index objects ("VELKFT03" ... "VFT3END!", ".ft"): magic,
// document table (NodeId + u32 length per document), zstd posting blocks,
// zstd dictionary blocks, footer, 20-byte trailer. The block primitives here
// check every rule of the format before anything decoded is used.
namespace velk::text_v3 {

inline constexpr std::string_view kMagic = "VELKFT03";
inline constexpr std::string_view kTrailerMagic = "VFT3END!";
inline constexpr uint64_t kTrailerLen = 20;
inline constexpr uint64_t kMinObjectLen = 28;
inline constexpr uint64_t kDocumentEntryLen = 20;
inline constexpr uint64_t kMaxFooterLen = 67108864;
inline constexpr uint32_t kMaxStoredLen = 67108864;
inline constexpr uint32_t kMaxRawLen = 268435456;
inline constexpr size_t kMaxDictionaryTerms = 128;
inline constexpr uint64_t kMaxPostingRecords = 256;
inline constexpr uint16_t kFormatVersion = 3;

// Location of one compressed block (20 bytes on the wire).
struct BlockRef {
  uint64_t offset = 0;
  uint32_t stored_len = 0;
  uint32_t raw_len = 0;
  uint32_t crc32 = 0;
  bool operator==(const BlockRef&) const = default;
};

// One posting block of a term with the summary of its payload (36 bytes).
struct PostingBlockRef {
  BlockRef block;
  uint32_t first_ordinal = 0;
  uint32_t last_ordinal = 0;
  uint32_t max_term_frequency = 0;
  uint32_t min_document_length = 0;
  bool operator==(const PostingBlockRef&) const = default;
};

struct TermEntry {
  std::string term;
  uint32_t document_frequency = 0;
  std::vector<PostingBlockRef> posting_blocks;
  bool operator==(const TermEntry&) const = default;
};

struct DictionaryBlockRef {
  std::string first_term;
  std::string last_term;
  BlockRef block;
  bool operator==(const DictionaryBlockRef&) const = default;
};

struct Footer {
  uint16_t format_version = kFormatVersion;
  uint32_t document_count = 0;
  uint64_t total_tokens = 0;
  uint64_t document_table_offset = 8;
  uint64_t document_table_len = 0;
  uint64_t term_count = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  std::vector<DictionaryBlockRef> dictionary_blocks;
  bool operator==(const Footer&) const = default;
};

struct PostingRecord {
  uint32_t ordinal = 0;
  uint32_t term_frequency = 0;
  uint32_t document_length = 0;
  std::vector<uint32_t> positions;
  bool operator==(const PostingRecord&) const = default;
};

// Record decoders of the compact serialiser; the caller prefixes the error.
byte_codec::CodecResult<BlockRef> decode_block_ref(byte_codec::ByteReader& r);
byte_codec::CodecResult<PostingBlockRef> decode_posting_block_ref(byte_codec::ByteReader& r);
byte_codec::CodecResult<TermEntry> decode_term_entry(byte_codec::ByteReader& r);

// Decodes footer bytes (no bytes over): "text v3 footer decode failed: ...".
StorageResult<Footer> decode_footer(std::span<const uint8_t> bytes);
// The footer rules, in order, with `footer_offset` as the end of the data
// section; validates every directory entry's block reference.
StorageResult<void> check_footer(const Footer& footer, uint64_t footer_offset);

// `kind` is "dictionary" or "posting".
StorageResult<void> check_block_ref(std::string_view kind, const BlockRef& ref, uint64_t footer_offset);
// Checks the stored bytes against `ref` and decompresses them to exactly
// raw_len bytes.
StorageResult<std::string> decode_block(std::string_view kind, std::string_view stored, const BlockRef& ref);
// check_block_ref, then decode_block over the block's bytes of a whole object.
StorageResult<std::string> read_block_from_bytes(std::string_view kind, std::string_view object, const BlockRef& ref,
                                                 uint64_t footer_offset);

StorageResult<std::vector<TermEntry>> decode_dictionary_block(std::string_view raw);
StorageResult<void> check_dictionary_block(std::span<const TermEntry> entries, const DictionaryBlockRef& directory,
                                           uint32_t document_count, uint64_t footer_offset);

StorageResult<std::vector<PostingRecord>> decode_posting_block(std::string_view raw, uint32_t document_count);
StorageResult<void> check_posting_block(std::span<const PostingRecord> records, const PostingBlockRef& ref);

// Unsigned LEB128 of at most ten bytes; advances `pos` past it.
StorageResult<uint64_t> read_varint(std::string_view bytes, size_t& pos);

}  // namespace velk::text_v3
