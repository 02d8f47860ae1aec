#pragma once

// Payloads of the topology sections of an edge table: LEB128 varints, key
// search, the fence index, partner blocks (dense and split), the decode
// limit and the fixed-width row readers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/sst/edges/edge_sst_format.h"
#include "storage/storage_error.h"

namespace velk {

inline constexpr std::string_view kEdgeDecodeMaxBytesVar = "VELKDB_EDGE_DECODE_MAX_BYTES";
inline constexpr uint64_t kEdgeDecodeMaxBytesDefault = 67108864;
inline constexpr uint8_t kPartnerTagSplit = 0x01;
inline constexpr uint8_t kPartnerTagDense = 0x10;

namespace varint {
struct Decoded {
  uint64_t value = 0;
  size_t length = 0;
};
StorageResult<Decoded> read_u64(std::string_view bytes, size_t position);
void write_u64(std::string& out, uint64_t value);
size_t encoded_length(uint64_t value);
}  // namespace varint

namespace key_ids {
// The index of `key` among the 16-byte entries of `bytes`.
StorageResult<std::optional<uint64_t>> search(std::string_view bytes, const EdgeKey& key);
}  // namespace key_ids

struct FenceEntry {
  EdgeKey key{};
  uint64_t offset = 0;  // byte offset of the key in the key-id section
};

struct FenceIndex {
  uint32_t interval = 0;
  std::vector<FenceEntry> entries;

  static StorageResult<FenceIndex> decode(std::string_view payload);
  // The window [start, end) of key indexes that must hold `key`.
  std::pair<uint64_t, uint64_t> locate(const EdgeKey& key, uint64_t key_count) const;
  StorageResult<void> check_against_footer(uint64_t key_count, const EdgeKey& min_key) const;
  // The key ids [start, end) read for a lookup agree with the fence.
  StorageResult<void> check_key_window(std::string_view window, uint64_t start, uint64_t end) const;
};

// The decode limit, read from the environment on every call.
StorageResult<uint64_t> edge_decode_max_bytes();
// The same rules over a value (nullopt: unset; `utf8` false: not valid text).
StorageResult<uint64_t> edge_decode_max_bytes_from(const std::optional<std::string>& value, bool utf8 = true);

struct DecodedPartners {
  std::vector<EdgeKey> partners;
  uint64_t block_length = 0;  // bytes consumed, head included
};

struct PartnerBlock {
  static StorageResult<DecodedPartners> decode(std::string_view section, uint64_t offset,
                                               std::optional<uint64_t> expected_degree, uint64_t max_decoded_bytes);
  // Body decoders: the ids and the body length.
  static StorageResult<DecodedPartners> decode_dense(std::string_view section, uint64_t body_offset, uint64_t degree);
  static StorageResult<DecodedPartners> decode_split(std::string_view section, uint64_t body_offset, uint64_t degree);
  // The position of `key` in the block starting at block[0], without decoding it whole.
  static StorageResult<std::optional<uint64_t>> find(std::string_view block, const EdgeKey& key);
  // The largest legal wire length of a block of `degree` partners (18 d + 11).
  static StorageResult<uint64_t> check_wire_length(uint64_t degree, uint64_t wire_length);
  // Writers: the block of `partners` (16 bytes each, ascending), split or dense.
  static void encode(std::string& out, std::string_view partners, bool split);
};

struct EdgeEntry {
  EdgeKey key{};
  EdgeKey partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
  bool operator==(const EdgeEntry&) const = default;
};

// Fixed-width rows fetched by the paged reader (Invariant when short).
StorageResult<uint64_t> read_u64_row(std::string_view bytes);
StorageResult<uint64_t> read_u64_pair_second(std::string_view bytes);
StorageResult<uint64_t> read_offset_row(std::string_view bytes, uint64_t cursor, uint64_t width);

}  // namespace velk
