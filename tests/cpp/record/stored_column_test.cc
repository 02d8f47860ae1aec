// A stored column reads back every cell as the Value it was given (a null
// as missing), in whichever form the kinds it met leave it.

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

#include "storage/record/stored_column.h"

namespace velk {
namespace {

TEST(StoredColumn, CellsReadBackInEveryForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> ints = {Value::i64(0), Value::i64(-7), Value::i64(std::numeric_limits<int64_t>::min())};
  const std::vector<Value> numbers = {Value::i64(1), Value::f64(1.0), Value::f64(-0.0), Value::f64(nan),
                                      Value::i64(-3)};
  const std::vector<Value> texts = {Value::str(""), Value::str("a"), Value::str("long text \xc3\xa9")};
  const std::vector<Value> mixed = {Value::i64(2), Value::str("b"), Value::boolean(true),
                                    Value::list({Value::i64(1)})};
  struct Case {
    const std::vector<Value>* pool;
    StoredColumn::Form form;
  };
  const Case cases[] = {{&ints, StoredColumn::Form::Numbers},
                        {&numbers, StoredColumn::Form::Numbers},
                        {&texts, StoredColumn::Form::Texts},
                        {&mixed, StoredColumn::Form::Values}};
  std::mt19937_64 rng(3);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      const size_t n = 1 + rng() % 200;
      StoredColumn column(n);
      std::vector<Value> want(n, Value::null());
      for (size_t r = 0; r < n; ++r) {
        const uint64_t pick = rng() % 5;
        if (pick == 0) continue;  // missing
        if (pick == 1) {
          ASSERT_TRUE(column.append(r, Value::null()));
          continue;
        }
        want[r] = (*c.pool)[rng() % c.pool->size()];
        ASSERT_TRUE(column.append(r, want[r]));
      }
      column.seal();
      bool any = false;
      for (size_t r = 0; r < n; ++r) {
        EXPECT_EQ(column.present(r), !want[r].is_null()) << r;
        const Value got = column.value_at(r);
        // Bits, not ==: NaN and -0.0 must come back as they went in.
        if (const double* f = want[r].as_f64()) {
          ASSERT_NE(got.as_f64(), nullptr) << r;
          EXPECT_EQ(std::bit_cast<uint64_t>(*got.as_f64()), std::bit_cast<uint64_t>(*f)) << r;
        } else {
          EXPECT_EQ(got.fmt_debug(), want[r].fmt_debug()) << r;
        }
        any = any || !want[r].is_null();
      }
      // A column that met only a part of a mixed pool takes a narrower form.
      if (any && c.form != StoredColumn::Form::Values) EXPECT_EQ(column.form(), c.form);
    }
  }
}

TEST(StoredColumn, RefusesRowsOutOfOrderOrPastTheEnd) {
  StoredColumn column(4);
  ASSERT_TRUE(column.append(1, Value::i64(5)));
  EXPECT_FALSE(column.append(1, Value::i64(6)));
  EXPECT_FALSE(column.append(0, Value::i64(6)));
  EXPECT_FALSE(column.append(4, Value::i64(6)));
  ASSERT_TRUE(column.append(3, Value::str("x")));
  column.seal();
  EXPECT_EQ(column.form(), StoredColumn::Form::Values);
  EXPECT_EQ(column.value_at(1).fmt_debug(), Value::i64(5).fmt_debug());
  EXPECT_FALSE(column.present(0));
  EXPECT_FALSE(column.present(2));
  EXPECT_EQ(column.value_at(3).fmt_debug(), Value::str("x").fmt_debug());
}

}  // namespace
}  // namespace velk
