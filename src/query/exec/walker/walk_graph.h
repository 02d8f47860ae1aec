#pragma once

// The graph as the counting walks read it, in two forms with one shape:
// through the snapshot's per-node reads (nodes are ids) and as the dense
// arrays of an adjacency (nodes are indexes). Each answers whether a node
// passes as a step's far end and lists a node's partners; the walks are
// written once over either, and move from the first to the second once the
// arrays are there or the reads made would have paid for them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "query/exec/walker/node_table.h"
#include "query/exec/walker/walker_fetch.h"
#include "query/exec/walker/walker_ops.h"
#include "storage/memtable/memtable_adjacency.h"
#include "storage/snapshot/labelled_ids.h"

namespace velk::exec::walker {

class NodeStates;

// A count past what a Cypher INTEGER holds. Out of line: walks check for it
// at every relationship.
[[gnu::cold]] ExecError count_out_of_range();

// What a walk knows of a node as a step's far end.
enum class Far : uint8_t { Unknown = 0, Absent, Fails, Passes };

// Nodes and edges through the snapshot: memtable and tables alike.
struct SeekGraph {
  using Node = NodeId;
  template <class V>
  using Table = NodeTable<V>;
  // The listed types as this graph walks them.
  using Types = std::span<const std::string>;

  explicit SeekGraph(const Snapshot* s) : snap(s) {}

  const Snapshot* snap = nullptr;
  // Partner lists read so far.
  uint64_t seeks = 0;
  // The tables' labelled ids, held for the whole walk, which asks about
  // far ends batch after batch and probe after probe
  // (VELKDB_FAR_END_IDS_PER_PROBE=1: each batch and probe asks the cache).
  mutable std::shared_ptr<table_reads::LabelledIdsMemo> labelled;
  mutable std::optional<bool> share_labelled;

  template <class V>
  Table<V> table() const {
    return Table<V>();
  }
  std::optional<Node> node_of(const NodeId& id) const { return id; }
  const NodeId& id(const Node& n) const { return n; }
  Types resolve(std::span<const std::string> types) const { return types; }
  ExecResult<Far> far_state(const Node& n, const std::vector<std::string>& want) const;
  // The walk's labelled-ids memo; null on the old road.
  table_reads::LabelledIdsMemo* labelled_memo() const;
  // far_state of each id, in order, from one batch of reads.
  ExecResult<std::vector<Far>> far_states(std::span<const NodeId> ids, const std::vector<std::string>& want) const;
  // far_state of each id, with no label wanted, when nodes are held by the
  // memtable alone.
  ExecResult<std::vector<Far>> memtable_far_states(std::span<const NodeId> ids) const;
  // VELKDB_FAR_ENDS_PROBED=1: every far end probed on its own, walk tables
  // grown as they fill (the road the batches are compared with).
  bool probe_each = false;
  // The far ends of `list` that `unknown(id)` says a walk has not met yet,
  // read in one batch and handed to `keep(id, state)`: a hub's partners
  // cost one sorted pass over the memtable and the tables, not a probe
  // each. Short lists keep the probes.
  template <class U, class K>
  ExecResult<void> read_far_states(std::span<const NodeId> list, const std::vector<std::string>& want, U&& unknown,
                                   K&& keep) const {
    constexpr size_t kFarBatch = 16;
    if (list.size() < kFarBatch || snap->reader_cache_limits().simple_expand) return {};
    // Nodes held by the memtable alone: the tables' batch costs there what a
    // probe each does, but liveness alone is one ascending walk of the map.
    const bool memtable_walk = snap->nodes_only_in_memtable();
    if (memtable_walk && (!want.empty() || probe_each)) return {};
    std::vector<NodeId> ids;
    ids.reserve(list.size());
    for (const NodeId& p : list) {
      // Parallel relationships list a partner once per relationship, side by side.
      if ((ids.empty() || ids.back() != p) && unknown(p)) ids.push_back(p);
    }
    if (ids.size() < kFarBatch) return {};
    const std::vector<Far> states = VELK_TRY(memtable_walk ? memtable_far_states(ids) : far_states(ids, want));
    for (size_t i = 0; i < ids.size(); ++i) keep(ids[i], states[i]);
    return {};
  }
  // `each(p)` for each live partner of `x` over the listed type, in id
  // order. An `ahead` that takes the whole list is shown it first.
  template <class F, class P>
  ExecResult<void> partners(const Node& x, size_t listing, const Types& types, bool outgoing, F&& each, P&& ahead) {
    ++seeks;
    const auto list = VELK_TRY(from_storage(snap->sorted_partners(
        x, types[listing], outgoing ? EdgeDirection::Outgoing : EdgeDirection::Incoming, true)));
    if constexpr (std::is_invocable_v<P, std::span<const NodeId>>) VELK_TRY(ahead(std::span<const NodeId>(list)));
    for (const NodeId& p : list) VELK_TRY(each(p));
    return {};
  }
};

// A table with one slot per node index.
template <class V>
class DenseTable {
 public:
  explicit DenseTable(size_t n) : slots_(n) {}
  const V* find(uint32_t n) const { return &slots_[n]; }
  void prefetch(uint32_t n) const { __builtin_prefetch(&slots_[n]); }
  V& get(uint32_t n, bool& fresh) {
    fresh = false;
    return slots_[n];
  }

 private:
  std::vector<V> slots_;
};

// A dense adjacency: the memtable's alone, or the tables merged with it.
struct DenseGraph {
  using Node = uint32_t;
  template <class V>
  using Table = DenseTable<V>;
  // Type indexes per listing; kNone for a type the arrays lack.
  using Types = std::vector<uint32_t>;

  DenseGraph(const Snapshot& s, std::shared_ptr<const MemtableAdjacency> a);

  const Snapshot* snap;
  std::shared_ptr<const MemtableAdjacency> adjacency;

  template <class V>
  Table<V> table() const {
    return Table<V>(adjacency->node_count());
  }
  std::optional<Node> node_of(const NodeId& id) const {
    const uint32_t n = adjacency->find(id);
    return n == MemtableAdjacency::kNone ? std::nullopt : std::optional<Node>(n);
  }
  const NodeId& id(Node n) const { return adjacency->id(n); }
  Types resolve(std::span<const std::string> types) const;
  // `want` is remembered by address, with its names resolved to label ids:
  // callers pass lists that outlive the graph.
  ExecResult<Far> far_state(Node n, const std::vector<std::string>& want) {
    if (!adjacency->node_upserted(n)) return Far::Absent;
    if (want.empty()) return Far::Passes;
    return labelled_state(n, want);
  }
  // `each(p)` for each live partner of `x` over the listed type;
  // `ahead(p)` is shown each partner a few places before `each` meets it,
  // to fetch what `each` will read.
  template <class F, class P>
  [[gnu::always_inline]] ExecResult<void> partners(Node x, size_t listing, const Types& types, bool outgoing, F&& each, P&& ahead) {
    if (types[listing] == MemtableAdjacency::kNone) return {};
    const auto list = adjacency->partners(types[listing], x, outgoing);
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < std::min(kAhead, list.size()); ++i) ahead(list[i].node);
    for (size_t i = 0; i < list.size(); ++i) {
      if (i + kAhead < list.size()) ahead(list[i + kAhead].node);
      if (list[i].live) VELK_TRY(each(list[i].node));
    }
    return {};
  }

 private:
  ExecResult<Far> labelled_state(Node n, const std::vector<std::string>& want);

  // Every node's labels, read on the first label check: a walk that names
  // no label never reads them.
  std::shared_ptr<const NodeStates> states_;
  // Label names to ids, per label list met: none when the dictionary lacks
  // a name, which no node then carries.
  std::vector<std::pair<const std::vector<std::string>*, std::optional<std::vector<uint32_t>>>> label_ids_;
};

// Every relationship one step walks from `x`: per listed type, outgoing then
// incoming as `dir` allows, a self-loop once when both ways.
// `each(listing, src, dst, far)`; `ahead` as for the graph's partners.
template <class G, class F, class P>
[[gnu::always_inline]] inline ExecResult<void> for_each_step_edge(G& g, const typename G::Node& x,
                                                                  const typename G::Types& types, Direction dir,
                                                                  F&& each, P&& ahead) {
  using Node = typename G::Node;
  for (size_t listing = 0; listing < types.size(); ++listing) {
    if (dir != plan::kIncoming) {
      VELK_TRY(g.partners(
          x, listing, types, true, [&](const Node& p) __attribute__((always_inline)) { return each(listing, x, p, p); }, ahead));
    }
    if (dir != plan::kOutgoing) {
      VELK_TRY(g.partners(
          x, listing, types, false,
          [&](const Node& p) __attribute__((always_inline)) -> ExecResult<void> {
            if (dir == plan::kEither && p == x) return {};
            return each(listing, p, x, p);
          },
          ahead));
    }
  }
  return {};
}

// Where a step walking `dir` from `at` takes the relationship (src, dst):
// its other end, or null when the step does not take it from there. Both
// directions take a self-loop once, as outgoing.
template <class N>
const N* retaken_toward(const N& at, const N& src, const N& dst, Direction dir) {
  if (dir != plan::kIncoming && src == at) return &dst;
  if (dir != plan::kOutgoing && dst == at) return &src;
  return nullptr;
}

// When a walk leaves the per-node reads for the dense arrays: the
// memtable's when it alone holds every node and every edge of the walked
// types, else the tables merged with it; each on the snapshot's terms, told
// the reads the walk makes.
class DenseSwitch {
 public:
  DenseSwitch(const ExecEnv& env, std::span<const std::string> types);
  // The arrays once they are there or once `planned` more reads, with those
  // announced before, pay for their build; null until then. A build over
  // the tables stops with the query: its deadline (Timeout) or its
  // cancellation, and keeps nothing.
  ExecResult<std::shared_ptr<const MemtableAdjacency>> offer(uint64_t planned);
  // The arrays for a walk from every node of `scan`: each node of its label
  // counts as a read.
  ExecResult<std::shared_ptr<const MemtableAdjacency>> offer_for_scan(const plan::NodeScan& scan);

 private:
  const ExecEnv& env_;
  bool memtable_only_;
};

}  // namespace velk::exec::walker
