// The optimiser pipeline: a 20-pattern query through lowering and the rounds,
// and statistics collection over a large manifest. Baselines: lowering alone,
// and a plain copy of the manifest's table list.
#include <benchmark/benchmark.h>

#include <string>

#include "query/cost/planner_statistics.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "storage/sst/nodes/hll_sketch.h"

namespace {

using namespace velk;

std::string twenty_pattern_query() {
  std::string q = "MATCH (n0:L0)";
  for (int i = 1; i < 20; ++i) q += "-[:T" + std::to_string(i) + "]->(n" + std::to_string(i) + ":L" + std::to_string(i) + ")";
  q += " WHERE n0.k = 1 AND n19.x > 3 AND n5.y = 'a' RETURN n0.name, n19.name ORDER BY n0.name LIMIT 10";
  return q;
}

plan::PlannerStatistics query_stats() {
  plan::PlannerStatistics s;
  s.node_count = 100000;
  for (int i = 0; i < 20; ++i) {
    std::string l = "L" + std::to_string(i);
    s.labels[l].label = l;
    s.labels[l].node_count = 1000 + i;
    s.labels[l].properties["k"].indexed = true;
    auto& e = s.edge_types["T" + std::to_string(i)];
    e.edge_count = 5000;
    e.out_degree = 3;
    e.in_degree = 3;
  }
  return s;
}

void BM_OptimizeTwentyPatterns(benchmark::State& state) {
  auto stmt = parser::parse_text(twenty_pattern_query());
  const plan::PlannerStatistics stats = query_stats();
  for (auto _ : state) {
    auto p = plan::optimize::optimize_with_statistics(*stmt, stats);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_OptimizeTwentyPatterns)->Unit(benchmark::kMicrosecond);

void BM_LowerTwentyPatternsBaseline(benchmark::State& state) {
  auto stmt = parser::parse_text(twenty_pattern_query());
  for (auto _ : state) {
    auto p = plan::lower::lower_union(*stmt, true);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_LowerTwentyPatternsBaseline)->Unit(benchmark::kMicrosecond);

Manifest big_manifest(int64_t tables) {
  Manifest m;
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("L" + std::to_string(i));
  m.label_dict = LabelDict::from_names(names);
  HllSketch sketch;
  sketch.precision = 10;
  sketch.registers.assign(1024, 3);
  const auto bytes = sketch.encode();
  for (int64_t i = 0; i < tables; ++i) {
    SstDescriptor d;
    if (i % 4 == 3) {
      d.kind = i % 8 == 3 ? SstKind::EdgesFwd : SstKind::EdgesInv;
      d.scope = "T" + std::to_string(i % 10);
      d.row_count = 1000;
      kind_stats::EdgesStats e;
      e.key_count = 100;
      e.degree_histogram.sum_degree = 1000;
      e.degree_histogram.max_degree = 40;
      d.kind_specific.value = e;
    } else {
      d.kind = SstKind::Nodes;
      d.scope = names[i % 50];
      d.row_count = 1000;
      d.kind_specific.value = kind_stats::NodesStats{10};
      d.property_stats = {PropertyColumnStats{"prop_age", 5, StatScalar{StatScalar::Int64{1}},
                                              StatScalar{StatScalar::Int64{90}}, bytes},
                          PropertyColumnStats{"prop_name", 0, std::nullopt, std::nullopt, bytes}};
    }
    m.ssts.push_back(std::move(d));
  }
  return m;
}

void BM_CollectStatistics(benchmark::State& state) {
  const Manifest m = big_manifest(state.range(0));
  for (auto _ : state) {
    auto s = plan::PlannerStatistics::collect(m);
    benchmark::DoNotOptimize(s);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CollectStatistics)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_CopyDescriptorsBaseline(benchmark::State& state) {
  const Manifest m = big_manifest(state.range(0));
  for (auto _ : state) {
    auto copy = m.ssts;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyDescriptorsBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
