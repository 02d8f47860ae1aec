// Block primitives of text v3 objects: varints, posting and dictionary
// blocks, compressed block decoding and block references.

#include <gtest/gtest.h>

#include "text_v3_fixture.h"

namespace velk::text_v3::testing {
namespace {

std::string hex(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(TextV3Varint, DecodesAndRejects) {
  struct Case {
    std::string bytes;
    uint64_t value;  // when accepted
    size_t end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {hex({0x00}), 0, 1, ""},
      {hex({0x7f, 0x55}), 127, 1, ""},
      {hex({0xac, 0x02}), 300, 2, ""},
      {hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), uint64_t{1} << 63, 10, ""},
      {hex({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), UINT64_MAX, 10, ""},
      {hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}), 0, 0, "text v3 varint overflows u64"},
      {hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81}), 0, 0, "text v3 varint overflows u64"},
      {hex({0x80}), 0, 0, "text v3 varint is truncated"},
      {"", 0, 0, "text v3 varint is truncated"},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    auto v = read_varint(c.bytes, pos);
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << invariant_of(v);
      EXPECT_EQ(*v, c.value);
      EXPECT_EQ(pos, c.end);
    } else {
      EXPECT_EQ(invariant_of(v), c.error);
      EXPECT_EQ(pos, 0u) << "a failed read leaves the cursor";
    }
  }
}

TEST(TextV3PostingBlock, DecodesTheLayoutExample) {
  const std::string raw = hex({0x02, 0x03, 0x01, 0x05, 0x01, 0x02, 0x04, 0x02, 0x09, 0x02, 0x00, 0x04});
  auto records = decode_posting_block(raw, 8);
  ASSERT_TRUE(records.has_value()) << invariant_of(records);
  const std::vector<PostingRecord> want = {{3, 1, 5, {2}}, {7, 2, 9, {0, 4}}};
  EXPECT_EQ(*records, want);
  PostingBlockRef ref{{}, 3, 7, 2, 5};
  EXPECT_TRUE(check_posting_block(*records, ref).has_value());
  for (auto bad : {PostingBlockRef{{}, 2, 7, 2, 5}, PostingBlockRef{{}, 3, 6, 2, 5}, PostingBlockRef{{}, 3, 7, 1, 5},
                   PostingBlockRef{{}, 3, 7, 2, 9}}) {
    EXPECT_EQ(invariant_of(check_posting_block(*records, bad)),
              "text v3 posting block metadata does not match its payload");
  }
  // Ordinal 7 is outside a table of 7 documents.
  EXPECT_EQ(invariant_of(decode_posting_block(raw, 7)), "text v3 posting document ordinal is invalid");
}

TEST(TextV3PostingBlock, PayloadFaults) {
  const std::string big = hex({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  std::string records_257;
  append_varint(records_257, 257);
  std::string records_256;
  append_varint(records_256, 256);
  for (int i = 0; i < 256; ++i) records_256 += hex({i == 0 ? 0 : 1, 1, 1, 1, 0});
  struct Case {
    std::string name;
    std::string raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tf equals length", hex({1, 0, 2, 2, 2, 0, 1}), ""},
      {"256 records", records_256, ""},
      {"257 records", records_257, "text v3 posting block has 257 records, limit is 256"},
      {"repeated position", hex({1, 0, 2, 2, 2, 1, 0}), "text v3 posting positions are invalid"},
      {"position count 3 for tf 2", hex({1, 0, 2, 2, 3, 0, 1, 1}), "text v3 term frequency/position count is invalid"},
      {"tf above length", hex({1, 0, 3, 2, 3, 0, 1, 1}), "text v3 term frequency/position count is invalid"},
      {"tf zero", hex({1, 0, 0, 2, 0}), "text v3 term frequency/position count is invalid"},
      {"position at length", hex({1, 0, 1, 2, 1, 2}), "text v3 posting positions are invalid"},
      {"positions past payload", hex({1, 0, 2, 9, 2, 0}), "text v3 position count exceeds the remaining posting payload"},
      {"zero ordinal delta", hex({2, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0}), "text v3 posting document ordinal is invalid"},
      {"ordinal delta past u32", hex({1}) + big, "text v3 document delta exceeds u32"},
      {"tf past u32", hex({1, 0}) + big, "text v3 term frequency exceeds u32"},
      {"length past u32", hex({1, 0, 1}) + big, "text v3 document length exceeds u32"},
      {"position past u32", hex({1, 0, 1, 1, 1}) + big, "text v3 position delta exceeds u32"},
      {"ordinal overflow", hex({2, 0xfe, 0xff, 0xff, 0xff, 0x0f, 1, 1, 1, 0, 2, 1, 1, 1, 0}),
       "text v3 document delta overflows"},
      {"position overflow", hex({1, 0, 2, 0xff, 0xff, 0xff, 0xff, 0x0f, 2, 1, 0xff, 0xff, 0xff, 0xff, 0x0f}),
       "text v3 position delta overflows"},
      {"trailing byte", hex({1, 0, 1, 1, 1, 0, 0}), "text v3 posting block has trailing bytes"},
      {"truncated", hex({1, 0, 1}), "text v3 varint is truncated"},
  };
  for (const auto& c : cases) {
    auto got = decode_posting_block(c.raw, UINT32_MAX);
    EXPECT_EQ(invariant_of(got), c.error.empty() ? "<ok>" : c.error) << c.name;
  }
  // No records decodes, and the summary check then refuses it.
  auto empty = decode_posting_block(hex({0}), 10);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(invariant_of(check_posting_block(*empty, {})), "text v3 posting block is empty");
}

TEST(TextV3Block, DecodeChecksLengthChecksumAndRawLength) {
  const std::string raw = "posting payload of some length";
  const std::string stored = zstd(raw);
  const BlockRef ref{8, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), checksum::crc32(stored)};
  auto ok = decode_block("posting", stored, ref);
  ASSERT_TRUE(ok.has_value()) << invariant_of(ok);
  EXPECT_EQ(*ok, raw);

  EXPECT_EQ(invariant_of(decode_block("posting", stored.substr(1), ref)),
            fmt::format("text v3 posting range returned {} bytes, expected {}", stored.size() - 1, stored.size()));
  std::string flipped = stored;
  flipped.back() ^= 1;
  EXPECT_EQ(invariant_of(decode_block("dictionary", flipped, ref)), "text v3 dictionary block checksum mismatch");
  BlockRef huge = ref;
  huge.raw_len = kMaxRawLen + 1;
  EXPECT_EQ(invariant_of(decode_block("posting", stored, huge)),
            "text v3 posting raw block length exceeds the format limit");
  // Five bytes too many: decoding stops one byte past raw_len.
  BlockRef short_raw = ref;
  short_raw.raw_len = static_cast<uint32_t>(raw.size() - 5);
  EXPECT_EQ(invariant_of(decode_block("posting", stored, short_raw)),
            fmt::format("text v3 decompressed block range returned {} bytes, expected {}", raw.size() - 4,
                        raw.size() - 5));
  BlockRef long_raw = ref;
  long_raw.raw_len = static_cast<uint32_t>(raw.size() + 1);
  EXPECT_EQ(invariant_of(decode_block("posting", stored, long_raw)),
            fmt::format("text v3 decompressed block range returned {} bytes, expected {}", raw.size(), raw.size() + 1));
  // A cut frame and bytes that are no zstd at all.
  const std::string cut = stored.substr(0, stored.size() - 3);
  const BlockRef cut_ref{8, static_cast<uint32_t>(cut.size()), ref.raw_len, checksum::crc32(cut)};
  EXPECT_TRUE(invariant_of(decode_block("posting", cut, cut_ref)).starts_with("text v3 posting decompression failed: "));
  const std::string junk = "not a zstd frame";
  const BlockRef junk_ref{8, static_cast<uint32_t>(junk.size()), 4, checksum::crc32(junk)};
  EXPECT_TRUE(
      invariant_of(decode_block("dictionary", junk, junk_ref)).starts_with("text v3 dictionary decompression failed: "));
}

TEST(TextV3Block, ReferenceRules) {
  struct Case {
    BlockRef ref;
    std::string error;
  };
  const uint64_t footer_offset = 1000;
  const std::vector<Case> cases = {
      {{8, 992, 1, 0}, ""},
      {{8, 0, 1, 0}, "text v3 posting block lengths are invalid"},
      {{8, kMaxStoredLen + 1, 1, 0}, "text v3 posting block lengths are invalid"},
      {{8, 1, 0, 0}, "text v3 posting block lengths are invalid"},
      {{8, 1, kMaxRawLen + 1, 0}, "text v3 posting block lengths are invalid"},
      {{UINT64_MAX - 2, 10, 1, 0}, "text v3 block range overflows u64"},
      {{7, 1, 1, 0}, "text v3 posting block is outside the data section"},
      {{8, 993, 1, 0}, "text v3 posting block is outside the data section"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invariant_of(check_block_ref("posting", c.ref, footer_offset)), c.error.empty() ? "<ok>" : c.error)
        << c.ref.offset << "+" << c.ref.stored_len;
  }
}

TEST(TextV3DictionaryBlock, DecodeAndCheckRules) {
  const BlockRef posting{8, 10, 10, 0};
  const auto entry = [&](std::string term, uint32_t df, std::vector<PostingBlockRef> blocks) {
    return TermEntry{std::move(term), df, std::move(blocks)};
  };
  const PostingBlockRef one{posting, 0, 3, 1, 1};
  const std::vector<TermEntry> good = {entry("a", 2, {one}), entry("b", 1, {one})};
  const std::string raw = dictionary_raw(good);
  auto decoded = decode_dictionary_block(raw);
  ASSERT_TRUE(decoded.has_value()) << invariant_of(decoded);
  EXPECT_EQ(*decoded, good);
  EXPECT_EQ(invariant_of(decode_dictionary_block(raw + "x")),
            "text v3 dictionary block decode failed: Slice had bytes remaining after deserialization");
  EXPECT_TRUE(invariant_of(decode_dictionary_block(raw.substr(0, raw.size() - 1)))
                  .starts_with("text v3 dictionary block decode failed: "));

  std::vector<TermEntry> full;
  for (int i = 0; i < 129; ++i) full.push_back(entry(fmt::format("t{:03}", i), 1, {one}));
  const std::vector<TermEntry> full_128(full.begin(), full.begin() + 128);
  const PostingBlockRef second{posting, 4, 9, 1, 1};
  struct Case {
    std::string name;
    std::vector<TermEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"128 terms", full_128, ""},
      {"129 terms", full, "text v3 dictionary block entry count is invalid"},
      {"no terms", {}, "text v3 dictionary block entry count is invalid"},
      {"unordered", {entry("b", 1, {one}), entry("a", 1, {one})}, "text v3 dictionary block bounds/order mismatch"},
      {"duplicate", {entry("a", 1, {one}), entry("a", 1, {one})}, "text v3 dictionary block bounds/order mismatch"},
      {"df zero", {entry("a", 0, {one})}, "text v3 dictionary term metadata is invalid"},
      {"df above documents", {entry("a", 11, {one})}, "text v3 dictionary term metadata is invalid"},
      {"no blocks", {entry("a", 1, {})}, "text v3 term block count cannot contain its document frequency"},
      {"257 in one block", {entry("a", 257, {one})}, "text v3 term block count cannot contain its document frequency"},
      {"257 in two blocks", {entry("a", 257, {one, second})}, ""},
      {"blocks overlap", {entry("a", 2, {second, one})}, "text v3 posting block metadata is invalid"},
      {"ordinal beyond table", {entry("a", 1, {PostingBlockRef{posting, 0, 300, 1, 1}})},
       "text v3 posting block metadata is invalid"},
      {"zero tf", {entry("a", 1, {PostingBlockRef{posting, 0, 1, 0, 1}})}, "text v3 posting block metadata is invalid"},
      {"zero length", {entry("a", 1, {PostingBlockRef{posting, 0, 1, 1, 0}})},
       "text v3 posting block metadata is invalid"},
      {"bad block ref", {entry("a", 1, {PostingBlockRef{{8, 0, 1, 0}, 0, 1, 1, 1}})},
       "text v3 posting block lengths are invalid"},
  };
  for (const auto& c : cases) {
    const uint32_t documents = c.name == "257 in two blocks" || c.name == "257 in one block" ? 300 : 10;
    DictionaryBlockRef dir;
    if (!c.entries.empty()) dir = {c.entries.front().term, c.entries.back().term, {}};
    EXPECT_EQ(invariant_of(check_dictionary_block(c.entries, dir, documents, 1000)), c.error.empty() ? "<ok>" : c.error)
        << c.name;
  }
  DictionaryBlockRef wrong_bounds{"a", "c", {}};
  EXPECT_EQ(invariant_of(check_dictionary_block(good, wrong_bounds, 10, 1000)),
            "text v3 dictionary block bounds/order mismatch");
}

}  // namespace
}  // namespace velk::text_v3::testing
