#include "storage/wal/segment_builder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/result.h"
#include "storage/wal/wal_entry.h"

namespace velk::wal {

namespace {

// Chunk size: one allocation per chunk rather than per record, and small
// enough that the allocator hands freed chunks to the next batch. The
// memtable keeps a chunk while any payload in it lives, so a batch's chunks
// start at its first record's size and double: a one-row statement keeps no
// more than its record.
constexpr std::size_t kChunkBytes = std::size_t{1} << 18;

std::span<const std::uint8_t> as_span(const char* p, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(p), n};
}

}  // namespace

SharedBytes SegmentBuilder::append(const WalEntry& entry) {
  const auto* u = entry.op.if_upsert();
  return append(entry.key, u ? std::optional(u->view()) : std::nullopt, entry.lsn);
}

SharedBytes SegmentBuilder::append(const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn) {
  add(key, payload, lsn);
  return entry(places_.size() - 1).payload;
}

void SegmentBuilder::reserve(std::size_t more) {
  const std::size_t need = places_.size() + more;
  if (need > places_.capacity()) places_.reserve(std::max(need, 2 * places_.capacity()));
}

void SegmentBuilder::prefetch(std::size_t i) const { __builtin_prefetch(&places_[i]); }

MemtableEntry SegmentBuilder::entry(std::size_t i) const {
  const Place& p = places_[i];
  if (p.payload == 0) return MemtableEntry{nullptr, p.lsn};
  const Chunk& c = chunks_[p.chunk];
  const std::size_t size = p.payload_size == kWholeRest ? c.used - p.payload - 8 : p.payload_size;
  return MemtableEntry{c.block->slice(std::string_view(c.block->data() + p.payload, size)), p.lsn};
}

MemtableRecord SegmentBuilder::at(std::size_t i) const {
  const Place& p = places_[i];
  const char* entry = chunks_[p.chunk].block->data() + p.entry;
  // The key's size is all the frame is read for; its bound is the entry's
  // start and the chunk's end.
  auto v = WalEntry::decode_view(as_span(entry, chunks_[p.chunk].used - p.entry));
  VELK_ASSERT(v.has_value(), "a staged WAL record does not decode");
  MemtableEntry e = this->entry(i);
  return MemtableRecord{owned_key(v->key), std::move(e.payload), e.lsn};
}

void SegmentBuilder::add(const MemKey& key, std::optional<std::string_view> payload, std::uint64_t lsn) {
  const std::size_t size = entry_encoded_size(key, payload);
  const std::size_t framed = kRecordHeaderSize + size;
  if (chunks_.empty() || chunks_.back().block->size() - chunks_.back().used < framed) {
    const std::size_t grown = chunks_.empty() ? 0 : std::min(2 * chunks_.back().block->size(), kChunkBytes);
    chunks_.push_back(Chunk{SharedBytes::Block::Ref(SharedBytes::Block::make(std::max(framed, grown))), 0});
  }
  Chunk& c = chunks_.back();
  char* p = c.block->mutable_data() + c.used;
  encode_entry_to(p + kRecordHeaderSize, key, payload, lsn);
  // The record CRC is left to the seal, which takes it from the copy.
  SpanWriter(p).u32(static_cast<std::uint32_t>(size));
  SpanWriter(p + 4).u32(0);
  SpanWriter(p + 8).u64(lsn);
  c.used += framed;
  framed_bytes_ += framed;
  if (size > limits_.max_payload || size > kMaxPayload) oversize_.emplace_back(places_.size(), size);
  if (places_.empty()) first_lsn_ = lsn;
  last_lsn_ = lsn;
  const std::size_t chunk = chunks_.size() - 1;
  const std::size_t entry = c.used - framed + kRecordHeaderSize;
  Place place{static_cast<std::uint32_t>(chunk), static_cast<std::uint32_t>(entry), 0, 0, lsn};
  if (payload) {
    place.payload = static_cast<std::uint32_t>(entry + entry_payload_offset(key));
    place.payload_size = payload->size() < kWholeRest ? static_cast<std::uint32_t>(payload->size()) : kWholeRest;
  }
  places_.push_back(place);
}

void SegmentBuilder::append_batch(SegmentBuilder&& later) {
  if (later.places_.empty()) {
    later.clear();
    return;
  }
  const auto chunk_base = static_cast<std::uint32_t>(chunks_.size());
  const std::size_t index_base = places_.size();
  if (places_.empty()) first_lsn_ = later.first_lsn_;
  last_lsn_ = later.last_lsn_;
  framed_bytes_ += later.framed_bytes_;
  if (later.limits_.max_payload <= limits_.max_payload) {
    // Its list holds every record over this batch's limit.
    for (const auto& [index, size] : later.oversize_) {
      if (size > limits_.max_payload || size > kMaxPayload) oversize_.emplace_back(index_base + index, size);
    }
  } else {
    for (std::size_t i = 0; i < later.places_.size(); ++i) {
      const Place& p = later.places_[i];
      std::uint32_t size = 0;
      std::memcpy(&size, later.chunks_[p.chunk].block->data() + p.entry - kRecordHeaderSize, 4);
      if constexpr (std::endian::native == std::endian::big) size = std::byteswap(size);
      if (size > limits_.max_payload || size > kMaxPayload) oversize_.emplace_back(index_base + i, size);
    }
  }
  // The open chunk's spare room stays unused: records never span chunks.
  chunks_.insert(chunks_.end(), std::make_move_iterator(later.chunks_.begin()),
                 std::make_move_iterator(later.chunks_.end()));
  reserve(later.places_.size());
  for (Place p : later.places_) {
    p.chunk += chunk_base;
    places_.push_back(p);
  }
  later.clear();
}

void SegmentBuilder::renumber(std::uint64_t first) {
  if (places_.empty()) return;
  VELK_ASSERT(first <= std::numeric_limits<std::uint64_t>::max() - (places_.size() - 1),
              "renumbered LSNs run past the largest u64");
  for (std::size_t i = 0; i < places_.size(); ++i) {
    Place& p = places_[i];
    const std::uint64_t lsn = first + i;
    p.lsn = lsn;
    // The LSN sits in the frame's header and closes the entry.
    char* frame = chunks_[p.chunk].block->mutable_data() + p.entry - kRecordHeaderSize;
    std::uint32_t size = 0;
    std::memcpy(&size, frame, 4);
    if constexpr (std::endian::native == std::endian::big) size = std::byteswap(size);
    SpanWriter(frame + 8).u64(lsn);
    SpanWriter(frame + kRecordHeaderSize + size - 8).u64(lsn);
  }
  first_lsn_ = first;
  last_lsn_ = first + (places_.size() - 1);
}

std::optional<std::size_t> SegmentBuilder::payload_size(std::size_t i) const {
  const Place& p = places_[i];
  if (p.payload == 0) return std::nullopt;
  if (p.payload_size != kWholeRest) return p.payload_size;
  return chunks_[p.chunk].used - p.payload - 8;
}

std::vector<WalRecord> SegmentBuilder::records() const {
  std::vector<WalRecord> out;
  out.reserve(places_.size());
  std::vector<Bytes> copies;
  copies.reserve(chunks_.size());
  for (const Chunk& c : chunks_) copies.emplace_back(std::string(c.block->data(), c.used));
  for (std::size_t i = 0; i < places_.size(); ++i) {
    const Place& p = places_[i];
    // An entry runs to the next one's frame or to its chunk's end.
    const bool last_in_chunk = i + 1 == places_.size() || places_[i + 1].chunk != p.chunk;
    const std::size_t end = last_in_chunk ? chunks_[p.chunk].used : places_[i + 1].entry - kRecordHeaderSize;
    const Bytes& owner = copies[p.chunk];
    out.push_back(WalRecord{p.lsn, SharedSlice(owner, std::string_view(owner.data() + p.entry, end - p.entry))});
  }
  return out;
}

StorageResult<SealedSegment> SegmentBuilder::seal() {
  const std::uint64_t count = places_.size();
  if (count > limits_.max_records) return std::unexpected(too_many_records(count, limits_.max_records));
  const std::uint64_t max_payload = std::min(limits_.max_payload, kMaxPayload);
  for (const auto& [index, size] : oversize_) {
    if (size > max_payload) return std::unexpected(payload_too_large(index, size, max_payload));
  }
  // Every length fits its field now: a longer payload was refused above.
  std::vector<FramedChunk> chunks;
  chunks.reserve(chunks_.size());
  for (const Chunk& c : chunks_) chunks.push_back(FramedChunk{c.block->data(), c.used});
  return seal_framed_chunks(chunks, static_cast<std::uint32_t>(count), first_lsn_);
}

}  // namespace velk::wal
