#pragma once

// A WAL segment assembled record by record, for the writer's pending batch.
// Each record is framed (length, LSN, entry) into shared chunks as it is
// appended. Sealing is then the header, each chunk copied in one run with
// its records' CRCs filled in and the run checksummed and hashed while in
// cache, and the footer: work the commit does beside its memtable build
// rather than on the staging path. The bytes equal wal::encode_segment of
// the same records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/wal/segment_seal.h"
#include "storage/wal/wal_segment.h"

namespace velk {

struct WalEntry;

namespace wal {

class SegmentBuilder {
 public:
  // The segment's limits; smaller ones only in tests.
  struct Limits {
    std::uint64_t max_records = kMaxRecords;
    std::uint64_t max_payload = kMaxPayload;
  };

  SegmentBuilder() = default;
  explicit SegmentBuilder(Limits limits) : limits_(limits) {}

  // Frames one record. Nothing is refused here: a batch beyond the limits is
  // refused by seal(), as encode_segment refuses it.
  void append(const WalEntry& entry);

  std::uint64_t record_count() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::uint64_t last_lsn() const { return last_lsn_; }

  // The records so far; their payloads share the chunks.
  std::vector<WalRecord> records() const;

  // The finished segment in one buffer of its exact size. The builder keeps
  // its records, so a batch whose commit fails stays and may grow.
  StorageResult<SealedSegment> seal();

  // Forgets every record.
  void clear() { *this = SegmentBuilder(limits_); }

 private:
  struct Chunk {
    std::shared_ptr<std::string> bytes;
    std::size_t used = 0;
  };

  Limits limits_;
  std::vector<Chunk> chunks_;
  std::uint64_t count_ = 0;
  std::uint64_t first_lsn_ = 0;
  std::uint64_t last_lsn_ = 0;
  // Framed bytes in all chunks.
  std::uint64_t framed_bytes_ = 0;
  // (index, size) of each record over a payload limit, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> oversize_;
};

}  // namespace wal
}  // namespace velk
