#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/manifest/wal_segment_descriptor.h"
#include "storage/memtable/mem_key.h"
#include "storage/wal/wal_entry.h"

namespace velk {

// One memtable entry as the snapshot stores it: key, lsn, op (note: not the
// WalEntry field order).
struct SnapshotEntry {
  MemKey key;
  std::uint64_t lsn = 0;
  WalOp op;

  std::size_t encoded_size() const { return key.encoded_size() + 8 + op.encoded_size(); }
  bool operator==(const SnapshotEntry&) const = default;
};

// The WAL segments a snapshot was taken against; the writer always sets it.
struct SnapshotBinding {
  std::optional<std::vector<WalSegmentDescriptor>> wal_segments;
  bool operator==(const SnapshotBinding&) const = default;
};

// The whole memtable written to "memtable_snapshot.bin", so that reopening
// need not replay the log. Object layout: payload, "VELKMS02", u64 binding
// length, binding, u64 XXH3-64 of everything before it.
struct MemtableSnapshot {
  static constexpr std::uint32_t kVersion = 2;
  static constexpr std::string_view kAppendixMagic = "VELKMS02";
  static constexpr std::string_view kObjectName = "memtable_snapshot.bin";
  // Entries reserved up front when decoding, whatever the declared count.
  static constexpr std::size_t kMaxReservedEntries = 11915;

  std::uint32_t version = kVersion;
  // Largest last_lsn of the bound segments, 0 when there are none.
  std::uint64_t covered_lsn = 0;
  std::vector<SnapshotEntry> entries;

  // A version-2 snapshot of `entries` (in key order) bound to `wal_segments`.
  static MemtableSnapshot from_entries(std::vector<SnapshotEntry> entries,
                                       std::span<const WalSegmentDescriptor> wal_segments);

  // 20 + the entries' sizes.
  std::size_t payload_size() const;
  // The complete object bound to `wal_segments` (in manifest order); the
  // payload and the object are each allocated once at their exact size.
  std::string encode(std::span<const WalSegmentDescriptor> wal_segments) const;

  bool operator==(const MemtableSnapshot&) const = default;
};

// Size of a binding holding `wal_segments` in the binary record form.
std::size_t snapshot_binding_size(std::span<const WalSegmentDescriptor> wal_segments);
// Largest last_lsn of `wal_segments`, 0 when empty.
std::uint64_t covered_lsn_of(std::span<const WalSegmentDescriptor> wal_segments);

namespace recovery {

// Checks the object and returns its payload and binding, or the reason it
// cannot be used. Never allocates from a declared length beyond the bytes present.
Result<std::pair<MemtableSnapshot, SnapshotBinding>, std::string> decode_memtable_snapshot(std::string_view bytes);

// Whether a decoded snapshot may stand in for replaying `manifest_wal_segments`;
// the error names the first rule it breaks.
Result<void, std::string> accept_memtable_snapshot(const MemtableSnapshot& snapshot, const SnapshotBinding& binding,
                                                   std::span<const WalSegmentDescriptor> manifest_wal_segments);

}  // namespace recovery
}  // namespace velk
