#include "storage/search/vector/vector_payload.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/checksum.h"

namespace velk {
namespace {

using native_filter::FilterMap;
using V = NativeFilterValue;

std::string err(const StorageResult<void>& r) { return r ? "ok" : r.error().to_string(); }

TEST(VectorPayloadFingerprint, HashesTheDomainAndTheEncodingDirectly) {
  // [1.0] and no filters: domain, count 1, the float's bits, an empty set.
  std::vector<uint8_t> bytes;
  for (char c : std::string("VelkDB/VectorV6Payload/v1")) bytes.push_back(static_cast<uint8_t>(c));
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0}) bytes.push_back(b);
  ASSERT_EQ(bytes.size(), 45u);
  auto fp = vector_v6::payload_fingerprint(VectorPayload{{1.0f}, {}});
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, checksum::xxh3_64_nonzero(bytes));

  // A filter follows as count, name and the value's footer form.
  bytes.resize(45 - 8);
  // 0x6B is "k".
  for (uint8_t b : {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x6B, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}) {
    bytes.push_back(b);
  }
  auto with_filter = vector_v6::payload_fingerprint(VectorPayload{{1.0f}, {{"k", V(int64_t{7})}}});
  ASSERT_TRUE(with_filter);
  EXPECT_EQ(*with_filter, checksum::xxh3_64_nonzero(bytes));
}

TEST(VectorPayloadFingerprint, DistinguishesSignedZeroAndRefusesEmptyNames) {
  auto pos = vector_v6::payload_fingerprint(VectorPayload{{0.0f, 1.0f}, {}});
  auto neg = vector_v6::payload_fingerprint(VectorPayload{{-0.0f, 1.0f}, {}});
  ASSERT_TRUE(pos && neg);
  EXPECT_NE(*pos, *neg);
  auto bad = vector_v6::payload_fingerprint(VectorPayload{{1.0f}, {{"", V(true)}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invariant violation: native-filter property name is empty");
}

TEST(VectorPayloadCheck, Table) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::string> advertised = {"genre", "year"};
  struct Case {
    std::string name;
    VectorPayload payload;
    std::vector<std::string> advertised;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", {{1, 2, 3}, {{"year", V(int64_t{1999})}}}, advertised, "ok"},
      {"one component too many", {{1, 2, 3, 4}, {}}, advertised,
       "invariant violation: vector v6 payload dimension 4 != declared 3"},
      {"dimension before finiteness", {{nan}, {}}, advertised,
       "invariant violation: vector v6 payload dimension 1 != declared 3"},
      {"NaN", {{1, nan, 3}, {}}, advertised, "invariant violation: vector v6 payload contains a non-finite component"},
      {"infinity", {{-inf, 2, 3}, {}}, advertised,
       "invariant violation: vector v6 payload contains a non-finite component"},
      {"empty property name", {{1, 2, 3}, {{"", V(true)}}}, advertised,
       "invariant violation: native-filter property name is empty"},
      {"unadvertised property", {{1, 2, 3}, {{"rating", V(2.5)}}}, advertised,
       "invariant violation: vector v6 payload contains an unadvertised native-filter property"},
      {"none advertised", {{1, 2, 3}, {{"year", V(int64_t{1})}}}, {},
       "invariant violation: vector v6 payload contains an unadvertised native-filter property"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(vector_v6::check_payload(c.payload, 3, c.advertised)), c.want) << c.name;
  }
}

TEST(NativeFilterValuesEqual, Table) {
  struct Case {
    std::string name;
    FilterMap a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"both empty", {}, {}, true},
      {"same values", {{"a", V(std::string("x"))}, {"b", V(int64_t{1})}},
       {{"a", V(std::string("x"))}, {"b", V(int64_t{1})}}, true},
      {"signed zero differs bitwise", {{"a", V(0.0)}}, {{"a", V(-0.0)}}, false},
      {"same NaN bits are equal", {{"a", V(std::numeric_limits<double>::quiet_NaN())}},
       {{"a", V(std::numeric_limits<double>::quiet_NaN())}}, true},
      {"kind differs", {{"a", V(int64_t{1})}}, {{"a", V(1.0)}}, false},
      {"date against date-time", {{"a", V(V::Date{5})}}, {{"a", V(V::DateTime{5})}}, false},
      {"name differs", {{"a", V(true)}}, {{"b", V(true)}}, false},
      {"extra entry", {{"a", V(true)}}, {{"a", V(true)}, {"b", V(true)}}, false},
      {"string prefix", {{"a", V(std::string("ab"))}}, {{"a", V(std::string("abc"))}}, false},
      {"bytes differ", {{"a", V(std::vector<uint8_t>{1})}}, {{"a", V(std::vector<uint8_t>{2})}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_filter::values_equal(c.a, c.b), c.want) << c.name;
    EXPECT_EQ(native_filter::values_equal(c.b, c.a), c.want) << c.name << " (swapped)";
  }
}

}  // namespace
}  // namespace velk

namespace velk {
namespace {

TEST(ExtractIndexableVector, Table) {
  VectorIndexDescriptor cosine;
  cosine.property = "emb";
  cosine.dim = 2;
  cosine.metric = VectorMetric::Cosine;
  VectorIndexDescriptor euclid = cosine;
  euclid.metric = VectorMetric::Euclidean;
  const std::vector<std::string> filters = {"genre", "score"};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    VectorIndexDescriptor d;
    bool labelled;
    PropertyMap props;
    std::optional<VectorPayload> want;
  };
  const std::vector<Case> cases = {
      {"float vector with filters", cosine, true,
       PropertyMap{{"emb", Value::vec({1, 2})},
                   {"genre", Value::str("jazz")},
                   {"score", Value::f64(-0.0)},
                   {"other", Value::i64(1)}},
       VectorPayload{{1, 2}, {{"genre", V(std::string("jazz"))}, {"score", V(0.0)}}}},
      {"unlabelled", cosine, false, PropertyMap{{"emb", Value::vec({1, 2})}}, std::nullopt},
      {"int8 codes times the scale", cosine, true, PropertyMap{{"emb", Value::vec_i8({-4, 2}, 0.5f)}},
       VectorPayload{{-2, 1}, {}}},
      {"wrong dimension", cosine, true, PropertyMap{{"emb", Value::vec({1, 2, 3})}}, std::nullopt},
      {"not a vector", cosine, true, PropertyMap{{"emb", Value::str("x")}}, std::nullopt},
      {"non-finite component", euclid, true, PropertyMap{{"emb", Value::vec({nan, 1})}}, std::nullopt},
      {"all zeros under cosine", cosine, true, PropertyMap{{"emb", Value::vec({0, -0.0f})}}, std::nullopt},
      {"all zeros under Euclidean", euclid, true, PropertyMap{{"emb", Value::vec({0, 0})}}, VectorPayload{{0, 0}, {}}},
      {"non-finite and non-scalar filters left out", euclid, true,
       PropertyMap{{"emb", Value::vec({1, 1})}, {"genre", Value::list({})}, {"score", Value::f64(std::numeric_limits<double>::infinity())}},
       VectorPayload{{1, 1}, {}}},
  };
  for (const auto& c : cases) {
    auto got = extract_indexable_vector(c.d, filters, c.labelled, c.props);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->vector, c.want->vector) << c.name;
    EXPECT_TRUE(native_filter::values_equal(got->filters, c.want->filters)) << c.name;
  }
}

}  // namespace
}  // namespace velk
