#include <cmath>
#include <limits>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "query/exec/functions/aggregates.h"
#include "test_values.h"

namespace velk::exec::aggregate {
namespace {

using namespace velk::exec::testing;

std::string agg(Function fn, std::vector<RuntimeValue> values, bool distinct = false,
                std::optional<RuntimeValue> pct = std::nullopt) {
  Accumulator acc(fn, distinct);
  for (auto& v : values) {
    if (fn == Function::CountStar) {
      acc.add_row();
    } else {
      acc.add(std::move(v));
    }
  }
  PercentileFn p;
  if (pct) p = [&]() -> ExecResult<RuntimeValue> { return *pct; };
  auto r = std::move(acc).finish(p);
  return r ? dbg(*r) : "error: " + r.error().to_string();
}

TEST(Aggregates, Table) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    Function fn;
    std::vector<RuntimeValue> values;
    bool distinct;
    std::optional<RuntimeValue> pct;
    std::string want;
  };
  const std::vector<RuntimeValue> one_null_one{I(1), Nul(), I(1)};
  const std::vector<RuntimeValue> quartet{I(3), I(1), I(4), I(2)};
  const Case cases[] = {
      {Function::CountStar, one_null_one, false, {}, "Integer(3)"},
      {Function::Count, one_null_one, false, {}, "Integer(2)"},
      {Function::Count, one_null_one, true, {}, "Integer(1)"},
      {Function::Count, {I(1), F(1.0)}, true, {}, "Integer(1)"},
      {Function::Count, {F(0.0), F(-0.0)}, true, {}, "Integer(1)"},
      {Function::Count, {}, false, {}, "Integer(0)"},
      {Function::CountStar, {}, false, {}, "Integer(0)"},
      {Function::Sum, {I(1), I(2), I(3)}, false, {}, "Integer(6)"},
      {Function::Sum, {I(1), F(2.5)}, false, {}, "Float(3.5)"},
      {Function::Sum, {}, false, {}, "Integer(0)"},
      {Function::Sum, {I(kMax), I(1)}, false, {},
       "error: runtime: integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range"},
      {Function::Sum, {F(1.0), I(kMax), I(kMax)}, false, {}, "Float(1.8446744073709552e19)"},
      {Function::Sum, {I(1), S("a")}, false, {}, "error: runtime: sum/avg requires numeric values, got STRING"},
      {Function::Sum, {I(kMax), I(1), S("a")}, false, {},
       "error: runtime: integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range"},
      {Function::Sum, {S("a"), I(kMax), I(1)}, false, {}, "error: runtime: sum/avg requires numeric values, got STRING"},
      // Added in arrival order: another order gives 1.0.
      {Function::Sum, {F(1e16), F(1.0), F(-1e16)}, false, {}, "Float(0.0)"},
      {Function::Sum, {I(1), I(1), F(1.5), F(1.5)}, true, {}, "Float(2.5)"},
      {Function::Avg, {I(kMax), I(1)}, false, {},
       "error: runtime: integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range"},
      {Function::Avg, {I(1), Nul(), F(2.0)}, false, {}, "Float(1.5)"},
      {Function::Avg, {I(1), I(1), I(4)}, true, {}, "Float(2.5)"},
      {Function::Avg, {I(1), I(2)}, false, {}, "Float(1.5)"},
      {Function::Avg, {I(2), I(2)}, false, {}, "Float(2.0)"},
      {Function::Avg, {}, false, {}, "Null"},
      {Function::Avg, {S("a")}, false, {}, "error: runtime: sum/avg requires numeric values, got STRING"},
      {Function::Min, {I(3), Nul(), I(1)}, false, {}, "Integer(1)"},
      {Function::Max, {S("b"), S("a")}, false, {}, "String(\"b\")"},
      {Function::Max, {I(1), F(1.0)}, false, {}, "Float(1.0)"},
      {Function::Min, {I(1), F(1.0)}, false, {}, "Integer(1)"},
      {Function::Max, {F(1.0), I(1)}, false, {}, "Integer(1)"},
      {Function::Min, {F(1.0), I(1)}, false, {}, "Float(1.0)"},
      {Function::Min, {}, false, {}, "Null"},
      {Function::Collect, one_null_one, false, {}, "List([Integer(1), Integer(1)])"},
      {Function::Collect, one_null_one, true, {}, "List([Integer(1)])"},
      {Function::Collect, {}, false, {}, "List([])"},
      {Function::StDevP, {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)}, false, {}, "Float(2.0)"},
      {Function::StDev, {I(7)}, false, {}, "Float(0.0)"},
      {Function::StDev, {}, false, {}, "Null"},
      {Function::StDev, {S("a")}, false, {}, "error: runtime: stdev() requires numeric values, got STRING"},
      {Function::PercentileCont, quartet, false, F(0.5), "Float(2.5)"},
      {Function::PercentileDisc, quartet, false, F(0.5), "Integer(2)"},
      {Function::PercentileDisc, quartet, false, I(0), "Integer(1)"},
      {Function::PercentileDisc, quartet, false, I(1), "Integer(4)"},
      {Function::PercentileCont, quartet, false, I(1), "Float(4.0)"},
      {Function::PercentileCont, quartet, false, I(0), "Float(1.0)"},
      {Function::PercentileCont, quartet, false, F(1.5), "error: runtime: percentile must be between 0.0 and 1.0, got 1.5"},
      {Function::PercentileCont, quartet, false, I(2), "error: runtime: percentile must be between 0.0 and 1.0, got 2"},
      {Function::PercentileCont, quartet, false, F(std::nan("")),
       "error: runtime: percentile must be between 0.0 and 1.0, got NaN"},
      {Function::PercentileCont, quartet, false, S("a"),
       "error: runtime: percentile must be a number between 0.0 and 1.0, got STRING"},
      {Function::PercentileCont, quartet, false, Nul(),
       "error: runtime: percentile must be a number between 0.0 and 1.0, got NULL"},
      {Function::PercentileCont, {Nul(), Nul()}, false, S("a"), "Null"},
      {Function::PercentileCont, {S("a")}, false, F(0.5),
       "error: runtime: percentileCont() requires numeric values, got STRING"},
      {Function::PercentileDisc, {I(1), I(1)}, true, F(1.0), "Integer(1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agg(c.fn, c.values, c.distinct, c.pct), c.want) << static_cast<int>(c.fn);
  }
  auto sd = agg(Function::StDev, {I(2), I(4), I(4), I(4), I(5), I(5), I(7), I(9)});
  EXPECT_TRUE(sd.starts_with("Float(2.138")) << sd;
}

TEST(Aggregates, PercentileDiscCountsDuplicatesAndDistinctIsIgnored) {
  // Percentiles have no DISTINCT: both ones stay, so p = 1 picks the second 1
  // only after sorting [1, 1, 2].
  EXPECT_EQ(agg(Function::PercentileDisc, {I(2), I(1), I(1)}, true, F(0.6)), "Integer(1)");
  EXPECT_EQ(agg(Function::PercentileDisc, {I(2), I(1), I(1)}, true, F(0.7)), "Integer(2)");
}

}  // namespace
}  // namespace velk::exec::aggregate

namespace velk::exec::walker {
namespace {

using namespace velk::exec::testing;

ExecResult<RuntimeValue> var(const Row& r, const char* name) {
  const RuntimeValue* v = r.get(name);
  return v ? *v : RuntimeValue::null();
}

TEST(ExecuteAggregate, GroupsInKeyByteOrderAndEmptyInputs) {
  std::vector<Row> rows{{{"k", I(9)}, {"x", I(1)}}, {{"k", I(10)}, {"x", I(2)}}, {{"k", I(9)}, {"x", I(3)}},
                        {{"k", Nul()}, {"x", I(4)}}};
  std::vector<GroupingItem> keys{{"k", [](const Row& r) { return var(r, "k"); }}};
  std::vector<AggregateItem> aggs{{"n", aggregate::Function::CountStar, false, {}, {}},
                                  {"s", aggregate::Function::Sum, false, [](const Row& r) { return var(r, "x"); }, {}}};
  auto out = execute_aggregate(rows, keys, aggs);
  ASSERT_TRUE(out);
  std::vector<std::string> got;
  for (const auto& r : *out) got.push_back(dbg(*r.get("k")) + " " + dbg(*r.get("n")) + " " + dbg(*r.get("s")));
  // "I10;|" < "I9;|" < "Z;|"
  EXPECT_EQ(got, (std::vector<std::string>{"Integer(10) Integer(1) Integer(2)", "Integer(9) Integer(2) Integer(4)",
                                           "Null Integer(1) Integer(4)"}));

  auto none_keys = execute_aggregate({}, {}, aggs);
  ASSERT_TRUE(none_keys);
  ASSERT_EQ(none_keys->size(), 1u);
  EXPECT_EQ(dbg(*(*none_keys)[0].get("n")), "Integer(0)");
  EXPECT_EQ(dbg(*(*none_keys)[0].get("s")), "Integer(0)");

  auto with_keys = execute_aggregate({}, keys, aggs);
  ASSERT_TRUE(with_keys);
  EXPECT_TRUE(with_keys->empty());

  std::vector<GroupingItem> strings{{"k", [](const Row& r) { return var(r, "k"); }}};
  auto by_string = execute_aggregate({{{"k", S("aa")}}, {{"k", S("b")}}}, strings, {});
  ASSERT_TRUE(by_string);
  EXPECT_EQ(dbg(*(*by_string)[0].get("k")), "String(\"b\")");
}

TEST(ExecuteAggregate, FirstErrorEndsTheOperation) {
  std::vector<GroupingItem> failing{{"k", [](const Row& r) -> ExecResult<RuntimeValue> {
                                       if (r.contains("bad")) return std::unexpected(ExecError::runtime("boom"));
                                       return I(1);
                                     }}};
  auto out = execute_aggregate({{{"a", I(1)}}, {{"bad", I(1)}}}, failing, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "runtime: boom");
}

}  // namespace
}  // namespace velk::exec::walker

namespace velk::exec::walker {
namespace {

using namespace velk::exec::testing;
using aggregate::Function;

std::vector<std::string> finished(GroupedAggregation&& groups) {
  auto out = std::move(groups).finish();
  if (!out) return {"error: " + out.error().to_string()};
  std::vector<std::string> lines;
  for (const auto& row : *out) {
    std::string line;
    for (const auto& [name, value] : row) line += name + "=" + dbg(value) + " ";
    lines.push_back(line);
  }
  return lines;
}

// Stored-value columns fed column-wise, counts, min and max cut into runs
// that are folded in reverse order and merged, give what add_values gives
// row by row: float sums that depend on their order, 1 beside 1.0 and
// -0.0 beside 0.0 as ties of min and max, NaN, strings among numbers,
// nulls (missing and stored), integers near overflow, groups of mixed
// kinds, and every run length down to one row.
TEST(GroupedAggregation, StoredColumnsEqualRowByRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t big = std::numeric_limits<int64_t>::max() - 5;
  const std::vector<Value> pool = {Value::i64(1),    Value::f64(1.0),   Value::f64(-0.0),  Value::f64(0.0),
                                   Value::f64(1e16), Value::f64(-1e16), Value::f64(0.1),   Value::i64(-3),
                                   Value::f64(-3.0), Value::f64(nan),   Value::str("a"),   Value::str("b"),
                                   Value::boolean(true), Value::null(), Value::i64(big), Value::i64(7)};
  // Columns drawn from a part of the pool: integers only (sums stay
  // integers until the overflow), numbers, numbers and NaN, texts,
  // everything: each form a stored column takes.
  const std::vector<std::pair<size_t, size_t>> drawn = {{14, 16}, {0, 9}, {0, 10}, {10, 12}, {0, 16}};
  const std::vector<AggregateItem> aggs = {
      {"n", Function::CountStar, false, {}, {}}, {"c", Function::Count, false, {}, {}},
      {"cd", Function::Count, true, {}, {}},     {"s", Function::Sum, false, {}, {}},
      {"a", Function::Avg, false, {}, {}},       {"lo", Function::Min, false, {}, {}},
      {"hi", Function::Max, false, {}, {}},      {"all", Function::Collect, false, {}, {}},
      {"sd", Function::Sum, true, {}, {}},       {"wlo", Function::Min, false, {}, {}},
      {"whi", Function::Max, false, {}, {}}};
  const std::vector<size_t> arg_column = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1};
  const std::vector<GroupingItem> key = {{"k", {}}};
  const GroupedAggregation::Spread reversed = [](size_t n, const std::function<void(size_t)>& fn) {
    for (size_t i = n; i-- > 0;) fn(i);
  };
  std::mt19937_64 rng(17);
  for (int round = 0; round < 80; ++round) {
    const auto [lo, hi] = drawn[round % drawn.size()];
    const size_t n = 1 + rng() % 400;
    std::vector<const Value*> v(n), w(n), k(n);
    for (size_t r = 0; r < n; ++r) {
      // A missing value now and then, stored nulls come from the pool.
      v[r] = rng() % 11 == 0 ? nullptr : &pool[lo + rng() % (hi - lo)];
      w[r] = rng() % 13 == 0 ? nullptr : &pool[rng() % pool.size()];
      k[r] = &pool[round % 3 == 2 ? 10 + rng() % 2 : rng() % 4];
    }
    std::vector<uint32_t> rows;
    for (uint32_t r = 0; r < n; ++r) {
      if (rng() % 4 != 0) rows.push_back(r);
    }
    const std::span<const Value* const> columns[] = {v, w};
    auto stored = [](std::span<const Value* const> cells) {
      StoredColumn out(cells.size());
      for (size_t r = 0; r < cells.size(); ++r) {
        if (cells[r]) EXPECT_TRUE(out.append(r, *cells[r]));
      }
      out.seal();
      return out;
    };
    const StoredColumn stored_columns[] = {stored(v), stored(w)};
    const StoredColumn stored_keys = stored(k);
    std::vector<const StoredColumn*> args;
    for (size_t c : arg_column) args.push_back(&stored_columns[c]);
    const StoredColumn* const keys[] = {&stored_keys};
    const bool grouped = round % 2 == 1;
    const std::vector<GroupingItem> items = grouped ? key : std::vector<GroupingItem>{};

    GroupedAggregation one_by_one(items, aggs);
    for (uint32_t r : rows) {
      std::vector<RuntimeValue> key_values, values;
      if (grouped) key_values.push_back(into_runtime(*k[r]));
      for (size_t c : arg_column) {
        const Value* at = columns[c][r];
        values.push_back(at ? into_runtime(*at) : RuntimeValue::null());
      }
      ASSERT_TRUE(one_by_one.add_values(key_values, values));
    }
    const std::vector<std::string> want = finished(std::move(one_by_one));
    for (size_t run : {size_t{1}, size_t{3}, size_t{64}, GroupedAggregation::kRunRows}) {
      GroupedAggregation by_columns(items, aggs);
      // Fed in two slices, as tables and deadline checks cut them.
      const size_t half = rows.size() / 2;
      const std::span<const uint32_t> all(rows);
      by_columns.add_stored_columns(all.first(half), grouped ? std::span(keys) : std::span(keys).first(0), args,
                                    reversed, run);
      by_columns.add_stored_columns(all.subspan(half), grouped ? std::span(keys) : std::span(keys).first(0), args,
                                    reversed, run);
      EXPECT_EQ(finished(std::move(by_columns)), want) << "round " << round << ", runs of " << run;
    }
  }
}

}  // namespace
}  // namespace velk::exec::walker
