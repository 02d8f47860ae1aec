#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "storage/sst/nodes/node_sst_row.h"
#include "storage/storage_error.h"

namespace velk {

// The self-contained form of one node table row: encoding byte (0 tombstone,
// 1 raw, 2 zstd), LSN, decoded length, then the payload.
struct ExactNodeRecord {
  uint64_t lsn = 0;
  // Null for a tombstone.
  SharedBytes payload;
};

namespace exact_node_record {

inline constexpr size_t kHeaderBytes = 13;

// zstd level 1 when the frame is strictly shorter, else raw.
StorageResult<std::vector<uint8_t>> encode(const NodeSstRow& row);

// The same bytes as `encode`, for table builds that encode every row: one
// compression context serves all records instead of a new one per record
// (whose set-up costs more than compressing a small record).
class Encoder {
 public:
  Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  StorageResult<std::vector<uint8_t>> encode(const NodeSstRow& row);
  // The same record appended to `out`, for callers that pack many records
  // into one buffer; on failure `out` is as it was.
  StorageResult<void> encode_into(const NodeSstRow& row, std::vector<uint8_t>& out);

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
// Bytes that encode_into never goes beyond, while it works and after, when
// it appends the records of `rows` one after another to an empty buffer.
size_t encode_room(std::span<const NodeSstRow> rows);

// Whether `record` is what `encode` writes for `row`, for a record that
// `encode` wrote with the same zstd library: a tombstone or raw record byte
// for byte, a zstd record by its LSN and the payload its frame decodes to.
// A record that does not decode is not the row's.
bool holds(std::span<const uint8_t> record, const NodeSstRow& row);

// Never allocates more than the decoded length, nor more than the frame
// actually yields.
StorageResult<ExactNodeRecord> decode(std::span<const uint8_t> record);

// A live row's record decoded, when `encode` writes it for its payload (a
// zstd frame only when shorter than the payload): `holds` for a caller that
// compares the payload itself. None for a tombstone or a record that does
// not decode.
std::optional<ExactNodeRecord> decode_live(std::span<const uint8_t> record);

}  // namespace exact_node_record

}  // namespace velk
