#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/record/native_filter_value.h"

namespace velk {
namespace {

using NFV = NativeFilterValue;

TEST(NativeFilterValue, ScalarsConvert) {
  struct Case {
    Value in;
    NFV want;
  };
  const Case cases[] = {
      {Value::boolean(true), NFV(NFV::Payload(std::in_place_type<bool>, true))},
      {Value::i64(-3), NFV(NFV::Payload(std::in_place_type<int64_t>, -3))},
      {Value::f64(2.5), NFV(NFV::Payload(std::in_place_type<double>, 2.5))},
      {Value::str(""), NFV(NFV::Payload(std::in_place_type<std::string>, ""))},
      {Value::bytes({1, 2}), NFV(NFV::Payload(std::in_place_type<std::vector<uint8_t>>, std::vector<uint8_t>{1, 2}))},
      {Value::date(-1), NFV(NFV::Payload(std::in_place_type<NFV::Date>, NFV::Date{-1}))},
      {Value::datetime(7), NFV(NFV::Payload(std::in_place_type<NFV::DateTime>, NFV::DateTime{7}))},
  };
  for (const auto& c : cases) {
    auto got = NFV::from_value(c.in);
    ASSERT_TRUE(got.has_value()) << c.in.fmt_debug();
    EXPECT_EQ(*got, c.want) << c.in.fmt_debug();
  }
}

TEST(NativeFilterValue, NegativeZeroBecomesPositive) {
  auto got = NFV::from_value(Value::f64(-0.0));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(std::signbit(std::get<double>(got->payload())));
}

TEST(NativeFilterValue, NonScalarsAndNonFiniteGiveNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  const Value none[] = {Value::null(),
                        Value::f64(std::nan("")),
                        Value::f64(inf),
                        Value::f64(-inf),
                        Value::vec({1.0f}),
                        Value::vec_i8({1}, 0.5f),
                        Value::list({Value::i64(1)}),
                        Value::map(PropertyMap{})};
  for (const auto& v : none) EXPECT_FALSE(NFV::from_value(v).has_value()) << v.fmt_debug();
}

}  // namespace
}  // namespace velk
