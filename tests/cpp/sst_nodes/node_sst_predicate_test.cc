// Pushed-down predicates: row evaluation and pruning by column statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/sst/nodes/predicate.h"

namespace velk {
namespace {

using S = StatScalar;
using Op = Predicate::Op;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

PredicateValue i32(int32_t v) { return S{S::Int32{v}}; }
PredicateValue i64(int64_t v) { return S{S::Int64{v}}; }
PredicateValue f64(double v) { return S{S::Float64{v}}; }
PredicateValue utf8(std::string v) { return S{S::Utf8{std::move(v)}}; }

TEST(PredicateEvaluate, ComparisonTable) {
  struct Case {
    Value stored;
    Op op;
    PredicateValue operand;
    bool want;
  };
  const std::vector<Case> cases = {
      {Value::i64(7), Op::Eq, i32(7), true},
      {Value::i64(7), Op::Eq, f64(7.0), false},
      {Value::f64(7.0), Op::Eq, i64(7), false},
      {Value::f64(1.5), Op::Gt, S{S::Float32{1.0f}}, true},
      {Value::str("ab"), Op::Lt, utf8("abc"), true},  // a proper prefix is less
      {Value::str("b"), Op::Le, S{S::LargeUtf8{"a"}}, false},
      {Value::bytes({1, 2}), Op::Ge, S{S::Binary{{1, 2}}}, true},
      {Value::boolean(false), Op::Lt, S{S::Bool{true}}, true},
      // NaN is incomparable in rows: every comparison is false.
      {Value::f64(kNaN), Op::Eq, f64(1.0), false},
      {Value::f64(kNaN), Op::Le, f64(1.0), false},
      {Value::f64(kNaN), Op::Ge, f64(1.0), false},
      {Value::f64(1.0), Op::Eq, f64(kNaN), false},
      // Dates and timestamps compare with their own operand kinds.
      {Value::date(10), Op::Lt, S{S::Date32{11}}, true},
      {Value::datetime(5), Op::Eq, S{S::TimestampMicrosUtc{5}}, true},
      {Value::date(10), Op::Eq, i64(10), false},
      {Value::i64(10), Op::Eq, S{S::Date32{10}}, true},
      {Value::vec({1.0f}), Op::Eq, f64(1.0), false},
      {Value::null(), Op::Eq, i64(1), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(Predicate::compare(c.op, "x", c.operand).evaluate(&c.stored), c.want) << "case " << i;
  }
}

TEST(PredicateEvaluate, NullTestsInAndEmptyMaps) {
  const Value seven = Value::i64(7);
  const Value null = Value::null();
  const Predicate is_null{Op::IsNull, "x", {}};
  const Predicate not_null{Op::IsNotNull, "x", {}};
  EXPECT_TRUE(is_null.evaluate(nullptr));
  EXPECT_TRUE(is_null.evaluate(&null));
  EXPECT_FALSE(is_null.evaluate(&seven));
  EXPECT_TRUE(not_null.evaluate(&seven));
  EXPECT_FALSE(not_null.evaluate(&null));
  EXPECT_FALSE((Predicate{Op::In, "x", {}}.evaluate(&seven)));
  EXPECT_TRUE((Predicate{Op::In, "x", {utf8("a"), i64(7)}}.evaluate(&seven)));

  const PropertyMap empty;
  EXPECT_TRUE(predicates::row_matches(empty, {}));
  EXPECT_TRUE(predicates::row_matches(empty, {is_null, Predicate{Op::IsNull, "y", {}}}));
  EXPECT_FALSE(predicates::row_matches(empty, {is_null, not_null}));
  const PropertyMap m{{"x", Value::i64(7)}};
  EXPECT_TRUE(predicates::row_matches(m, {Predicate::compare(Op::Ge, "x", i64(7)), not_null}));
  EXPECT_FALSE(predicates::row_matches(m, {Predicate::compare(Op::Gt, "x", i64(7))}));
}

TEST(PredicatePruning, MayMatchStatistics) {
  const ChunkStatistics age{"age", i64(10), i64(20), 0};
  const ChunkStatistics none{"age", std::nullopt, std::nullopt, 0};
  const ChunkStatistics nan_min{"age", f64(kNaN), f64(20), 0};
  struct Case {
    Predicate p;
    const ChunkStatistics* stats;
    bool want;
  };
  const std::vector<Case> cases = {
      {Predicate::compare(Op::Eq, "age", i64(25)), &age, false},
      {Predicate::compare(Op::Eq, "age", i64(15)), &age, true},
      {Predicate::compare(Op::Eq, "age", i32(25)), &age, true},  // incomparable
      {Predicate::compare(Op::Eq, "other", i64(25)), &age, true},
      {Predicate::compare(Op::Lt, "age", i64(10)), &age, false},
      {Predicate::compare(Op::Le, "age", i64(10)), &age, true},
      {Predicate::compare(Op::Gt, "age", i64(20)), &age, false},
      {Predicate::compare(Op::Ge, "age", i64(20)), &age, true},
      {Predicate::compare(Op::Lt, "age", i64(0)), &none, true},
      {Predicate{Op::In, "age", {}}, &none, false},
      {Predicate{Op::In, "age", {i64(21), i64(30)}}, &age, false},
      {Predicate{Op::In, "age", {i64(30), i64(5)}}, &age, true},
      {Predicate{Op::In, "age", {i64(30), utf8("a")}}, &age, true},
      {Predicate{Op::IsNull, "age", {}}, &age, false},
      {Predicate{Op::IsNull, "age", {}}, &none, true},
      {Predicate{Op::IsNotNull, "age", {}}, &age, true},
      // NaN in statistics or operand means "may match".
      {Predicate::compare(Op::Lt, "age", f64(-5)), &nan_min, true},
      {Predicate::compare(Op::Gt, "age", f64(kNaN)), &nan_min, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].p.may_match_statistics(*cases[i].stats), cases[i].want) << "case " << i;
  }
  EXPECT_TRUE((Predicate{Op::IsNull, "age", {}}.may_match_statistics(ChunkStatistics{"age", i64(1), i64(2), 3})));
}

TEST(PredicateValues, MinMaxAndFolding) {
  auto mm = predicate_value::min_max({i64(5), i64(-2), i64(9)});
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->first, i64(-2));
  EXPECT_EQ(mm->second, i64(9));
  EXPECT_FALSE(predicate_value::min_max({i64(5), utf8("a")}));
  EXPECT_FALSE(predicate_value::min_max({}));
  // Mixed kinds: the minimum follows the latest other kind, the maximum keeps the first.
  std::optional<PredicateValue> lo, hi;
  for (const auto& v : {i64(4), utf8("z")}) {
    predicate_value::fold_min(lo, v);
    predicate_value::fold_max(hi, v);
  }
  EXPECT_EQ(lo, utf8("z"));
  EXPECT_EQ(hi, i64(4));
}

TEST(PredicateProjection, MoveAndRetainWanted) {
  PropertyMap target{{"a", Value::i64(1)}, {"b", Value::i64(2)}};
  node_sst::move_wanted_properties(PropertyMap{{"b", Value::i64(20)}, {"c", Value::i64(30)}}, {"b"}, target);
  EXPECT_EQ(target, (PropertyMap{{"a", Value::i64(1)}, {"b", Value::i64(20)}}));
  node_sst::retain_wanted_properties(target, {"a", "z"});
  EXPECT_EQ(target, (PropertyMap{{"a", Value::i64(1)}}));
}

}  // namespace
}  // namespace velk
