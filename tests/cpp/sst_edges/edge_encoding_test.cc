#include <gtest/gtest.h>

#include "sst_edges/edge_test_util.h"

namespace velk {
namespace {

using namespace edgetest;

TEST(EdgeEncoding, Varints) {
  struct Case {
    std::string bytes;
    std::optional<uint64_t> value;
    std::string error;
  } cases[] = {
      {std::string(1, '\0'), 0, ""},
      {"\x7f", 127, ""},
      {"\x80\x01", 128, ""},
      {std::string(9, '\xff') + "\x01", UINT64_MAX, ""},
      {std::string(9, '\xff') + "\x02", {}, "varint overflows u64: top byte sets bits beyond bit 63"},
      {std::string(10, '\xff'), {}, "varint overflows u64: top byte sets bits beyond bit 63"},
      {std::string(9, '\xff') + "\x81", {}, "varint overflows u64"},
      {"\x80", {}, "varint truncated: read past end of buffer"},
  };
  for (const Case& c : cases) {
    auto r = varint::read_u64(c.bytes, 0);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->value, *c.value);
      EXPECT_EQ(r->length, c.bytes.size());
      std::string again;
      varint::write_u64(again, *c.value);
      EXPECT_EQ(again, c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), StorageError::invariant(c.error));
    }
  }
}

TEST(EdgeEncoding, SplitBlockWrapsAndFindStopsEarly) {
  EdgeKey a{}, b{};
  a[0] = 5;
  b[0] = 3;
  b[15] = 9;
  std::string block;
  PartnerBlock::encode(block, std::string(key_view_of(a)) + std::string(key_view_of(b)), true);
  // degree, tag, varint(5), 8 bytes, then a ten-byte delta of 2^64 - 2.
  EXPECT_EQ(block.size(), 2u + 1 + 8 + 10 + 8);
  auto d = PartnerBlock::decode(block, 0, 2, 1 << 20);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->partners, (std::vector<EdgeKey>{a, b}));
  EXPECT_EQ(d->block_length, block.size());

  std::string ascending;
  for (uint64_t i : {10u, 20u, 30u}) ascending += std::string(key_view_of(key_of(0, i)));
  std::string split;
  PartnerBlock::encode(split, ascending, true);
  EXPECT_EQ(*PartnerBlock::find(split, key_of(0, 20)), 1u);
  EXPECT_EQ(*PartnerBlock::find(split, key_of(0, 15)), std::nullopt);
  // Stops at the first greater partner: a damaged tail is never reached.
  std::string cut = split.substr(0, split.size() - 4);
  EXPECT_EQ(*PartnerBlock::find(cut, key_of(0, 15)), std::nullopt);
  EXPECT_EQ(PartnerBlock::find(cut, key_of(0, 30)).error(), StorageError::invariant("split block truncated: bot64[2]"));
}

TEST(EdgeEncoding, DenseBlocksAndDecodeLimit) {
  std::string dense = std::string("\x02\x10", 2) + std::string(32, 'a');
  auto d = PartnerBlock::decode(dense, 0, std::nullopt, 1 << 20);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->partners.size(), 2u);
  EXPECT_EQ(d->block_length, 34u);
  EXPECT_EQ(PartnerBlock::decode(dense.substr(0, 33), 0, std::nullopt, 1 << 20).error(),
            StorageError::invariant("dense block truncated: need 32 bytes, have 31"));
  EXPECT_EQ(PartnerBlock::decode(dense, 0, 3, 1 << 20).error(),
            StorageError::invariant("partner block degree 2 disagrees with expected ordinal delta 3"));
  std::string tag2 = dense;
  tag2[1] = 0x02;
  EXPECT_EQ(PartnerBlock::decode(tag2, 0, std::nullopt, 1 << 20).error(), edge_corrupted("unknown partner block tag 0x02"));

  std::string big;
  varint::write_u64(big, 4096);
  big.push_back(0x10);
  big += std::string(65536, 'b');
  EXPECT_EQ(PartnerBlock::decode(big, 0, std::nullopt, 65535).error(),
            StorageError::invariant("decoded partner block requires 65536 bytes, above VELKDB_EDGE_DECODE_MAX_BYTES=65535; use paged expansion"));
  EXPECT_TRUE(PartnerBlock::decode(big, 0, std::nullopt, 65536));

  EnvGuard unset("VELKDB_EDGE_DECODE_MAX_BYTES", std::nullopt);
  EXPECT_EQ(*PartnerBlock::check_wire_length(0, 11), 11u);
  EXPECT_EQ(*PartnerBlock::check_wire_length(1, 29), 29u);
  EXPECT_EQ(PartnerBlock::check_wire_length(1, 30).error(),
            edge_corrupted("partner block length 30 exceeds legal maximum 29 for degree 1"));
}

TEST(EdgeEncoding, DecodeLimitVariable) {
  const char* name = "VELKDB_EDGE_DECODE_MAX_BYTES";
  struct Case {
    std::optional<std::string> value;
    std::optional<uint64_t> limit;
    std::string error;
  } cases[] = {
      {std::nullopt, 67108864, ""},
      {"+64", 64, ""},
      {" 64", {}, "VELKDB_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: invalid digit found in string"},
      {"64 ", {}, "VELKDB_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: invalid digit found in string"},
      {"-64", {}, "VELKDB_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: invalid digit found in string"},
      {"", {}, "VELKDB_EDGE_DECODE_MAX_BYTES must be an exact positive byte count: cannot parse integer from empty string"},
      {"15", {}, "VELKDB_EDGE_DECODE_MAX_BYTES must be at least 16"},
  };
  for (const Case& c : cases) {
    EnvGuard g(name, c.value);
    auto r = edge_decode_max_bytes();
    if (c.limit) {
      ASSERT_TRUE(r) << c.value.value_or("unset");
      EXPECT_EQ(*r, *c.limit);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), StorageError::invariant(c.error));
    }
  }
  EXPECT_EQ(edge_decode_max_bytes_from(std::string("x"), false).error(),
            StorageError::invariant("VELKDB_EDGE_DECODE_MAX_BYTES is not valid UTF-8"));
}

TEST(EdgeEncoding, FenceIndex) {
  FenceIndex f;
  f.interval = 256;
  f.entries = {{key_of(10), 0}, {key_of(20), 4096}, {key_of(30), 8192}};
  EXPECT_EQ(f.locate(key_of(20), 700), (std::pair<uint64_t, uint64_t>{256, 512}));
  EXPECT_EQ(f.locate(key_of(35), 700), (std::pair<uint64_t, uint64_t>{512, 700}));
  EXPECT_EQ(f.locate(key_of(5), 700), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_TRUE(f.check_against_footer(700, key_of(10)));
  EXPECT_EQ(f.check_against_footer(700, key_of(11)).error(), edge_corrupted("first fence key disagrees with footer min_key_id"));
  EXPECT_EQ(f.check_against_footer(800, key_of(10)).error(), edge_corrupted("fence entry count 3 != ceil(key_count/stride) (4)"));
  EXPECT_EQ(f.check_key_window("", 0, 0).error(), edge_corrupted("key window length 0 != expected 0"));

  EXPECT_EQ(FenceIndex::decode(std::string(7, '\0')).error(), edge_corrupted("fence index header truncated (7 bytes)"));
  std::string two(55, '\0');
  two[4] = 2;
  EXPECT_EQ(FenceIndex::decode(two).error(), edge_corrupted("fence index size mismatch: expected 56, got 55"));
}

TEST(EdgeEncoding, RowReaders) {
  EXPECT_EQ(*read_offset_row(std::string("\x01\x02\x03\x04\x05\x06", 6), 0, 6), 0x060504030201u);
  EXPECT_EQ(*read_offset_row(std::string("\x01\x02\x03", 3), 0, 3), 0x030201u);
  EXPECT_EQ(read_offset_row("abc", 1, 3).error(), StorageError::invariant("offset read out of bounds: cursor=1 need=3 len=3"));
  EXPECT_EQ(read_u64_pair_second(std::string(7, 'x')).error(), StorageError::invariant("u64 pair truncated"));
  EXPECT_EQ(read_u64_pair_second(std::string(12, 'x')).error(), StorageError::invariant("u64 row truncated"));
}

}  // namespace
}  // namespace velk
