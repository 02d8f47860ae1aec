#include "query/exec/result_table.h"

#include <bit>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velk::exec {
namespace {

// Rows past several chunks, of which every third lacks "b" and all carry a
// binding that is no column; "a" is also asked for twice.
TEST(ResultTable, FromRowsKeepsEveryCellOfManyRows) {
  constexpr int64_t kRows = 10000;
  std::vector<Row> rows;
  for (int64_t i = 0; i < kRows; ++i) {
    Row r;
    r.insert("a", RuntimeValue::string("s" + std::to_string(i)));
    if (i % 3) r.insert("b", RuntimeValue::integer(i));
    r.insert("other", RuntimeValue::boolean(true));
    rows.push_back(std::move(r));
  }
  const std::vector<std::string> names{"a", "b", "a"};
  const ResultTable t = ResultTable::from_rows(names, std::move(rows));
  ASSERT_EQ(t.size(), static_cast<size_t>(kRows));
  ASSERT_EQ(t.width(), 3u);
  for (int64_t i = 0; i < kRows; ++i) {
    const size_t r = static_cast<size_t>(i);
    const std::string s = "s" + std::to_string(i);
    ASSERT_EQ(*t.value(r, 0).as_string(), s) << i;
    ASSERT_EQ(*t.value(r, 2).as_string(), s) << i;
    if (i % 3) {
      ASSERT_EQ(*t.value(r, 1).as_integer(), i);
    } else {
      ASSERT_TRUE(t.value(r, 1).is_null()) << i;
    }
  }
}

// Rows without columns still count; appended rows read back in order.
TEST(ResultTable, RowsWithoutColumnsAndAppendedRows) {
  const ResultTable none = ResultTable::from_rows({}, std::vector<Row>(3));
  EXPECT_EQ(none.size(), 3u);
  EXPECT_EQ(none.width(), 0u);

  ResultTable t(1);
  for (int64_t i = 0; i < 5000; ++i) {
    std::vector<RuntimeValue> cells{RuntimeValue::integer(i)};
    t.append(cells);
  }
  ASSERT_EQ(t.size(), 5000u);
  for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(*t.value(i, 0).as_integer(), static_cast<int64_t>(i));
}

bool same_value(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.kind() != b.kind()) return false;
  if (a.as_float()) return std::bit_cast<uint64_t>(*a.as_float()) == std::bit_cast<uint64_t>(*b.as_float());
  return a.debug() == b.debug();
}

// Typed chunks read back every cell as the layout of values does, whatever
// kinds arrive where: a change of kind mid-chunk, at a chunk boundary and in
// a later chunk, NULLs first, last and only, text with NUL bytes and
// unicode, and values no typed chunk holds.
TEST(ResultTable, TypedChunksReadAsTheValuesLayout) {
  using V = RuntimeValue;
  using Gen = std::function<V(size_t)>;
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    size_t rows;
    Gen gen;
  };
  const std::vector<Case> cases = {
      {"integers", 9000, [](size_t i) { return V::integer(static_cast<int64_t>(i) - 4500); }},
      {"integers with holes", 9000,
       [](size_t i) { return i % 3 ? V::integer(static_cast<int64_t>(i)) : V::null(); }},
      {"integer and float", 9000,
       [](size_t i) { return i % 2 ? V::float_(static_cast<double>(i) + 0.5) : V::integer(static_cast<int64_t>(i)); }},
      {"nulls first", 9000, [](size_t i) { return i < 5000 ? V::null() : V::float_(-0.0 - static_cast<double>(i)); }},
      {"nulls last", 9000, [](size_t i) { return i >= 100 ? V::null() : V::boolean(i % 3 == 0); }},
      {"nulls only", 9000, [](size_t) { return V::null(); }},
      {"text", 9000,
       [&](size_t i) {
         if (i % 7 == 0) return V::null();
         if (i % 5 == 0) return V::string("");
         return V::string((i % 2 ? nul : std::string("\xc3\xa9\xe2\x82\xac")) + std::to_string(i));
       }},
      {"kind change mid-chunk", 9000,
       [](size_t i) { return i < 2000 ? V::integer(static_cast<int64_t>(i)) : V::string("s" + std::to_string(i)); }},
      {"kind change at a chunk boundary", 9000,
       [](size_t i) { return i < 4096 ? V::integer(static_cast<int64_t>(i)) : V::float_(static_cast<double>(i)); }},
      {"kind change in a later chunk after nulls", 9000,
       [](size_t i) {
         if (i % 4096 < 10) return V::null();
         return i == 6000 ? V::boolean(true) : V::integer(static_cast<int64_t>(i));
       }},
      {"list after nulls", 5000,
       [](size_t i) { return i == 4200 ? V::list({V::integer(1), V::null()}) : V::null(); }},
      {"empty", 0, [](size_t) { return V::null(); }},
  };
  for (const Case& c : cases) {
    ResultTable typed(2, ResultTable::Layout::Typed);
    ResultTable general(2, ResultTable::Layout::General);
    for (size_t i = 0; i < c.rows; ++i) {
      std::vector<V> a{c.gen(i), V::integer(static_cast<int64_t>(i))};
      std::vector<V> b{c.gen(i), V::integer(static_cast<int64_t>(i))};
      typed.append(a);
      general.append(b);
    }
    ASSERT_EQ(typed.size(), c.rows) << c.name;
    for (size_t i = 0; i < c.rows; ++i) {
      for (size_t col = 0; col < 2; ++col) {
        const V want = general.value(i, col);
        ASSERT_TRUE(same_value(typed.value(i, col), want)) << c.name << " row " << i << " col " << col;
        ASSERT_TRUE(same_value(ResultTable::value_of(typed.cell(i, col)), want)) << c.name << " row " << i;
        ASSERT_EQ(typed.cell(i, col).kind, want.kind()) << c.name << " row " << i;
      }
    }
    // The column of integers never needs values.
    if (c.rows) {
      EXPECT_EQ(typed.cell(c.rows - 1, 1).value, nullptr) << c.name;
      EXPECT_LT(typed.cell_bytes(), general.cell_bytes()) << c.name;
    }
  }
}

// Random kinds in random runs over several chunks, against the values layout.
TEST(ResultTable, RandomKindRunsReadAsTheValuesLayout) {
  using V = RuntimeValue;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    ResultTable typed(1, ResultTable::Layout::Typed);
    ResultTable general(1, ResultTable::Layout::General);
    int kind = 0;
    for (size_t i = 0; i < 10000; ++i) {
      if (rng() % 1500 == 0) kind = static_cast<int>(rng() % 5);
      V v;
      if (rng() % 10 == 0) {
        v = V::null();
      } else if (kind == 0) {
        v = V::integer(static_cast<int64_t>(rng()));
      } else if (kind == 1) {
        v = V::float_(static_cast<double>(rng()) / 7);
      } else if (kind == 2) {
        v = V::boolean(rng() % 2);
      } else if (kind == 3) {
        v = V::string(std::string(rng() % 20, 'x'));
      } else {
        v = V::list({V::integer(static_cast<int64_t>(i))});
      }
      std::vector<V> a{v};
      std::vector<V> b{v};
      typed.append(a);
      general.append(b);
    }
    for (size_t i = 0; i < typed.size(); ++i) {
      ASSERT_TRUE(same_value(ResultTable::value_of(typed.cell(i, 0)), general.value(i, 0))) << seed << " row " << i;
    }
  }
}

}  // namespace
}  // namespace velk::exec
