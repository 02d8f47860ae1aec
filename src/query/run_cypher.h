#pragma once

// One Cypher statement from text to result rows against a client's writer
// session: parse, the schema-command shortcut, statistics, lowering, the
// rewrite rounds, then either the write executor and a commit or the read
// executor over a snapshot. Nothing here touches Python: a failure leaves
// already classified as the exception class the binding raises and its text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime/cancellation.h"
#include "query/exec/result_table.h"
#include "query/exec/values/value.h"
#include "storage/cache/cache_set.h"
#include "storage/session/writer_session.h"
#include "storage/snapshot/snapshot.h"

namespace velk::query {

class StatementCache;

// What the binding raises for a failed statement.
struct CypherError {
  // Memory: an allocation failed; the statement was abandoned (a write
  // statement's pending batch dropped) and the session stays usable.
  enum class Class { Value, Runtime, Memory };
  Class cls = Class::Runtime;
  std::string message;

  static CypherError value(std::string m) { return {Class::Value, std::move(m)}; }
  static CypherError runtime(std::string m) { return {Class::Runtime, std::move(m)}; }
  static CypherError out_of_memory() { return {Class::Memory, "out of memory: the statement was abandoned"}; }
};

// Column names in output order and the rows in executor order, by column.
struct CypherOutput {
  std::vector<std::string> columns;
  exec::ResultTable rows;
};

using CypherResult = Result<CypherOutput, CypherError>;

// Runs one statement. The caller holds the client's writer mutex for the
// whole call. Writes are committed before it returns; a failed write or
// commit drops the session's whole pending batch. `cache` becomes the shared
// cache of the snapshot a read statement runs on. A read statement stops
// at its next deadline poll once `cancel` fires; a statement whose plan
// writes (or a schema command) never looks at it: once planned, it runs to
// its commit, so a cancel never leaves half a statement staged. With
// `statements`, the statistics and plans kept there for the session's
// current manifest are reused and what this statement plans is kept.
CypherResult run_cypher(WriterSession& session, const CacheSet& cache, const exec::Params& params,
                        std::string_view query, const runtime::CancellationToken* cancel = nullptr,
                        StatementCache* statements = nullptr);

// The result of `query` when the plan kept for it in `statements` under the
// session's current manifest is a short read (short_read.h), run as
// run_cypher would run it; none otherwise, or when a search procedure in it
// refused work it could not bound (a read: nothing to undo). For a caller
// that would rather not hand a statement of a few microseconds to another
// thread; the caller holds the writer mutex.
std::optional<CypherResult> run_kept_short_read(WriterSession& session, const CacheSet& cache,
                                                const exec::Params& params, std::string_view query,
                                                const runtime::CancellationToken* cancel, StatementCache& statements);

// The session's committed read view whose shared caches are `cache` instead
// of the process-wide ones the session carries.
Snapshot capture_with_cache(const WriterSession& session, const CacheSet& cache);

}  // namespace velk::query
