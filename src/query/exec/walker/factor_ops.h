#pragma once

// The operators of the factorised executor that work on the factorised form
// directly, one family per file.

#include <optional>

#include "query/exec/walker/factor.h"
#include "query/exec/walker/walker_expand.h"

namespace velk::exec::factor {

// Scans and lookups (factor_scan.cc): each match is a new one-binding tuple
// under the leaf it extends.
ExecResult<FactorizedResult> node_scan(const plan::NodeScan& scan, const ExecEnv& env);
ExecResult<FactorizedResult> node_by_id(const plan::NodeById& node, FactorizedResult input, const ExecEnv& env);
// Batched when several nodes may match and any label will do: every string
// value in one storage call.
ExecResult<FactorizedResult> node_by_property_value(const plan::NodeByPropertyValue& node, FactorizedResult input,
                                                    const ExecEnv& env);
// Keeps the leaves whose predicate is true; NULL and non-booleans drop them.
ExecResult<FactorizedResult> filter(const plan::Filter& node, FactorizedResult input, const ExecEnv& env);

// Hash joins (factor_join.cc): the build side flattened, the probe side
// walked leaf by leaf.
ExecResult<FactorizedResult> hash_join(const plan::HashJoin& node, const ExecEnv& env, const Row* outer);
ExecResult<FactorizedResult> hash_semi_join(const plan::HashSemiJoin& node, const ExecEnv& env, const Row* outer);

// ORDER BY, SKIP and LIMIT over leaves (factor_topn.cc).
ExecResult<FactorizedResult> top_n(const plan::TopN& node, const ExecEnv& env, const Row* outer);

}  // namespace velk::exec::factor

namespace velk::exec::walker {

// One hop, or a variable-length walk without a relationship variable, that
// adds one tuple per walked edge (at most the relationship, the far end and
// the keys recorded for the later steps of the MATCH) under the tuple it
// extends (factor_expand.cc). Skips the relationships the earlier steps
// recorded. Never binds a path, a relationship list or a shortest path.
ExecResult<FactorizedResult> execute_expand_factor(FactorizedResult input, const ExpandSpec& spec,
                                                   const ExecEnv& env);
// The number of rows execute_expand_factor would yield, holding the tuples
// of one input leaf at a time.
ExecResult<uint64_t> count_expand_factor(FactorizedResult input, const ExpandSpec& spec, const ExecEnv& env);

// "Expand source `{}` is not bound in the input row"
ExecError expand_source_unbound_error(const std::string& var);

// Whether the factorised expansion handles this Expand (else the row
// expansion runs on flattened rows).
bool expand_is_factorisable(const plan::Expand& node, const ExpandSpec& spec);

}  // namespace velk::exec::walker
