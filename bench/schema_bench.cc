// Uniqueness under the schema commands: the first unique check after a
// session opens on a large label (one scan fills the constraint's table)
// against the later checks that the table answers, with building a plain
// hash set of the same keys as the baseline; and 100k CREATE statements
// under a uniqueness constraint against the same without one.
//
// VELKDB_BENCH_UNIQUE_NODES sets the label size (default 100000; use
// 1000000 for the full-size run).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/env.h"
#include "query/exec/write/writer.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/plan/lower.h"
#include "query/schema/schema_commands.h"
#include "storage/store/memory_store.h"
#include "storage/session/writer_session.h"

namespace {

using namespace velk;

uint64_t label_size() {
  const char* v = std::getenv("VELKDB_BENCH_UNIQUE_NODES");
  if (!v) return 100000;
  return env::parse_u64(v).value_or(100000);
}

NodeId node(uint64_t i) {
  Uuid::Bytes b{};
  for (int k = 0; k < 8; ++k) b[15 - k] = static_cast<uint8_t>(i >> (8 * k));
  b[0] = 1;
  return NodeId(b);
}

std::string email(uint64_t i) { return "user" + std::to_string(i) + "@example.com"; }

std::unique_ptr<WriterSession> open(const StoreHandle& store) {
  auto s = WriterSession::open(store);
  if (!s) std::abort();
  return std::move(*s);
}

void schema_command(WriterSession& s, std::string_view text) {
  auto stmt = parser::parse_text(text);
  if (!stmt) std::abort();
  if (!query::schema::execute_schema_command(s, s.caches().cache_set.value_or(client_cache_set(1 << 20)), stmt->query.clauses.at(0))) std::abort();
}

// A namespace whose Person label holds `n` committed nodes with distinct
// emails under a uniqueness constraint.
StoreHandle populated_store(uint64_t n) {
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  auto s = open(store);
  schema_command(*s, "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE");
  constexpr uint64_t kBatch = 100000;
  for (uint64_t i = 0; i < n; ++i) {
    PropertyMap p;
    p.insert("email", Value::str(email(i)));
    if (!s->upsert_node("Person", node(i), NodeWriteRecord{std::move(p), 0, {}})) std::abort();
    if ((i + 1) % kBatch == 0 && !s->commit_batch()) std::abort();
  }
  if (!s->commit_batch()) std::abort();
  return store;
}

const StoreHandle& shared_store() {
  static const StoreHandle store = populated_store(label_size());
  return store;
}

using Pairs = std::vector<std::pair<std::string, Value>>;

// One check on a fresh session: the scan plus the table's installation.
void BM_FirstUniqueCheckAfterOpen(benchmark::State& state) {
  const StoreHandle& store = shared_store();
  const Pairs probe{{"email", Value::str(email(label_size() / 2))}};
  for (auto _ : state) {
    state.PauseTiming();
    auto s = open(store);
    state.ResumeTiming();
    auto owner = s->unique_owner_for_write("Person", probe, std::nullopt);
    if (!owner || owner->kind != UniqueOwner::Kind::Owned) std::abort();
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(label_size()));
}
BENCHMARK(BM_FirstUniqueCheckAfterOpen)->Unit(benchmark::kMillisecond)->Iterations(3);

// Checks after the first: answered by the table, no scan.
void BM_LaterUniqueChecks(benchmark::State& state) {
  auto s = open(shared_store());
  const uint64_t n = label_size();
  std::vector<Pairs> probes;
  for (uint64_t i = 0; i < 1000; ++i) probes.push_back({{"email", Value::str(email(i * 7919 % (2 * n)))}});
  if (!s->unique_owner_for_write("Person", probes[0], std::nullopt)) std::abort();
  for (auto _ : state) {
    for (const Pairs& p : probes) benchmark::DoNotOptimize(s->unique_owner_for_write("Person", p, std::nullopt));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LaterUniqueChecks);

// Baseline: a plain hash set of the same keys.
void BM_Baseline_HashSetOfKeys(benchmark::State& state) {
  const uint64_t n = label_size();
  for (auto _ : state) {
    std::unordered_set<std::string> set;
    set.reserve(n);
    for (uint64_t i = 0; i < n; ++i) set.insert(email(i));
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Baseline_HashSetOfKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100k statements of one CREATE each; arg 1: under a uniqueness constraint.
void BM_CreatesUnderConstraint(benchmark::State& state) {
  constexpr int64_t kRows = 100000;
  auto stmt = parser::parse_text("CREATE (:Person {id: $id})");
  auto plan = plan::lower::lower_union(*stmt, true);
  if (!plan) std::abort();
  const plan::ExecContext ctx = plan::build_exec_context(*plan);
  for (auto _ : state) {
    state.PauseTiming();
    StoreHandle store{InMemoryStore::create(), "", "bench"};
    auto s = open(store);
    if (state.range(0) != 0) schema_command(*s, "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.id IS UNIQUE");
    state.ResumeTiming();
    for (int64_t i = 0; i < kRows; ++i) {
      writer::WriteContext wctx;
      auto rows = writer::execute_write(*plan, *s, exec::Params{{"id", exec::RuntimeValue::integer(i)}}, wctx, ctx,
                                        false);
      if (!rows) std::abort();
    }
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_CreatesUnderConstraint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
