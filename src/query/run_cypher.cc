#include "query/run_cypher.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include <utility>

#include "query/cost/planner_statistics.h"
#include "query/exec/query_error.h"
#include "query/exec/walker/walker.h"
#include "query/exec/write/write_context.h"
#include "query/exec/write/writer.h"
#include "query/optimize/pipeline.h"
#include "query/parser/lexer.h"
#include "query/parser/parser.h"
#include "query/plan/analyses.h"
#include "query/schema_command.h"
#include "query/short_read.h"
#include "query/statement_cache.h"
#include "core/env.h"
#include "core/env_version.h"
#include "core/profile.h"
#include "core/runtime/stack_thread.h"
#include "storage/snapshot/engine_caches.h"

namespace velk::query {

namespace {

// Statements up to this long run on the caller's stack. Each repetition
// costs a plan level of a few KiB in the deepest pass; the thread of a longer
// statement has room for the parser's limit several times over.
constexpr uint32_t kInlineRepetitions = 64;
// Expression trees up to this tall run on the caller's stack; every pass over
// a tree (lowering, rendering, evaluation) spends a few KiB per level, and a
// caller's thread may have no more than the usual 8 MiB.
constexpr uint32_t kInlineTreeHeight = 48;
// Texts that may nest deeper than this are parsed on the deep stack too:
// parsing spends several KiB per level.
constexpr uint64_t kInlineNesting = 24;
constexpr size_t kDeepStatementStackBytes = size_t{64} << 20;

// Where a statement planned on the caller's stack keeps its plan; null when
// the statement is planned afresh every time.
struct PlanSink {
  StatementCache* statements = nullptr;
  std::string_view text;
  bool multiway = false;
};

CypherResult run_statement(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                           const ast::Statement& statement, const runtime::CancellationToken* cancel,
                           const PlanSink& sink);

CypherError parse_failure(const parser::ParseDiagnostic& d) {
  return CypherError::value(
      fmt::format("Cypher parse error [{}]: {} at {}", parser::name(d.kind), d.message, d.span.to_string()));
}

CypherError execution_failure(const exec::ExecError& e) {
  return CypherError::runtime(fmt::format("Cypher execution error: {}", e.to_string()));
}

// Only a statement of exactly one schema clause, without UNION or EXPLAIN,
// takes the shortcut; anywhere else lowering refuses the clause.
const ast::Clause* sole_schema_clause(const ast::Statement& statement) {
  if (!statement.unions.empty() || statement.explain) return nullptr;
  const auto& clauses = statement.query.clauses;
  if (clauses.size() != 1 || !is_schema_command(clauses[0])) return nullptr;
  return &clauses[0];
}

runtime::QueryContext statement_limits() {
  runtime::QueryContext limits;
  limits.memory_budget = env::per_environment([] { return runtime::query_memory_budget(); });
  return limits;
}

// The columns the plan names, or else the first row's bindings.
std::vector<std::string> columns_of(std::optional<std::vector<std::string>> named, const std::vector<exec::Row>& rows) {
  if (named) return std::move(*named);
  std::vector<std::string> columns;
  if (!rows.empty()) {
    for (const auto& [name, value] : rows.front()) columns.push_back(name);
  }
  return columns;
}

CypherOutput output_of(std::optional<std::vector<std::string>> named, std::vector<exec::Row> rows) {
  CypherOutput out;
  out.columns = columns_of(std::move(named), rows);
  out.rows = exec::ResultTable::from_rows(out.columns, std::move(rows));
  return out;
}

CypherResult run_write(const plan::LogicalPlan& plan, WriterSession& session, const exec::Params& params,
                       std::optional<std::vector<std::string>> columns) {
  const plan::ExecContext context = plan::build_exec_context(plan);
  // No deadline and no row cap for statements from Python; the memory budget
  // holds for every statement.
  const runtime::QueryContext limits = statement_limits();
  writer::WriteContext write_state;
  write_state.limits = &limits;
  exec::ExecResult<std::vector<exec::Row>> rows;
  try {
    const WriterSession::CheckedEndpoints checked(session);
    rows = writer::execute_write(plan, session, params, write_state, context);
  } catch (const std::bad_alloc&) {
    // Whatever the statement staged before the failure goes with it.
    StagedWrites::discard(session);
    return std::unexpected(CypherError::out_of_memory());
  }
  if (!rows) {
    StagedWrites::discard(session);
    return std::unexpected(execution_failure(rows.error()));
  }
  // The whole pending batch, including mutations staged before the
  // statement, becomes durable before the rows are returned.
  auto committed = session.commit_batch();
  if (!committed) {
    StagedWrites::discard(session);
    return std::unexpected(execution_failure(exec::ExecError(std::move(committed.error()))));
  }
  return output_of(std::move(columns), std::move(*rows));
}

// Set when a procedure of a read on the caller's thread refused work it
// could not bound: the statement then goes to the statement thread and
// this error is never shown.
struct BoundedRoad {
  bool refused = false;
};

CypherResult read_failure(const exec::ExecError& e, BoundedRoad* road) {
  if (road && e.kind() == exec::ExecError::Kind::Unbounded) road->refused = true;
  return std::unexpected(execution_failure(e));
}

CypherResult run_read(const plan::LogicalPlan& plan, const WriterSession& session, const CacheSet& cache,
                      const exec::Params& params, std::optional<std::vector<std::string>> columns,
                      const runtime::CancellationToken* cancel, const plan::ExecContext* context = nullptr,
                      BoundedRoad* road = nullptr) {
  const Snapshot snapshot = capture_with_cache(session, cache);
  // walker::execute records the "walker::execute" profile scope, failures
  // included, and picks the factorised executor when VELKDB_FACTORIZE is on.
  runtime::QueryContext limits = statement_limits();
  // The executor's and the procedures' deadline polls see the caller's
  // cancel as well.
  if (cancel) limits.cancel = *cancel;
  if (columns) {
    auto table = context ? exec::walker::execute_table(plan, *context, snapshot, params, *columns, &limits)
                         : exec::walker::execute_table(plan, snapshot, params, *columns, &limits);
    if (!table) return read_failure(table.error(), road);
    return CypherOutput{std::move(*columns), std::move(*table)};
  }
  auto rows = exec::walker::execute(plan, snapshot, params, &limits);
  if (!rows) return read_failure(rows.error(), road);
  return output_of(std::nullopt, std::move(*rows));
}

}  // namespace

Snapshot capture_with_cache(const WriterSession& session, const CacheSet& cache) {
  static const MemtableMap kEmpty;
  auto view = session.memtable().view();
  // The client's set stands in for the session's; the shared node and
  // adjacency caches stay.
  const EngineCaches& engine = session.caches();
  EngineCaches caches{cache, engine.adjacency, engine.node_cache};
  SnapshotSource src;
  src.store = &session.store();
  src.manifest_state = session.current();
  src.memtable_map = view ? &view->map : &kEmpty;
  src.memtable = session.memtable().index_state();
  src.caches = &caches;
  src.endpoint_proof = session.endpoint_proof();
  src.endpoint_generation = session.endpoint_proof()->generation();
  return Snapshot::capture(src);
}

namespace {

// A bound on how deeply parsing `tokens` can recurse: every nesting level
// of the grammar opens a bracket or follows an operator or CASE.
uint64_t nesting_bound(const std::vector<parser::Token>& tokens) {
  using K = parser::TokenKind;
  uint64_t depth = 0, deepest = 0, operators = 0;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case K::LParen: case K::LBracket: case K::LBrace:
        deepest = std::max(deepest, ++depth);
        break;
      case K::RParen: case K::RBracket: case K::RBrace:
        depth = depth == 0 ? 0 : depth - 1;
        break;
      case K::Not: case K::Minus: case K::Plus: case K::Star: case K::Slash: case K::Percent: case K::Caret:
      case K::And: case K::Or: case K::Xor: case K::Eq: case K::NotEq: case K::Lt: case K::Gt: case K::Le:
      case K::Ge: case K::RegexMatch: case K::In: case K::Is: case K::Starts: case K::Ends: case K::Contains:
      case K::Case:
        ++operators;
        break;
      default:
        break;
    }
  }
  return deepest + operators;
}

// Runs `f` on a stack sized for the parser's limits.
CypherResult on_deep_stack(const std::function<CypherResult()>& f) {
  std::optional<CypherResult> result;
  auto ran = runtime::run_on_stack(kDeepStatementStackBytes, [&] { result.emplace(f()); });
  if (!ran) {
    return std::unexpected(CypherError::runtime(fmt::format("cannot start a thread for a long statement: {}", ran.error())));
  }
  return std::move(*result);
}

CypherResult run_tokens(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                        std::vector<parser::Token> tokens, uint64_t text_len, bool on_deep,
                        const runtime::CancellationToken* cancel, const PlanSink& sink) {
  uint32_t repetitions = 0;
  uint32_t tree_height = 0;
  auto statement = parser::parse_statement(std::move(tokens), text_len, &repetitions, &tree_height);
  if (!statement) return std::unexpected(parse_failure(statement.error()));

  if (const ast::Clause* schema = sole_schema_clause(*statement)) {
    return run_schema_command(session, cache, *schema);
  }
  if (on_deep) return run_statement(session, cache, params, *statement, cancel, PlanSink{});
  // Only plans that run on the caller's stack are kept: a kept plan runs
  // there without the checks above.
  if (repetitions <= kInlineRepetitions && tree_height <= kInlineTreeHeight) {
    return run_statement(session, cache, params, *statement, cancel, sink);
  }
  // The caller's stack is of unknown size: a long statement, whose plan is
  // as deep as it is long, or a tall expression runs on a stack sized for
  // the parser's limits.
  return on_deep_stack([&] { return run_statement(session, cache, params, *statement, cancel, PlanSink{}); });
}

CypherResult run_parsed(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                        std::string_view query, const runtime::CancellationToken* cancel, const PlanSink& sink) {
  // Lexing does not recurse; parsing does, as deep as the text nests.
  auto tokens = lexer::tokenize(query);
  if (!tokens) return std::unexpected(parse_failure(tokens.error()));
  if (nesting_bound(*tokens) <= kInlineNesting) {
    return run_tokens(session, cache, params, std::move(*tokens), query.size(), false, cancel, sink);
  }
  return on_deep_stack(
      [&] { return run_tokens(session, cache, params, std::move(*tokens), query.size(), true, cancel, PlanSink{}); });
}

CypherResult run_plan(const plan::LogicalPlan& plan, std::optional<std::vector<std::string>> columns,
                      WriterSession& session, const CacheSet& cache, const exec::Params& params,
                      const runtime::CancellationToken* cancel) {
  // Writes never see `cancel`: once planned, a write runs to its commit.
  return plan.contains_writes() ? run_write(plan, session, params, std::move(columns))
                               : run_read(plan, session, cache, params, std::move(columns), cancel);
}

CypherResult run_prepared(const PreparedStatement& prepared, WriterSession& session, const CacheSet& cache,
                          const exec::Params& params, const runtime::CancellationToken* cancel) {
  if (prepared.context) {
    return run_read(prepared.plan, session, cache, params, prepared.columns, cancel, &*prepared.context);
  }
  return run_plan(prepared.plan, prepared.columns, session, cache, params, cancel);
}

CypherResult run_statement(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                           const ast::Statement& statement, const runtime::CancellationToken* cancel,
                           const PlanSink& sink) {
  if (!sink.statements) {
    // Statistics come from the committed manifest; memtable rows are not
    // counted, so no snapshot needs to outlive this line.
    const plan::PlannerStatistics statistics = plan::PlannerStatistics::collect(session.manifest());
    auto optimised = plan::optimize::optimize_with_statistics(statement, statistics);
    if (!optimised) {
      return std::unexpected(CypherError::value(fmt::format("Cypher lower error: {}", optimised.error().to_string())));
    }
    std::optional<std::vector<std::string>> columns = plan::optimize::result_column_names(*optimised);
    return run_plan(*optimised, std::move(columns), session, cache, params, cancel);
  }

  // The kept plan must be the one the switches read for its key would give.
  const bool multiway = sink.multiway;
  const plan::optimize::Switches switches{[multiway] { return multiway; }, [multiway] { return multiway; }};
  const std::shared_ptr<const ResolvedManifest> manifest = session.current();
  const auto statistics = sink.statements->statistics(manifest);
  auto optimised = plan::optimize::optimize_with_statistics(statement, *statistics, switches);
  if (!optimised) {
    return std::unexpected(CypherError::value(fmt::format("Cypher lower error: {}", optimised.error().to_string())));
  }
  auto prepared = std::make_shared<PreparedStatement>();
  prepared->columns = plan::optimize::result_column_names(*optimised);
  prepared->plan = std::move(*optimised);
  if (!prepared->plan.contains_writes()) {
    prepared->short_read = is_short_read(prepared->plan, manifest->manifest.schema);
    prepared->context = plan::build_exec_context(prepared->plan);
    if (prepared->short_read) {
      prepared->bounded_context = prepared->context;
      prepared->bounded_context->bounded_only = true;
    }
  }
  sink.statements->insert(sink.text, manifest, multiway, prepared);
  return run_prepared(*prepared, session, cache, params, cancel);
}

}  // namespace

namespace {

// The multiway join rewrite is the only part of planning the switches
// change; VELKDB_FACTORIZE is read only when VELKDB_WCOJ is on.
bool multiway_switches() {
  return env::per_environment([] { return plan::optimize::wcoj_enabled() && plan::optimize::factorize_enabled(); });
}

}  // namespace

std::optional<CypherResult> run_kept_short_read(WriterSession& session, const CacheSet& cache,
                                                const exec::Params& params, std::string_view query,
                                                const runtime::CancellationToken* cancel, StatementCache& statements) {
  try {
    auto prepared = statements.find(query, session.current(), multiway_switches());
    if (!prepared || !prepared->short_read || !prepared->bounded_context) return std::nullopt;
    BoundedRoad road;
    auto r = run_read(prepared->plan, session, cache, params, prepared->columns, cancel, &*prepared->bounded_context,
                      &road);
    if (road.refused) return std::nullopt;
    profile::record("query::kept_plan", 0);
    return r;
  } catch (const std::bad_alloc&) {
    return CypherResult(std::unexpected(CypherError::out_of_memory()));
  }
}

CypherResult run_cypher(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                        std::string_view query, const runtime::CancellationToken* cancel,
                        StatementCache* statements) {
  // An allocation failure anywhere in parsing, planning or a read leaves
  // nothing behind but the memory it freed on the way out.
  try {
    PlanSink sink;
    if (statements) {
      sink = PlanSink{statements, query, multiway_switches()};
      if (auto prepared = statements->find(query, session.current(), sink.multiway)) {
        // Counted always: tests see which statements were planned again.
        profile::record("query::kept_plan", 0);
        return run_prepared(*prepared, session, cache, params, cancel);
      }
    }
    return run_parsed(session, cache, params, query, cancel, sink);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CypherError::out_of_memory());
  }
}

}  // namespace velk::query
