#include "storage/search/vector/vector_v6_postings.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace velk {
namespace {

using namespace vector_v6;
using Bytes = std::vector<uint8_t>;

std::string err_of(const auto& r) { return r ? std::string("ok") : r.error().to_string(); }

StorageResult<PostingBuilder> build(uint64_t rows, const std::vector<uint64_t>& ordinals) {
  PostingBuilder b(rows);
  for (uint64_t o : ordinals) VELK_TRY(b.add(o));
  return b;
}

FilterRowSet sparse(std::vector<uint64_t> o) { return FilterRowSet{false, std::move(o), {}}; }
FilterRowSet dense(uint64_t rows, const std::vector<uint64_t>& o) {
  FilterRowSet s{true, {}, Bytes(dense_posting_len(rows))};
  for (uint64_t x : o) s.bitmap[x / 8] |= static_cast<uint8_t>(1u << (x % 8));
  return s;
}
std::vector<uint64_t> range(uint64_t n, uint64_t step = 1) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i * step);
  return v;
}

TEST(VectorV6Postings, GoldenSparseAndDenseForms) {
  auto a = build(64, {3, 10, 20});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->dense());
  EXPECT_EQ(a->bytes(), (Bytes{0x03, 0x07, 0x0A}));

  auto b = build(200, {3, 130, 131});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bytes(), (Bytes{0x03, 0x7F, 0x01}));

  // Over 64 rows seven ordinals stay sparse and eight fill the bitmap.
  EXPECT_FALSE(build(64, range(7, 9))->dense());
  auto eight = build(64, range(8, 8));
  ASSERT_TRUE(eight);
  EXPECT_TRUE(eight->dense());
  EXPECT_EQ(eight->bytes(), (Bytes{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(eight->cardinality(), 8u);

  // 65 rows: 16 bytes, ordinal 64 is bit 0 of byte 8.
  auto d65 = build(65, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 64});
  ASSERT_TRUE(d65);
  ASSERT_TRUE(d65->dense());
  ASSERT_EQ(d65->bytes().size(), 16u);
  EXPECT_EQ(d65->bytes()[8], 1);

  EXPECT_EQ(err_of(build(64, {5, 5})), "invariant violation: vector filter ordinals are not strictly increasing");
  EXPECT_EQ(err_of(build(64, range(9, 8))), "invariant violation: vector v6 filter ordinal leaves vector rows");
}

TEST(VectorV6Postings, BuilderAndDecoderAgreeWithAModel) {
  std::mt19937_64 rng(5);
  for (uint64_t rows : {1u, 63u, 64u, 65u, 1000u, 5000u}) {
    for (double p : {0.001, 0.02, 0.3, 1.0}) {
      std::vector<uint64_t> want;
      std::bernoulli_distribution pick(p);
      for (uint64_t o = 0; o < rows; ++o)
        if (pick(rng)) want.push_back(o);
      if (want.empty()) continue;
      auto b = build(rows, want);
      ASSERT_TRUE(b) << b.error().to_string();
      // Sparse exactly while the varints are shorter than the bitmap.
      Bytes varints;
      for (size_t i = 0; i < want.size(); ++i) {
        uint64_t v = i == 0 ? want[0] : want[i] - want[i - 1];
        do {
          varints.push_back(static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
          v >>= 7;
        } while (v);
      }
      ASSERT_EQ(b->dense(), varints.size() >= dense_posting_len(rows)) << rows << " " << p;
      auto set = decode_filter_posting(b->bytes(), rows, want.size(), b->dense());
      ASSERT_TRUE(set) << set.error().to_string();
      for (uint64_t o = 0; o < rows; ++o) {
        ASSERT_EQ(set->contains(o), std::binary_search(want.begin(), want.end(), o)) << rows << " " << o;
      }
    }
  }
}

TEST(VectorV6Postings, DecoderRefusesCorruptPostings) {
  struct Case {
    std::string name;
    Bytes raw;
    uint64_t rows, cardinality;
    bool dense;
    std::string want;
  };
  const std::string pre = "invariant violation: vector v6 ";
  const std::vector<Case> cases = {
      {"gap of zero", {0x03, 0x00}, 100, 2, false, pre + "sparse filter ordinals are duplicated"},
      {"non-canonical varint", {0x80, 0x00}, 100, 1, false, pre + "sparse varint is not canonical"},
      {"truncated varint", {0x80}, 100, 1, false, pre + "sparse varint is truncated"},
      {"fewer varints than the cardinality", {0x03}, 100, 2, false, pre + "sparse varint is truncated"},
      {"tenth byte above 1",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, UINT64_MAX, 1, false,
       pre + "sparse varint overflows"},
      {"tenth byte continues",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, UINT64_MAX, 1, false,
       pre + "sparse varint is too long"},
      {"ordinal sum overflows",
       {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02}, UINT64_MAX, 2, false,
       pre + "filter ordinal overflows"},
      {"first ordinal beyond rows", {0x64}, 100, 1, false, pre + "sparse filter ordinal leaves vector rows"},
      {"gap beyond rows", {0x01, 0x63}, 100, 2, false, pre + "sparse filter ordinal leaves vector rows"},
      {"trailing byte", {0x01, 0x02}, 100, 1, false, pre + "sparse filter posting has trailing bytes"},
      {"empty posting must be empty", {0x01}, 100, 0, false, pre + "sparse filter posting has trailing bytes"},
      {"dense too short", Bytes(15), 65, 0, true, pre + "dense filter bitmap length is inconsistent"},
      {"dense bit beyond rows", {0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, 65, 1, true,
       pre + "dense filter bitmap/cardinality is inconsistent"},
      {"dense cardinality", {0x03, 0, 0, 0, 0, 0, 0, 0}, 64, 1, true,
       pre + "dense filter bitmap/cardinality is inconsistent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err_of(decode_filter_posting(c.raw, c.rows, c.cardinality, c.dense)), c.want) << c.name;
  }
  // The largest varint and an empty dense posting over no rows are fine.
  Bytes max{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  size_t pos = 0;
  EXPECT_EQ(*read_sparse_varint(max, pos), UINT64_MAX);
  EXPECT_EQ(pos, 10u);
  EXPECT_TRUE(decode_filter_posting({}, 0, 0, true));
  EXPECT_TRUE(decode_filter_posting({}, 10, 0, false));
}

TEST(VectorV6Postings, UnionAndIntersectionPickTheSmallerForm) {
  // Over 64 rows one bitmap word: any non-empty union is dense.
  auto u64 = union_filter_row_sets(sparse({1}), sparse({2}), 64);
  ASSERT_TRUE(u64);
  EXPECT_EQ(*u64, dense(64, {1, 2}));
  EXPECT_EQ(*union_filter_row_sets(sparse({}), sparse({}), 64), sparse({}));

  // Over 1000 rows (16 words): 15 ordinals stay sparse, 16 go dense.
  auto u15 = union_filter_row_sets(sparse(range(8, 10)), sparse({0, 5, 15, 25, 35, 45, 55, 65}), 1000);  // 0 in both
  ASSERT_TRUE(u15);
  EXPECT_FALSE(u15->dense);
  EXPECT_EQ(u15->ordinals.size(), 15u);
  auto u16 = union_filter_row_sets(sparse(range(8, 10)), sparse({5, 15, 25, 35, 45, 55, 65, 75}), 1000);
  ASSERT_TRUE(u16);
  EXPECT_TRUE(u16->dense);
  EXPECT_EQ(u16->bitmap.size(), 128u);

  auto i15 = intersect_filter_bitmaps(dense(1000, range(15, 7)), dense(1000, range(40, 7)), 1000);
  ASSERT_TRUE(i15);
  EXPECT_EQ(*i15, sparse(range(15, 7)));
  auto i16 = intersect_filter_bitmaps(dense(1000, range(16, 7)), dense(1000, range(40, 7)), 1000);
  ASSERT_TRUE(i16);
  EXPECT_EQ(*i16, dense(1000, range(16, 7)));

  // Mixed forms, in either order.
  for (bool swap : {false, true}) {
    FilterRowSet d = dense(1000, {1, 2, 900}), s = sparse({2, 3, 999});
    auto u = swap ? union_filter_row_sets(s, d, 1000) : union_filter_row_sets(d, s, 1000);
    EXPECT_EQ(*u, dense(1000, {1, 2, 3, 900, 999}));
    auto i = swap ? intersect_filter_bitmaps(s, d, 1000) : intersect_filter_bitmaps(d, s, 1000);
    EXPECT_EQ(*i, sparse({2}));
  }
  EXPECT_EQ(err_of(union_filter_row_sets(dense(64, {1}), dense(65, {1}), 65)),
            "invariant violation: vector v6 dense query filter lengths diverged");
  EXPECT_EQ(err_of(intersect_filter_bitmaps(dense(64, {1}), dense(65, {1}), 65)),
            "invariant violation: vector v6 dense query filter lengths diverged");
  EXPECT_EQ(err_of(union_filter_row_sets(dense(64, {1}), sparse({70}), 64)),
            "invariant violation: vector v6 filter ordinal leaves vector rows");
  EXPECT_EQ(err_of(union_filter_row_sets(dense(64, {1}), sparse({70}), 100)),
            "invariant violation: vector v6 filter ordinal leaves bitmap");
}

}  // namespace
}  // namespace velk
