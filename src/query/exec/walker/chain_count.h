#pragma once

// count(*) over a chain of one-hop expansions (each step walking on from the
// far end of the step below), without enumerating the paths: the rows the
// steps above a node make from it do not depend on how the node was
// reached, except through the relationships earlier steps of the MATCH
// bound, which a step may not bind again. So the count from a node is kept
// per node and step and reused whenever no such relationship is in play;
// when the last step could walk one, the kept count is corrected by exactly
// those relationships; only a step below the last with one in play is
// walked afresh. Memory grows with the nodes met, never with the paths.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/exec/walker/walker_expand.h"

namespace velk::exec::walker {

class ChainCounter {
 public:
  // A name of the input row to its value, or null when unbound.
  using Lookup = std::function<const RuntimeValue*(std::string_view)>;

  // The longest chain ending at `top` that can be counted this way, or none
  // when `top` itself cannot (a range, a path, a shortest path, a far end
  // bound earlier, a walk limited across rows, or a row cap in force).
  static ExecResult<std::optional<ChainCounter>> prepare(const plan::Expand& top, const ExecEnv& env);

  ChainCounter(ChainCounter&&) noexcept;
  ChainCounter& operator=(ChainCounter&&) noexcept;
  ~ChainCounter();

  // The plan whose rows feed the chain's bottom step.
  const plan::LogicalPlan& input() const;
  // The name the bottom step walks from.
  const std::string& source_name() const;
  // The rows the chain makes over all its input when that is a plain scan
  // of nodes (of a label) held by the memtable alone: the nodes are read
  // from its dense arrays and no row is built. None for any other input.
  // RowCap once the count passes the cap.
  ExecResult<std::optional<uint64_t>> count_label_scan();
  // The rows the chain makes from one input row whose source binding is
  // `source` (NULL or a node; the caller reports an unbound one).
  ExecResult<uint64_t> count(const RuntimeValue& source, const Lookup& lookup);

 private:
  struct State;
  explicit ChainCounter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velk::exec::walker
