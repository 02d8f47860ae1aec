#pragma once

// Every step of the snapshot reads that touches a node or edge table goes
// through here. Each function selects the tables its step visits from the
// snapshot's manifest; over an empty table list every step is a no-op. The
// edge steps live in edge_table_reads.cc.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/sst_kind.h"
#include "storage/record/read_types.h"
#include "storage/record/shared_bytes.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/storage_error.h"

namespace velk {

class Snapshot;
struct Manifest;
namespace node_sst {
struct TableColumnsPart;
}

// Per partner (or per (src, dst) pair): the newest LSN seen and the live
// edge, none for a tombstone.
using EdgeVersionMap = std::map<NodeId, std::pair<uint64_t, std::optional<EdgeRecord>>>;
using EdgePairMap = std::map<EdgePointKey, std::pair<uint64_t, std::optional<EdgeRecord>>>;
// Per key: the newest LSN seen and whether that version is live.
using EdgeLiveMap = std::map<EdgePointKey, std::pair<uint64_t, bool>>;
using PartnerMap = std::map<NodeId, std::pair<uint64_t, bool>>;

// One version of an edge seen from one end: a flat list of these, in the
// order the sources are read, stands in for a PartnerMap without a node
// per partner.
struct PartnerVersion {
  NodeId partner;
  uint64_t lsn = 0;
  bool live = false;
};
// The live partners, ascending, of versions met in order: the rule of
// record_if_newer (equal LSNs keep the first) picks each partner's version.
// Reorders `versions`.
std::vector<NodeId> live_partners(std::vector<PartnerVersion>& versions);

// Inserts when absent or strictly newer; equal LSNs keep the first.
template <class Map, class Key, class V>
void record_if_newer(Map& map, const Key& key, uint64_t lsn, V value) {
  auto [it, inserted] = map.try_emplace(key, lsn, std::move(value));
  if (!inserted && it->second.first < lsn) it->second = {lsn, std::move(value)};
}

namespace table_reads {

// Threads that parse a node table's rows during a scan; unset or 0 is the
// worker pool's size, 1 parses on the scan's thread.
inline constexpr const char* kScanThreadsVar = "VELKDB_SCAN_THREADS";
// Set, a table held whole reads each row group with two readers (its
// overflow JSON, its other columns) instead of by the overflow's pages:
// the road the page road falls back to, for comparing the two.
inline constexpr const char* kTwoReaderScanVar = "VELKDB_TWO_READER_SCAN";
// Set, a visit of a table's live rows through its property pages also
// decodes the lsn and schema version columns, which it never reads: the
// road before they were left out, for comparing the two.
inline constexpr const char* kVisitVersionColumnsVar = "VELKDB_VISIT_VERSION_COLUMNS";
// Set, the engine rows an aggregation over property columns keeps are read
// a whole row group at a time with every engine column decoded: the road
// before they were read a batch at a time with the columns they use alone,
// for comparing the two.
inline constexpr const char* kEngineRowsByGroupVar = "VELKDB_ENGINE_ROWS_BY_GROUP";
// Set, a visit of a table's live rows through its property pages makes
// each slice's cells afresh on the pool thread that reads it, and lets
// them go once handed on: the road before one buffer per slice of a window
// was kept on the calling thread, for comparing the two.
inline constexpr const char* kVisitFreshCellsVar = "VELKDB_VISIT_FRESH_CELLS";
// The number kScanThreadsVar sets, else the pool's size (at least 1).
size_t scan_threads(const runtime::Runtime& rt);

// Positions of the tables of `kind` (of scope `scope`, any scope when none)
// whose key range holds `key`.
std::vector<size_t> tables_holding_key(const Manifest& manifest, SstKind kind, std::optional<std::string_view> scope,
                                       const NodeId& key);
// Positions of every table of `kind` and `scope`.
std::vector<size_t> tables_of(const Manifest& manifest, SstKind kind, std::string_view scope);
// The same in the order the snapshot's table index lists them.
std::vector<size_t> indexed_tables(const Snapshot& snap, SstKind kind, std::string_view scope);

// Positions of the node tables that may hold `id`, in the order point
// lookups read them.
std::vector<size_t> node_tables_for(const Snapshot& snap, const NodeId& id);
// Without `with_properties` the node read from a table has its labels and
// no properties.
StorageResult<void> merge_node_version(const Snapshot& snap, const NodeId& id, std::optional<NodeVersion>& held,
                                       const runtime::QueryContext* ctx, bool with_properties = true);
// The same for the one node table `d`.
StorageResult<void> merge_table_node_version(const Snapshot& snap, const SstDescriptor& d, const NodeId& id,
                                             std::optional<NodeVersion>& held, const runtime::QueryContext* ctx,
                                             bool with_properties);
// The same without properties, for one id read alone: a table whose
// liveness index is not built answers from the one page of its node-record
// sidecar rather than decoding the engine columns of a whole row group.
StorageResult<void> merge_table_node_point(const Snapshot& snap, const SstDescriptor& d, const NodeId& id,
                                           std::optional<NodeVersion>& held);
// `sorted_ids` ascending; versions of those ids enter `candidates`.
StorageResult<void> merge_node_versions(const Snapshot& snap, std::span<const NodeId> sorted_ids,
                                        NodeVersionMap& candidates, const runtime::QueryContext* ctx);
// A node's version as its stored record text: null payload for a tombstone.
struct NodeRecordVersion {
  uint64_t lsn = 0;
  SharedBytes payload;
};
// Folds into `newest` (one slot per id of `sorted_ids`, ascending and
// distinct) the versions the tables hold where they are newer, as the
// records the tables keep, without decoding them. False, with `newest` only
// partly folded, when a table that may hold one of the ids keeps no exact
// records: decode the versions instead.
StorageResult<bool> merge_node_record_versions(const Snapshot& snap, std::span<const NodeId> sorted_ids,
                                               std::vector<std::optional<NodeRecordVersion>>& newest,
                                               const runtime::QueryContext* ctx);
// The label-index route of a label scan over id-ordered tables: the live
// nodes of the label passing `predicates`, in id order, cut to `names`, at
// most `limit`; none sends the scan to the general route.
StorageResult<std::optional<std::vector<StoredNode>>> label_index_nodes(
    const Snapshot& snap, std::span<const size_t> positions, std::string_view label,
    const std::vector<Predicate>& predicates, const std::optional<std::vector<std::string>>& names,
    std::optional<uint64_t> limit, const runtime::QueryContext* ctx);
// Every version of every node table row, cut to `projection` when given.
// `predicates` may skip rows only where no other version of a node exists.
StorageResult<void> merge_node_rows(const Snapshot& snap, const std::optional<std::vector<std::string>>& projection,
                                    const std::vector<Predicate>& predicates, NodeVersionMap& merge,
                                    const runtime::QueryContext* ctx);
// Every row version of the tables at `ordered` (key ranges ascending and
// disjoint), handed to `each` in id order with one version per id, cut to
// `projection` when given, until `each` answers false. False when some
// table's rows do not ascend: rows were handed on up to there. `predicates`
// as for merge_node_rows. `bounded`: a few rows decoded at a time, for a
// caller that does not keep them.
using OrderedRowVisitor = std::function<bool(const NodeId&, NodeVersion&)>;
StorageResult<bool> ordered_node_rows(const Snapshot& snap, std::span<const size_t> ordered,
                                      const std::optional<std::vector<std::string>>& projection,
                                      const std::vector<Predicate>& predicates, const runtime::QueryContext* ctx,
                                      const OrderedRowVisitor& each, bool bounded);
// The live rows (of `label`, when given) of tables whose key ranges ascend
// without overlap and with no other version of their nodes anywhere, in id
// order: `projection` read (the requested names and the tested ones),
// rows that fail `predicates` skipped, the rest cut to `names`. Until
// `each` answers false.
// Every row of the node table at `position` decoded column-wise in table
// order, part by part (rows kept when live and of `label`); false when a
// part cannot be read so (the caller reads nodes instead) or `take` answers
// false. Errors as stream_table_rows gives them.
using ColumnPartSink = std::function<StorageResult<bool>(node_sst::TableColumnsPart&)>;
StorageResult<bool> column_table_rows(const Snapshot& snap, size_t position, std::optional<std::string_view> label,
                                      const ColumnPartSink& take, const runtime::QueryContext* ctx);
using NodeRowVisitor = std::function<StorageResult<bool>(const NodeId&, PropertyMap&)>;
StorageResult<void> visit_ordered_node_rows(const Snapshot& snap, std::span<const size_t> ordered,
                                            std::optional<std::string_view> label,
                                            const std::vector<std::string>& projection,
                                            const std::optional<std::vector<std::string>>& names,
                                            const std::vector<Predicate>& predicates,
                                            const runtime::QueryContext* ctx, const NodeRowVisitor& each);

// The live edges of the node: the memtable's `versions` laid over the
// cached adjacency of the snapshot's manifest version (a table edge replaces
// a memtable version only when strictly newer). Only reached when the
// snapshot holds an adjacency cache.
StorageResult<std::vector<EdgeRecord>> overlay_adjacency(const Snapshot& snap, std::string_view edge_type,
                                                         const NodeId& node, EdgeDirection direction,
                                                         EdgeVersionMap& versions);
StorageResult<void> merge_edge_versions(const Snapshot& snap, std::string_view edge_type, const NodeId& node,
                                        EdgeDirection direction, EdgeVersionMap& versions);
StorageResult<void> merge_edge_type_rows(const Snapshot& snap, std::string_view edge_type,
                                         std::span<const size_t> positions, EdgePairMap& edges,
                                         const runtime::QueryContext* ctx);
StorageResult<void> merge_edge_type_liveness(const Snapshot& snap, std::span<const size_t> positions,
                                             EdgeLiveMap& edges, const runtime::QueryContext* ctx);
// Every row of the forward edge tables at `positions`, in table order:
// `each(position, src, dst, lsn, live)`.
StorageResult<void> for_each_edge_row(
    const Snapshot& snap, std::span<const size_t> positions, const runtime::QueryContext* ctx,
    const std::function<void(size_t, const NodeId&, const NodeId&, uint64_t, bool)>& each);
// Whether the one table at `position` holds (src, dst) live.
StorageResult<bool> table_holds_live_edge(const Snapshot& snap, size_t position, const EdgePointKey& key);
StorageResult<void> merge_partners(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                   EdgeDirection direction, bool tables_only, PartnerMap& partners);
// The same versions appended in the order merge_partners meets them. Into
// an empty list, and from one table alone, they may carry LSN 0: nothing
// else is there to weigh them against, so a caller must not add versions
// of its own after them.
StorageResult<void> append_partners(const Snapshot& snap, const NodeId& node, std::string_view edge_type,
                                    EdgeDirection direction, bool tables_only, std::vector<PartnerVersion>& partners);

// A version found for one edge point: its LSN and the live properties, none
// for a tombstone.
using EdgePointVersions = std::map<EdgePointKey, std::optional<std::pair<uint64_t, std::optional<PropertyMap>>>>;
StorageResult<void> merge_edge_points(const Snapshot& snap, std::string_view edge_type, bool with_properties,
                                      EdgePointVersions& versions);

}  // namespace table_reads
}  // namespace velk
