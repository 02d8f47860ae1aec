#include <charconv>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json_reader.h"
#include "storage/record/value.h"

namespace {

velk::Value make_vec(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return velk::Value::vec(std::move(v));
}

// Baseline: bare shortest-digit conversion of every element, no layout.
void BM_ToCharsBaseline(benchmark::State& state) {
  velk::Value v = make_vec(1000);
  const auto& xs = *v.as_vec();
  std::string out;
  for (auto _ : state) {
    out.clear();
    char buf[32];
    for (float x : xs) {
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      out.append(buf, r.ptr);
      out.push_back(',');
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * xs.size());
}
BENCHMARK(BM_ToCharsBaseline);

void BM_VecDebugText(benchmark::State& state) {
  velk::Value v = make_vec(1000);
  for (auto _ : state) {
    std::string s = v.fmt_debug();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VecDebugText);

void BM_VecJsonText(benchmark::State& state) {
  velk::Value v = make_vec(1000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    v.to_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VecJsonText);

void BM_VecJsonRead(benchmark::State& state) {
  const std::string text = make_vec(1000).to_json_string();
  for (auto _ : state) {
    velk::json::Reader r(text);
    auto v = velk::Value::from_json(r);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_VecJsonRead);

}  // namespace
