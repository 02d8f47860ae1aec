// The executors over a memtable graph, each beside a baseline run on the
// same data in the same process: a 2-hop count on a power-law graph against
// a loop over adjacency vectors, from one start and over every start;
// `*1..4` path enumeration against a recursive trail walk; shortest paths
// between random pairs against a plain BFS; the top 10 of 1M rows against
// std::partial_sort; a grouped two-property aggregation over a label
// against decoding the same two fields of the same records. Then the
// factorised executor: triangle and 4-cycle counts through the leapfrog join
// against the row executor's expansion chain and a count over adjacency
// vectors; the bytes a factorised 2-hop and 3-hop fan-out holds against the
// same rows flattened; a global 2-hop count on a graph of edges / 5 nodes,
// and on that graph's tables the build of their dense adjacency against
// decoding its edge tables.
//
// VELKDB_EXEC_BENCH_EDGES sets the number of edges (default 100000; 1000000
// for the full-size run); VELKDB_EXEC_BENCH_PEOPLE the number of people of
// the aggregation (default 200000). Peak memory is the process's: run one
// benchmark per process (--benchmark_filter) to compare it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

#include "core/json_reader.h"
#include "query/exec/walker/factor.h"
#include "query/exec/walker/walker.h"
#include "query/exec/walker/walker_limits.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "query/plan/lower.h"
#include "storage/lsm/flush_driver.h"
#include "storage/session/writer_session.h"
#include "storage/store/memory_store.h"
#include "storage/cache_base/cache_config.h"
#include "storage/memtable/memtable_adjacency.h"
#include "storage/snapshot/snapshot.h"
#include "storage/snapshot/table_seam.h"
#include "storage/record/write_record.h"

namespace velk {
namespace {

NodeId nth(uint64_t i) {
  Uuid::Bytes b{};
  for (int k = 0; k < 8; ++k) b[8 + k] = static_cast<uint8_t>(i >> (56 - 8 * k));
  b[0] = 1;
  return NodeId(b);
}

uint64_t edge_count() {
  const char* v = std::getenv("VELKDB_EXEC_BENCH_EDGES");
  if (!v) return 100000;
  uint64_t n = std::strtoull(v, nullptr, 10);
  return n ? n : 100000;
}

// A namespace held in a memtable alone, one label, and its snapshot.
struct MemtableNamespace {
  MemtableMap memtable;
  std::shared_ptr<ResolvedManifest> manifest = std::make_shared<ResolvedManifest>();
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  std::shared_ptr<MemtableIndexState> state = std::make_shared<MemtableIndexState>(1);
  EngineCaches caches{std::nullopt, nullptr, std::make_shared<NodeCache>(256u << 20)};
  LabelDict labels;

  explicit MemtableNamespace(std::string label) : labels(LabelDict::from_names({std::move(label)})) {
    manifest->manifest.label_dict = labels;
  }

  Snapshot snap() const { return snap_over(manifest); }
  // A snapshot over `version` in place of the namespace's manifest state.
  Snapshot snap_over(std::shared_ptr<const ResolvedManifest> version) const {
    SnapshotSource s;
    s.store = &store;
    s.manifest_state = std::move(version);
    s.memtable_map = &memtable;
    s.working_labels = &labels;
    s.memtable = state;
    s.caches = &caches;
    return Snapshot::capture(s);
  }

  // With VELKDB_EXEC_BENCH_FLUSHED=1 the graph is read from level-0 tables:
  // the memtable is flushed onto a namespace bootstrapped in the store.
  void flush_if_asked() {
    const char* v = std::getenv("VELKDB_EXEC_BENCH_FLUSHED");
    if (!v || std::string(v) != "1") return;
    auto session = WriterSession::open(store).value();
    ResolvedManifest base = *session->current();
    base.manifest.label_dict = labels;
    FlushOptions options;
    options.build = build_flush_tables;
    auto flushed = flush_memtable(base.manifest.schema, ManifestWriter{session->writer_id(), session->epoch()}, base,
                                  memtable, store, options);
    if (!flushed) {
      std::fprintf(stderr, "flush failed: %s\n", flushed.error().error.to_string().c_str());
      std::abort();
    }
    manifest = std::make_shared<ResolvedManifest>(std::move(flushed->manifest));
    memtable = MemtableMap();
    // Tables are read through the engine's caches, as a client reads them.
    caches = EngineCaches::from_environment();
    // The caches keep only the tables of a published manifest, as a
    // session's flush tells them.
    if (caches.cache_set) caches.cache_set->retain_live_paths(store, manifest->manifest);
  }
};

struct Graph : MemtableNamespace {
  size_t nodes = 0;
  std::vector<std::vector<uint32_t>> out;

  Graph() : Graph(std::max<uint64_t>(edge_count() / 8, 16), edge_count()) {}
  Graph(uint64_t node_count, uint64_t edges) : MemtableNamespace("P") {
    nodes = node_count;
    out.resize(nodes);
    uint64_t lsn = 1;
    for (uint64_t i = 0; i < nodes; ++i) {
      auto payload = NodeWriteRecord{PropertyMap{{"k", Value::i64(static_cast<int64_t>(i))}}, 1, {0}}.to_json();
      memtable.insert(MemKey::node(nth(i)), lsn++, *payload);
    }
    // Preferential attachment: targets drawn from earlier edge endpoints, so
    // a few hubs collect most edges.
    std::mt19937_64 rng(7);
    std::vector<uint32_t> ends{0, 1};
    auto empty = encode_edge_write_record(PropertyMap{}, 1);
    uint64_t made = 0;
    while (made < edges) {
      uint32_t src = static_cast<uint32_t>(rng() % nodes);
      uint32_t dst = rng() % 2 ? ends[rng() % ends.size()] : static_cast<uint32_t>(rng() % nodes);
      if (src == dst) continue;
      if (memtable.get(MemKey::edge("T", nth(src), nth(dst)))) continue;
      memtable.insert(MemKey::edge("T", nth(src), nth(dst)), lsn++, *empty);
      out[src].push_back(dst);
      ends.push_back(src);
      ends.push_back(dst);
      ++made;
    }
    for (auto& v : out) std::sort(v.begin(), v.end());
    flush_if_asked();
  }
};

const Graph& graph() {
  static const Graph g;
  return g;
}

// 200,000 nodes for 1M edges at full size.
const Graph& sparse_graph() {
  static const Graph g(std::max<uint64_t>(edge_count() / 5, 16), edge_count());
  return g;
}

plan::LogicalPlan lower(std::string_view text) {
  auto stmt = parser::parse_text(text);
  auto plan = plan::lower::lower_union(*stmt, true);
  return std::move(*plan);
}

// Rewritten by the optimiser as a statement from Python is.
plan::LogicalPlan optimized(std::string_view text) {
  auto stmt = parser::parse_text(text);
  return std::move(*plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{}));
}

// A node with a few dozen out-edges: the start of the enumerations.
uint32_t busy_node() {
  const Graph& g = graph();
  uint32_t best = 0;
  for (uint32_t i = 0; i < g.nodes; ++i) {
    if (g.out[i].size() >= 4 && g.out[i].size() <= 12) return i;
    if (g.out[i].size() > g.out[best].size()) best = i;
  }
  return best;
}

// What a statement from Python runs with: no deadline, the memory budget.
const runtime::QueryContext* statement_limits() {
  static const runtime::QueryContext limits = [] {
    runtime::QueryContext q;
    q.memory_budget = runtime::query_memory_budget();
    return q;
  }();
  return &limits;
}

exec::Params id_params(std::initializer_list<std::pair<const char*, uint32_t>> ids) {
  exec::Params p;
  for (auto [name, i] : ids) p.insert(name, exec::RuntimeValue::string(fmt::format("{}", nth(i))));
  return p;
}

void BM_TwoHopCount(benchmark::State& state) {
  const Graph& g = graph();
  Snapshot snap = g.snap();
  auto plan = lower("MATCH (a:P {_id: $a})-[:T]->(b)-[:T]->(c) RETURN count(*) AS n");
  std::vector<uint32_t> starts;
  for (uint32_t i = 0; i < g.nodes && starts.size() < 64; i += static_cast<uint32_t>(g.nodes / 64)) starts.push_back(i);
  size_t next = 0;
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, id_params({{"a", starts[next++ % starts.size()]}}), statement_limits(), exec::walker::Executor::Rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TwoHopCount);

void BM_TwoHopCountBaseline(benchmark::State& state) {
  const Graph& g = graph();
  std::vector<uint32_t> starts;
  for (uint32_t i = 0; i < g.nodes && starts.size() < 64; i += static_cast<uint32_t>(g.nodes / 64)) starts.push_back(i);
  size_t next = 0;
  for (auto _ : state) {
    uint64_t n = 0;
    for (uint32_t b : g.out[starts[next++ % starts.size()]]) n += g.out[b].size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TwoHopCountBaseline);

void BM_GlobalTwoHopCount(benchmark::State& state) {
  Snapshot snap = graph().snap();
  auto plan = lower("MATCH (a)-[:T]->(b)-[:T]->(c) RETURN count(*) AS n");
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, {}, statement_limits());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_GlobalTwoHopCount)->Unit(benchmark::kMillisecond);

void BM_GlobalTwoHopCountBaseline(benchmark::State& state) {
  const Graph& g = graph();
  for (auto _ : state) {
    uint64_t n = 0;
    for (const auto& bs : g.out) {
      for (uint32_t b : bs) n += g.out[b].size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GlobalTwoHopCountBaseline)->Unit(benchmark::kMillisecond);

void BM_VarLength1To4(benchmark::State& state) {
  Snapshot snap = graph().snap();
  auto plan = lower("MATCH (a:P {_id: $a})-[:T*1..4]->(b) RETURN count(*) AS n");
  auto params = id_params({{"a", busy_node()}});
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, params, statement_limits(), exec::walker::Executor::Rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_VarLength1To4)->Unit(benchmark::kMillisecond);

void BM_VarLength1To4Baseline(benchmark::State& state) {
  const Graph& g = graph();
  const uint32_t start = busy_node();
  for (auto _ : state) {
    // The graph has no parallel edges, so a trail never repeats a (node,
    // next) pair on its path.
    uint64_t n = 0;
    std::vector<std::pair<uint32_t, uint32_t>> used;
    std::function<void(uint32_t, int)> walk = [&](uint32_t v, int depth) {
      for (uint32_t w : g.out[v]) {
        if (std::find(used.begin(), used.end(), std::pair{v, w}) != used.end()) continue;
        ++n;
        if (depth < 4) {
          used.emplace_back(v, w);
          walk(w, depth + 1);
          used.pop_back();
        }
      }
    };
    walk(start, 1);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_VarLength1To4Baseline)->Unit(benchmark::kMillisecond);

void BM_ShortestPath(benchmark::State& state) {
  const Graph& g = graph();
  Snapshot snap = g.snap();
  auto plan = lower("MATCH (a:P {_id: $a}), (b:P {_id: $b}) MATCH p = shortestPath((a)-[:T*..6]->(b)) RETURN length(p) AS n");
  std::mt19937 rng(3);
  for (auto _ : state) {
    auto rows = exec::walker::execute(
        plan, snap, id_params({{"a", static_cast<uint32_t>(rng() % g.nodes)}, {"b", static_cast<uint32_t>(rng() % g.nodes)}}),
        statement_limits(), exec::walker::Executor::Rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ShortestPath)->Unit(benchmark::kMicrosecond);

void BM_ShortestPathBaseline(benchmark::State& state) {
  const Graph& g = graph();
  std::mt19937 rng(3);
  for (auto _ : state) {
    const uint32_t s = rng() % g.nodes, t = rng() % g.nodes;
    std::vector<int> dist(g.nodes, -1);
    std::deque<uint32_t> q{s};
    dist[s] = 0;
    while (!q.empty() && dist[t] < 0) {
      uint32_t v = q.front();
      q.pop_front();
      if (dist[v] == 6) break;
      for (uint32_t w : g.out[v]) {
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          q.push_back(w);
        }
      }
    }
    benchmark::DoNotOptimize(dist[t]);
  }
}
BENCHMARK(BM_ShortestPathBaseline)->Unit(benchmark::kMicrosecond);

void BM_Top10Of1M(benchmark::State& state) {
  Snapshot snap = graph().snap();
  auto plan = lower("UNWIND range(1, 1000000) AS x RETURN x ORDER BY (x * 7919) % 1000003 DESC LIMIT 10");
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, {}, statement_limits(), exec::walker::Executor::Rows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_Top10Of1M)->Unit(benchmark::kMillisecond);

void BM_Top10Of1MBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> v(1000000);
    for (int64_t i = 0; i < 1000000; ++i) v[i] = ((i + 1) * 7919) % 1000003;
    std::partial_sort(v.begin(), v.begin() + 10, v.end(), std::greater<>());
    benchmark::DoNotOptimize(v[0]);
  }
}
BENCHMARK(BM_Top10Of1MBaseline)->Unit(benchmark::kMillisecond);

// People with a handful of properties each, of which the aggregation reads
// two.
struct People : MemtableNamespace {
  std::vector<SharedBytes> records;  // the memtable's payloads, for the baseline

  People() : MemtableNamespace("Person") {
    const char* v = std::getenv("VELKDB_EXEC_BENCH_PEOPLE");
    const uint64_t n = v && std::strtoull(v, nullptr, 10) ? std::strtoull(v, nullptr, 10) : 200000;
    const char* cities[] = {"Oslo", "Lima", "Pune", "Kyiv", "Graz", "Cork", "Nice", "Baku"};
    for (uint64_t i = 0; i < n; ++i) {
      PropertyMap props{{"age", Value::i64(static_cast<int64_t>(18 + i % 60))},
                        {"city", Value::str(cities[i % 8])},
                        {"email", Value::str(fmt::format("person{}@example.org", i))},
                        {"name", Value::str(fmt::format("Person {}", i))},
                        {"score", Value::f64(static_cast<double>(i % 1000) / 7.0)}};
      auto payload = NodeWriteRecord{std::move(props), 1, {0}}.to_json();
      records.push_back(*payload);
      memtable.insert(MemKey::node(nth(i)), i + 1, *payload);
    }
  }
};

const People& people() {
  static const People p;
  return p;
}

void BM_LabelAggregation(benchmark::State& state) {
  Snapshot snap = people().snap();
  auto plan = optimized("MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age");
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, {}, statement_limits());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LabelAggregation)->Unit(benchmark::kMillisecond);

// Walks one record's JSON, skipping every value but the tagged ones of
// the properties `a` and `b`, whose reader (at the tag's payload) goes to
// `read(is_a, reader)`.
template <class Read>
void read_two_fields(std::string_view record, std::string_view a, std::string_view b, Read&& read) {
  json::Reader r(record);
  (void)r.begin_object();
  while (auto key = r.next_key()) {
    if (!*key) break;
    if (**key != "properties") {
      (void)r.skip_value();
      continue;
    }
    (void)r.begin_object();
    while (auto name = r.next_key()) {
      if (!*name) break;
      if (**name == a || **name == b) {
        const bool is_a = **name == a;
        // One tagged value: {"Tag": payload}.
        (void)r.begin_object();
        (void)r.next_key();
        read(is_a, r);
        (void)r.next_key();
      } else {
        (void)r.skip_value();
      }
    }
  }
}

// The rows a projection of two properties hands to the client, against the
// same two fields decoded from the same records into two columns.
void BM_LabelProjection(benchmark::State& state) {
  Snapshot snap = people().snap();
  auto plan = optimized("MATCH (p:Person) RETURN p.name AS name, p.age AS age");
  for (auto _ : state) {
    auto rows = exec::walker::execute(plan, snap, {}, statement_limits());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LabelProjection)->Unit(benchmark::kMillisecond);

// The same projection into the result columns a Cypher statement returns.
void BM_LabelProjectionColumns(benchmark::State& state) {
  Snapshot snap = people().snap();
  auto plan = optimized("MATCH (p:Person) RETURN p.name AS name, p.age AS age");
  const std::vector<std::string> columns{"name", "age"};
  for (auto _ : state) {
    auto table = exec::walker::execute_table(plan, snap, {}, columns, statement_limits());
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_LabelProjectionColumns)->Unit(benchmark::kMillisecond);

void BM_LabelProjectionBaseline(benchmark::State& state) {
  const People& p = people();
  for (auto _ : state) {
    std::vector<std::string> names;
    std::vector<int64_t> ages;
    names.reserve(p.records.size());
    ages.reserve(p.records.size());
    for (const SharedBytes& record : p.records) {
      read_two_fields(*record, "name", "age", [&](bool is_name, json::Reader& r) {
        if (is_name) {
          names.emplace_back(*r.read_str());
        } else {
          ages.push_back(*r.read_i64());
        }
      });
    }
    benchmark::DoNotOptimize(names);
    benchmark::DoNotOptimize(ages);
  }
}
BENCHMARK(BM_LabelProjectionBaseline)->Unit(benchmark::kMillisecond);

// Walks every record's JSON once, decoding `city` and `age` and skipping the
// rest, into a small hash of groups.
void BM_LabelAggregationBaseline(benchmark::State& state) {
  const People& p = people();
  for (auto _ : state) {
    std::unordered_map<std::string, std::pair<int64_t, int64_t>> groups;
    for (const SharedBytes& record : p.records) {
      std::string city;
      int64_t age = 0;
      read_two_fields(*record, "city", "age", [&](bool is_city, json::Reader& r) {
        if (is_city) {
          city = std::string(*r.read_str());
        } else {
          age = *r.read_i64();
        }
      });
      auto& g = groups[city];
      ++g.first;
      g.second += age;
    }
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_LabelAggregationBaseline)->Unit(benchmark::kMillisecond);

plan::LogicalPlan optimize_wcoj(std::string_view text) {
  auto stmt = parser::parse_text(text);
  plan::optimize::Switches on{[] { return true; }, [] { return true; }};
  return std::move(*plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics{}, on));
}

int64_t count_of(const exec::ExecResult<std::vector<exec::Row>>& rows) {
  if (!rows) std::fprintf(stderr, "query failed: %s\n", rows.error().to_string().c_str());
  if (!rows || rows->size() != 1) return -1;
  return *rows->front().get("n")->as_integer();
}

constexpr const char* kTriangles = "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:P)-[:T]->(a) RETURN count(*) AS n";
constexpr const char* kSquares = "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:P)-[:T]->(d:P)-[:T]->(a) RETURN count(*) AS n";

void run_count(benchmark::State& state, const plan::LogicalPlan& plan, exec::walker::Executor executor) {
  Snapshot snap = graph().snap();
  int64_t n = 0;
  for (auto _ : state) {
    n = count_of(exec::walker::execute(plan, snap, {}, statement_limits(), executor));
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_TrianglesRowChain(benchmark::State& state) { run_count(state, lower(kTriangles), exec::walker::Executor::Rows); }
BENCHMARK(BM_TrianglesRowChain)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TrianglesLeapfrog(benchmark::State& state) {
  run_count(state, optimize_wcoj(kTriangles), exec::walker::Executor::Factorized);
}
BENCHMARK(BM_TrianglesLeapfrog)->Unit(benchmark::kMillisecond);

// Directed closed walks of `length` relationships over sorted adjacency
// vectors, every rotation counted, as the pattern counts them.
uint64_t closed_walks(const Graph& g, int length) {
  uint64_t n = 0;
  auto step = [&](auto& self, uint32_t start, uint32_t v, int left) -> void {
    if (left == 1) {
      n += std::binary_search(g.out[v].begin(), g.out[v].end(), start);
      return;
    }
    for (uint32_t w : g.out[v]) self(self, start, w, left - 1);
  };
  for (uint32_t a = 0; a < g.nodes; ++a) step(step, a, a, length);
  return n;
}

void cycles_baseline(benchmark::State& state, int length) {
  uint64_t n = 0;
  for (auto _ : state) {
    n = closed_walks(graph(), length);
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
}

void BM_TrianglesBaseline(benchmark::State& state) { cycles_baseline(state, 3); }
BENCHMARK(BM_TrianglesBaseline)->Unit(benchmark::kMillisecond);

void BM_SquaresRowChain(benchmark::State& state) { run_count(state, lower(kSquares), exec::walker::Executor::Rows); }
BENCHMARK(BM_SquaresRowChain)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SquaresLeapfrog(benchmark::State& state) {
  run_count(state, optimize_wcoj(kSquares), exec::walker::Executor::Factorized);
}
BENCHMARK(BM_SquaresLeapfrog)->Unit(benchmark::kMillisecond);

void BM_SquaresBaseline(benchmark::State& state) { cycles_baseline(state, 4); }
BENCHMARK(BM_SquaresBaseline)->Unit(benchmark::kMillisecond);

// Heap bytes in use: what a result holds once it is built.
uint64_t heap_in_use() { return mallinfo2().uordblks; }

// The factorised result of a fan-out from the node with the most
// relationships against the same rows flattened: heap bytes held by each,
// measured apart.
void fan_out_bytes(benchmark::State& state, std::string_view text) {
  const Graph& g = graph();
  uint32_t hub = 0;
  for (uint32_t i = 0; i < g.nodes; ++i) {
    if (g.out[i].size() > g.out[hub].size()) hub = i;
  }
  Snapshot snap = g.snap();
  exec::Params params = id_params({{"a", hub}});
  const plan::LogicalPlan plan = lower(text);
  const plan::LogicalPlan& match = *plan.as<plan::Project>()->input;
  const plan::ExecContext context = plan::build_exec_context(plan);
  const exec::walker::ExecEnv env{snap, params, context, nullptr};
  uint64_t factor_bytes = 0, row_bytes = 0, rows = 0;
  // Node reads fill the caches once; only the results are measured.
  benchmark::DoNotOptimize(exec::walker::execute_plan(match, env, nullptr));
  for (auto _ : state) {
    const uint64_t before = heap_in_use();
    auto result = exec::factor::execute(match, env, nullptr);
    factor_bytes = heap_in_use() - before;
    rows = result->leaves.size();
    result = exec::FactorizedResult{};
    const uint64_t flat_before = heap_in_use();
    auto flat = exec::walker::execute_plan(match, env, nullptr);
    row_bytes = heap_in_use() - flat_before;
    benchmark::DoNotOptimize(flat);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["factor_bytes"] = static_cast<double>(factor_bytes);
  state.counters["row_bytes"] = static_cast<double>(row_bytes);
  state.counters["rows_over_factor"] = factor_bytes ? static_cast<double>(row_bytes) / factor_bytes : 0;
}

void BM_FanOut2HopBytes(benchmark::State& state) {
  fan_out_bytes(state, "MATCH (a:P {_id: $a})-[:T]-(b)-[:T]-(c) RETURN c");
}
BENCHMARK(BM_FanOut2HopBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FanOut3HopBytes(benchmark::State& state) {
  fan_out_bytes(state, "MATCH (a:P {_id: $a})-[:T]-(b)-[:T]-(c)-[:T]->(d) RETURN d");
}
BENCHMARK(BM_FanOut3HopBytes)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr const char* kGlobalTwoHops = "MATCH (a:P)-[:T]->()-[:T]->(c) RETURN count(*) AS n";

// The process's peak resident size so far: the graph, then whatever the
// largest run held. The factorised run goes first so that its peak is not
// hidden by the row executor's.
double peak_rss_mb() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The process's first run also builds what later runs over the same
// memtable version reuse (the dense adjacency and node states): it is
// reported apart, as first_run_ms.
void global_two_hops(benchmark::State& state, exec::walker::Executor executor) {
  Snapshot snap = sparse_graph().snap();
  const plan::LogicalPlan plan = lower(kGlobalTwoHops);
  const double rss_before = peak_rss_mb();
  static std::unordered_map<int, double> first_run_ms;
  const auto first = std::chrono::steady_clock::now();
  int64_t n = count_of(exec::walker::execute(plan, snap, {}, statement_limits(), executor));
  first_run_ms.try_emplace(static_cast<int>(executor),
                           std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());
  state.counters["first_run_ms"] = first_run_ms[static_cast<int>(executor)];
  for (auto _ : state) {
    n = count_of(exec::walker::execute(plan, snap, {}, statement_limits(), executor));
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["peak_growth_mb"] = peak_rss_mb() - rss_before;
}

void BM_SparseTwoHopCountBaseline(benchmark::State& state) {
  const Graph& g = sparse_graph();
  uint64_t n = 0;
  for (auto _ : state) {
    n = 0;
    for (uint32_t a = 0; a < g.nodes; ++a) {
      for (uint32_t b : g.out[a]) n += g.out[b].size();
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["count"] = static_cast<double>(n);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_SparseTwoHopCountBaseline)->Unit(benchmark::kMillisecond);

void BM_SparseTwoHopCountFactorised(benchmark::State& state) {
  global_two_hops(state, exec::walker::Executor::Factorized);
}
BENCHMARK(BM_SparseTwoHopCountFactorised)->Unit(benchmark::kMillisecond);

void BM_SparseTwoHopCountRows(benchmark::State& state) { global_two_hops(state, exec::walker::Executor::Rows); }
BENCHMARK(BM_SparseTwoHopCountRows)->Unit(benchmark::kMillisecond);

// Building the dense adjacency of the tables once more for every iteration
// (a copy of the manifest state is a version no earlier build is kept for),
// against decoding the same forward edge tables alone. Needs
// VELKDB_EXEC_BENCH_FLUSHED=1. Reports the adjacency's bytes beside the
// cache budgets it would have to fit in if it were charged to one.
// The sparse graph when it was flushed into tables; else the benchmark is
// skipped.
const Graph* flushed_sparse_graph(benchmark::State& state) {
  const Graph& g = sparse_graph();
  if (!g.manifest->manifest.ssts.empty()) return &g;
  state.SkipWithError("needs VELKDB_EXEC_BENCH_FLUSHED=1");
  return nullptr;
}

void BM_TableAdjacencyBuild(benchmark::State& state) {
  const Graph* g = flushed_sparse_graph(state);
  if (!g) return;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Snapshot snap = g->snap_over(std::make_shared<ResolvedManifest>(*g->manifest));
    auto built = snap.table_adjacency(uint64_t{1} << 40, statement_limits());
    if (!built || !*built) {
      state.SkipWithError("no adjacency built");
      return;
    }
    bytes = (*built)->bytes();
  }
  const auto& budgets = cache_config::cache_budgets();
  state.counters["adjacency_mib"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["adjacency_budget_mib"] = static_cast<double>(budgets.adjacency) / (1 << 20);
  state.counters["cache_total_mib"] = static_cast<double>(budgets.total_bytes) / (1 << 20);
}
BENCHMARK(BM_TableAdjacencyBuild)->Unit(benchmark::kMillisecond);

void BM_TableAdjacencyBuildBaseline(benchmark::State& state) {
  const Graph* g = flushed_sparse_graph(state);
  if (!g) return;
  Snapshot snap = g->snap();
  std::vector<size_t> positions;
  for (size_t p = 0; p < g->manifest->manifest.ssts.size(); ++p) {
    if (g->manifest->manifest.ssts[p].kind == SstKind::EdgesFwd) positions.push_back(p);
  }
  for (auto _ : state) {
    std::vector<std::pair<NodeId, NodeId>> edges;
    auto read = table_reads::for_each_edge_row(snap, positions, nullptr,
                                               [&](size_t, const NodeId& src, const NodeId& dst, uint64_t, bool) {
                                                 edges.emplace_back(src, dst);
                                               });
    if (!read) {
      state.SkipWithError("edge tables unreadable");
      return;
    }
    benchmark::DoNotOptimize(edges);
  }
}
BENCHMARK(BM_TableAdjacencyBuildBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velk
