#include "storage/wal/segment_builder.h"

#include <algorithm>

#include "core/byte_codec.h"
#include "core/result.h"
#include "storage/wal/wal_entry.h"

namespace velk::wal {

namespace {

// Chunk size: one allocation per chunk rather than per record, and small
// enough that the allocator hands freed chunks to the next batch.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

const std::uint8_t* as_bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }

}  // namespace

void SegmentBuilder::append(const WalEntry& entry) {
  const std::size_t size = entry.encoded_size();
  const std::size_t framed = kRecordHeaderSize + size;
  if (chunks_.empty() || chunks_.back().bytes->size() - chunks_.back().used < framed) {
    chunks_.push_back(Chunk{std::make_shared<std::string>(std::max(framed, kChunkBytes), '\0'), 0});
  }
  Chunk& c = chunks_.back();
  char* p = c.bytes->data() + c.used;
  entry.encode_to(p + kRecordHeaderSize);
  // The record CRC is left to the seal, which takes it from the copy.
  SpanWriter(p).u32(static_cast<std::uint32_t>(size));
  SpanWriter(p + 8).u64(entry.lsn);
  c.used += framed;
  framed_bytes_ += framed;
  if (size > limits_.max_payload || size > kMaxPayload) oversize_.emplace_back(count_, size);
  if (count_ == 0) first_lsn_ = entry.lsn;
  last_lsn_ = entry.lsn;
  ++count_;
}

std::vector<WalRecord> SegmentBuilder::records() const {
  std::vector<WalRecord> out;
  out.reserve(count_);
  auto oversize = oversize_.begin();
  std::uint64_t i = 0;
  for (const Chunk& c : chunks_) {
    const Bytes owner{std::shared_ptr<const std::string>(c.bytes)};
    const char* base = c.bytes->data();
    for (std::size_t pos = 0; pos < c.used; ++i) {
      std::uint64_t len = byte_codec::load_u32_le(as_bytes(base + pos));
      // A length past 32 bits was cut in its field; it is kept aside.
      while (oversize != oversize_.end() && oversize->first < i) ++oversize;
      if (oversize != oversize_.end() && oversize->first == i) len = oversize->second;
      out.push_back(WalRecord{byte_codec::load_u64_le(as_bytes(base + pos + 8)),
                              SharedSlice(owner, std::string_view(base + pos + kRecordHeaderSize, len))});
      pos += kRecordHeaderSize + len;
    }
  }
  return out;
}

StorageResult<SealedSegment> SegmentBuilder::seal() {
  if (count_ > limits_.max_records) return std::unexpected(too_many_records(count_, limits_.max_records));
  const std::uint64_t max_payload = std::min(limits_.max_payload, kMaxPayload);
  for (const auto& [index, size] : oversize_) {
    if (size > max_payload) return std::unexpected(payload_too_large(index, size, max_payload));
  }
  // Every length fits its field now: a longer payload was refused above.
  std::vector<FramedChunk> chunks;
  chunks.reserve(chunks_.size());
  for (const Chunk& c : chunks_) chunks.push_back(FramedChunk{c.bytes->data(), c.used});
  return seal_framed_chunks(chunks, static_cast<std::uint32_t>(count_), first_lsn_);
}

}  // namespace velk::wal
