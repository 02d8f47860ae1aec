// Query value hot paths: ORDER BY sorting, bounded top-k and `=~` matching.
// Each group carries a baseline over plain C++ data measured in the same run.

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "query/exec/values/operators.h"
#include "query/exec/values/ordering.h"

namespace {

using velk::exec::Ordering;
using velk::exec::Row;
using velk::exec::RuntimeValue;

std::vector<RuntimeValue> mixed_values(size_t n) {
  std::mt19937_64 rng(1);
  std::vector<RuntimeValue> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    switch (rng() % 4) {
      case 0: out.push_back(RuntimeValue::integer(static_cast<int64_t>(rng() % 1000000))); break;
      case 1: out.push_back(RuntimeValue::float_(static_cast<double>(rng() % 1000000) / 7.0)); break;
      case 2: out.push_back(RuntimeValue::string("k" + std::to_string(rng() % 1000000))); break;
      default: out.push_back(RuntimeValue::null());
    }
  }
  return out;
}

void BM_SortMixedValues(benchmark::State& state) {
  const auto base = mixed_values(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto v = base;
    state.ResumeTiming();
    velk::exec::stable_merge_sort(v, [](const RuntimeValue& a, const RuntimeValue& b) {
      return velk::exec::compare_sort_key(a, b, false) == Ordering::Less;
    });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortMixedValues)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_SortInt64Baseline(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::vector<int64_t> base(static_cast<size_t>(state.range(0)));
  for (auto& x : base) x = static_cast<int64_t>(rng() % 1000000);
  for (auto _ : state) {
    state.PauseTiming();
    auto v = base;
    state.ResumeTiming();
    std::stable_sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SortInt64Baseline)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Rows stream through the selector one at a time, so memory stays at k
// entries whatever the input size (pass a larger Arg for 10M).
void BM_TopKStreaming(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::mt19937_64 rng(2);
    velk::exec::walker::TopKSelector sel({false}, 10, static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      Row row;
      row.insert("i", RuntimeValue::integer(i));
      sel.push({RuntimeValue::integer(static_cast<int64_t>(rng() % 100000000))}, std::move(row));
    }
    auto out = std::move(sel).finish();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TopKStreaming)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_TopKBaselinePartialSort(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::mt19937_64 rng(2);
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (auto& x : v) x = static_cast<int64_t>(rng() % 100000000);
    std::partial_sort(v.begin(), v.begin() + 10, v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TopKBaselinePartialSort)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

std::vector<std::string> regex_inputs(size_t n) {
  std::mt19937_64 rng(3);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back("user" + std::to_string(rng() % 100000) + "@example.com");
  return out;
}

void BM_RegexCompiledOnce(benchmark::State& state) {
  const auto inputs = regex_inputs(static_cast<size_t>(state.range(0)));
  auto re = velk::exec::expr::CompiledRegex::compile("user[0-9]*7@.*\\.com", velk::exec::Span{});
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& s : inputs) hits += re->matches(s);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexCompiledOnce)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_RegexStdBaseline(benchmark::State& state) {
  const auto inputs = regex_inputs(static_cast<size_t>(state.range(0)));
  std::regex re("user[0-9]*7@.*\\.com");
  for (auto _ : state) {
    size_t hits = 0;
    for (const auto& s : inputs) hits += std::regex_match(s, re);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RegexStdBaseline)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
