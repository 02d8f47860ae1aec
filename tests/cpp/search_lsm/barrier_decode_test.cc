#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/search_lsm/barrier_record.h"

namespace velk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Wraps `footer` in the envelope; `stored_len` overrides the length field.
Bytes frame(const Bytes& footer, std::optional<std::uint64_t> stored_len = std::nullopt) {
  byte_codec::ByteWriter w;
  w.raw(std::string_view("VELKSLB1"));
  w.raw(footer);
  w.raw(std::string_view("SLBEND01"));
  w.u64(stored_len.value_or(footer.size()));
  w.u32(checksum::crc32(std::span<const std::uint8_t>(footer)));
  return w.take();
}

Bytes v2_footer(std::string_view json, std::string_view after = {}) {
  byte_codec::ByteWriter w;
  w.u16(2);
  w.u64(json.size());
  w.raw(json);
  w.raw(after);
  return w.take();
}

SearchLsmState sample_state() {
  SearchLsmState s;
  s.index_name = "docs";
  s.kind = SearchLsmKind::Text;
  s.catalog_signature = "search-lsm-v1:00";
  s.generation_id = Uuid::new_v7();
  s.status = SearchLsmStatus::Active;
  s.next_event_seq = 7;
  s.base_frontier = 3;
  s.proven_empty_event_ranges = {{3, 7}};
  s.compat_barrier_sst_id = Uuid::new_v7();
  s.equal_lsn_conflict_count = 0;
  return s;
}

// The legacy binary footer of a state without segments and coverage, plus
// `segments` encoded segment bytes (count given) and `tail` after the end.
Bytes v1_footer(const SearchLsmState& s, std::uint64_t segment_count = 0, const Bytes& segment = {},
                std::uint64_t uuid_len = 16, const Bytes& tail = {}) {
  byte_codec::ByteWriter w;
  w.u16(1);
  w.str(s.index_name);
  w.variant_tag(static_cast<std::uint32_t>(s.kind));
  w.str(s.catalog_signature);
  w.u64(uuid_len);
  w.raw(std::span<const std::uint8_t>(s.generation_id.bytes().data(), std::min<std::uint64_t>(uuid_len, 16)));
  w.variant_tag(static_cast<std::uint32_t>(s.status));
  w.u64(s.next_event_seq);
  w.option_tag(s.base_frontier.has_value());
  if (s.base_frontier) w.u64(*s.base_frontier);
  w.seq_len(segment_count);
  w.raw(segment);
  if (segment_count == 0) {
    w.seq_len(s.proven_empty_event_ranges.size());
    for (const auto& e : s.proven_empty_event_ranges) {
      w.u64(e.start);
      w.u64(e.end);
    }
    w.seq_len(0);
    w.option_tag(s.compat_barrier_sst_id.has_value());
    if (s.compat_barrier_sst_id) w.bytes(std::span<const std::uint8_t>(s.compat_barrier_sst_id->bytes()));
    w.u64(s.equal_lsn_conflict_count);
  }
  w.raw(tail);
  return w.take();
}

std::string json_of(const SearchLsmState& s) {
  std::string t;
  s.to_json(t);
  return t;
}

std::string decode_error(const Bytes& b) {
  auto r = search_lsm::decode_barrier_record(b);
  return r ? std::string("ok") : r.error().message;
}

TEST(BarrierDecode, RefusesDamagedObjects) {
  const SearchLsmState s = sample_state();
  const Bytes good = *search_lsm::encode_barrier_record(s);
  const size_t n = good.size();
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  Bytes extra = good;
  extra.insert(extra.begin() + 8, 0);
  Bytes seg;  // a segment reaches its statistics before failing
  {
    byte_codec::ByteWriter w;
    w.bytes(std::span<const std::uint8_t>(s.generation_id.bytes()));
    w.variant_tag(1);
    w.variant_tag(4);
    w.variant_tag(0);
    w.seq_len(0);
    for (int i = 0; i < 6; ++i) w.u64(0);
    w.seq_len(0);
    seg = w.take();
  }
  SearchLsmState no_frontier = s;
  no_frontier.base_frontier.reset();

  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // exact, or a prefix when it ends in '*'
  };
  const std::vector<Case> cases = {
      {"28 bytes", Bytes(good.begin(), good.begin() + 28), "body is too short"},
      {"29 bytes, one-byte footer", frame({0x02}), "footer is too short to contain a version"},
      {"F = 0", frame(v2_footer("{}"), 0), "footer length 0 is invalid"},
      {"F = 1,048,577", frame(v2_footer("{}"), 1048577), "footer length 1048577 is invalid"},
      {"F = 1,048,576 passes the length test", frame(v2_footer("{}"), 1048576), "footer starts before the body"},
      {"length beyond the body", frame(v2_footer("{}"), v2_footer("{}").size() + 9), "footer starts before the body"},
      {"length short of the body", frame(v2_footer("{}"), v2_footer("{}").size() - 1),
       "body contains unaccounted bytes outside its footer"},
      {"byte before the footer", extra, "body contains unaccounted bytes outside its footer"},
      {"start magic", flipped(0), "magic mismatch"},
      {"footer byte", flipped(8 + 12), "footer checksum mismatch"},
      {"end magic", flipped(n - 20), "trailer magic mismatch"},
      {"stored CRC", flipped(n - 1), "footer checksum mismatch"},
      {"version 3", frame([] { Bytes f = v2_footer("{}"); f[0] = 3; return f; }()),
       "footer version 3 is unsupported"},
      {"v2 byte after the text", frame(v2_footer("{}", "x")),
       "V2 footer decode failed: Slice had bytes remaining after deserialization"},
      {"v2 footer shorter than its header", frame({0x02, 0x00, 0x05}), "V2 footer decode failed: unexpected end of input*"},
      {"v2 text shorter than L", frame([] { Bytes f = v2_footer("{}"); f[2] = 9; return f; }()),
       "V2 footer decode failed: unexpected end of input*"},
      {"v2 bad JSON", frame(v2_footer(R"({"kind":"Text"})")),
       "V2 state JSON decode failed: unknown variant `Text`, expected `vector` or `text` at line 1 column 14"},
      {"v2 text followed by other bytes", frame(v2_footer("{} x")), "V2 state JSON decode failed: trailing characters*"},
      {"v1 with a segment", frame(v1_footer(s, 1, seg)), "legacy footer decode failed: segment statistics*"},
      {"v1 truncated segment", frame(v1_footer(s, 1, Bytes(seg.begin(), seg.begin() + 30))),
       "legacy footer decode failed: unexpected end of input*"},
      {"v1 uuid of 15 bytes", frame(v1_footer(s, 0, {}, 15)),
       "legacy footer decode failed: UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"v1 trailing byte", frame(v1_footer(s, 0, {}, 16, {0})),
       "legacy footer decode failed: Slice had bytes remaining after deserialization"},
      {"v1 kind out of range", frame([&] { Bytes f = v1_footer(s); f[2 + 8 + 4] = 2; return f; }()),
       "legacy footer decode failed: invalid value*"},
  };
  for (const Case& c : cases) {
    const std::string got = decode_error(c.bytes);
    if (!c.message.empty() && c.message.back() == '*') {
      EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
  auto err = search_lsm::decode_barrier_record(Bytes(3, 0));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "search LSM compatibility barrier: body is too short");
}

TEST(BarrierDecode, ReadsBothVersions) {
  const SearchLsmState s = sample_state();
  auto v2 = search_lsm::decode_barrier_record(*search_lsm::encode_barrier_record(s));
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(*v2, s);

  auto padded = search_lsm::decode_barrier_record(frame(v2_footer(json_of(s) + " \n\t")));
  ASSERT_TRUE(padded) << padded.error().message;
  EXPECT_EQ(*padded, s);

  SearchLsmState no_frontier = s;
  no_frontier.base_frontier.reset();
  no_frontier.compat_barrier_sst_id.reset();
  for (const SearchLsmState& want : {s, no_frontier}) {
    auto v1 = search_lsm::decode_barrier_record(frame(v1_footer(want)));
    ASSERT_TRUE(v1) << v1.error().message;
    EXPECT_EQ(*v1, want);
  }
}

TEST(BarrierDecode, LargestStateFillsTheLimit) {
  SearchLsmState s = sample_state();
  const size_t base = json_of(s).size() - s.index_name.size();
  s.index_name.assign(1048566 - base, 'n');
  ASSERT_EQ(json_of(s).size(), 1048566u);
  auto bytes = search_lsm::encode_barrier_record(s);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 1048604u);
  auto back = search_lsm::decode_barrier_record(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  s.index_name.push_back('n');
  auto over = search_lsm::encode_barrier_record(s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "footer length 1048577 is outside 1..=1048576");
}

TEST(BarrierCheck, ProvesOnlyTheRecordedState) {
  const SearchLsmState s = sample_state();
  const Bytes bytes = *search_lsm::encode_barrier_record(s);
  EXPECT_TRUE(search_lsm::check_barrier_record(s, bytes));

  SearchLsmState other_barrier = s;
  other_barrier.compat_barrier_sst_id = Uuid::new_v7();
  SearchLsmState other_seq = s;
  other_seq.next_event_seq += 1;
  SearchLsmState other_status = s;
  other_status.status = SearchLsmStatus::Building;
  for (const SearchLsmState& other : {other_barrier, other_seq, other_status}) {
    auto r = search_lsm::check_barrier_record(other, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "footer state does not match the manifest generation");
  }
  // A damaged object reports its own fault, not a mismatch.
  Bytes damaged = bytes;
  damaged[20] ^= 0xff;
  auto r = search_lsm::check_barrier_record(s, damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "footer checksum mismatch");
}

}  // namespace
}  // namespace velk
