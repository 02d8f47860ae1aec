#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "index_build_test_util.h"
#include "storage/index/composite_index_key.h"
#include "storage/lsm/index_scratch.h"
#include "storage/lsm/node_index_builds.h"

namespace velk {
namespace {

using test::def;
using test::nid;

IndexDef index(std::string label, std::vector<std::string> properties) {
  return IndexDef{"idx_" + label, std::move(label), std::move(properties)};
}

using Rec = std::tuple<uint32_t, std::string, uint8_t>;  // ordinal, key, first id byte

std::vector<Rec> drain(SecondaryIndexSorter sorter) {
  std::vector<Rec> out;
  auto stream = std::move(sorter).finish();
  EXPECT_TRUE(stream.has_value());
  for (;;) {
    auto r = stream->next();
    EXPECT_TRUE(r.has_value());
    if (!r.has_value() || !*r) break;
    out.emplace_back((*r)->ordinal, (*r)->key, (*r)->id[0]);
  }
  return out;
}

std::optional<std::string> key_of(std::initializer_list<Value> values) {
  std::vector<const Value*> ptrs;
  for (const auto& v : values) ptrs.push_back(&v);
  return composite_index_key(ptrs);
}

TEST(CompositeIndexKeyTest, Encoding) {
  EXPECT_EQ(key_of({Value::boolean(true), Value::str("ab")}),
            std::string("\x62\x01\x00\x00\x00\x01\x73\x02\x00\x00\x00\x61\x62", 13));
  EXPECT_EQ(key_of({}), std::string());
  // Numbers compare by value: 1 and 1.0 meet, as do 0.0 and -0.0.
  EXPECT_EQ(key_of({Value::i64(1)}), key_of({Value::f64(1.0)}));
  EXPECT_EQ(key_of({Value::f64(-0.0)}), std::string("n\x08\0\0\0\0\0\0\0\0\0\0\0", 13));
  EXPECT_EQ(key_of({Value::i64(1)}), std::string("n\x08\0\0\0\x3f\xf0\0\0\0\0\0\0", 13));
  // An integer a double cannot hold becomes the nearest one (ties to even).
  EXPECT_EQ(key_of({Value::i64((int64_t{1} << 53) + 1)}), key_of({Value::i64(int64_t{1} << 53)}));
  EXPECT_EQ(key_of({Value::date(-1)}), std::string("d\x04\0\0\0\xff\xff\xff\xff", 9));
  EXPECT_EQ(key_of({Value::datetime(258)}), std::string("t\x08\0\0\0\0\0\0\0\0\0\x01\x02", 13));
  EXPECT_EQ(key_of({Value::bytes({7})}), std::string("x\x01\0\0\0\x07", 6));
  for (const Value& none : {Value::null(), Value::f64(std::nan("")), Value::list({}), Value::vec({1.0f})})
    EXPECT_EQ(key_of({Value::str("a"), none}), std::nullopt) << Value::kind_name(none.kind());
}

TEST(IndexScratchTest, PlanningPicksTheIndexedProperties) {
  test::ScopedEnv budget("VELKDB_SIDECAR_SORT_MEMORY_BYTES", std::nullopt);
  const std::vector<PropertyDefRepr> defs = {
      def("email", DataTypeKind::Utf8, true, true), def("age", DataTypeKind::Int64, true, true),
      def("flag", DataTypeKind::Bool, true),        def("bio", DataTypeKind::LargeUtf8, true),
      def("nick", DataTypeKind::Utf8, false),
  };
  auto unique = unique_index_scratch(defs);
  ASSERT_TRUE(unique.has_value());
  EXPECT_EQ(unique->properties, (std::vector<std::string>{"email", "age"}));
  EXPECT_EQ(unique->sorter.budget(), 8388608u);
  auto equality = equality_index_scratch(defs);
  ASSERT_TRUE(equality.has_value());
  EXPECT_EQ(equality->properties, (std::vector<std::string>{"email", "age", "flag", "bio"}));

  // The same list on two labels is one index; a reordered list is another.
  const std::vector<IndexDef> indexes = {index("A", {"x", "y"}), index("B", {"x", "y"}), index("A", {"y", "x"}),
                                         index("C", {"z"})};
  auto composite = composite_index_scratch(indexes);
  ASSERT_TRUE(composite.has_value());
  using Lists = std::vector<std::vector<std::string>>;
  EXPECT_EQ(composite->composites, (Lists{{"x", "y"}, {"y", "x"}, {"z"}}));
}

TEST(IndexScratchTest, RowsRecordOnlyKeyableValues) {
  const std::vector<PropertyDefRepr> defs = {def("s", DataTypeKind::Utf8, true, true),
                                             def("b", DataTypeKind::Bool, true)};
  auto unique = *unique_index_scratch(defs);
  auto equality = *equality_index_scratch(defs);
  auto composite = *composite_index_scratch(std::vector<IndexDef>{index("A", {"s", "n"}), index("A", {"b"})});

  const PropertyMap typed{{"s", Value::str("x")}, {"b", Value::boolean(true)}, {"n", Value::i64(5)}};
  // A string-typed property holding an integer adds no unique record but an
  // equality one under its integer key; the node lacks "n", so only the
  // list ["b"] records it.
  const PropertyMap off_type{{"s", Value::i64(7)}, {"b", Value::boolean(false)}};
  for (auto [props, id] : {std::pair{&typed, nid(1)}, std::pair{&off_type, nid(2)}}) {
    ASSERT_TRUE(push_unique_index_pairs(unique, props, id).has_value());
    ASSERT_TRUE(push_equality_index_pairs(equality, props, id).has_value());
    ASSERT_TRUE(push_composite_index_pairs(composite, props, id).has_value());
  }
  ASSERT_TRUE(push_unique_index_pairs(unique, nullptr, nid(3)).has_value());

  EXPECT_EQ(drain(std::move(unique.sorter)), (std::vector<Rec>{{0, "x", 1}}));
  EXPECT_EQ(drain(std::move(equality.sorter)),
            (std::vector<Rec>{{0, "i:8000000000000007", 2}, {0, "x", 1}, {1, "b:0", 2}, {1, "b:1", 1}}));
  const Value s = Value::str("x"), n = Value::i64(5), t = Value::boolean(true), f = Value::boolean(false);
  const Value* sn[] = {&s, &n};
  const Value* tt[] = {&t};
  const Value* ff[] = {&f};
  EXPECT_EQ(drain(std::move(composite.sorter)),
            (std::vector<Rec>{{0, *composite_index_key(sn), 1},
                              {1, *composite_index_key(ff), 2},
                              {1, *composite_index_key(tt), 1}}));
}

TEST(IndexScratchTest, LabelRecordsFollowTheRecordAndSortByLabel) {
  auto sorter = *SecondaryIndexSorter::from_setting(nullptr);
  const uint32_t labels[] = {3, 1};
  ASSERT_TRUE(push_label_pairs(sorter, labels, nid(9)).has_value());
  EXPECT_EQ(sorter.buffered_bytes(), 128u);
  EXPECT_EQ(drain(std::move(sorter)), (std::vector<Rec>{{1, "", 9}, {3, "", 9}}));
}

TEST(IndexScratchTest, SortMemorySettingGovernsEveryScratch) {
  struct Case {
    const char* value;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"65536", nullptr},
      {"+65536", nullptr},
      {"65535", "external pair sort memory must be at least 65536 bytes"},
      {" 65536", "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES= 65536: invalid digit found in string"},
      {"", "invalid VELKDB_SIDECAR_SORT_MEMORY_BYTES=: cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    test::ScopedEnv env("VELKDB_SIDECAR_SORT_MEMORY_BYTES", std::string(c.value));
    auto s = NodeIndexScratches::create({}, {});
    if (!c.error) {
      EXPECT_TRUE(s.has_value());
      EXPECT_EQ(equality_index_scratch({})->sorter.budget(), 65536u);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), StorageError::precondition(c.error));
    }
  }
}

TEST(IndexScratchTest, KeysPastTheWireLimitMarkTheirIndexIncomplete) {
  // The row still records its other keys; only the index that lost a key is
  // marked, and a key of exactly the limit is kept.
  auto scratch = *equality_index_scratch(
      std::vector<PropertyDefRepr>{def("s", DataTypeKind::Utf8, true), def("t", DataTypeKind::Utf8, true)});
  const std::string at_limit(65535, 'k');
  const PropertyMap big{{"s", Value::str(std::string(65536, 'k'))}, {"t", Value::str("x")}};
  const PropertyMap fits{{"s", Value::str("y")}, {"t", Value::str(at_limit)}};
  ASSERT_TRUE(push_equality_index_pairs(scratch, &big, nid(1)).has_value());
  ASSERT_TRUE(push_equality_index_pairs(scratch, &fits, nid(2)).has_value());
  EXPECT_FALSE(scratch.is_complete(0));
  EXPECT_TRUE(scratch.is_complete(1));
  EXPECT_EQ(drain(std::move(scratch.sorter)), (std::vector<Rec>{{0, "y", 2}, {1, at_limit, 2}, {1, "x", 1}}));

  auto composite = *composite_index_scratch(std::vector<IndexDef>{index("A", {"s"}), index("A", {"t"})});
  ASSERT_TRUE(push_composite_index_pairs(composite, &big, nid(1)).has_value());
  EXPECT_FALSE(composite.is_complete(0));
  EXPECT_TRUE(composite.is_complete(1));
}

}  // namespace
}  // namespace velk
