#include "storage/wal/memtable_snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"

namespace velk {

using byte_codec::ByteReader;
using byte_codec::CodecResult;

namespace {

constexpr std::size_t kFixedPayload = 4 + 8 + 8;
constexpr std::size_t kAppendixHeader = 16;
constexpr std::size_t kChecksumSize = 8;
// seq, path length, last_lsn, xxh3 option tag: the least a descriptor takes.
constexpr std::size_t kMinDescriptorSize = 8 + 8 + 8 + 1;

std::size_t descriptor_size(const WalSegmentDescriptor& d) {
  return 8 + 8 + d.path.size() + 8 + 1 + (d.xxh3 ? 8 : 0);
}

void put_binding(wal::SpanWriter& w, std::span<const WalSegmentDescriptor> segs) {
  w.u8(1);
  w.u64(segs.size());
  for (const auto& d : segs) {
    w.u64(d.seq);
    w.u64(d.path.size());
    w.raw(d.path);
    w.u64(d.last_lsn);
    w.u8(d.xxh3 ? 1 : 0);
    if (d.xxh3) w.u64(*d.xxh3);
  }
}

CodecResult<MemtableSnapshot> read_payload(ByteReader& r) {
  MemtableSnapshot s;
  s.version = VELK_TRY(r.u32());
  s.covered_lsn = VELK_TRY(r.u64());
  const std::uint64_t count = VELK_TRY(r.u64());
  s.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, MemtableSnapshot::kMaxReservedEntries)));
  for (std::uint64_t i = 0; i < count; ++i) {
    SnapshotEntry e;
    e.key = VELK_TRY(wal::read_mem_key(r));
    e.lsn = VELK_TRY(r.u64());
    e.op = VELK_TRY(wal::read_wal_op(r));
    s.entries.push_back(std::move(e));
  }
  return s;
}

CodecResult<SnapshotBinding> read_binding(ByteReader& r) {
  SnapshotBinding b;
  if (!VELK_TRY(r.option_tag())) return b;
  const std::uint64_t count = VELK_TRY(r.seq_len(kMinDescriptorSize));
  std::vector<WalSegmentDescriptor> segs;
  segs.reserve(byte_codec::reserve_hint(count, sizeof(WalSegmentDescriptor)));
  for (std::uint64_t i = 0; i < count; ++i) {
    WalSegmentDescriptor d;
    d.seq = VELK_TRY(r.u64());
    d.path = VELK_TRY(r.str());
    d.last_lsn = VELK_TRY(r.u64());
    if (VELK_TRY(r.option_tag())) d.xxh3 = VELK_TRY(r.u64());
    segs.push_back(std::move(d));
  }
  b.wal_segments = std::move(segs);
  return b;
}

std::uint64_t load_u64(const char* p) {
  ByteReader r(std::string_view(p, 8));
  return *r.u64();
}

}  // namespace

std::uint64_t covered_lsn_of(std::span<const WalSegmentDescriptor> wal_segments) {
  std::uint64_t m = 0;
  for (const auto& d : wal_segments) m = std::max(m, d.last_lsn);
  return m;
}

std::size_t snapshot_binding_size(std::span<const WalSegmentDescriptor> wal_segments) {
  std::size_t n = 1 + 8;
  for (const auto& d : wal_segments) n += descriptor_size(d);
  return n;
}

MemtableSnapshot MemtableSnapshot::from_entries(std::vector<SnapshotEntry> entries,
                                                std::span<const WalSegmentDescriptor> wal_segments) {
  MemtableSnapshot s;
  s.covered_lsn = covered_lsn_of(wal_segments);
  s.entries = std::move(entries);
  return s;
}

std::size_t MemtableSnapshot::payload_size() const {
  std::size_t n = kFixedPayload;
  for (const auto& e : entries) n += e.encoded_size();
  return n;
}

std::string MemtableSnapshot::encode(std::span<const WalSegmentDescriptor> wal_segments) const {
  const std::size_t payload = payload_size();
  const std::size_t binding = snapshot_binding_size(wal_segments);
  std::string out = wal::uninitialized_string(payload + kAppendixHeader + binding + kChecksumSize);
  wal::SpanWriter w(out.data());
  w.u32(version);
  w.u64(covered_lsn);
  w.u64(entries.size());
  for (const auto& e : entries) {
    wal::put_mem_key(w, e.key);
    w.u64(e.lsn);
    wal::put_wal_op(w, e.op);
  }
  w.raw(kAppendixMagic);
  w.u64(binding);
  put_binding(w, wal_segments);
  const std::size_t hashed = static_cast<std::size_t>(w.position() - out.data());
  w.u64(checksum::xxh3_64(std::string_view(out.data(), hashed)));
  VELK_ASSERT(w.position() == out.data() + out.size(), "memtable snapshot size formula out of step with its encoder");
  return out;
}

namespace recovery {

Result<std::pair<MemtableSnapshot, SnapshotBinding>, std::string> decode_memtable_snapshot(std::string_view bytes) {
  ByteReader r(bytes);
  auto payload = read_payload(r);
  if (!payload) {
    return std::unexpected(record_codec_failure("decode memtable snapshot prefix", payload.error().message()));
  }
  if (payload->version != MemtableSnapshot::kVersion) {
    return std::unexpected(fmt::format("snapshot payload version {} is unsupported (expected {})", payload->version,
                                       MemtableSnapshot::kVersion));
  }
  const std::uint64_t payload_len = r.position();
  if (r.remaining() < kAppendixHeader + kChecksumSize) return std::unexpected("body is too short for the v2 appendix");
  if (std::string_view(bytes.data() + payload_len, 8) != MemtableSnapshot::kAppendixMagic) {
    return std::unexpected("missing or unknown snapshot appendix magic");
  }
  const std::uint64_t binding_len = load_u64(bytes.data() + payload_len + 8);
  std::uint64_t binding_end = 0;
  if (__builtin_add_overflow(payload_len + kAppendixHeader, binding_len, &binding_end)) {
    return std::unexpected("snapshot binding end overflow");
  }
  std::uint64_t wire_len = 0;
  if (__builtin_add_overflow(binding_end, kChecksumSize, &wire_len)) return std::unexpected("snapshot wire length overflow");
  if (wire_len != bytes.size()) {
    return std::unexpected(fmt::format("snapshot wire length mismatch: declared {}, actual {}", wire_len, bytes.size()));
  }
  const std::uint64_t declared = load_u64(bytes.data() + binding_end);
  const std::uint64_t actual = checksum::xxh3_64(bytes.substr(0, binding_end));
  if (declared != actual) {
    return std::unexpected(fmt::format("snapshot checksum mismatch: declared {:#x}, actual {:#x}", declared, actual));
  }
  ByteReader br(bytes.substr(payload_len + kAppendixHeader, binding_len));
  auto binding = read_binding(br);
  if (!binding) return std::unexpected(record_codec_failure("decode snapshot binding", binding.error().message()));
  return std::pair{std::move(*payload), std::move(*binding)};
}

Result<void, std::string> accept_memtable_snapshot(const MemtableSnapshot& snapshot, const SnapshotBinding& binding,
                                                   std::span<const WalSegmentDescriptor> manifest_wal_segments) {
  if (!binding.wal_segments) return std::unexpected("snapshot binding is absent");
  const auto& bound = *binding.wal_segments;
  if (bound.size() != manifest_wal_segments.size()) {
    return std::unexpected(fmt::format("snapshot is bound to {} WAL segments, the manifest lists {}", bound.size(),
                                       manifest_wal_segments.size()));
  }
  for (std::size_t i = 0; i < bound.size(); ++i) {
    if (!(bound[i] == manifest_wal_segments[i])) {
      return std::unexpected(fmt::format("snapshot binding differs from the manifest at WAL segment {}", i));
    }
  }
  if (snapshot.version != MemtableSnapshot::kVersion) {
    return std::unexpected(fmt::format("snapshot payload version {} is unsupported", snapshot.version));
  }
  const std::uint64_t covered = covered_lsn_of(manifest_wal_segments);
  if (snapshot.covered_lsn != covered) {
    return std::unexpected(
        fmt::format("snapshot covers lsn {}, the manifest's segments end at {}", snapshot.covered_lsn, covered));
  }
  for (const auto& e : snapshot.entries) {
    if (e.lsn > covered) return std::unexpected(fmt::format("snapshot entry lsn {} is above covered lsn {}", e.lsn, covered));
  }
  return {};
}

}  // namespace recovery
}  // namespace velk
