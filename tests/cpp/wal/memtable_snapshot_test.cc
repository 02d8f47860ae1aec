#include "storage/wal/memtable_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk {
namespace {

const NodeId kA = *NodeId::parse("01234567-89ab-cdef-0011-223344556677");
const NodeId kB = *NodeId::parse("ffffffff-0000-0000-0000-000000000002");

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::vector<WalSegmentDescriptor> segments() {
  return {{1, "ns/wal/0000000000000001.wal", 4, 0x1234},
          {2, "ns/wal/0000000000000002.wal", 9, std::nullopt}};
}

MemtableSnapshot sample() {
  return MemtableSnapshot::from_entries(
      {{MemKey::node(kA), 3, WalOp::upsert("{\"properties\":{}}")},
       {MemKey::node(kB), 9, WalOp::tombstone()},
       {MemKey::edge("KNOWS", kA, kB), 4, WalOp::upsert(std::string())}},
      segments());
}

// Appends a valid appendix and checksum to `payload` with `binding` as given.
std::string wrap(const std::string& payload, const std::string& binding) {
  std::string s = payload + "VELKMS02" + le64(binding.size()) + binding;
  return s + le64(checksum::xxh3_64(s));
}

std::string error_of(const std::string& bytes) {
  auto r = recovery::decode_memtable_snapshot(bytes);
  return r.has_value() ? "decoded" : r.error();
}

TEST(MemtableSnapshotTest, EmptyMemtableWithoutSegments) {
  const auto snap = MemtableSnapshot::from_entries({}, {});
  const std::string s = snap.encode({});
  const std::string payload = std::string("\x02\0\0\0", 4) + std::string(16, '\0');
  const std::string binding = std::string("\x01", 1) + le64(0);
  ASSERT_EQ(s.size(), 20u + 16 + 9 + 8);
  EXPECT_EQ(s, wrap(payload, binding));
  auto r = recovery::decode_memtable_snapshot(s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, snap);
  ASSERT_TRUE(r->second.wal_segments.has_value());
  EXPECT_TRUE(r->second.wal_segments->empty());
  EXPECT_TRUE(recovery::accept_memtable_snapshot(r->first, r->second, {}).has_value());
}

TEST(MemtableSnapshotTest, RoundTripKeepsEntryOrderAndBinding) {
  const auto snap = sample();
  EXPECT_EQ(snap.covered_lsn, 9u);
  const std::string s = snap.encode(segments());
  EXPECT_EQ(s.size(), snap.payload_size() + 16 + snapshot_binding_size(segments()) + 8);
  // Entry field order is key, lsn, op.
  EXPECT_EQ(s.substr(20 + 28, 8), le64(3));
  auto r = recovery::decode_memtable_snapshot(s);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, snap);
  EXPECT_EQ(r->second.wal_segments, segments());
  EXPECT_TRUE(recovery::accept_memtable_snapshot(r->first, r->second, segments()).has_value());
}

TEST(MemtableSnapshotTest, DecodeFailures) {
  const auto snap = sample();
  const std::string good = snap.encode(segments());
  const std::size_t payload_len = snap.payload_size();
  const std::string payload = good.substr(0, payload_len);
  const std::string binding = good.substr(payload_len + 16, good.size() - payload_len - 24);

  std::string flipped = good;
  flipped.back() ^= 0x01;
  const std::uint64_t stored = checksum::xxh3_64(std::string_view(good).substr(0, good.size() - 8));
  std::uint64_t flipped_stored = stored ^ (std::uint64_t{1} << 56);

  auto v3 = snap;
  v3.version = 3;
  // Node entry with an upsert declaring 2^40 payload bytes, then 10 bytes.
  const std::string huge_payload = std::string("\x02\0\0\0", 4) + le64(0) + le64(1) + std::string("\0\0\0\0", 4) +
                                   le64(16) + std::string(16, 'i') + le64(1) + std::string("\0\0\0\0", 4) +
                                   le64(1ull << 40) + std::string(10, 'x');
  // A count of 2^60 entries must not be reserved up front.
  const std::string huge_count = std::string("\x02\0\0\0", 4) + le64(0) + le64(1ull << 60);
  const std::string appendix_short = payload + "VELKMS02" + le64(0) + std::string(7, '\0');
  const std::string bad_magic = payload + "VELKMS01" + good.substr(payload_len + 8);
  const std::string end_overflow = payload + "VELKMS02" + le64(UINT64_MAX - 10) + std::string(8, '\0');
  const std::string wire_overflow =
      payload + "VELKMS02" + le64(UINT64_MAX - payload_len - 16 - 3) + std::string(8, '\0');

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"flipped last byte", flipped,
       fmt::format("snapshot checksum mismatch: declared {:#x}, actual {:#x}", flipped_stored, stored)},
      {"truncated by one", good.substr(0, good.size() - 1),
       fmt::format("snapshot wire length mismatch: declared {}, actual {}", good.size(), good.size() - 1)},
      {"version 3", v3.encode(segments()), "snapshot payload version 3 is unsupported (expected 2)"},
      {"payload 2^40", huge_payload,
       "record codec decode memtable snapshot prefix: unexpected end of input: need 1099511627776 bytes, 10 "
       "remain"},
      {"count 2^60", huge_count,
       "record codec decode memtable snapshot prefix: unexpected end of input: need 4 bytes, 0 remain"},
      {"19 bytes", std::string(19, '\0'),
       "record codec decode memtable snapshot prefix: unexpected end of input: need 8 bytes, 7 remain"},
      {"appendix short", appendix_short, "body is too short for the v2 appendix"},
      {"appendix magic", bad_magic, "missing or unknown snapshot appendix magic"},
      {"binding end overflow", end_overflow, "snapshot binding end overflow"},
      {"wire length overflow", wire_overflow, "snapshot wire length overflow"},
      {"binding option tag 2", wrap(payload, std::string("\x02", 1)),
       "record codec decode snapshot binding: invalid value: integer `2`, expected option tag 0 or 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.bytes), c.error) << c.name;
  }
  // Bytes of the binding range left after the binding are not examined.
  EXPECT_EQ(error_of(wrap(payload, binding + "extra")), "decoded");
}

TEST(MemtableSnapshotTest, AcceptanceAgainstTheManifest) {
  const auto snap = sample();
  const SnapshotBinding bound{segments()};
  auto later = segments();
  later.push_back({3, "ns/wal/0000000000000003.wal", 12, 7});
  auto other_hash = segments();
  other_hash[0].xxh3 = 0x1235;
  auto no_hash = segments();
  no_hash[0].xxh3.reset();
  auto low_covered = snap;
  low_covered.covered_lsn = 8;
  auto entry_above = snap;
  entry_above.entries.push_back({MemKey::node(kB), 10, WalOp::tombstone()});
  auto v3 = snap;
  v3.version = 3;

  struct Case {
    const char* name;
    MemtableSnapshot snapshot;
    SnapshotBinding binding;
    std::vector<WalSegmentDescriptor> manifest;
    bool accepted;
  };
  const Case cases[] = {
      {"exact match", snap, bound, segments(), true},
      {"binding absent", snap, SnapshotBinding{}, segments(), false},
      {"manifest gained a segment", snap, bound, later, false},
      {"xxh3 differs", snap, bound, other_hash, false},
      {"xxh3 absent on one side", snap, bound, no_hash, false},
      {"version 3", v3, bound, segments(), false},
      {"covered lsn below the manifest", low_covered, bound, segments(), false},
      {"entry above covered lsn", entry_above, bound, segments(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recovery::accept_memtable_snapshot(c.snapshot, c.binding, c.manifest).has_value(), c.accepted)
        << c.name;
  }
}

}  // namespace
}  // namespace velk
