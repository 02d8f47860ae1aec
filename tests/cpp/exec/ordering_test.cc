#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "query/exec/values/ordering.h"
#include "query/exec/row.h"
#include "test_values.h"

namespace velk::exec {
namespace {

using namespace velk::exec::testing;

// Sort keys are the row's bindings "a" and "b" (NULL when absent).
walker::SortKeyFn keys_ab() {
  return [](const Row& r) -> ExecResult<std::vector<RuntimeValue>> {
    auto get = [&](const char* n) { return r.get(n) ? *r.get(n) : RuntimeValue::null(); };
    return std::vector<RuntimeValue>{get("a"), get("b")};
  };
}

std::vector<std::string> ids(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(dbg(*r.get("id")));
  return out;
}

Row row(int id, RuntimeValue a, RuntimeValue b = RuntimeValue::null()) {
  return Row{{"id", I(id)}, {"a", std::move(a)}, {"b", std::move(b)}};
}

TEST(Ordering, NullsLastAscendingFirstDescendingAndStableTies) {
  std::vector<Row> rows{row(0, I(2)), row(1, Nul()), row(2, I(1))};
  ASSERT_TRUE(walker::execute_top_n(rows, {false, false}, keys_ab()));
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"Integer(2)", "Integer(0)", "Integer(1)"}));
  ASSERT_TRUE(walker::execute_top_n(rows, {true, false}, keys_ab()));
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"Integer(1)", "Integer(0)", "Integer(2)"}));

  // a ties: b descending with NULL first.
  std::vector<Row> ties{row(0, I(1), I(1)), row(1, I(1), Nul()), row(2, I(1), I(5)), row(3, I(0))};
  ASSERT_TRUE(walker::execute_top_n(ties, {false, true}, keys_ab()));
  EXPECT_EQ(ids(ties), (std::vector<std::string>{"Integer(3)", "Integer(1)", "Integer(2)", "Integer(0)"}));

  // A string sorts before a number, and after it descending.
  std::vector<Row> mixed{row(0, I(1)), row(1, S("x"))};
  ASSERT_TRUE(walker::execute_top_n(mixed, {false, false}, keys_ab()));
  EXPECT_EQ(ids(mixed), (std::vector<std::string>{"Integer(1)", "Integer(0)"}));
  ASSERT_TRUE(walker::execute_top_n(mixed, {true, false}, keys_ab()));
  EXPECT_EQ(ids(mixed), (std::vector<std::string>{"Integer(0)", "Integer(1)"}));
}

TEST(Ordering, OneTotalOrderOfAllValues) {
  const double kNaN = std::nan("");
  // Ascending, each strictly before the next.
  const std::vector<RuntimeValue> ascending{
      RuntimeValue::map({{"a", I(1)}}),
      RuntimeValue::map({{"a", I(1)}, {"b", I(0)}}),
      RuntimeValue::map({{"b", I(0)}}),
      node(1),
      node(2),
      rel("S", 9, 9),
      rel("T", 1, 2),
      rel("T", 2, 1),
      L({}),
      L({I(1)}),
      L({I(1), S("a")}),
      L({I(1), I(0)}),
      L({I(1), Nul()}),
      L({I(2)}),
      RuntimeValue::path({node(1)}),
      RuntimeValue::date(5),
      RuntimeValue::datetime(1),
      S(""),
      S("a"),
      RuntimeValue::bytes({1}),
      RuntimeValue::vector({1.0f}),
      B(false),
      B(true),
      F(-INFINITY),
      I(-1),
      F(0.5),
      I(1),
      F(INFINITY),
      F(kNaN),
      Nul(),
  };
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const Ordering want = i < j ? Ordering::Less : (i > j ? Ordering::Greater : Ordering::Equal);
      EXPECT_EQ(total_order(ascending[i], ascending[j]), want) << dbg(ascending[i]) << " vs " << dbg(ascending[j]);
    }
  }
  // Equal numbers of either kind tie, so a stable sort keeps their order.
  EXPECT_EQ(total_order(I(1), F(1.0)), Ordering::Equal);
  EXPECT_EQ(total_order(F(kNaN), F(-kNaN)), Ordering::Equal);
}

TEST(Ordering, SortSurvivesNonTransitiveKeys) {
  // NaN and mixed kinds make the key order intransitive; every row must
  // still come out exactly once.
  std::mt19937_64 rng(7);
  std::vector<Row> rows;
  for (int i = 0; i < 2000; ++i) {
    RuntimeValue a;
    switch (rng() % 5) {
      case 0: a = F(std::nan("")); break;
      case 1: a = S(std::string(1, static_cast<char>('a' + rng() % 26))); break;
      case 2: a = Nul(); break;
      case 3: a = L({}); break;
      default: a = I(static_cast<int64_t>(rng() % 50));
    }
    rows.push_back(row(i, std::move(a)));
  }
  auto copy = rows;
  ASSERT_TRUE(walker::execute_top_n(rows, {false, false}, keys_ab()));
  ASSERT_EQ(rows.size(), copy.size());
  std::vector<bool> seen(rows.size(), false);
  for (const auto& r : rows) {
    auto id = *r.get("id")->as_integer();
    EXPECT_FALSE(seen[id]);
    seen[id] = true;
  }
  auto top = walker::execute_top_k(copy, {false, false}, keys_ab(), 100);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 100u);
}

TEST(Ordering, TopKEqualsPrefixOfFullSortRandomised) {
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    const size_t n = rng() % 60;
    std::vector<Row> rows;
    for (size_t i = 0; i < n; ++i) {
      auto val = [&]() { return rng() % 6 == 0 ? Nul() : (rng() % 2 ? I(rng() % 5) : F((rng() % 10) / 2.0)); };
      rows.push_back(row(static_cast<int>(i), val(), val()));
    }
    std::vector<bool> desc{rng() % 2 == 0, rng() % 2 == 0};
    const uint64_t k = rng() % 70;
    auto full = rows;
    ASSERT_TRUE(walker::execute_top_n(full, desc, keys_ab()));
    auto top = walker::execute_top_k(rows, desc, keys_ab(), k);
    ASSERT_TRUE(top);
    auto want = ids(full);
    want.resize(std::min<size_t>(k, want.size()));
    EXPECT_EQ(ids(*top), want) << "round " << round << " k " << k;
  }
}

TEST(Ordering, EvaluationErrorLeavesNoRows) {
  std::vector<Row> rows{row(0, I(1)), row(1, I(2))};
  walker::SortKeyFn failing = [](const Row& r) -> ExecResult<std::vector<RuntimeValue>> {
    if (*r.get("id")->as_integer() == 1) return std::unexpected(ExecError::runtime("bad key"));
    return std::vector<RuntimeValue>{I(0)};
  };
  auto r = walker::execute_top_n(rows, {false}, failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rows.empty());
  EXPECT_FALSE(walker::execute_top_k({row(0, I(1)), row(1, I(2))}, {false}, failing, 1));
  auto none = walker::execute_top_k({row(0, I(1))}, {false}, failing, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RowHelpers, DedupKeepsFirstByEncoding) {
  auto out = dedup_rows({{{"x", I(1)}}, {{"x", F(1.0)}}, {{"x", I(1)}}, {{"x", Nul()}}, {{"x", Nul()}},
                         {{"x", F(0.0)}}, {{"x", F(-0.0)}}, {{"r", rel("T", 1, 2, {{"w", I(1)}})}},
                         {{"r", rel("T", 1, 2)}}, {}, {}});
  std::vector<std::string> got;
  for (const auto& r : out) got.push_back(r.empty() ? "{}" : dbg(r.begin()->second));
  EXPECT_EQ(got, (std::vector<std::string>{"Integer(1)", "Null", "Float(0.0)",
                                           dbg(rel("T", 1, 2, {{"w", I(1)}})), "{}"}));
}

TEST(RowHelpers, ParameterResolution) {
  Params p{{"lo", I(3)}, {"hi", I(2)}, {"neg", I(-1)}, {"s", S("2")}, {"f", F(1.5)}, {"n", I(-1)}};
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().to_string(); };
  EXPECT_EQ(msg(resolve_var_length_range("lo", 0, "hi", 0, p)), "runtime: variable-length range resolves to *3..2 (max < min)");
  EXPECT_EQ(msg(resolve_var_length_range("missing", 0, std::nullopt, 5, p)),
            "runtime: variable-length bound parameter `$missing` not provided");
  EXPECT_EQ(msg(resolve_var_length_bound("neg", p)), "runtime: variable-length bound `$neg` must be non-negative");
  EXPECT_EQ(msg(resolve_var_length_bound("s", p)), "runtime: variable-length bound `$s` must be an integer, got STRING");
  auto ok = resolve_var_length_range(std::nullopt, 1, "lo", 0, p);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->min, 1u);
  EXPECT_EQ(ok->max, 3u);
  EXPECT_EQ(msg(map_get_required("n", p, "LIMIT")), "runtime: LIMIT parameter `$n` must be non-negative");
  EXPECT_EQ(msg(map_get_required("f", p, "SKIP")), "runtime: SKIP parameter `$f` must be an integer, got FLOAT");
  EXPECT_EQ(msg(map_get_required("zz", p, "SKIP")), "runtime: SKIP parameter `$zz` not provided");
  EXPECT_EQ(*map_get_required("lo", p, "LIMIT"), 3u);

  auto bad = node_id_from_value(S("abc"), Span{1, 4});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("EvalError: invalid NodeId `abc`: ")) << bad.error().to_string();
  EXPECT_EQ(node_id_from_value(I(42), Span{0, 2}).error().to_string(),
            "EvalError: NodeId must be a UUID string or Node, got INTEGER at [0..2)");
  EXPECT_EQ(*node_id_from_value(S(nid(7).to_string()), Span{}), nid(7));
  EXPECT_EQ(*node_id_from_value(node(3), Span{}), nid(3));
}

TEST(RowHelpers, ProjectionCrossProductAndFactorisedRows) {
  std::vector<walker::Projection> items{
      {"x", [](const Row&) -> ExecResult<RuntimeValue> { return I(1); }},
      {"y", [](const Row& r) -> ExecResult<RuntimeValue> { return r.get("x") ? *r.get("x") : Nul(); }},
      {"x", [](const Row&) -> ExecResult<RuntimeValue> { return I(2); }}};
  auto out = walker::eval_row_expressions({{{"x", I(9)}, {"z", I(0)}}}, items, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(dbg(RuntimeValue::map((*out)[0])), "Map({\"x\": Integer(2), \"y\": Integer(9)})");

  auto prod = walker::cross_product_rows({{{"l", I(1)}, {"s", I(0)}}, {{"l", I(2)}, {"s", I(0)}}},
                                         {{{"r", I(1)}, {"s", I(5)}}, {{"r", I(2)}}, {{"r", I(3)}}});
  ASSERT_EQ(prod.size(), 6u);
  EXPECT_EQ(dbg(RuntimeValue::map(prod[1])), "Map({\"l\": Integer(1), \"r\": Integer(2), \"s\": Integer(0)})");
  EXPECT_EQ(dbg(*prod[3].get("s")), "Integer(5)");
  EXPECT_TRUE(walker::cross_product_rows({}, {{{"r", I(1)}}}).empty());

  auto unit = FactorizedResult::unit().to_rows();
  ASSERT_EQ(unit.size(), 1u);
  EXPECT_TRUE(unit[0].empty());
  EXPECT_TRUE(FactorizedResult::from_rows({}).to_rows().empty());
  FactorizedResult fr = FactorizedResult::unit();
  auto name = [](const char* n) { return std::make_shared<const std::string>(n); };
  auto [mid, count] = fr.push_child_of_root({{I(2), name("x")}, {I(3), name("y")}});
  EXPECT_EQ(count, 2u);
  fr.tuples.push_back(FactorTuple{{{I(1), name("x")}}, mid});
  fr.leaves = {2, 2};
  auto rows = fr.to_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(dbg(RuntimeValue::map(rows[0])), "Map({\"x\": Integer(1), \"y\": Integer(3)})");
}

}  // namespace
}  // namespace velk::exec
