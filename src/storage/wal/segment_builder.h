#pragma once

// A WAL segment assembled record by record, for the writer's pending batch.
// Each record is framed (length, LSN, entry) into reference-counted chunks
// as it is appended, and its payload is handed out as a slice of the chunk:
// the staged batch and the memtable hold no copy of their own. Sealing is then the header, each chunk copied in one run with
// its records' CRCs filled in and the run checksummed and hashed while in
// cache, and the footer: work the commit does beside its memtable build
// rather than on the staging path. The bytes equal wal::encode_segment of
// the same records.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/memtable/memtable.h"
#include "storage/record/shared_bytes.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"
#include "storage/wal/segment_seal.h"
#include "storage/wal/wal_segment.h"

namespace velk {

struct WalEntry;

namespace wal {

// The records are read back by index as the staged batch (StagedRecords):
// the writer keeps no other copy of them.
class SegmentBuilder final : public StagedRecords {
 public:
  // The segment's limits; smaller ones only in tests.
  struct Limits {
    std::uint64_t max_records = kMaxRecords;
    std::uint64_t max_payload = kMaxPayload;
  };

  SegmentBuilder() = default;
  explicit SegmentBuilder(Limits limits) : limits_(limits) {}
  SegmentBuilder(SegmentBuilder&&) noexcept = default;
  SegmentBuilder& operator=(SegmentBuilder&&) noexcept = default;

  // Frames one record (no payload for a tombstone) and returns its payload
  // as it lies in the chunk, null for a tombstone. Nothing is refused here:
  // a batch beyond the limits is refused by seal(), as encode_segment
  // refuses it.
  SharedBytes append(const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn);
  SharedBytes append(const WalEntry& entry);
  // The same, handing out nothing: the record is read back by index.
  void add(const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn);
  // Room for `more` records beyond those appended.
  void reserve(std::size_t more);

  // Takes over the records of `later`, a batch framed apart (on another
  // thread), after this batch's own: the records, their LSNs and the sealed
  // bytes are those of appending each of them here. `later` is left empty.
  void append_batch(SegmentBuilder&& later);
  // Gives the records LSNs `first`, `first` + 1, ... in order, in their
  // frames and as read back: a batch framed ahead under LSNs it guessed
  // takes the ones it is staged under. `first` + size() - 1 must not
  // exceed the largest u64.
  void renumber(std::uint64_t first);
  // The size of record `i`'s payload; none for a tombstone.
  std::optional<std::size_t> payload_size(std::size_t i) const;
  std::uint64_t first_lsn() const { return first_lsn_; }

  // Record `i` as staged: key, payload (a slice of its chunk), LSN.
  std::size_t size() const override { return places_.size(); }
  MemtableRecord at(std::size_t i) const override;
  MemtableEntry entry(std::size_t i) const override;
  void prefetch(std::size_t i) const override;

  std::uint64_t record_count() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  std::uint64_t last_lsn() const { return last_lsn_; }

  // The records so far, copied out.
  std::vector<WalRecord> records() const;

  // The finished segment in one buffer of its exact size. The builder keeps
  // its records, so a batch whose commit fails stays and may grow.
  StorageResult<SealedSegment> seal();

  // Forgets every record.
  void clear() { *this = SegmentBuilder(limits_); }

 private:
  struct Chunk {
    SharedBytes::Block::Ref block;
    std::size_t used = 0;
  };


  Limits limits_;
  std::vector<Chunk> chunks_;
  // Where each record lies, so that its payload and LSN are read without
  // its frame. Offsets stay below a chunk's usual size: a record larger
  // than that has a chunk of its own.
  struct Place {
    std::uint32_t chunk = 0;
    std::uint32_t entry = 0;    // the entry's offset in its chunk
    std::uint32_t payload = 0;  // the payload's offset; 0 for a tombstone
    std::uint32_t payload_size = 0;  // kWholeRest: the rest of the chunk but the LSN
    std::uint64_t lsn = 0;
  };
  static constexpr std::uint32_t kWholeRest = 0xFFFFFFFFu;
  std::vector<Place> places_;
  std::uint64_t first_lsn_ = 0;
  std::uint64_t last_lsn_ = 0;
  // Framed bytes in all chunks.
  std::uint64_t framed_bytes_ = 0;
  // (index, size) of each record over a payload limit, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> oversize_;
};

}  // namespace wal
}  // namespace velk
