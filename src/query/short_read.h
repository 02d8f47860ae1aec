#pragma once

// Which planned statements are short enough to run on the caller's thread.
// A synchronous statement normally runs on the client's statement thread so
// that the Python thread waiting for it can run Ctrl-C's handler; handing a
// statement of a few microseconds over and back costs about as much as the
// statement. A read whose work is bounded by its text and parameters (no
// scan, expansion, procedure, loop over a list or regular expression)
// cannot keep an interrupt waiting for long, so it may skip the handoff. A
// search procedure call is short when the call finds its work bounded
// (ExecContext::bounded_only); otherwise it refuses and is handed off.

#include "core/schema.h"
#include "query/plan/logical_plan.h"

namespace velk::query {

// True when `plan` only reads and its work is bounded: one row from nothing
// or nodes found by id or by a property `schema` declares unique, then
// filters, projections, ordering and DISTINCT over them with expressions
// that do no unbounded work; or one search procedure call (vector, bm25,
// hybrid) with such arguments, under the same operators.
bool is_short_read(const plan::LogicalPlan& plan, const Schema& schema);

}  // namespace velk::query
