#pragma once

// The seal of a WAL segment whose records are already framed (length, a
// CRC field still to fill in, LSN, payload) in a list of chunks: the header,
// each chunk copied with its records' CRCs filled in, the footer, and the
// digest of it all. A large batch is sealed on a few threads.

#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/store/object_store.h"

namespace velk::wal {

// A sealed segment: its bytes and their XXH3-64.
struct SealedSegment {
  Bytes bytes;
  std::uint64_t xxh3 = 0;
};

// One chunk of framed records: `used` bytes from `data`, whole records only.
struct FramedChunk {
  const char* data = nullptr;
  std::size_t used = 0;
};

// The segment of the `count` records framed in `chunks`, in order, the first
// with LSN `first_lsn`; bytes equal to encode_segment of the same records.
// Every record's length field must hold its true length: a batch beyond the
// format's limits is refused before it comes here. The chunks are only read.
SealedSegment seal_framed_chunks(std::span<const FramedChunk> chunks, std::uint32_t count, std::uint64_t first_lsn);

}  // namespace velk::wal
