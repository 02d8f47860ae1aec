// Cost of the Cypher write operators over an in-memory namespace: unique
// CREATEs one statement at a time (against the same CREATEs without a
// unique declaration), one large UNWIND CREATE, and MERGE of existing keys.
// The bulk forms (UNWIND $rows MERGE / MATCH ... SET, relationship MERGE
// over bound pairs) each run against the same rows through the per-row
// operators in the same run, with the existing nodes in the memtable or
// flushed into tables.

#include <benchmark/benchmark.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>
#include <string_view>

#include "core/uuid.h"
#include "query/cost/planner_statistics.h"
#include "query/exec/walker/walker_graph_values.h"
#include "query/exec/write/write_lookup.h"
#include "query/exec/write/write_merge_batch.h"
#include "query/exec/write/writer.h"
#include "query/optimize/pipeline.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/plan/lower.h"
#include "storage/manifest_store/bootstrap.h"
#include "storage/manifest_store/publish.h"
#include "storage/store/memory_store.h"
#include "storage/session/writer_session.h"

namespace {

using namespace velk;

// A namespace whose labels each declare one unique property.
struct UniqueDecl {
  const char* label;
  const char* property;
  DataTypeKind type;
};
std::unique_ptr<WriterSession> open_with_unique(std::initializer_list<UniqueDecl> decls) {
  StoreHandle store{InMemoryStore::create(), "", "bench"};
  if (decls.size() != 0) {
    Uuid writer = Uuid::new_v7();
    auto base = manifest::bootstrap(store, writer);
    Manifest next = base->manifest.next_version(writer);
    for (const UniqueDecl& d : decls) {
      LabelDef& def = next.schema.labels[d.label];
      def.name = d.label;
      PropertyDef p;
      p.name = d.property;
      p.data_type = DataType(d.type);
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

std::unique_ptr<WriterSession> open_session(bool unique_key) {
  if (!unique_key) return open_with_unique({});
  return open_with_unique({{"Person", "id", DataTypeKind::Int64}, {"K", "k", DataTypeKind::Int64}});
}

plan::LogicalPlan lower(std::string_view text) {
  auto stmt = parser::parse_text(text);
  auto plan = plan::lower::lower_union(*stmt, true);
  if (!plan) std::abort();
  return std::move(*plan);
}

// Lowered and rewritten as the query pipeline does (lookups by unique
// property instead of label scans).
plan::LogicalPlan optimized(std::string_view text, const WriterSession& session) {
  auto stmt = parser::parse_text(text);
  auto plan = plan::optimize::optimize_with_statistics(*stmt, plan::PlannerStatistics::collect(session.manifest()));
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

constexpr int64_t kBulkRows = 100000;

// Drops what an iteration staged, outside the timing.
void discard_untimed(benchmark::State& state, WriterSession& session) {
  state.PauseTiming();
  session.discard_staged();
  state.ResumeTiming();
}

// Person.email and U.id unique (text).
std::unique_ptr<WriterSession> open_email_session() {
  return open_with_unique({{"Person", "email", DataTypeKind::Utf8}, {"U", "id", DataTypeKind::Utf8}});
}

std::string email(int64_t i) { return "person" + std::to_string(i) + "@example.org"; }

// Rows {email, name}; keys below `existing_below` are stored beforehand.
std::vector<exec::RuntimeValue> email_rows(int64_t first) {
  std::vector<exec::RuntimeValue> rows;
  rows.reserve(kBulkRows);
  for (int64_t i = 0; i < kBulkRows; ++i) {
    rows.push_back(exec::RuntimeValue::map(exec::ValueMap{{"email", exec::RuntimeValue::string(email(first + i))},
                                                          {"name", exec::RuntimeValue::string("n")}}));
  }
  return rows;
}

// Moves everything committed into tables.
void flush_all(WriterSession& session) {
  if (!session.flush(session.manifest().schema)) std::abort();
}

// The committed Person nodes 0 .. n-1 (memtable, or tables when `flushed`).
void store_people(WriterSession& session, int64_t n, bool flushed) {
  if (n == 0) return;
  exec::Params params{{"rows", exec::RuntimeValue::list(email_rows(0))}};
  params.get_mut("rows")->as_list_mut()->resize(n);
  run(lower("UNWIND $rows AS r CREATE (:Person {email: r.email})"), session, params);
  if (!session.commit_batch()) std::abort();
  if (flushed) flush_all(session);
}

// Parameters {email, name} of one row's own statement.
exec::Params row_params(const exec::RuntimeValue& item) {
  const exec::ValueMap& row = *item.as_map();
  return exec::Params{{"email", *row.get("email")}, {"name", *row.get("name")}};
}

// Arg 0: all keys new, 1: all stored, 2: half each. Arg 1: 0 = the bulk
// statement, 1 = execute_merge_clause per row (the bulk statement without
// its batching), 2 = one MERGE statement per row. Arg 2: 1 = stored nodes
// flushed.
void BM_BulkMerge(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const bool per_row = state.range(1) == 1;
  const bool per_statement = state.range(1) == 2;
  auto session = open_email_session();
  store_people(*session, mode == 0 ? 0 : mode == 1 ? kBulkRows : kBulkRows / 2, state.range(2) != 0);
  const int64_t first = mode == 0 ? kBulkRows : 0;
  const exec::Params params{{"rows", exec::RuntimeValue::list(email_rows(first))}};
  const plan::LogicalPlan plan = lower("UNWIND $rows AS r MERGE (n:Person {email: r.email}) ON CREATE SET n.name = r.name");
  const plan::Merge& merge = *plan.as<plan::DiscardResult>()->input->as<plan::Merge>();
  const plan::LogicalPlan one = lower("MERGE (n:Person {email: $email}) ON CREATE SET n.name = $name");
  for (auto _ : state) {
    if (per_statement) {
      for (const exec::RuntimeValue& item : *params.get("rows")->as_list()) run(one, *session, row_params(item));
    } else if (per_row) {
      writer::WriteContext ctx;
      for (const exec::RuntimeValue& item : *params.get("rows")->as_list()) {
        exec::Row row;
        row.insert("r", item);
        if (!writer::execute_merge_clause(merge.pattern, merge.on_match, merge.on_create, row, *session, {}, ctx)) {
          std::abort();
        }
      }
    } else {
      run(plan, *session, params);
    }
    discard_untimed(state, *session);
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}
BENCHMARK(BM_BulkMerge)->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

// UNWIND MATCH ... SET over stored keys; arg 0: 1 = per row (lookup, then
// execute_set_clause), 2 = one MATCH ... SET statement per row; arg 1:
// stored nodes flushed.
void BM_BulkSet(benchmark::State& state) {
  const bool per_row = state.range(0) == 1;
  const bool per_statement = state.range(0) == 2;
  auto session = open_email_session();
  store_people(*session, kBulkRows, state.range(1) != 0);
  const exec::Params params{{"rows", exec::RuntimeValue::list(email_rows(0))}};
  const plan::LogicalPlan plan =
      optimized("UNWIND $rows AS r MATCH (n:Person {email: r.email}) SET n.name = r.name", *session);
  const plan::Set& set = *plan.as<plan::DiscardResult>()->input->as<plan::Set>();
  const plan::LogicalPlan one = optimized("MATCH (n:Person {email: $email}) SET n.name = $name", *session);
  for (auto _ : state) {
    if (per_statement) {
      for (const exec::RuntimeValue& item : *params.get("rows")->as_list()) run(one, *session, row_params(item));
    } else if (per_row) {
      writer::WriteContext ctx;
      for (const exec::RuntimeValue& item : *params.get("rows")->as_list()) {
        const Snapshot snap = Snapshot::capture_for_write(*session);
        auto found = writer::lookup_node_for_write("Person", "email", *item.as_map()->get("email"), *session, snap, true);
        if (!found) std::abort();
        if (!*found) continue;
        exec::Row row;
        row.insert("r", item);
        row.insert("n", exec::walker::node_value(std::move(**found)));
        if (!writer::execute_set_clause(set.items, std::move(row), *session, {}, ctx)) std::abort();
      }
    } else {
      run(plan, *session, params);
    }
    discard_untimed(state, *session);
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}
BENCHMARK(BM_BulkSet)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

// 100k MERGE (a)-[:F]->(b) over bound pairs of 1,000 stored nodes, half of
// the pairs already joined; arg 0: without the prepared batch; arg 1: the
// stored nodes and edges flushed.
void BM_BoundRelationshipMerge(benchmark::State& state) {
  const bool per_row = state.range(0) != 0;
  auto session = open_email_session();
  run(lower("UNWIND range(0, 999) AS i CREATE (:U {id: toString(i)})"), *session, {});
  if (!session->commit_batch()) std::abort();
  run(optimized("UNWIND range(0, 49999) AS k MATCH (a:U {id: toString(k % 1000)}), (b:U {id: toString(k / 1000)}) "
                "CREATE (a)-[:F]->(b)",
                *session),
      *session, {});
  if (!session->commit_batch()) std::abort();
  if (state.range(1) != 0) flush_all(*session);
  std::vector<exec::Row> rows;
  {
    const Snapshot snap = Snapshot::capture_for_write(*session);
    auto us = snap.scan_label("U");
    if (!us || us->size() != 1000) std::abort();
    std::vector<exec::RuntimeValue> nodes;
    for (StoredNode& n : *us) nodes.push_back(exec::walker::node_value(std::move(n)));
    std::vector<exec::RuntimeValue> by_id(1000);
    for (auto& v : nodes) by_id[std::stoi(*v.as_node()->properties.get("id")->as_string())] = v;
    for (int64_t k = 0; k < kBulkRows; ++k) {
      exec::Row row;
      row.insert("a", by_id[k % 1000]);
      row.insert("b", by_id[k / 1000]);
      rows.push_back(std::move(row));
    }
  }
  const plan::LogicalPlan plan = lower("MATCH (a), (b) MERGE (a)-[:F]->(b)");
  const plan::Merge* merge = nullptr;
  for (const plan::LogicalPlan* p = &plan; !merge;) {
    if (const auto* d = p->as<plan::DiscardResult>()) {
      p = &*d->input;
    } else {
      merge = p->as<plan::Merge>();
      if (!merge) std::abort();
    }
  }
  for (auto _ : state) {
    writer::WriteContext ctx;
    if (per_row) {
      for (const exec::Row& row : rows) {
        if (!writer::execute_merge_clause(merge->pattern, merge->on_match, merge->on_create, row, *session, {}, ctx)) {
          std::abort();
        }
      }
    } else {
      auto batch = writer::prepare_bound_relationship_merge_batch(merge->pattern, rows, *session, ctx);
      if (!batch || !*batch) std::abort();
      for (size_t i = 0; i < rows.size(); ++i) {
        const writer::MergeBatchRow one{writer::EdgeMergeBatchRow{&(*batch)->keys[i], &(*batch)->existing[i]}};
        if (!writer::execute_merge_clause(merge->pattern, merge->on_match, merge->on_create, rows[i], *session, {}, ctx,
                                          &one)) {
          std::abort();
        }
      }
    }
    if (ctx.relationships_created != 50000) std::abort();
    discard_untimed(state, *session);
  }
  state.SetItemsProcessed(state.iterations() * kBulkRows);
}
BENCHMARK(BM_BoundRelationshipMerge)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
