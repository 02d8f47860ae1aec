#include "query/exec/walker/walk_graph.h"

#include <algorithm>

#include "core/env.h"
#include "core/profile.h"
#include "query/exec/walker/node_states.h"
#include "storage/snapshot/node_liveness.h"

namespace velk::exec::walker {

namespace {

constexpr const char* kFarEndIdsPerProbeVar = "VELKDB_FAR_END_IDS_PER_PROBE";

Far stored_state(const std::optional<StoredNode>& n, const std::vector<std::string>& want) {
  if (!n) return Far::Absent;
  const bool all = std::all_of(want.begin(), want.end(), [&](const std::string& l) { return n->has_label(l); });
  return all ? Far::Passes : Far::Fails;
}

}  // namespace

ExecError count_out_of_range() { return ExecError::runtime("row count exceeds Cypher INTEGER range"); }

table_reads::LabelledIdsMemo* SeekGraph::labelled_memo() const {
  if (!share_labelled) share_labelled = !env::switch_on(kFarEndIdsPerProbeVar);
  if (!*share_labelled) return nullptr;
  if (!labelled) labelled = std::make_shared<table_reads::LabelledIdsMemo>();
  return labelled.get();
}

ExecResult<Far> SeekGraph::far_state(const Node& n, const std::vector<std::string>& want) const {
  if (want.empty()) {
    const bool live = VELK_TRY(from_storage(table_reads::node_is_live(*snap, n, labelled_memo())));
    return live ? Far::Passes : Far::Absent;
  }
  return stored_state(VELK_TRY(from_storage(snap->lookup_node_labels(n))), want);
}

ExecResult<std::vector<Far>> SeekGraph::far_states(std::span<const NodeId> ids,
                                                   const std::vector<std::string>& want) const {
  profile::record("walker::far_end_batches", 0);
  std::vector<Far> out;
  out.reserve(ids.size());
  if (want.empty()) {
    const auto live =
        VELK_TRY(from_storage(table_reads::nodes_live_with_label(*snap, ids, std::string_view(), labelled_memo())));
    for (const uint8_t l : live) out.push_back(l ? Far::Passes : Far::Absent);
  } else {
    const auto nodes = VELK_TRY(from_storage(table_reads::lookup_nodes_labels(*snap, ids)));
    for (const auto& n : nodes) out.push_back(stored_state(n, want));
  }
  if (out.size() != ids.size()) return std::unexpected(ExecError::runtime("batched far-end states returned a misaligned result"));
  return out;
}

ExecResult<std::vector<Far>> SeekGraph::memtable_far_states(std::span<const NodeId> ids) const {
  profile::record("walker::far_end_batches", 0);
  std::vector<const MemtableEntry*> entries;
  snap->memtable_get_nodes(ids, entries);
  std::vector<Far> out;
  out.reserve(ids.size());
  for (const MemtableEntry* e : entries) out.push_back(e && !e->is_tombstone() ? Far::Passes : Far::Absent);
  return out;
}

DenseGraph::DenseGraph(const Snapshot& s, std::shared_ptr<const MemtableAdjacency> a)
    : snap(&s), adjacency(std::move(a)) {}

DenseGraph::Types DenseGraph::resolve(std::span<const std::string> types) const {
  Types ids;
  for (const std::string& t : types) ids.push_back(adjacency->find_type(t).value_or(MemtableAdjacency::kNone));
  return ids;
}

ExecResult<Far> DenseGraph::labelled_state(Node n, const std::vector<std::string>& want) {
  if (!states_) states_ = NodeStates::of(adjacency, snap->label_dict());
  auto it = std::find_if(label_ids_.begin(), label_ids_.end(), [&](const auto& p) { return p.first == &want; });
  if (it == label_ids_.end()) {
    std::optional<std::vector<uint32_t>> ids(std::in_place);
    for (const std::string& label : want) {
      const auto id = snap->label_dict().get(label);
      if (!id) {
        ids.reset();
        break;
      }
      ids->push_back(*id);
    }
    label_ids_.emplace_back(&want, std::move(ids));
    it = label_ids_.end() - 1;
  }
  if (!it->second) return Far::Fails;
  if (const auto has = states_->has_labels(n, *it->second)) return *has ? Far::Passes : Far::Fails;
  // A record the peek could not read is decoded, for its error.
  return stored_state(VELK_TRY(from_storage(snap->lookup_node_labels(adjacency->id(n)))), want);
}

DenseSwitch::DenseSwitch(const ExecEnv& env, std::span<const std::string> types) : env_(env) {
  const Snapshot& snap = env.snapshot;
  bool only = snap.nodes_only_in_memtable();
  for (const std::string& t : types) only = only && snap.edges_only_in_memtable(t);
  memtable_only_ = only;
}

ExecResult<std::shared_ptr<const MemtableAdjacency>> DenseSwitch::offer(uint64_t planned) {
  const Snapshot& snap = env_.snapshot;
  if (!memtable_only_) return from_storage(snap.table_adjacency(planned, env_.limits));
  const MemtableAdjacency* arrays = snap.memtable_adjacency(planned);
  if (!arrays) return nullptr;
  // The map's own handle when it is the same build, so that what is kept
  // per adjacency is found again by later walks.
  if (auto built = snap.memtable_map().built_adjacency(); built.get() == arrays) return built;
  // The snapshot holds its arrays while it lives, and so past every walk.
  return std::shared_ptr<const MemtableAdjacency>(std::shared_ptr<const MemtableAdjacency>(), arrays);
}

ExecResult<std::shared_ptr<const MemtableAdjacency>> DenseSwitch::offer_for_scan(const plan::NodeScan& scan) {
  const uint64_t starts =
      scan.label ? VELK_TRY(from_storage(env_.snapshot.count_nodes(*scan.label, env_.limits))) : uint64_t{1} << 40;
  return offer(starts);
}

}  // namespace velk::exec::walker
