#pragma once

// A consistent read view: one manifest version, the memtable as it was when
// the view was taken (plus, for writers, what the session has staged), the
// store, small caches that live as long as the view, and the engine's shared
// caches. Every point read and scan captures one and drops it at the end.
//
// A snapshot never sees later commits or staging: it holds structural shares
// of the persistent memtable maps, not the session's maps themselves.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "core/runtime/runtime.h"
#include "core/schema.h"
#include "storage/cache/cache_set.h"
#include "storage/snapshot/edge_endpoint_proof.h"
#include "storage/snapshot/engine_caches.h"
#include "storage/snapshot/lazy_owned.h"
#include "storage/cache/node_cache.h"
#include "storage/index/legacy_property_sidecar.h"
#include "storage/index/paged_index_format.h"
#include "storage/index/unique_index.h"
#include "storage/manifest_store/resolved_manifest.h"
#include "storage/memtable/memtable.h"
#include "storage/memtable/memtable_index_state.h"
#include "storage/record/read_types.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/storage_error.h"
#include "storage/store/store_handle.h"

namespace velk {

struct NodeColumnPieces;
class StoredColumn;

struct VectorGraphIndex;
struct VectorV5Reader;

// An opened vector index object: none (absent, replaced or damaged), a
// legacy graph ("VELKVG03"/"VELKVG04") or a base object ("VIDUZE05").
using VectorIndexReader = std::variant<std::monostate, std::shared_ptr<const VectorGraphIndex>,
                                       std::shared_ptr<const VectorV5Reader>>;

class AdjacencyCache;
class MemtableAdjacency;
class NodePropertyPagesReader;
class PinnedObjectRangeSource;
class EdgeReaderCache;
class PagedEdgeReader;
class WriterSession;
struct SnapshotTableCaches;
struct SstDescriptor;
struct EqualityIndexDescriptor;
struct UniquePropertyIndexDescriptor;

// Byte budget of one per-snapshot cache: its default when `raw` is unset
// (min(cache_max_bytes / 64, 1 MiB)); 0 when set but not valid UTF-8, empty
// after trimming, or not an unsigned decimal (one optional "+") within 64
// bits.
uint64_t parse_snapshot_cache_budget(const std::optional<std::string>& raw, uint64_t cache_max_bytes);
// The same over the environment variable `name`, read on every call.
uint64_t snapshot_cache_budget(const char* name);

inline constexpr const char* kSnapshotNodeCacheBudgetVar = "VELKDB_SNAPSHOT_NODE_CACHE_MAX_BYTES";
inline constexpr const char* kSnapshotRowGroupCacheBudgetVar = "VELKDB_SNAPSHOT_ROW_GROUP_CACHE_MAX_BYTES";
inline constexpr const char* kSnapshotEdgeReaderCacheBudgetVar = "VELKDB_SNAPSHOT_EDGE_READER_CACHE_MAX_BYTES";
// See decoded_edge_tables.h.
inline constexpr const char* kEdgeTableDecodeAfterVar = "VELKDB_EDGE_TABLE_DECODE_AFTER";
inline constexpr const char* kEdgeTableDecodeInlineVar = "VELKDB_EDGE_TABLE_DECODE_INLINE";
inline constexpr const char* kNodeLivenessAfterVar = "VELKDB_NODE_LIVENESS_AFTER";
inline constexpr uint64_t kDefaultNodeLivenessAfter = 64;
inline constexpr uint64_t kDefaultEdgeTableDecodeAfter = 16;
// On: one-start expansions take the plain road (partner maps, node labels
// by row group), to check the faster one against.
inline constexpr const char* kSimpleExpandVar = "VELKDB_SIMPLE_EXPAND";
inline constexpr const char* kSnapshotNodePropertyReaderCacheBudgetVar =
    "VELKDB_SNAPSHOT_NODE_PROPERTY_READER_CACHE_MAX_BYTES";

// Budgets and entry limits of the per-snapshot caches of table readers,
// taken when the snapshot is built.
struct SnapshotReaderCacheLimits {
  uint64_t row_group_bytes = 0;
  uint64_t edge_reader_bytes = 0;
  uint64_t node_property_reader_bytes = 0;
  // One-key reads of an edge table before it is kept decoded whole
  // (decoded_edge_tables.h); UINT64_MAX never.
  uint64_t edge_decode_after = kDefaultEdgeTableDecodeAfter;
  // Unset variable: a large table also waits until its reads have cost
  // about what decoding it does.
  bool edge_decode_by_rows = true;
  // kEdgeTableDecodeInlineVar: large tables too are decoded on the reading
  // thread.
  bool edge_decode_inline = false;
  // Liveness reads of a node table before it is kept as a decoded liveness
  // index (node_liveness.h); UINT64_MAX never.
  uint64_t node_liveness_after = kDefaultNodeLivenessAfter;
  // kSimpleExpandVar at the snapshot's start.
  bool simple_expand = false;
  static constexpr size_t kRowGroupEntries = 2;
  static constexpr size_t kEdgeReaderEntries = 32;
  static constexpr size_t kNodePropertyReaderEntries = 32;
};

// Committed entries of a key range, then the staged ones with the same
// bounds. Not a merge: a key in both maps comes twice, committed first.
class MemtableChainIter {
 public:
  MemtableChainIter(const MemtableMap::Tree& committed, const MemtableMap::Tree* staged, MemKey lo, MemKey hi);
  std::optional<std::pair<const MemKey&, const MemtableEntry&>> next();

 private:
  MemtableMap::Tree::Cursor cursor_;
  std::optional<MemtableMap::Tree> staged_;
  MemKey lo_;
  MemKey hi_;
};

// The memtable edges of one type at one node, committed then staged (a key
// in both maps comes twice). Outgoing walks the keys of (type, node, *);
// incoming walks the swapped keys of (type, node, *) and yields the edge
// entries they name. The maps must outlive the walk.
class MemtableEdgeIter {
 public:
  MemtableEdgeIter(const MemtableMap& committed, const MemtableMap* staged, std::string edge_type, const NodeId& node,
                   EdgeDirection direction);
  std::optional<std::pair<const MemKey&, const MemtableEntry&>> next();

 private:
  std::optional<MemtableChainIter> chain_;  // outgoing
  // incoming: the map walked now and the next one
  const MemtableMap* maps_[2] = {nullptr, nullptr};
  size_t map_index_ = 0;
  MemtableMap::Inverse::const_iterator at_;
  bool started_ = false;
  MemKey lo_;
  MemKey hi_;
  MemKey key_;
};

// How one snapshot comes to read its memtable's dense adjacency: the
// per-node seeks it made so far, and the adjacency once it has it.
struct MemtableAdjacencyUse {
  std::atomic<bool> refused{false};
  // Takes an adjacency that is built already, never builds one.
  std::atomic<bool> no_build{false};
  std::atomic<uint64_t> seeks{0};
  std::atomic<const MemtableAdjacency*> ready{nullptr};
  std::mutex mu;
  std::shared_ptr<const MemtableAdjacency> held;
};

// What a capture reads of the writer session.
struct SnapshotSource {
  const StoreHandle* store = nullptr;
  std::shared_ptr<const ResolvedManifest> manifest_state;
  // The published memtable map.
  const MemtableMap* memtable_map = nullptr;
  // The staged overlay; null or empty when nothing is staged.
  const MemtableMap* staged_map = nullptr;
  // The manifest's labels plus those interned by staged writes.
  const LabelDict* working_labels = nullptr;
  // Set by staging a node mutation, cleared by commit, flush and discard.
  bool has_staged_writes = false;
  std::shared_ptr<UniqueIndex> unique_index;
  // The memtable's derived state; null when the session has none.
  std::shared_ptr<MemtableIndexState> memtable;
  const EngineCaches* caches = nullptr;
  // The session's knowledge of edge endpoints, the committed state's number
  // in it, and whether the staged batch holds writes that were not checked.
  std::shared_ptr<EdgeEndpointProof> endpoint_proof;
  uint64_t endpoint_generation = 0;
  bool staged_unchecked = false;
};

// The answer of an index-only lookup of node ids by a property value.
struct IndexedNodeIds {
  enum class Kind : uint8_t { Ids, NotIndexed, Unconfirmed };
  Kind kind = Kind::NotIndexed;
  std::vector<NodeId> ids;  // verified, in id order; only for Ids
  // The nodes of `ids`, read under the lookup's label while verifying,
  // when the caller asked for them.
  std::vector<StoredNode> nodes;
};

// Candidate ids per requested text of a lookup by property value, both
// ascending.
using PropertyCandidates = std::map<std::string, std::set<NodeId>, std::less<>>;

// One pending answer of a batched edge point lookup.
using EdgePointResults = std::vector<std::optional<EdgeRecord>>;
// Per key found in an edge-point sidecar: its LSN and properties, none for a
// tombstone.
using EdgePointSidecarRecords = std::map<EdgePointKey, std::pair<uint64_t, std::optional<PropertyMap>>>;

// Takes one batch of nodes of a streamed table (it may move them out);
// false ends the stream.
using NodeBatchVisitor = std::function<bool(std::vector<StoredNode>&)>;

// Memtable node entries with the vector of one property, per node id.
using MemtableNodeVectors = std::vector<std::pair<NodeId, std::optional<std::vector<float>>>>;

class Snapshot {
 public:
  static constexpr uint64_t kWholeObjectLimit = 16777216;

  // Out of line: the lazily built caches are incomplete types here.
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  // The read view of a session. Cannot fail. The overloads that take the
  // session are defined in session/, which sits above the snapshot.
  static Snapshot capture(const SnapshotSource& source);
  static Snapshot capture(const WriterSession& session);
  static Snapshot capture_for_write(const WriterSession& session);
  // Also sees the session's staged writes. With nothing staged it is
  // `capture`. While node writes are staged it shares no node cache and no
  // memtable view, so cached answers never mix with uncommitted state.
  static Snapshot capture_for_write(const SnapshotSource& source);
  // A bare view over a manifest state and a memtable map: its own caches,
  // no memtable view, staged map or shared caches.
  static Snapshot new_with_caches(std::shared_ptr<const ResolvedManifest> state, const MemtableMap& memtable_map,
                                  StoreHandle store);
  // The same over a published view, with the memtable view attached when
  // `memtable` is given and the engine's CacheSet (the commit's own reads).
  static Snapshot new_with_caches(StoreHandle store, std::shared_ptr<const ResolvedManifest> state,
                                  std::shared_ptr<const MemtableView> view, std::shared_ptr<MemtableIndexState> memtable,
                                  std::optional<CacheSet> cache_set);
  // Takes the memtable's generation, count cell and equality registry.
  static Snapshot attach_memtable_view(Snapshot snapshot, std::shared_ptr<MemtableIndexState> memtable);

  // ---- the record ----
  // The manifest state is immutable and shared with the session, not copied.
  const ResolvedManifest& manifest_state() const { return *state_; }
  // The same, shared: what state kept per manifest version is tied to.
  const std::shared_ptr<const ResolvedManifest>& manifest_state_handle() const { return state_; }
  const Manifest& manifest() const { return state_->manifest; }
  // The manifest's dictionary, or the session's working one in a write
  // snapshot with staged writes.
  const LabelDict& label_dict() const { return label_dict_ ? *label_dict_ : state_->manifest.label_dict; }
  const StoreHandle& store() const { return store_; }
  const std::shared_ptr<const std::string>& namespace_path() const { return namespace_path_; }
  const MemtableMap& memtable_map() const { return memtable_map_; }
  const MemtableMap* staged_map() const { return staged_map_ ? &*staged_map_ : nullptr; }
  std::optional<uint64_t> memtable_generation() const { return memtable_generation_; }
  const std::shared_ptr<MemtableIndexState>& memtable() const { return memtable_; }
  const std::shared_ptr<CountCell>& memtable_count_cell() const { return count_cell_; }
  const std::shared_ptr<MemtableEqualityRegistry>& equality_registry() const { return equality_registry_; }
  bool has_staged_writes() const { return has_staged_writes_; }
  // True when every live edge this snapshot sees is known to have both
  // endpoint nodes, so that stored edge counts are what MATCH enumerates.
  bool edge_endpoints_proven() const;
  // Records that a walk over every edge of this snapshot found each one's
  // endpoints; it counts only for a view of committed state alone.
  void prove_edge_endpoints() const;
  // The writer's unique index, carried only while node writes are staged;
  // lookups through it may fill a constraint's table.
  const std::shared_ptr<UniqueIndex>& unique_index() const { return unique_index_; }
  // The per-snapshot caches are built on first use.
  NodeCache& node_cache() const;
  const SnapshotReaderCacheLimits& reader_cache_limits() const { return reader_limits_; }
  uint64_t whole_object_limit() const { return kWholeObjectLimit; }
  const std::optional<CacheSet>& cache_set() const { return cache_set_; }
  const std::shared_ptr<AdjacencyCache>& adjacency_cache() const { return adjacency_cache_; }
  const std::shared_ptr<NodeCache>& shared_node_cache() const { return shared_node_cache_; }

  // The per-snapshot caches of decoded row groups and property readers.
  SnapshotTableCaches& table_caches() const;

  // ---- object access ----
  // "<namespace root>/<relative>": the store path text of a manifest object
  // and the key of its cache entries.
  std::string object_path(std::string_view relative) const;
  // Fails with Timeout once the deadline has passed, before any request.
  StorageResult<Bytes> get_object_within_deadline(const SstDescriptor& d, const runtime::QueryContext* ctx) const;
  // The error a read gives when its query must stop: the deadline passed
  // (Timeout, as every snapshot read reports it) or the query was cancelled
  // (the store's cancellation, as at an I/O boundary).
  StorageResult<void> check_stop(const runtime::QueryContext* ctx) const;
  // Through the CacheSet's object bytes when the snapshot has it.
  StorageResult<Bytes> get_object_cached(std::string_view path) const;
  // The same, read through a mapping where the store can lend one: for an
  // immutable object read in place.
  StorageResult<Bytes> get_object_mapped(std::string_view path) const;
  // False only when the table's bloom sidecar rules the key out; a table
  // without one may hold any key. A missing or damaged sidecar fails.
  StorageResult<bool> bloom_may_contain(const SstDescriptor& d, std::span<const uint8_t, 16> key) const;
  // HEADs a sidecar (checking location and, when given, size) and opens it
  // for ranged reads through the range cache, pinned to what the HEAD saw.
  StorageResult<std::shared_ptr<const PinnedObjectRangeSource>> head_sidecar_checked(
      std::string_view path, std::optional<uint64_t> expected_size) const;
  // Tables of at least this size are read by ranges unless cached whole.
  uint64_t ranged_read_threshold() const { return ranged_read_threshold_; }
  // Tests force the ranged route on small tables.
  void set_ranged_read_threshold_for_test(uint64_t bytes) { ranged_read_threshold_ = bytes; }

  // ---- table selection from manifest metadata ----
  // Positions of every node table listed under any label, ascending (a
  // table listed under several labels comes once per listing).
  std::vector<size_t> label_sst_indices() const;
  // Non-empty node tables by ascending key range, or none when the memtable
  // maps hold a node key or two ranges touch or overlap.
  std::optional<std::vector<size_t>> label_ssts_in_id_order() const;
  // The same whatever the memtable holds: the tables alone.
  std::optional<std::vector<size_t>> node_tables_in_id_order() const;
  // Exact live node count (of a label, or of all) from metadata alone, or
  // none when the metadata cannot tell.
  std::optional<uint64_t> label_count_from_metadata(std::optional<std::string_view> label) const;
  std::vector<std::string> label_names() const;
  // A copy of the declaration, or the name with no properties.
  LabelDef label_property_defs(std::string_view label) const;

  // ---- memtable overlay ----
  // The winning entry of the two maps; the staged one unless its LSN is
  // smaller. Null when neither map holds the node.
  const MemtableEntry* memtable_get_node(const NodeId& id) const;
  // `out[i]` = memtable_get_node(ids[i]), the dense arrays' probes of many
  // ids overlapped.
  void memtable_get_nodes(std::span<const NodeId> ids, std::vector<const MemtableEntry*>& out) const;
  // VELKDB_FAR_ENDS_PROBED=1: far ends and partners read by the older roads
  // (keys built per probe, partner versions merged), to compare with.
  static bool far_ends_probed();
  MemtableChainIter memtable_iter() const;
  MemtableEdgeIter memtable_edge_iter(std::string_view edge_type, const NodeId& node, EdgeDirection direction) const;
  StorageResult<MemtableNodeVectors> memtable_nodes_with_label(std::string_view label,
                                                               std::string_view property) const;
  // The committed memtable as dense arrays, for reads that expand many
  // nodes: once built for this memtable version (by any reader), or once
  // this snapshot's per-node seeks, with `planned` more announced, reach an
  // eighth of the map's entries, so point reads never pay for the build.
  // Null while staged entries are visible.
  const MemtableAdjacency* memtable_adjacency(uint64_t planned = 1) const;
  // Whether no table holds edges of the type, or any node: the memtable
  // alone answers for them.
  bool edges_only_in_memtable(std::string_view edge_type) const;
  bool nodes_only_in_memtable() const;
  // For a snapshot read once and dropped with its memtable version (a
  // commit's look at the nodes it replaces): an adjacency some reader built
  // is used, but none is built for it, since its build costs more than the
  // seeks it saves and the next commit drops it.
  // VELKDB_COMMIT_READ_BUILDS_ADJACENCY=1 leaves the snapshot as it is.
  void build_no_memtable_adjacency() const;
  // Tests pin a snapshot to the per-node seeks (false) or to the adjacency,
  // built now (true).
  void use_memtable_adjacency_for_test(bool on) const;
  // The graph of the node and edge tables merged with the committed
  // memtable, as dense arrays carrying every node's liveness and labels. On
  // the same terms as the memtable's (announced seeks reaching 64 and an
  // eighth of the table rows and memtable entries, no staged entries), and
  // shared by the snapshots of one manifest version and memtable version:
  // the last two built stay while their manifest version lives, within the
  // byte budget VELKDB_TABLE_ADJACENCY_MAX_MIB. None when no table holds
  // nodes or edges, when it would pass that budget, or when a table cannot
  // be read (the per-node reads then meet the error). A passed deadline of
  // `ctx` fails with Timeout and its cancellation with the store's Cancelled
  // error, also while waiting for another query's build; a build stopped so
  // is dropped and the next call may build again.
  StorageResult<std::shared_ptr<const MemtableAdjacency>> table_adjacency(
      uint64_t planned = 1, const runtime::QueryContext* ctx = nullptr) const;
  void use_table_adjacency_for_test(bool on) const;

  // ---- nodes ----
  NodeCacheKey node_cache_key(std::string_view label, const NodeId& id) const;
  // Through the snapshot's node cache, the engine's, then storage; answers
  // and absences are cached under the label.
  // A passed deadline of `ctx` fails a read that would fetch a table.
  StorageResult<std::optional<StoredNode>> lookup_node(std::string_view label, const NodeId& id,
                                                       const runtime::QueryContext* ctx = nullptr) const;
  // The newest live version, whatever its labels; no node cache.
  StorageResult<std::optional<StoredNode>> lookup_node_by_id(const NodeId& id,
                                                             const runtime::QueryContext* ctx = nullptr) const;
  // Whether a live node has the id; a version in the memtable is not decoded.
  StorageResult<bool> node_is_live(const NodeId& id) const;
  // The newest live version with its id and labels only (no properties, no
  // schema version): a version in the memtable is read for its labels alone.
  StorageResult<std::optional<StoredNode>> lookup_node_labels(const NodeId& id) const;
  // One answer per requested id, in request order.
  StorageResult<std::vector<std::optional<StoredNode>>> batch_lookup_nodes(
      std::string_view label, std::span<const NodeId> ids, const runtime::QueryContext* ctx = nullptr) const;
  StorageResult<std::vector<std::optional<StoredNode>>> batch_lookup_nodes(std::span<const NodeId> ids) const {
    return batch_lookup_nodes("", ids);
  }
  // The same answers, read past the node caches and without filling them:
  // for writers that read each node once and then change it.
  StorageResult<std::vector<std::optional<StoredNode>>> batch_read_nodes_uncached(
      std::string_view label, std::span<const NodeId> ids, const runtime::QueryContext* ctx = nullptr) const;
  // Every live node (of the label, when given) that passes every predicate,
  // in id order, with properties cut to `names` when given. Predicates test
  // the newest version, so they apply after the merge.
  StorageResult<std::vector<StoredNode>> read_node_rows(std::optional<std::string_view> label,
                                                        const std::optional<std::vector<std::string>>& names,
                                                        const std::vector<Predicate>& predicates = {},
                                                        const runtime::QueryContext* ctx = nullptr) const;
  // scan_label's nodes column-wise: the same rows in the same order; null
  // where only the node road can tell (no tables, staged writes, tables
  // whose ranges overlap, a name both typed and in a row's overflow), or
  // with the plain-road switch on.
  StorageResult<std::unique_ptr<NodeColumnPieces>> scan_label_columns(std::string_view label,
                                                                      const runtime::QueryContext* ctx = nullptr) const;
  StorageResult<std::vector<StoredNode>> scan_label_nodes(std::string_view label,
                                                          const std::optional<std::vector<std::string>>& names,
                                                          const std::vector<Predicate>& predicates = {},
                                                          const runtime::QueryContext* ctx = nullptr) const;
  // Every live node id in ascending order: the memtable and every node
  // table's base columns reconciled by LSN, tombstoned ids left out.
  StorageResult<std::vector<NodeId>> live_node_ids(const runtime::QueryContext* ctx = nullptr) const;
  StorageResult<std::vector<StoredNode>> scan_all_nodes(const std::optional<std::vector<std::string>>& names,
                                                        const std::vector<Predicate>& predicates = {},
                                                        const runtime::QueryContext* ctx = nullptr) const;
  // The empty label matches every live node.
  StorageResult<std::vector<StoredNode>> scan_label(std::string_view label,
                                                    const runtime::QueryContext* ctx = nullptr) const;
  // scan_label's nodes handed on a window at a time, in the same order, for
  // a caller that converts them as they come: over tables in id order the
  // whole scan is never held at once. `restart` means the nodes handed so
  // far are to be dropped (the read found it must take another road and
  // hands every node again); `each` answers false to stop the read.
  static constexpr size_t kNodeWindow = 2048;
  struct NodeWindowSink {
    std::function<bool(std::vector<StoredNode>&&)> each;
    std::function<void()> restart;
    size_t rows = kNodeWindow;
  };
  StorageResult<void> scan_label_windows(std::string_view label, const runtime::QueryContext* ctx,
                                         const NodeWindowSink& sink) const;
  // The nodes read_node_rows returns, in the same order, handed to `each`
  // one at a time as id and properties, their labels never built: for
  // readers that only need to know a node carries the label. `each` may
  // take the properties and returns false to stop.
  using NodePropertiesVisitor = std::function<StorageResult<bool>(const NodeId&, PropertyMap&)>;
  StorageResult<void> visit_node_properties(std::optional<std::string_view> label,
                                            const std::optional<std::vector<std::string>>& names,
                                            const std::vector<Predicate>& predicates,
                                            const runtime::QueryContext* ctx,
                                            const NodePropertiesVisitor& each) const;
  // A few properties of one table's rows: `rows` are the ordinals of its
  // live rows of the label, ascending; `columns[i]` holds the i-th name's
  // cells by ordinal (a stored null reads as missing). The columns live
  // until the visit returns.
  struct NodePropertyColumns {
    std::span<const uint32_t> rows;
    std::vector<const StoredColumn*> columns;
  };
  using NodeColumnsVisitor = std::function<StorageResult<bool>(const NodePropertyColumns&)>;
  // Over node tables alone (no memtable version, key ranges in order), the
  // live rows of `label` (all nodes when none) with the values of `names`
  // read column-wise from the tables' property pages, a table at a time in
  // id order, until `visit` answers false. False when the tables cannot
  // serve it (some tables may have been visited by then): the caller starts
  // over and reads rows.
  StorageResult<bool> visit_node_property_columns(std::optional<std::string_view> label,
                                                  const std::vector<std::string>& names,
                                                  const runtime::QueryContext* ctx,
                                                  const NodeColumnsVisitor& visit) const;

  // ---- edges ----
  // Live edges of the type at the node, ascending by partner id.
  StorageResult<std::vector<EdgeRecord>> edges(std::string_view edge_type, const NodeId& node,
                                               EdgeDirection direction) const;
  StorageResult<std::vector<EdgeRecord>> out_edges(std::string_view edge_type, const NodeId& src) const {
    return edges(edge_type, src, EdgeDirection::Outgoing);
  }
  StorageResult<std::vector<EdgeRecord>> in_edges(std::string_view edge_type, const NodeId& dst) const {
    return edges(edge_type, dst, EdgeDirection::Incoming);
  }
  StorageResult<std::vector<EdgeRecord>> edge_lookup_via_sst(std::string_view edge_type, const NodeId& node,
                                                             EdgeDirection direction) const;
  // Through the engine's adjacency of this manifest version (built on a
  // miss), overlaid by the memtable; table edges carry no properties.
  StorageResult<std::vector<EdgeRecord>> edge_lookup_via_csr(std::string_view edge_type, const NodeId& node,
                                                             EdgeDirection direction) const;
  // The opened reader of the edge table at the full object path `path`,
  // through this snapshot's reader cache.
  StorageResult<std::shared_ptr<const PagedEdgeReader>> fetch_paged_edge_reader(std::string_view path) const;
  EdgeReaderCache& edge_reader_cache() const;
  // Every live edge of the type, ascending by (src, dst).
  StorageResult<std::vector<EdgeRecord>> scan_edge_type(std::string_view edge_type,
                                                        const runtime::QueryContext* ctx = nullptr) const;
  StorageResult<uint64_t> count_edges_of_type(std::string_view edge_type,
                                              const runtime::QueryContext* ctx = nullptr) const;
  // Live partners, ascending and distinct, without properties.
  StorageResult<std::vector<NodeId>> sorted_partners(const NodeId& node, std::string_view edge_type,
                                                     EdgeDirection direction, bool tables_only) const;
  // One answer per key, in key order; repeated keys get equal answers.
  StorageResult<EdgePointResults> batch_edge_point_lookup_via_sst(std::string_view edge_type,
                                                                  std::span<const EdgePointKey> keys,
                                                                  bool with_properties) const;
  StorageResult<std::optional<EdgeRecord>> lookup_edge(std::string_view edge_type, const NodeId& src,
                                                       const NodeId& dst) const;
  // The ascending `keys` through the forward table's edge-point sidecar; none
  // when the sidecar is missing or cannot be trusted and the table must be
  // read instead. Never part of an answer.
  StorageResult<std::optional<EdgePointSidecarRecords>> read_edge_point_sidecar(const SstDescriptor& d,
                                                                                std::span<const EdgePointKey> keys,
                                                                                bool with_properties) const;
  StorageResult<bool> edge_point_lookup(std::string_view edge_type, const NodeId& src, const NodeId& dst) const;

  // ---- executor reads ----
  // Live nodes of the label (all nodes without one); from the memtable's
  // per-generation count cache when it can, else by a scan that fills it.
  // A snapshot carrying staged writes always scans and caches nothing.
  StorageResult<uint64_t> count_nodes(std::optional<std::string_view> label,
                                      const runtime::QueryContext* ctx = nullptr) const;
  // Every relationship type name, ascending.
  StorageResult<std::vector<std::string>> edge_type_names() const;
  // At most `limit` live nodes (of the label when given) that pass every
  // predicate, in id order, with properties cut to `names` when given.
  // Stops reading once it has `limit` nodes.
  StorageResult<std::vector<StoredNode>> read_projected_node_properties(
      std::optional<std::string_view> label, const std::vector<Predicate>& predicates,
      const std::optional<std::vector<std::string>>& names, uint64_t limit,
      const runtime::QueryContext* ctx = nullptr) const;
  // The live nodes of `label` in the node table at `position`, in row order
  // with only the `projection` properties, a batch at a time: through the
  // table's property pages when they pass a full check of the projection,
  // else its Parquet columns. Memtable changes are not applied: callers use
  // it only when `label_ssts_in_id_order` answers.
  StorageResult<void> stream_label_table(size_t position, std::string_view label,
                                         const std::vector<std::string>& projection,
                                         const runtime::QueryContext* ctx, const NodeBatchVisitor& visit) const;
  // The opened property pages reader of a node table, through the snapshot's
  // reader cache; none when the table has no usable pages.
  StorageResult<std::shared_ptr<const NodePropertyPagesReader>> node_property_reader(const SstDescriptor& d) const;
  // One flag per id (the node carries every label), or none when the label
  // index sidecars cannot decide.
  StorageResult<std::optional<std::vector<bool>>> batch_label_membership(std::span<const std::string> labels,
                                                                         std::span<const NodeId> ids) const;
  // The label's first `n` ids in ascending order of a string property
  // (ties by id), from its indexes and the memtable; none when they cannot
  // confirm the exact order. A passed deadline of `ctx` is a Timeout.
  StorageResult<std::optional<std::vector<NodeId>>> ordered_node_ids_by_string_property(
      std::string_view label, std::string_view property, uint64_t n,
      const runtime::QueryContext* ctx = nullptr) const;
  // Text lookups: a node matches when its property is a string with exactly
  // these bytes. The empty label means any label where allowed.
  StorageResult<std::optional<StoredNode>> lookup_node_by_property(std::string_view label, std::string_view property,
                                                                   std::string_view text) const;
  StorageResult<std::vector<StoredNode>> lookup_nodes_by_property(std::string_view label, std::string_view property,
                                                                  std::string_view text) const;
  // One answer per text, in text order.
  StorageResult<std::vector<std::optional<StoredNode>>> batch_lookup_nodes_by_property(
      std::string_view label, std::string_view property, std::span<const std::string> texts) const;
  StorageResult<std::vector<std::vector<StoredNode>>> batch_lookup_nodes_by_property_any_label(
      std::string_view property, std::span<const std::string> texts) const;
  // The holders of `value` as the writer's unique index sees them, filling
  // the single-property constraint (label, property) from one scan when its
  // table cannot tell; none without the writer's index or for a value that
  // forms no key. The empty label means every node.
  StorageResult<std::optional<std::vector<NodeId>>> unique_index_lookup(std::string_view label,
                                                                         std::string_view property,
                                                                         const Value& value) const;
  // Ids of the live nodes whose property equals `value` through the
  // property indexes alone, verified, ascending, at most `limit`.
  // NotIndexed when the indexes cannot answer (or would offer more than
  // `max_candidates` candidates); Unconfirmed when a posting cut by
  // `read_window` (default `limit`, then `max_candidates`) could hide an
  // answer. A `limit` of 0 answers no ids at once.
  StorageResult<IndexedNodeIds> indexed_node_ids_by_property_value(std::string_view label, std::string_view property,
                                                                   const Value& value, std::optional<uint64_t> limit,
                                                                   std::optional<uint64_t> max_candidates = std::nullopt,
                                                                   std::optional<uint64_t> read_window = std::nullopt) const;
  // The same under the query language's equality (`query_equal`): an
  // integer or a float finds the stored integers and floats equal to it,
  // through the keys of every such form (`query_equal_forms`). With
  // `with_nodes` (and a label) the answer carries the nodes it verified.
  StorageResult<IndexedNodeIds> indexed_node_ids_query_equal(std::string_view label, std::string_view property,
                                                             const Value& value, std::optional<uint64_t> limit,
                                                             std::optional<uint64_t> max_candidates = std::nullopt,
                                                             std::optional<uint64_t> read_window = std::nullopt,
                                                             bool with_nodes = false) const;
  // Ids of the live nodes whose `properties` (two or more, matching an
  // index declaration in order) hold `values`, verified with kinds compared
  // (1 is not 1.0), except that numbers compare as the query's equality has
  // them (`query_equal`); none when the indexes cannot answer.
  StorageResult<std::optional<std::vector<NodeId>>> indexed_node_ids_by_property_tuple(
      std::string_view label, std::span<const std::string> properties, std::span<const Value> values) const;
  // Nodes of any label whose property is the string `text`, ascending.
  StorageResult<std::vector<StoredNode>> lookup_nodes_by_property_any_label(std::string_view property,
                                                                            std::string_view text) const;
  // Loads every candidate once (any label) and keeps, per requested text in
  // request order, the nodes whose property is exactly that string,
  // ascending by id.
  StorageResult<std::vector<std::vector<StoredNode>>> load_matched_nodes(std::string_view property,
                                                                         std::span<const std::string> texts,
                                                                         PropertyCandidates candidates) const;

  // ---- property index objects ----
  // The memtable's equality index of (label, property; the empty label is
  // any label): equality key -> the memtable nodes holding it. Built by one
  // walk on first use and registered, so commits keep it current.
  StorageResult<std::shared_ptr<const MemtableEqualityIndex>> memtable_nodes_by_property(
      std::string_view label, std::string_view property) const;
  // Memtable nodes whose values of `properties` have the composite key
  // `key`, in walk order; a node in both maps may come twice.
  StorageResult<std::vector<NodeId>> memtable_nodes_by_tuple(std::string_view label,
                                                             std::span<const std::string> properties,
                                                             std::string_view key) const;
  // The requested keys that one table's index holds. A paged twin answers
  // first; a missing, damaged or miscounted twin gives way to the main
  // object (legacy sidecar or paged), whose errors are returned. `path` is
  // the main object's full path.
  StorageResult<EqualityKeyMap> open_paged_equality_index(const EqualityIndexDescriptor& d, std::string_view path,
                                                          std::span<const std::string> keys) const;
  StorageResult<UniqueKeyMap> open_paged_unique_index(const UniquePropertyIndexDescriptor& d, std::string_view path,
                                                      std::span<const std::string> keys) const;
  // A whole legacy sidecar, decoded once and shared through the CacheSet.
  StorageResult<std::shared_ptr<const EqualityKeyMap>> load_legacy_equality_sidecar(std::string_view path) const;
  StorageResult<std::shared_ptr<const UniqueKeyMap>> load_legacy_unique_sidecar(std::string_view path) const;

  // ---- index artifacts under the query deadline ----
  // The whole object through the object-bytes cache; nothing when it is
  // missing, was replaced or is damaged (the caller falls back to the
  // nodes). A passed deadline fails before any request.
  StorageResult<std::optional<Bytes>> get_optional_object_within_deadline(
      const SstDescriptor& sst, const runtime::QueryContext* ctx = nullptr) const;
  // HEAD of a full object name; false when it is missing.
  StorageResult<bool> object_exists_within_deadline(std::string_view path,
                                                    const runtime::QueryContext* ctx = nullptr) const;
  // The one object a single-object search of the index may read: its legacy
  // index table while no newer node table may hold nodes it misses, or the
  // lone base segment of its search LSM state once the state's barrier
  // object proves it. Nothing when neither can be trusted; errors only for
  // reads that failed (time-out, transport, permission). Defined in
  // search_lsm/, which owns the barrier records.
  StorageResult<std::optional<SingleSearchBase>> search_lsm_barrier(
      SearchLsmKind kind, std::string_view index_name, const runtime::QueryContext* ctx = nullptr) const;
  // Opens the vector index object a manifest record names, by its magic,
  // sharing it through the engine's search-index cache.
  StorageResult<VectorIndexReader> vector_index_reader(const SstDescriptor& sst,
                                                       const runtime::QueryContext* ctx = nullptr) const;

  // Decodes a memtable node upsert (labels through this snapshot's
  // dictionary, unknown ids dropped). With `only`, the other properties are
  // skipped unread.
  StorageResult<StoredNode> decode_memtable_node(const NodeId& id, const MemtableEntry& entry) const;
  StorageResult<StoredNode> decode_memtable_node(const NodeId& id, const MemtableEntry& entry,
                                                 std::span<const std::string> only) const;

 private:
  Snapshot() = default;
  // read_node_rows, with windows of the nodes handed to `sink` (when given)
  // as they come where the road allows; what is returned is the rest.
  // Without `ordered_road` the tables are merged through the map.
  StorageResult<std::vector<StoredNode>> read_node_rows_to(std::optional<std::string_view> label,
                                                           const std::optional<std::vector<std::string>>& names,
                                                           const std::vector<Predicate>& predicates,
                                                           const runtime::QueryContext* ctx,
                                                           const NodeWindowSink* sink, bool ordered_road) const;
  // Starts from the map itself: a default-made map allocates the slots its
  // copies share, only to be replaced.
  explicit Snapshot(const MemtableMap& memtable_map);
  // The newest version of `id` with its properties unread; labels only when
  // asked for.
  StorageResult<std::optional<NodeVersion>> unread_node_version(const NodeId& id, bool labels) const;
  // The answer of the snapshot's node cache, else of the engine's (copied
  // into the snapshot's); none when neither holds `key`, which is then
  // left as it was. The counters name the caller's hits.
  std::optional<std::optional<StoredNode>> cached_node(NodeCacheKey& key, std::string_view own_hit,
                                                       std::string_view shared_hit) const;
  // sorted_partners over a flat list of versions instead of a map.
  StorageResult<std::vector<NodeId>> sorted_partners_flat(const NodeId& node, std::string_view edge_type,
                                                          EdgeDirection direction, bool tables_only) const;
  static Snapshot capture_base(const SnapshotSource& source);
  // The limited read when no node table exists: the memtable walked in id
  // order, each node decoded once, stopping at `limit`.
  StorageResult<std::vector<StoredNode>> read_projected_memtable_nodes(std::optional<std::string_view> label,
                                                                       const std::vector<Predicate>& predicates,
                                                                       const std::optional<LabelSet>& names,
                                                                       uint64_t limit,
                                                                       const runtime::QueryContext* ctx) const;

  std::shared_ptr<const ResolvedManifest> state_;
  std::optional<LabelDict> label_dict_;
  StoreHandle store_;
  std::shared_ptr<const std::string> namespace_path_;

  MemtableMap memtable_map_;
  std::optional<MemtableMap> staged_map_;

  std::shared_ptr<MemtableIndexState> memtable_;
  std::optional<uint64_t> memtable_generation_;
  std::shared_ptr<CountCell> count_cell_;
  std::shared_ptr<MemtableEqualityRegistry> equality_registry_;

  bool has_staged_writes_ = false;
  std::shared_ptr<EdgeEndpointProof> endpoint_proof_;
  uint64_t endpoint_generation_ = 0;
  bool staged_unchecked_ = false;
  std::shared_ptr<UniqueIndex> unique_index_;

  MemtableAdjacencyUse& memtable_adjacency_use() const;
  // memtable_get_node from the two maps, without the dense arrays.
  const MemtableEntry* memtable_maps_get_node(const NodeId& id) const;
  // memtable_get_nodes from the two maps, probed by id.
  void memtable_get_nodes_by_id(std::span<const NodeId> ids, std::vector<const MemtableEntry*>& out) const;
  MemtableAdjacencyUse& table_adjacency_use() const;

  // Budgets taken at capture; the caches themselves wait for a first user.
  uint64_t node_cache_budget_ = 0;
  LazyOwned<NodeCache> node_cache_;
  SnapshotReaderCacheLimits reader_limits_;
  LazyOwned<SnapshotTableCaches> table_caches_;
  uint64_t ranged_read_threshold_ = kWholeObjectLimit;
  LazyOwned<EdgeReaderCache> edge_reader_cache_;

  std::optional<CacheSet> cache_set_;
  std::shared_ptr<AdjacencyCache> adjacency_cache_;
  LazyOwned<MemtableAdjacencyUse> memtable_adjacency_use_;
  LazyOwned<MemtableAdjacencyUse> table_adjacency_use_;
  std::shared_ptr<NodeCache> shared_node_cache_;
  // The namespace path and the store instance number.
  std::shared_ptr<const std::string> node_cache_namespace_;
};

// The dense adjacencies over tables that `Snapshot::table_adjacency` keeps
// for later queries, those whose manifest version still lives: how many and
// the bytes they hold. They are bounded by VELKDB_TABLE_ADJACENCY_MAX_MIB,
// apart from the cache budgets.
struct KeptTableAdjacencies {
  uint64_t count = 0;
  uint64_t bytes = 0;
};
KeptTableAdjacencies kept_table_adjacencies();

// Whether the node table at `position` may hold nodes of `label`.
bool sst_holds_label(const Manifest& manifest, size_t position, std::string_view label);
// "<stem>.epidx" beside a forward edge table named "<stem>.ep.csr"; none for
// every other table.
std::optional<std::string> edge_point_sidecar_path(const SstDescriptor& d);

}  // namespace velk
