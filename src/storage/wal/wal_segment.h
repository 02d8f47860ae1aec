#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store/object_store.h"
#include "storage/storage_error.h"

namespace velk {

// Bytes cut from a shared buffer; keeps the buffer alive, never copies it.
class SharedSlice {
 public:
  SharedSlice() = default;
  SharedSlice(Bytes whole) : owner_(std::move(whole)), view_(owner_.view()) {}  // NOLINT
  // `view` must lie inside `owner`.
  SharedSlice(Bytes owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const std::uint8_t> span() const {
    return {reinterpret_cast<const std::uint8_t*>(view_.data()), view_.size()};
  }
  // Shares the buffer when the slice is all of it, copies otherwise.
  Bytes to_bytes() const;
  const Bytes& owner() const { return owner_; }

  bool operator==(const SharedSlice& o) const { return view_ == o.view_; }

 private:
  Bytes owner_;
  std::string_view view_;
};

// One framed record of a segment: in practice an encoded WalEntry.
struct WalRecord {
  std::uint64_t lsn = 0;
  SharedSlice payload;
  bool operator==(const WalRecord&) const = default;
};

// A segment: its sequence number and records in file order.
struct WalSegment {
  std::uint64_t seq = 0;
  std::vector<WalRecord> records;
};

namespace wal {

inline constexpr std::string_view kHeaderMagic = "KPWL";
inline constexpr std::string_view kFooterMagic = "KPEL";
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kFooterSize = 8;
inline constexpr std::size_t kRecordHeaderSize = 16;
// Count and payload lengths are 32-bit fields.
inline constexpr std::uint64_t kMaxRecords = 0xFFFFFFFFull;
inline constexpr std::uint64_t kMaxPayload = 0xFFFFFFFFull;

// The refusals of a batch the 32-bit fields (or a smaller limit) cannot
// describe: Invariant errors.
StorageError too_many_records(std::uint64_t count, std::uint64_t limit);
StorageError payload_too_large(std::uint64_t index, std::uint64_t size, std::uint64_t limit);

// The segment's header (kHeaderSize bytes) and footer (kFooterSize bytes)
// written at `at`.
void write_header(char* at, std::uint32_t count, std::uint64_t first_lsn);
void write_footer(char* at, std::uint32_t body_crc);

// 28 + 16 per record + payload bytes.
std::uint64_t encoded_segment_size(std::span<const WalRecord> records);

// Segment bytes in one allocation of the exact size. A batch the 32-bit
// fields cannot describe is refused with an invariant error rather than
// written truncated.
StorageResult<std::string> encode_segment(std::span<const WalRecord> records);

// The same bytes with their XXH3-64, taken as they are written rather than
// in a second pass.
struct DigestedSegment {
  std::string bytes;
  std::uint64_t xxh3 = 0;
};
StorageResult<DigestedSegment> encode_segment_digested(std::span<const WalRecord> records);

// Verifies `data` and returns its records; payloads share `data`. Every
// failure is Corrupted with path "wal#{seq}".
StorageResult<WalSegment> decode_segment(std::uint64_t seq, const Bytes& data);

}  // namespace wal
}  // namespace velk
