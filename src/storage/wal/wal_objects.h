#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/store/object_store_path.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"
#include "storage/wal/wal_segment.h"

// WAL segment objects of a namespace: wal/{seq:016x}.wal, each written once
// with a create-only put so that two writers can never own one seq.
namespace velk::wal {

struct SegmentListing {
  std::uint64_t seq = 0;
  ObjectPath path;  // as listed
  bool operator==(const SegmentListing&) const = default;
};

// Encodes the records and creates the object; an existing object at the
// path is a Precondition error, never overwritten. Returns the path.
StorageResult<ObjectPath> write_segment(const StoreHandle& store, const WalSegment& segment);
// The same with the segment already encoded (encode_segment's bytes).
StorageResult<ObjectPath> write_segment_bytes(const StoreHandle& store, uint64_t seq, Bytes bytes);

// Every WAL segment object, sorted by seq (stable). Names not ending in
// ".wal" are skipped; a ".wal" name that is not a hex seq fails the listing.
StorageResult<std::vector<SegmentListing>> list_segments(const StoreHandle& store);

// Fetches and decodes segment `seq`. With `xxh3` (the hash a manifest
// records for it) the object's bytes must hash to it first; otherwise the
// segment is Corrupted.
StorageResult<WalSegment> read_segment(const StoreHandle& store, std::uint64_t seq,
                                       std::optional<std::uint64_t> xxh3 = std::nullopt);

// The seq of a file name stem: an optional "+", then hex digits of either
// case, value below 2^64.
std::optional<std::uint64_t> parse_seq(std::string_view stem);

}  // namespace velk::wal
