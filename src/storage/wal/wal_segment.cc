#include "storage/wal/wal_segment.h"

#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "core/result.h"
#include "storage/wal/wal_entry.h"

namespace velk {

Bytes SharedSlice::to_bytes() const {
  if (view_.data() == owner_.data() && view_.size() == owner_.size()) return owner_;
  return Bytes(std::string(view_));
}

namespace wal {

namespace {

std::span<const std::uint8_t> as_span(const char* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

// In the segment the 8 lsn bytes directly precede the payload, so the record
// CRC is one pass over that run.
std::uint32_t record_crc(const char* lsn_then_payload, std::size_t len) {
  return checksum::crc32(as_span(lsn_then_payload, 8 + len));
}

template <class U>
U load_le(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  return v;
}

// Bytes of encoded records between updates of the body checksum.
constexpr std::size_t kBodyCrcRun = std::size_t{1} << 15;

StorageError corrupt(std::uint64_t seq, std::string detail) {
  return StorageError::corrupted(fmt::format("wal#{}", seq), detail);
}

}  // namespace

StorageError too_many_records(std::uint64_t count, std::uint64_t limit) {
  return StorageError::invariant(
      fmt::format("WAL batch of {} records exceeds the segment limit of {} records", count, limit));
}

StorageError payload_too_large(std::uint64_t index, std::uint64_t size, std::uint64_t limit) {
  return StorageError::invariant(
      fmt::format("WAL record {} payload of {} bytes exceeds the segment limit of {} bytes", index, size, limit));
}

void write_header(char* at, std::uint32_t count, std::uint64_t first_lsn) {
  SpanWriter w(at);
  w.raw(kHeaderMagic);
  w.u16(kFormatVersion);
  w.u16(0);
  w.u32(count);
  w.u64(first_lsn);
}

void write_footer(char* at, std::uint32_t body_crc) {
  SpanWriter w(at);
  w.raw(kFooterMagic);
  w.u32(body_crc);
}

std::uint64_t encoded_segment_size(std::span<const WalRecord> records) {
  std::uint64_t n = kHeaderSize + kFooterSize + kRecordHeaderSize * static_cast<std::uint64_t>(records.size());
  for (const auto& r : records) n += r.payload.size();
  return n;
}

namespace {

StorageResult<std::string> encode(std::span<const WalRecord> records, checksum::Xxh3Hasher* digest) {
  if (records.size() > kMaxRecords) return std::unexpected(too_many_records(records.size(), kMaxRecords));
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].payload.size() > kMaxPayload) {
      return std::unexpected(payload_too_large(i, records[i].payload.size(), kMaxPayload));
    }
  }
  std::string out = uninitialized_string(encoded_segment_size(records));
  write_header(out.data(), static_cast<std::uint32_t>(records.size()), records.empty() ? 0 : records.front().lsn);
  SpanWriter w(out.data() + kHeaderSize);
  // The body checksum follows the records in runs small enough to be still
  // in cache, rather than in a second pass over the whole segment.
  std::uint32_t body_crc = 0;
  const char* crc_done = out.data();
  for (const auto& r : records) {
    const std::string_view p = r.payload.view();
    w.u32(static_cast<std::uint32_t>(p.size()));
    char* crc_at = w.position();
    w.u32(0);
    const char* lsn_at = w.position();
    w.u64(r.lsn);
    w.raw(p);
    SpanWriter(crc_at).u32(record_crc(lsn_at, p.size()));
    if (static_cast<std::size_t>(w.position() - crc_done) >= kBodyCrcRun) {
      const auto run = as_span(crc_done, static_cast<std::size_t>(w.position() - crc_done));
      body_crc = checksum::crc32_update(body_crc, run);
      if (digest) digest->update(run);
      crc_done = w.position();
    }
  }
  const auto run = as_span(crc_done, static_cast<std::size_t>(w.position() - crc_done));
  body_crc = checksum::crc32_update(body_crc, run);
  if (digest) digest->update(run);
  write_footer(w.position(), body_crc);
  if (digest) digest->update(as_span(out.data() + out.size() - kFooterSize, kFooterSize));
  VELK_ASSERT(w.position() + kFooterSize == out.data() + out.size(), "WAL segment size formula out of step with its encoder");
  return out;
}

}  // namespace

StorageResult<std::string> encode_segment(std::span<const WalRecord> records) { return encode(records, nullptr); }

StorageResult<DigestedSegment> encode_segment_digested(std::span<const WalRecord> records) {
  checksum::Xxh3Hasher digest;
  std::string bytes = VELK_TRY(encode(records, &digest));
  return DigestedSegment{std::move(bytes), digest.digest()};
}

StorageResult<WalSegment> decode_segment(std::uint64_t seq, const Bytes& data) {
  const std::size_t total = data.size();
  if (total < kHeaderSize + kFooterSize) return std::unexpected(corrupt(seq, fmt::format("buffer too short ({} bytes)", total)));
  const char* base = data.data();
  const std::size_t body_len = total - kFooterSize;
  const char* footer = base + body_len;
  if (std::string_view(footer, 4) != kFooterMagic) return std::unexpected(corrupt(seq, "footer magic mismatch"));
  const std::uint32_t declared_footer = load_le<std::uint32_t>(footer + 4);
  const std::uint32_t actual_footer = checksum::crc32(as_span(base, body_len));
  if (declared_footer != actual_footer) {
    return std::unexpected(corrupt(
        seq, fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}", declared_footer, actual_footer)));
  }
  if (std::string_view(base, 4) != kHeaderMagic) return std::unexpected(corrupt(seq, "header magic mismatch"));
  const std::uint16_t version = load_le<std::uint16_t>(base + 4);
  if (version > kFormatVersion) {
    return std::unexpected(
        corrupt(seq, fmt::format("WAL format version {} is newer than supported {}", version, kFormatVersion)));
  }
  const std::uint32_t count = load_le<std::uint32_t>(base + 8);

  WalSegment seg;
  seg.seq = seq;
  // Every record needs at least its 16-byte header, so the body bounds the reservation.
  const std::size_t fit = (body_len - kHeaderSize) / kRecordHeaderSize;
  seg.records.reserve(count < fit ? count : fit);
  std::size_t pos = kHeaderSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t left = body_len - pos;
    if (left < kRecordHeaderSize) return std::unexpected(corrupt(seq, fmt::format("truncated record at index {}", i)));
    const char* rec = base + pos;
    const std::uint32_t len = load_le<std::uint32_t>(rec);
    const std::uint32_t declared = load_le<std::uint32_t>(rec + 4);
    const std::uint64_t lsn = load_le<std::uint64_t>(rec + 8);
    const std::size_t payload_left = left - kRecordHeaderSize;
    if (len > payload_left) {
      return std::unexpected(
          corrupt(seq, fmt::format("payload short by {} bytes at record {}", len - payload_left, i)));
    }
    const char* payload = rec + kRecordHeaderSize;
    const std::uint32_t actual = record_crc(rec + 8, len);
    if (declared != actual) {
      return std::unexpected(
          corrupt(seq, fmt::format("record {} crc mismatch: declared {:#x}, actual {:#x}", i, declared, actual)));
    }
    seg.records.push_back(WalRecord{lsn, SharedSlice(data, std::string_view(payload, len))});
    pos += kRecordHeaderSize + len;
  }
  if (pos != body_len) return std::unexpected(corrupt(seq, fmt::format("{} trailing bytes after records", body_len - pos)));
  return seg;
}

}  // namespace wal
}  // namespace velk
