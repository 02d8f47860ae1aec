#include "storage/wal/wal_segment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/checksum.h"

namespace velk {
namespace {

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::uint32_t read32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}

// Rewrites the footer CRC so that a body edit reaches the checks after it.
std::string refooter(std::string s) {
  const std::size_t body = s.size() - 8;
  const std::string crc = le32(checksum::crc32(std::string_view(s).substr(0, body)));
  s.replace(body + 4, 4, crc);
  return s;
}

std::string encode(const std::vector<WalRecord>& records) {
  auto r = wal::encode_segment(records);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::string());
}

std::string detail_of(std::uint64_t seq, const std::string& bytes) {
  auto r = wal::decode_segment(seq, Bytes(bytes));
  if (r.has_value()) return "decoded";
  const auto* c = r.error().get_if<StorageError::Corrupted>();
  if (c == nullptr) return "not corrupted: " + r.error().to_string();
  EXPECT_EQ(c->path, fmt::format("wal#{}", seq));
  return c->detail;
}

const std::vector<WalRecord> kBatch = {
    {5, Bytes("first payload")},
    {6, Bytes(std::string())},
    {9, Bytes(std::string(300, '\xAB'))},
};

TEST(WalSegmentTest, EmptySegmentIs28Bytes) {
  const std::string s = encode({});
  ASSERT_EQ(s.size(), 28u);
  const std::string header = std::string("KPWL\x01\x00\x00\x00", 8) + std::string(12, '\0');
  EXPECT_EQ(s.substr(0, 20), header);
  EXPECT_EQ(s.substr(20, 4), "KPEL");
  EXPECT_EQ(read32(s, 24), checksum::crc32(header));
  auto seg = wal::decode_segment(3, Bytes(s));
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->seq, 3u);
  EXPECT_TRUE(seg->records.empty());
}

TEST(WalSegmentTest, RoundTripSharesTheBuffer) {
  const std::string s = encode(kBatch);
  ASSERT_EQ(s.size(), 28u + 16 * 3 + 13 + 0 + 300);
  EXPECT_EQ(s.substr(12, 8), std::string("\x05\0\0\0\0\0\0\0", 8));  // first lsn
  // The empty record's CRC covers its 8 lsn bytes only.
  const std::size_t second = 20 + 16 + 13;
  EXPECT_EQ(read32(s, second + 4), checksum::crc32(std::string("\x06\0\0\0\0\0\0\0", 8)));

  const Bytes buf(s);
  auto seg = wal::decode_segment(1, buf);
  ASSERT_TRUE(seg.has_value());
  ASSERT_EQ(seg->records, kBatch);
  for (const auto& r : seg->records) {
    EXPECT_GE(r.payload.data(), buf.data());
    EXPECT_LE(r.payload.data() + r.payload.size(), buf.data() + buf.size());
  }
}

// The footer CRC is computed piecewise as records are written; over a
// segment of many runs, with one record larger than a run, it must still be
// the CRC of the whole body.
TEST(WalSegmentTest, FooterCrcCoversALargeBody) {
  std::vector<WalRecord> records;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    if (i == 2500) records.push_back({i + 1, Bytes(std::string(100000, '\x5C'))});
    records.push_back({i + 1, Bytes(std::string(i % 41, static_cast<char>('a' + i % 26)))});
  }
  const std::string s = encode(records);
  ASSERT_EQ(s.size(), wal::encoded_segment_size(records));
  EXPECT_EQ(read32(s, s.size() - 4), checksum::crc32(std::string_view(s).substr(0, s.size() - 8)));
  auto seg = wal::decode_segment(1, Bytes(s));
  ASSERT_TRUE(seg.has_value()) << seg.error().to_string();
  EXPECT_EQ(seg->records, records);

  // The digest taken while encoding is that of the finished bytes.
  for (const auto& batch : {std::vector<WalRecord>{}, kBatch, records}) {
    auto digested = wal::encode_segment_digested(batch);
    ASSERT_TRUE(digested.has_value());
    EXPECT_EQ(digested->bytes, encode(batch));
    EXPECT_EQ(digested->xxh3, checksum::xxh3_64(digested->bytes));
  }
}

TEST(WalSegmentTest, IgnoresReservedAndFirstLsnAndAcceptsVersion0) {
  std::string s = encode(kBatch);
  s[4] = 0;                            // version 0
  s[6] = 'x';                          // reserved
  s.replace(12, 8, std::string(8, '\x7F'));  // first lsn
  auto seg = wal::decode_segment(1, Bytes(refooter(s)));
  ASSERT_TRUE(seg.has_value()) << seg.error().to_string();
  EXPECT_EQ(seg->records, kBatch);
}

TEST(WalSegmentTest, DecodeFailuresInCheckOrder) {
  const std::string good = encode(kBatch);
  const std::uint32_t good_crc = read32(good, good.size() - 4);

  std::string flipped_payload = good;
  flipped_payload[20 + 16 + 2] ^= 0x01;
  const std::uint32_t flipped_crc = checksum::crc32(std::string_view(flipped_payload).substr(0, good.size() - 8));

  std::string bad_footer_magic = std::string(20, '\0') + "KPEX" + std::string(4, '\0');
  std::string bad_header = good;
  bad_header[0] = 'X';
  std::string v2 = good;
  v2[4] = 2;
  std::string count_plus = good;
  count_plus[8] = 4;
  std::string count_minus = good;
  count_minus[8] = 2;
  // The last record's header fits but its payload does not.
  const std::string one = encode({{1, Bytes("abcdef")}});
  std::string short_payload = one;
  short_payload[20] = 10;
  // One more record announced than present, with 15 stray bytes after the last one.
  std::string stray = encode({{1, Bytes("ab")}});
  stray.insert(stray.size() - 8, std::string(15, 'z'));
  stray[8] = 2;
  std::string rec_crc = good;
  rec_crc[20 + 4] ^= 0x10;
  const std::uint32_t rec_declared = read32(rec_crc, 24);
  const std::uint32_t rec_actual = read32(good, 24);

  struct Case {
    const char* name;
    std::string bytes;
    std::string detail;
  };
  const Case cases[] = {
      {"27 bytes", good.substr(0, 27), "buffer too short (27 bytes)"},
      {"footer magic", bad_footer_magic, "footer magic mismatch"},
      {"flipped payload", flipped_payload,
       fmt::format("footer crc mismatch: declared {:#x}, actual {:#x}", good_crc, flipped_crc)},
      {"header magic", refooter(bad_header), "header magic mismatch"},
      {"version 2", refooter(v2), "WAL format version 2 is newer than supported 1"},
      {"count one high", refooter(count_plus), "truncated record at index 3"},
      {"count one low", refooter(count_minus), "316 trailing bytes after records"},
      {"payload short", refooter(short_payload), "payload short by 4 bytes at record 0"},
      {"15 stray bytes", refooter(stray), "truncated record at index 1"},
      {"record crc", refooter(rec_crc),
       fmt::format("record 0 crc mismatch: declared {:#x}, actual {:#x}", rec_declared, rec_actual)},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(7, c.bytes), c.detail) << c.name;

  auto r = wal::decode_segment(7, Bytes(bad_footer_magic));
  EXPECT_EQ(r.error().to_string(), "corrupted artefact at wal#7: footer magic mismatch");
  // CRCs are lower-case hex without leading zeros.
  EXPECT_EQ(detail_of(0, refooter(rec_crc)).find_first_of("ABCDEF"), std::string::npos);
}

TEST(WalSegmentTest, RefusesPayloadBeyond32Bits) {
  const Bytes small("tiny");
  // A slice claiming 2^32 bytes: the encoder must refuse it before reading any.
  const std::vector<WalRecord> batch = {
      {1, Bytes("ok")},
      {2, SharedSlice(small, std::string_view(small.data(), std::size_t{1} << 32))},
  };
  auto r = wal::encode_segment(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  EXPECT_NE(r.error().to_string().find("record 1"), std::string::npos) << r.error().to_string();
}

}  // namespace
}  // namespace velk
