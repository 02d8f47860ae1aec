#include "storage/memtable/memtable_claims.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velk {
namespace {

TEST(PropertyEqualityKey, RendersEachKind) {
  struct Case {
    Value value;
    std::optional<std::string> key;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Case> cases = {
      {Value::boolean(false), "b:0"},
      {Value::boolean(true), "b:1"},
      {Value::i64(0), "i:8000000000000000"},
      {Value::i64(1), "i:8000000000000001"},
      {Value::i64(-1), "i:7fffffffffffffff"},
      {Value::i64(std::numeric_limits<int64_t>::min()), "i:0000000000000000"},
      {Value::f64(1.0), "f:3ff0000000000000"},
      {Value::f64(-0.0), "f:0000000000000000"},
      {Value::f64(0.0), "f:0000000000000000"},
      {Value::f64(-2.0), "f:c000000000000000"},
      {Value::f64(nan), std::nullopt},
      {Value::str(""), ""},
      {Value::str("b:1"), "b:1"},
      {Value::bytes({}), "x:"},
      {Value::bytes({0x00, 0xab, 0x10}), "x:00ab10"},
      {Value::date(0), "d:80000000"},
      {Value::date(-1), "d:7fffffff"},
      {Value::datetime(16), "t:8000000000000010"},
      {Value::null(), std::nullopt},
      {Value::vec({1.0f}), std::nullopt},
      {Value::list({Value::i64(1)}), std::nullopt},
      {Value::map(PropertyMap{}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.fmt_debug());
    EXPECT_EQ(property_equality_key(c.value), c.key);
  }
}

MemtableEntry node_entry(std::vector<uint32_t> labels, PropertyMap props) {
  NodeWriteRecord rec{std::move(props), 1, std::move(labels)};
  auto bytes = rec.to_json();
  EXPECT_TRUE(bytes.has_value());
  return MemtableEntry{*bytes, 3};
}

TEST(MemtableClaimantDelta, LabelsAndKeysOfTrackedPairs) {
  NodeId id(Uuid::Bytes{0x12});
  std::vector<std::string> names = {"A", "B", "C"};
  std::set<LabelProperty> tracked = {{"A", "x"}, {"A", "nan"}, {"B", "x"}, {"C", "x"}, {"A", "missing"}};
  // A NaN once stored reads back as null, which claims no key.
  auto entry = node_entry({0, 1}, PropertyMap{{"x", Value::i64(1)}, {"nan", Value::null()}});
  auto claims = memtable_claimant_delta(&entry, id, names, tracked);
  ASSERT_TRUE(claims.has_value()) << claims.error().to_string();
  EXPECT_EQ(claims->labels, (std::set<std::string, std::less<>>{"A", "B"}));
  EXPECT_EQ(claims->keys, (std::map<LabelProperty, std::string>{{{"A", "x"}, "i:8000000000000001"},
                                                               {{"B", "x"}, "i:8000000000000001"}}));

  const MemtableEntry tomb{nullptr, 4};
  for (const MemtableEntry* e : {static_cast<const MemtableEntry*>(nullptr), &tomb}) {
    auto none = memtable_claimant_delta(e, id, names, tracked);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->labels.empty());
    EXPECT_TRUE(none->keys.empty());
  }
}

TEST(MemtableClaimantDelta, FailsOnUnknownLabelIdOrBadPayload) {
  NodeId id(Uuid::Bytes{0xab, 0xcd});
  std::vector<std::string> names(7, "L");
  auto last_ok = node_entry({6}, {});
  EXPECT_TRUE(memtable_claimant_delta(&last_ok, id, names, {}).has_value());
  auto past = node_entry({7}, {});
  auto err = memtable_claimant_delta(&past, id, names, {});
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), StorageError::Kind::Invariant);
  EXPECT_EQ(err.error().to_string(),
            "invariant violation: memtable claimant delta for node abcd0000-0000-0000-0000-000000000000 references "
            "unknown label id 7");
  MemtableEntry bad{std::make_shared<const std::string>("{not json"), 1};
  auto bad_err = memtable_claimant_delta(&bad, id, names, {});
  ASSERT_FALSE(bad_err.has_value());
  EXPECT_EQ(bad_err.error().kind(), StorageError::Kind::Json);
}

}  // namespace
}  // namespace velk
