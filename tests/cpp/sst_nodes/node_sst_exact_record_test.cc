// Exact node records: the byte form of one node table row.
#include <gtest/gtest.h>

#include <zstd.h>

#include <cstring>

#include "storage/sst/nodes/exact_node_record.h"

namespace velk {
namespace {

std::vector<uint8_t> header(uint8_t encoding, uint64_t lsn, uint32_t decoded_length) {
  std::vector<uint8_t> b(13);
  b[0] = encoding;
  std::memcpy(b.data() + 1, &lsn, 8);
  std::memcpy(b.data() + 9, &decoded_length, 4);
  return b;
}

std::vector<uint8_t> zstd_record(const std::string& payload, uint32_t claimed) {
  auto b = header(2, 1, claimed);
  std::vector<uint8_t> frame(ZSTD_compressBound(payload.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1));
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

std::string error_of(const std::vector<uint8_t>& record) {
  auto r = exact_node_record::decode(record);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Invariant);
  return r.error().get_if<StorageError::Invariant>()->message;
}

TEST(ExactNodeRecord, DecodeErrors) {
  auto tomb_extra = header(0, 7, 0);
  tomb_extra.push_back(1);
  auto raw_short = header(1, 7, 5);
  raw_short.resize(17);
  // A 4 GiB claim with a frame that has no content size: fails on the
  // frame's real output, without a 4 GiB buffer.
  const std::string ten(10, 'q');
  struct Case {
    std::vector<uint8_t> record;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {std::vector<uint8_t>(12, 0), "truncated exact node record"},
           {tomb_extra, "tombstone exact node record carries a payload"},
           {header(0, 7, 1), "tombstone exact node record carries a payload"},
           {raw_short, "raw exact node record length does not match its header"},
           {header(3, 7, 0), "unknown exact node record encoding 3"},
           {zstd_record(ten, 11), "decoded exact node record length does not match its header"},
           {zstd_record(ten, 0xFFFFFFFF), "decoded exact node record length does not match its header"},
       }) {
    EXPECT_EQ(error_of(c.record), c.want);
  }
  EXPECT_EQ(error_of(zstd_record(ten, 9)).rfind("exact node record zstd decode: ", 0), 0u);
  auto garbage = header(2, 7, 4);
  garbage.insert(garbage.end(), {1, 2, 3, 4});
  EXPECT_EQ(error_of(garbage).rfind("exact node record zstd decode: ", 0), 0u);
}

TEST(ExactNodeRecord, StreamedFrameWithoutContentSizeIsBounded) {
  // A streamed frame carries no content size; a header claiming 4 GiB must
  // be refused after the frame's real bytes, not allocated up front.
  const std::string payload(1000, 'z');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<uint8_t> frame(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  auto big = header(2, 1, 0xFFFFFFFF);
  big.insert(big.end(), frame.begin(), frame.end());
  EXPECT_EQ(error_of(big), "decoded exact node record length does not match its header");
  auto exact = header(2, 1, 1000);
  exact.insert(exact.end(), frame.begin(), frame.end());
  auto r = exact_node_record::decode(exact);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r->payload, payload);
  auto small = header(2, 1, 999);
  small.insert(small.end(), frame.begin(), frame.end());
  EXPECT_EQ(error_of(small).rfind("exact node record zstd decode: ", 0), 0u);
}

TEST(ExactNodeRecord, EncodingChoiceAndRoundTrip) {
  struct Case {
    SharedBytes payload;
    uint8_t encoding;
  };
  const std::string small = R"({"properties":{"a":1},"schema_version":1,"labels":[0]})";
  std::string repetitive;
  for (int i = 0; i < 200; ++i) repetitive += R"({"k":"vvvvvvvv"},)";
  // Stays raw, and asks for the compression bound while it is tried.
  std::string noise;
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 5000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    noise.push_back(static_cast<char>(x));
  }
  const std::vector<Case> cases{
      {nullptr, 0},
      {std::make_shared<const std::string>(small), 1},
      {std::make_shared<const std::string>(repetitive), 2},
      {std::make_shared<const std::string>(""), 1},
      {std::make_shared<const std::string>(noise), 1},
  };
  // One encoder over every case writes what a fresh context writes, and
  // the same records packed back to back into one buffer, which the room
  // reserved for them holds without moving.
  std::vector<NodeSstRow> rows;
  for (const Case& c : cases) rows.push_back(NodeSstRow{c.payload, NodeId(), 42});
  exact_node_record::Encoder shared;
  std::vector<uint8_t> packed, each;
  packed.reserve(exact_node_record::encode_room(rows));
  const uint8_t* room = packed.data();
  for (const Case& c : cases) {
    auto bytes = exact_node_record::encode(NodeSstRow{c.payload, NodeId(), 42});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(shared.encode(NodeSstRow{c.payload, NodeId(), 42}), bytes);
    ASSERT_TRUE(shared.encode_into(NodeSstRow{c.payload, NodeId(), 42}, packed));
    each.insert(each.end(), bytes->begin(), bytes->end());
    EXPECT_EQ((*bytes)[0], c.encoding);
    if (!c.payload) EXPECT_EQ(bytes->size(), 13u);
    auto back = exact_node_record::decode(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->lsn, 42u);
    ASSERT_EQ(back->payload == nullptr, c.payload == nullptr);
    if (c.payload) EXPECT_EQ(*back->payload, *c.payload);
  }
  EXPECT_EQ(packed, each);
  EXPECT_EQ(packed.data(), room);
  // Raw records alone leave no room to spare for the last one's bound.
  std::vector<NodeSstRow> raw;
  for (size_t i : {1, 3, 4}) raw.push_back(rows[i]);
  std::vector<uint8_t> tight;
  tight.reserve(exact_node_record::encode_room(raw));
  const uint8_t* tight_room = tight.data();
  for (const NodeSstRow& row : raw) ASSERT_TRUE(shared.encode_into(row, tight));
  EXPECT_EQ(tight.data(), tight_room);
  auto tomb = exact_node_record::decode(header(0, 7, 0));
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->lsn, 7u);
  EXPECT_EQ(tomb->payload, nullptr);
}

// A record stands for a row only when encoding the row writes it: a
// record of another version, payload or encoding, or a damaged one, does
// not.
TEST(ExactNodeRecord, HoldsOnlyTheRowItEncodes) {
  std::string long_text;
  for (int i = 0; i < 200; ++i) long_text += R"({"k":"vvvvvvvv"},)";
  const SharedBytes small = std::make_shared<const std::string>(R"({"properties":{"a":1},"labels":[0]})");
  const SharedBytes small_other = std::make_shared<const std::string>(R"({"properties":{"a":2},"labels":[0]})");
  const SharedBytes repetitive = std::make_shared<const std::string>(long_text);
  std::string long_other = long_text;
  long_other[long_other.size() / 2] = 'w';
  const SharedBytes repetitive_other = std::make_shared<const std::string>(long_other);
  auto enc = [](SharedBytes p, uint64_t lsn) { return *exact_node_record::encode(NodeSstRow{std::move(p), NodeId(), lsn}); };
  const std::vector<uint8_t> raw = enc(small, 5), zstd = enc(repetitive, 5), tomb = enc(nullptr, 5);
  ASSERT_EQ(raw[0], 1);
  ASSERT_EQ(zstd[0], 2);
  std::vector<uint8_t> raw_flipped = raw, zstd_flipped = zstd;
  raw_flipped.back() ^= 1;
  zstd_flipped.back() ^= 0x55;
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    SharedBytes payload;
    uint64_t lsn;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{
           {"raw", raw, small, 5, true},
           {"zstd", zstd, repetitive, 5, true},
           {"tombstone", tomb, nullptr, 5, true},
           {"raw, other lsn", raw, small, 6, false},
           {"zstd, other lsn", zstd, repetitive, 4, false},
           {"tombstone, other lsn", tomb, nullptr, 6, false},
           {"raw, same length other payload", raw, small_other, 5, false},
           {"zstd, same length other payload", zstd, repetitive_other, 5, false},
           {"raw record of a tombstone", raw, nullptr, 5, false},
           {"tombstone record of a live row", tomb, small, 5, false},
           {"raw, damaged", raw_flipped, small, 5, false},
           {"zstd, damaged", zstd_flipped, repetitive, 5, false},
           {"truncated", std::vector<uint8_t>(raw.begin(), raw.begin() + 12), small, 5, false},
       }) {
    EXPECT_EQ(exact_node_record::holds(c.record, NodeSstRow{c.payload, NodeId(), c.lsn}), c.holds) << c.what;
  }
}

}  // namespace
}  // namespace velk
