// Cost of the Cypher write operators over an in-memory namespace: unique
// CREATEs one statement at a time (against the same CREATEs without a
// unique declaration), one large UNWIND CREATE, and MERGE of existing keys.

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "core/uuid.h"
#include "query/exec/write/writer.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/plan/lower.h"
#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/memory_store.h"
#include "storage/session/writer_session.h"

namespace {

using namespace velk;

std::unique_ptr<WriterSession> open_session(bool unique_key) {
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  if (unique_key) {
    Uuid writer = Uuid::new_v7();
    auto base = manifest::bootstrap(store, writer);
    Manifest next = base->manifest.next_version(writer);
    for (const char* label : {"Person", "K"}) {
      LabelDef& def = next.schema.labels[label];
      def.name = label;
      PropertyDef p;
      p.name = label == std::string_view("K") ? "k" : "id";
      p.data_type = DataType(DataTypeKind::Int64);
      p.nullable = true;
      p.unique = true;
      def.properties.push_back(p);
    }
    if (!manifest::publish(next, store, ManifestWriter{writer, base->manifest.epoch}, *base)) std::abort();
  }
  auto s = WriterSession::open(store);
  if (!s) std::abort();
  return std::move(*s);
}

plan::LogicalPlan lower(std::string_view text) {
  auto stmt = parser::parse_text(text);
  auto plan = plan::lower::lower_union(*stmt, true);
  if (!plan) std::abort();
  return std::move(*plan);
}

void run(const plan::LogicalPlan& plan, WriterSession& session, const exec::Params& params) {
  writer::WriteContext ctx;
  auto rows = writer::execute_write(plan, session, params, ctx, plan::build_exec_context(plan), false);
  if (!rows) std::abort();
}

// 100k statements of one CREATE each; arg 1: Person.id is declared unique.
void BM_SingleNodeCreates(benchmark::State& state) {
  constexpr int64_t kRows = 100000;
  const plan::LogicalPlan plan = lower("CREATE (:Person {id: $id})");
  for (auto _ : state) {
    state.PauseTiming();
    auto session = open_session(state.range(0) != 0);
    state.ResumeTiming();
    for (int64_t i = 0; i < kRows; ++i) {
      run(plan, *session, exec::Params{{"id", exec::RuntimeValue::integer(i)}});
    }
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SingleNodeCreates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UnwindCreate10k(benchmark::State& state) {
  const plan::LogicalPlan plan = lower("UNWIND range(0, 9999) AS i CREATE (:Person {id: i})");
  for (auto _ : state) {
    state.PauseTiming();
    auto session = open_session(state.range(0) != 0);
    state.ResumeTiming();
    run(plan, *session, {});
    state.PauseTiming();
    session.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_UnwindCreate10k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// MERGE of 10k keys that all exist (committed), through the unique index.
void BM_MergeExisting10k(benchmark::State& state) {
  auto session = open_session(true);
  run(lower("UNWIND range(0, 9999) AS i CREATE (:K {k: i})"), *session, {});
  if (!session->commit_batch()) std::abort();
  const plan::LogicalPlan plan = lower("UNWIND range(0, 9999) AS i MERGE (n:K {k: i}) ON MATCH SET n.seen = true");
  for (auto _ : state) {
    run(plan, *session, {});
    state.PauseTiming();
    session->discard_staged();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_MergeExisting10k)->Unit(benchmark::kMillisecond);

}  // namespace
