#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/byte_codec.h"

namespace velk {
namespace {

using byte_codec::ByteReader;
using byte_codec::ByteWriter;
using byte_codec::CodecError;

TEST(ByteCodec, ScalarsRoundTripLittleEndian) {
  ByteWriter w;
  w.u8(0xAB);
  w.u16(0x0102);
  w.u32(0x01020304);
  w.u64(0x0102030405060708ull);
  w.i8(-2);
  w.i16(-3);
  w.i32(-4);
  w.i64(std::numeric_limits<int64_t>::min());
  w.f32(-1.5f);
  w.f64(std::numeric_limits<double>::quiet_NaN());
  w.boolean(true);
  const std::vector<uint8_t> head(w.data().begin(), w.data().begin() + 15);
  EXPECT_EQ(head, (std::vector<uint8_t>{0xAB, 0x02, 0x01, 0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05, 0x04,
                                        0x03, 0x02, 0x01}));

  ByteReader r(w.view());
  EXPECT_EQ(r.u8().value(), 0xAB);
  EXPECT_EQ(r.u16().value(), 0x0102);
  EXPECT_EQ(r.u32().value(), 0x01020304u);
  EXPECT_EQ(r.u64().value(), 0x0102030405060708ull);
  EXPECT_EQ(r.i8().value(), -2);
  EXPECT_EQ(r.i16().value(), -3);
  EXPECT_EQ(r.i32().value(), -4);
  EXPECT_EQ(r.i64().value(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.f32().value(), -1.5f);
  EXPECT_TRUE(std::isnan(r.f64().value()));
  EXPECT_TRUE(r.boolean().value());
  EXPECT_TRUE(r.at_end());
}

TEST(ByteCodec, RecordFormOfTaggedUnionsOptionsAndSequences) {
  // A node-keyed tombstone entry: tag 0, id as a 16-byte string, op tag 1, lsn.
  std::array<uint8_t, 16> id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  ByteWriter w(40);
  w.variant_tag(0);
  w.bytes(id);
  w.variant_tag(1);
  w.u64(7);
  ASSERT_EQ(w.size(), 40u);
  std::vector<uint8_t> want = {0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
  want.insert(want.end(), id.begin(), id.end());
  want.insert(want.end(), {1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(w.data(), want);

  // Options, texts and a map as a counted sequence of pairs.
  ByteWriter m;
  m.option_tag(false);
  m.option_tag(true);
  m.u64(99);
  m.seq_len(2);
  m.str("a");
  m.bytes(std::vector<uint8_t>{});
  m.str("b\xc3\xa9");
  m.bytes(std::vector<uint8_t>{1, 2});
  ByteReader r(m.view());
  EXPECT_FALSE(r.option_tag().value());
  EXPECT_TRUE(r.option_tag().value());
  EXPECT_EQ(r.u64().value(), 99u);
  const uint64_t n = r.seq_len(16).value();
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(r.str().value(), "a");
  EXPECT_TRUE(r.bytes().value().empty());
  EXPECT_EQ(r.str_view().value(), "b\xc3\xa9");
  EXPECT_EQ(r.bytes().value(), (std::vector<uint8_t>{1, 2}));
  EXPECT_TRUE(r.at_end());
}

TEST(ByteCodec, ErrorsNameTheFault) {
  struct Case {
    std::vector<uint8_t> input;
    std::function<std::string(ByteReader&)> read;
    CodecError::Kind kind;
    std::string message;
  };
  auto err_of = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  const std::vector<uint8_t> huge_len = {0, 0, 0, 0, 0, 1, 0, 0, 'x', 'y'};  // 2^40, then 2 bytes
  const Case cases[] = {
      {{1, 2, 3}, [&](ByteReader& r) { return err_of(r.u64()); }, CodecError::Kind::UnexpectedEnd,
       "unexpected end of input: need 8 bytes, 3 remain"},
      {{}, [&](ByteReader& r) { return err_of(r.u8()); }, CodecError::Kind::UnexpectedEnd,
       "unexpected end of input: need 1 bytes, 0 remain"},
      {huge_len, [&](ByteReader& r) { return err_of(r.bytes()); }, CodecError::Kind::UnexpectedEnd,
       "unexpected end of input: need 1099511627776 bytes, 2 remain"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, [&](ByteReader& r) { return err_of(r.str()); },
       CodecError::Kind::UnexpectedEnd, "unexpected end of input: need 18446744073709551615 bytes, 0 remain"},
      {{'a', 'b'}, [&](ByteReader& r) { return err_of(r.raw(3)); }, CodecError::Kind::UnexpectedEnd,
       "unexpected end of input: need 3 bytes, 2 remain"},
      {{2, 0, 0, 0}, [&](ByteReader& r) { return err_of(r.variant_tag(2)); }, CodecError::Kind::InvalidValue,
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {{2}, [&](ByteReader& r) { return err_of(r.option_tag()); }, CodecError::Kind::InvalidValue,
       "invalid value: integer `2`, expected option tag 0 or 1"},
      {{7}, [&](ByteReader& r) { return err_of(r.boolean()); }, CodecError::Kind::InvalidValue,
       "invalid value: integer `7`, expected a boolean"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 'a', 0xC3, 'b'}, [&](ByteReader& r) { return err_of(r.str()); },
       CodecError::Kind::InvalidUtf8, "invalid UTF-8 in text at byte 1"},
      {{2, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xA0}, [&](ByteReader& r) { return err_of(r.str_view()); },
       CodecError::Kind::InvalidUtf8, "invalid UTF-8 in text at byte 0"},
      // a count whose elements cannot fit fails before anything is reserved
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, [&](ByteReader& r) { return err_of(r.seq_len(4)); },
       CodecError::Kind::UnexpectedEnd, "unexpected end of input: need 288230376151711744 bytes, 2 remain"},
  };
  for (const auto& c : cases) {
    ByteReader r(c.input);
    EXPECT_EQ(c.read(r), c.message);
  }
  ByteReader r(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(r.u64().error().kind(), CodecError::Kind::UnexpectedEnd);
  EXPECT_EQ(r.position(), 0u);  // a failed read consumes nothing
  ByteReader s(huge_len);
  EXPECT_FALSE(s.bytes_view());
  EXPECT_EQ(s.position(), 0u);
}

TEST(ByteCodec, FixedSkipPatchAndReserveHint) {
  ByteWriter w;
  w.u32(0);
  w.raw(std::string_view("abcd"));
  w.u64(0);
  w.patch_u32(0, 0xDEADBEEF);
  w.patch_u64(8, 5);
  ByteReader r(w.view());
  EXPECT_EQ(r.u32().value(), 0xDEADBEEFu);
  auto four = r.fixed<4>();
  ASSERT_TRUE(four);
  EXPECT_EQ((*four)[3], 'd');
  EXPECT_EQ(r.u64().value(), 5u);
  EXPECT_FALSE(r.skip(1));
  EXPECT_EQ(byte_codec::reserve_hint(1ull << 40, 1), byte_codec::kMaxPrealloc);
  EXPECT_EQ(byte_codec::reserve_hint(1ull << 40, 88), byte_codec::kMaxPrealloc / 88);
  EXPECT_EQ(byte_codec::reserve_hint(3, 88), 3u);
}

}  // namespace
}  // namespace velk
