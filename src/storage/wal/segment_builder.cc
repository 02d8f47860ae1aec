#include "storage/wal/segment_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/checksum.h"
#include "core/huge_pages.h"
#include "core/result.h"
#include "storage/wal/wal_entry.h"

namespace velk::wal {

namespace {

// Bytes of framed records between updates of the body CRC: small enough to
// be still in cache when it reads them.
constexpr std::size_t kBodyCrcRun = std::size_t{1} << 15;

std::span<const std::uint8_t> as_span(const char* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

template <class U>
U load_le(const char* p) {
  U v;
  std::memcpy(&v, p, sizeof(U));
  if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
  return v;
}

}  // namespace

std::size_t SegmentBuilder::records_end() const {
  if (!buf_) return kHeaderSize;
  return sealed_ ? buf_->size() - kFooterSize : buf_->size();
}

void SegmentBuilder::prepare_write() {
  if (!buf_) {
    buf_ = std::make_shared<std::string>(kHeaderSize, '\0');
  } else if (buf_.use_count() > 1) {
    // Someone holds these bytes (a written segment, records handed out):
    // they stay as they are and the batch goes on in a copy.
    const std::size_t keep = records_end();
    auto copy = std::make_shared<std::string>();
    copy->reserve(std::max(buf_->capacity(), keep));
    copy->assign(buf_->data(), keep);
    buf_ = std::move(copy);
  } else if (sealed_) {
    buf_->resize(records_end());
  }
  sealed_ = false;
}

void SegmentBuilder::note_crc_run(bool all) {
  const std::size_t end = buf_->size();
  if (end == crc_done_ || (!all && end - crc_done_ < kBodyCrcRun)) return;
  records_crc_ = checksum::crc32_update(records_crc_, as_span(buf_->data() + crc_done_, end - crc_done_));
  crc_done_ = end;
}

void SegmentBuilder::append(const WalEntry& entry) {
  prepare_write();
  std::string& b = *buf_;
  const std::size_t size = entry.encoded_size();
  const std::size_t framed = kRecordHeaderSize + size;
  if (reserve_hint_ != 0) {
    // Sized from this record with a quarter to spare; untouched room costs
    // address space, not memory.
    const std::size_t want = b.size() + (reserve_hint_ + reserve_hint_ / 4) * framed;
    if (want > b.capacity()) {
      b.reserve(std::max(want, 2 * b.capacity()));
      advise_huge_pages(b.data() + b.size(), b.capacity() - b.size());
    }
    reserve_hint_ = 0;
  }
  const std::size_t at = b.size();
  b.resize(at + framed);
  char* p = b.data() + at;
  entry.encode_to(p + kRecordHeaderSize);
  // The LSN directly precedes the entry, so the record CRC is one pass.
  SpanWriter(p).u32(static_cast<std::uint32_t>(size));
  SpanWriter(p + 8).u64(entry.lsn);
  SpanWriter(p + 4).u32(checksum::crc32(as_span(p + 8, 8 + size)));
  if (size > limits_.max_payload || size > kMaxPayload) oversize_.emplace_back(count_, size);
  if (count_ == 0) first_lsn_ = entry.lsn;
  last_lsn_ = entry.lsn;
  ++count_;
  note_crc_run(false);
}

std::vector<WalRecord> SegmentBuilder::records() const {
  std::vector<WalRecord> out;
  if (!buf_) return out;
  out.reserve(count_);
  const Bytes owner{std::shared_ptr<const std::string>(buf_)};
  const char* base = buf_->data();
  auto oversize = oversize_.begin();
  std::size_t pos = kHeaderSize;
  for (std::uint64_t i = 0; i < count_; ++i) {
    std::uint64_t len = load_le<std::uint32_t>(base + pos);
    // A length past 32 bits was cut in its field; it is kept aside.
    while (oversize != oversize_.end() && oversize->first < i) ++oversize;
    if (oversize != oversize_.end() && oversize->first == i) len = oversize->second;
    out.push_back(WalRecord{load_le<std::uint64_t>(base + pos + 8),
                            SharedSlice(owner, std::string_view(base + pos + kRecordHeaderSize, len))});
    pos += kRecordHeaderSize + len;
  }
  return out;
}

StorageResult<SealedSegment> SegmentBuilder::seal() {
  if (sealed_) return SealedSegment{Bytes(std::shared_ptr<const std::string>(buf_)), sealed_xxh3_};
  if (count_ > limits_.max_records) return std::unexpected(too_many_records(count_, limits_.max_records));
  for (const auto& [index, size] : oversize_) {
    if (size > limits_.max_payload) return std::unexpected(payload_too_large(index, size, limits_.max_payload));
  }
  prepare_write();
  note_crc_run(true);
  std::string& b = *buf_;
  SpanWriter w(b.data());
  w.raw(kHeaderMagic);
  w.u16(kFormatVersion);
  w.u16(0);
  w.u32(static_cast<std::uint32_t>(count_));
  w.u64(first_lsn_);
  const std::uint32_t header_crc = checksum::crc32(as_span(b.data(), kHeaderSize));
  const std::uint32_t body_crc = checksum::crc32_combine(header_crc, records_crc_, b.size() - kHeaderSize);
  char footer[kFooterSize];
  SpanWriter f(footer);
  f.raw(kFooterMagic);
  f.u32(body_crc);
  b.append(footer, kFooterSize);
  sealed_ = true;
  sealed_xxh3_ = checksum::xxh3_64(std::string_view(b));
  return SealedSegment{Bytes(std::shared_ptr<const std::string>(buf_)), sealed_xxh3_};
}

void SegmentBuilder::clear() { *this = SegmentBuilder(limits_); }

}  // namespace velk::wal
