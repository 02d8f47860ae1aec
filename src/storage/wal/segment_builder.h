#pragma once

// A WAL segment assembled record by record, for the writer's pending batch.
// Each record is framed (length, CRC, LSN, entry) as it is appended, its CRC
// taken while the bytes are hot, and the body CRC follows in cache-sized
// runs; sealing writes the header into the room left for it, appends the
// footer and hashes the result. The segment's bytes equal
// wal::encode_segment of the same records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/wal/wal_segment.h"

namespace velk {

struct WalEntry;

namespace wal {

// What a sealed segment is: its bytes (shared with the builder) and their
// XXH3-64.
struct SealedSegment {
  Bytes bytes;
  std::uint64_t xxh3 = 0;
};

class SegmentBuilder {
 public:
  // The segment's limits; smaller ones only in tests.
  struct Limits {
    std::uint64_t max_records = kMaxRecords;
    std::uint64_t max_payload = kMaxPayload;
  };

  SegmentBuilder() = default;
  explicit SegmentBuilder(Limits limits) : limits_(limits) {}

  // Room for `more` further records, sized from the next record appended.
  void reserve(std::size_t more) { reserve_hint_ += more; }

  // Frames one record. Nothing is refused here: a batch beyond the limits is
  // refused by seal(), as encode_segment refuses it.
  void append(const WalEntry& entry);

  std::uint64_t record_count() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t last_lsn() const { return last_lsn_; }

  // The records so far; their payloads share the builder's bytes, which
  // later appends then leave alone.
  std::vector<WalRecord> records() const;

  // The finished segment. The builder keeps its records: a batch whose
  // commit fails stays, and appends after a seal continue the same batch.
  // Sealing twice without an append returns the same bytes.
  StorageResult<SealedSegment> seal();

  // Forgets every record.
  void clear();

 private:
  // Makes the buffer ours alone and unsealed before it is written.
  void prepare_write();
  void note_crc_run(bool all);
  std::size_t records_end() const;

  Limits limits_;
  // Header room, then the framed records; after a seal also the footer.
  std::shared_ptr<std::string> buf_;
  std::uint64_t count_ = 0;
  std::uint64_t first_lsn_ = 0;
  std::uint64_t last_lsn_ = 0;
  // (index, size) of each record over a payload limit, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> oversize_;
  std::size_t reserve_hint_ = 0;
  // The CRC of the records from the header's end up to crc_done_.
  std::uint32_t records_crc_ = 0;
  std::size_t crc_done_ = kHeaderSize;
  bool sealed_ = false;
  std::uint64_t sealed_xxh3_ = 0;
};

}  // namespace wal
}  // namespace velk
