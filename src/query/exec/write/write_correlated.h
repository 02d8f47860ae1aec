#pragma once

// Bulk writes over a list parameter whose rows nobody reads, run in chunks
// with one batched property lookup each:
//   UNWIND $rows AS r MERGE (n:L {key: r.key}) ON CREATE SET ... ON MATCH SET ... SET ...
//   UNWIND $rows AS r MATCH (n:L {key: r.key}) SET n.p = ...
// Either operator handles the whole statement or declines before it looks up
// or stages anything; the caller then runs the general path, which gives the
// same graph. Nodes the statement already wrote are read from the staged
// batch: MERGE finds them through a local map of key text to node id (a
// node it created has no stored key), SET through the id its lookup names.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/write/write_context.h"
#include "query/exec/write/write_values.h"
#include "query/plan/logical_plan.h"
#include "storage/session/writer_session.h"

namespace velk::writer {

inline constexpr const char* kCorrelatedWriteChunkRowsVar = "VELKDB_CORRELATED_WRITE_CHUNK_ROWS";
inline constexpr uint64_t kDefaultCorrelatedChunkRows = 128;
inline constexpr uint64_t kMaxCorrelatedChunkRows = 1024;

// Rows per chunk for a value of VELKDB_CORRELATED_WRITE_CHUNK_ROWS: an
// unsigned decimal with an optional "+", clamped to 1024; 128 for an unset,
// empty, unparsable, overflowing or zero value.
uint64_t parse_correlated_write_chunk_rows(const std::optional<std::string>& value);
// The same over the environment, read on every call.
uint64_t correlated_write_chunk_rows();

// `expr` is `variable.something`.
bool is_variable_property(const ast::Expr& expr, std::string_view variable);

// Every item assigns one property other than `key` on `variable` (true for
// none).
bool set_items_keep_key(std::span<const plan::SetItem> items, std::string_view variable, std::string_view key);

struct CorrelatedMergeTarget {
  std::string label;  // the label whose unique property is the key
  std::string variable;
  std::vector<std::string> labels;
  std::string property;
  const ast::Expr* key = nullptr;
};

// A single node pattern with one property entry (not `_id`, no spread) that
// one of its labels declares unique, by property definition or by a
// one-property unique constraint.
std::optional<CorrelatedMergeTarget> correlated_merge_target(std::span<const plan::CreateItem> pattern,
                                                             const Schema& schema);

// True: the statement ran (no rows). False: declined, nothing evaluated
// beyond the keys, nothing staged.
ExecResult<bool> execute_correlated_merge(std::span<const plan::CreateItem> pattern,
                                          std::span<const plan::SetItem> on_match,
                                          std::span<const plan::SetItem> on_create,
                                          std::span<const plan::SetItem> trailing, const plan::LogicalPlan& input,
                                          WriterSession& session, const Params& params, WriteContext& ctx);

ExecResult<bool> execute_correlated_set(std::span<const plan::SetItem> items, const plan::LogicalPlan& input,
                                        WriterSession& session, const Params& params, WriteContext& ctx);

}  // namespace velk::writer
