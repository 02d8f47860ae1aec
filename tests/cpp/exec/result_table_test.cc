#include "query/exec/result_table.h"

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
    ASSERT_EQ(*t.at(r, 0).as_string(), s) << i;
    ASSERT_EQ(*t.at(r, 2).as_string(), s) << i;
    if (i % 3) {
      ASSERT_EQ(*t.at(r, 1).as_integer(), i);
    } else {
      ASSERT_TRUE(t.at(r, 1).is_null()) << i;
    }
  }
  EXPECT_GE(t.cell_bytes(), 3 * kRows * sizeof(RuntimeValue));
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
  for (size_t i = 0; i < t.size(); ++i) ASSERT_EQ(*t.at(i, 0).as_integer(), static_cast<int64_t>(i));
}

}  // namespace
}  // namespace velk::exec
