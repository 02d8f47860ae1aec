#pragma once

// The byte-budgeted caches of decoded table data: one cache per kind of
// data, keyed by object path, a path registry that admits only paths the
// current manifest still names and remembers every admitted key, and a
// block of counters. A CacheSet is a handle: copies share everything.
//
// Lock rule: the registry mutex may be held while entries are removed (the
// eviction listeners ignore removals) but never across an insert into a
// per-kind cache, because an insert may evict and the listener takes it.
//
// Payloads of types this layer does not know (Arrow batches, Parquet
// metadata, decoded index headers, search artifacts) are stored as shared
// handles; their byte size arrives through a callback of the typed insert.
// A path must be inserted and looked up with one payload type per kind.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/cache_base/cache_key.h"
#include "storage/store/object_store.h"

namespace velk {

struct Manifest;
struct StoreHandle;
class HybridCache;
struct CacheValue;

// The nine budgets of a set, in bytes.
struct CacheSetBudgets {
  uint64_t object_bytes = 0;
  uint64_t decoded_row_group = 0;
  uint64_t property_sidecar = 0;
  uint64_t path_registry = 0;
  uint64_t sst_metadata = 0;
  uint64_t edge_stream = 0;
  uint64_t edge_reader = 0;
  uint64_t bloom_filter = 0;
  uint64_t search_index = 0;
  bool operator==(const CacheSetBudgets&) const = default;
};

// The set's counters. Positions are fixed; the unnamed ones belong to read
// paths of other subsystems.
struct CacheStats {
  static constexpr size_t kCount = 47;
  enum Counter : size_t {
    object_bytes_hits = 0,
    object_bytes_misses = 1,
    object_bytes_inserts = 2,
    sst_metadata_hits = 3,
    sst_metadata_misses = 4,
    sst_metadata_inserts = 5,
    // Decoded pages of paged indexes (unique, equality, node locators).
    decoded_index_page_hits = 6,
    decoded_index_page_misses = 7,
    decoded_index_page_inserts = 8,
    decoded_row_group_hits = 12,
    decoded_row_group_misses = 13,
    decoded_row_group_inserts = 14,
    // Node table reads of the snapshot.
    selective_row_reads = 15,
    rows_read_selectively = 16,
    node_scan_general_fallbacks = 17,
    node_scan_id_ordered_reads = 18,
    node_scan_parquet_rows = 19,
    node_scan_rows_examined = 20,
    node_scan_rows_returned = 21,
    node_scan_batches = 22,
    node_scan_source_reads = 23,
    // Batched lookups in paged sidecars (edge points, node locators).
    paged_index_lookups = 24,
    paged_index_pages_read = 25,
    paged_index_leaf_entries = 26,
    paged_index_bytes_read = 27,
    // Label membership tests answered from label index sidecars.
    label_membership_served = 28,
    label_membership_declined = 29,
    label_membership_reads = 30,
    label_membership_ids_tested = 31,
    label_membership_pages_read = 32,
    label_membership_bytes_read = 33,
    label_membership_leaf_entries = 34,
    // Decoded node property pages, kept beside the decoded row groups.
    decoded_property_page_hits = 35,
    decoded_property_page_misses = 36,
    decoded_property_page_inserts = 37,
    property_sidecar_hits = 39,
    property_sidecar_misses = 40,
    property_sidecar_inserts = 41,
    bloom_filter_hits = 42,
    bloom_filter_misses = 43,
    bloom_filter_inserts = 44,
    vector_index_rejections = 45,
    text_index_rejections = 46,
  };
  std::array<std::atomic<uint64_t>, kCount> counters{};

  uint64_t get(size_t i) const { return counters[i].load(std::memory_order_relaxed); }
  void add(size_t i, uint64_t n = 1) { counters[i].fetch_add(n, std::memory_order_relaxed); }
};

// Tags of the property side-car entries and of the search artifacts.
enum class SidecarKind : uint64_t { UniqueHeader = 0, EqualityHeader = 1, LegacyUnique = 2, LegacyEquality = 3 };
// The Search-LSM's opened objects (a text or vector segment with its
// decoded footer and version header, a verified barrier) are kept under the
// object's path too, so that a repeated search neither reads nor decodes
// them again.
enum class SearchArtifactKind : uint64_t {
  TextV3Index = 0,
  TextV3Dictionary = 1,
  VectorGraph = 2,
  VectorV5Reader = 3,
  TextSegment = 4,
  VectorSegment = 5,
  SearchBarrier = 6,
};
// Whether entries of the kind are charged as text index entries.
constexpr bool is_text_artifact(SearchArtifactKind kind) {
  return kind == SearchArtifactKind::TextV3Index || kind == SearchArtifactKind::TextV3Dictionary ||
         kind == SearchArtifactKind::TextSegment;
}

// The outcome of the two inserts whose callers must fail on a refusal.
struct SearchInsertOutcome {
  bool accepted = true;
  uint64_t charge = 0;  // when rejected
  uint64_t budget = 0;
};

class CacheSet {
 public:
  // Which per-kind cache.
  enum class Slot : uint8_t {
    ObjectBytes, DecodedRowGroup, SstMetadata, EdgeStream, EdgeReader, PropertySidecar, BloomFilter, SearchIndex,
  };
  static constexpr size_t kSlots = 8;

  explicit CacheSet(const CacheSetBudgets& budgets);

  // ---- typed inserts and lookups ----
  void insert_object_bytes(std::string path, Bytes bytes) const;
  std::optional<Bytes> get_object_bytes(std::string_view path) const;

  template <class T, class SizeFn>
  void insert_decoded_row_group(std::string path, uint64_t row_group, std::shared_ptr<const T> batches,
                                SizeFn&& array_bytes) const {
    const uint64_t p = array_bytes(*batches);
    insert_erased(CacheKey::decoded_row_group(std::move(path), row_group), std::move(batches), 0, p);
  }
  template <class T>
  std::shared_ptr<const T> get_decoded_row_group(std::string_view path, uint64_t row_group) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::DecodedRowGroup, path, row_group, kRowGroupTag));
  }

  // Decoded pages of a node property pages object share the decoded row
  // group budget: (object path, page number) is the key, `payload` the
  // page's charge. A page is only ever looked up under the path of its own
  // object, never under a table's, so the two kinds cannot meet.
  template <class T>
  void insert_decoded_property_page(std::string path, uint64_t page, std::shared_ptr<const T> decoded,
                                    uint64_t payload) const {
    stats_->add(CacheStats::decoded_property_page_inserts);
    insert_erased(CacheKey::decoded_row_group(std::move(path), page), std::move(decoded), kPropertyPageTag, payload,
                  false);
  }
  template <class T>
  std::shared_ptr<const T> get_decoded_property_page(std::string_view path, uint64_t page) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::DecodedRowGroup, path, page, kPropertyPageTag));
  }

  // Decoded pages of a paged index object share the decoded row group
  // budget the same way, keyed by (object path, the page's first byte).
  template <class T>
  void insert_decoded_index_page(std::string path, uint64_t start, std::shared_ptr<const T> decoded,
                                 uint64_t payload) const {
    stats_->add(CacheStats::decoded_index_page_inserts);
    insert_erased(CacheKey::decoded_row_group(std::move(path), start), std::move(decoded), kIndexPageTag, payload,
                  false);
  }
  template <class T>
  std::shared_ptr<const T> get_decoded_index_page(std::string_view path, uint64_t start) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::DecodedRowGroup, path, start, kIndexPageTag));
  }

  // A node table's decoded liveness index (node_liveness.h) shares the
  // decoded row group budget, under the table's path and a group number no
  // table reaches; its lookups count in no row group counter.
  template <class T>
  void insert_node_liveness(std::string path, std::shared_ptr<const T> index, uint64_t payload) const {
    insert_erased(CacheKey::decoded_row_group(std::move(path), kLivenessGroup), std::move(index), kLivenessTag, payload,
                  false);
  }
  template <class T>
  std::shared_ptr<const T> get_node_liveness(std::string_view path) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::DecodedRowGroup, path, kLivenessGroup, kLivenessTag));
  }

  // What a column-wise read derives from an unchanged object (a node
  // table's engine columns, a property's values by table row) shares the
  // decoded row group budget too, under the object's path and a group
  // number its own row groups and pages never reach. Callers pin entries
  // to the object's identity themselves.
  template <class T>
  void insert_table_derived(std::string path, uint64_t group, std::shared_ptr<const T> derived,
                            uint64_t payload) const {
    insert_erased(CacheKey::decoded_row_group(std::move(path), group), std::move(derived), kDerivedTag, payload,
                  false);
  }
  template <class T>
  std::shared_ptr<const T> get_table_derived(std::string_view path, uint64_t group) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::DecodedRowGroup, path, group, kDerivedTag));
  }

  template <class T, class SizeFn>
  void insert_sst_metadata(std::string path, std::shared_ptr<const T> metadata, SizeFn&& memory_size) const {
    const uint64_t p = memory_size(*metadata);
    insert_erased(CacheKey::sst_metadata(std::move(path)), std::move(metadata), 0, p);
  }
  template <class T>
  std::shared_ptr<const T> get_sst_metadata(std::string_view path) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::SstMetadata, path, 0, std::nullopt));
  }

  // A decoded edge table; `payload` is its own estimate of its size.
  template <class T>
  void insert_edge_stream(std::string path, std::shared_ptr<const T> table, uint64_t payload) const {
    insert_erased(CacheKey::edge_stream(std::move(path)), std::move(table), 0, payload);
  }
  template <class T>
  std::shared_ptr<const T> get_edge_stream(std::string_view path) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::EdgeStream, path, 0, std::nullopt));
  }

  // `payload` is the header's estimate (cache_charge::unique_header_payload
  // and equality_header_entry).
  template <class T>
  void insert_paged_unique_header(std::string path, std::shared_ptr<const T> header, uint64_t payload) const {
    insert_erased(CacheKey::property_sidecar(std::move(path)), std::move(header),
                  static_cast<uint64_t>(SidecarKind::UniqueHeader), payload);
  }
  template <class T>
  void insert_paged_equality_header(std::string path, std::shared_ptr<const T> header, uint64_t payload) const {
    insert_erased(CacheKey::property_sidecar(std::move(path)), std::move(header),
                  static_cast<uint64_t>(SidecarKind::EqualityHeader), payload);
  }
  template <class T>
  std::shared_ptr<const T> get_paged_unique_header(std::string_view path) const {
    return std::static_pointer_cast<const T>(
        get_erased(Slot::PropertySidecar, path, 0, static_cast<uint64_t>(SidecarKind::UniqueHeader)));
  }
  template <class T>
  std::shared_ptr<const T> get_paged_equality_header(std::string_view path) const {
    return std::static_pointer_cast<const T>(
        get_erased(Slot::PropertySidecar, path, 0, static_cast<uint64_t>(SidecarKind::EqualityHeader)));
  }

  // Whole decoded legacy property sidecars, tagged LegacyUnique or
  // LegacyEquality. A lookup of one kind never answers from an entry of the
  // other: it counts a miss.
  template <class T>
  void insert_legacy_sidecar(std::string path, SidecarKind kind, std::shared_ptr<const T> map, uint64_t payload) const {
    insert_erased(CacheKey::property_sidecar(std::move(path)), std::move(map), static_cast<uint64_t>(kind), payload);
  }
  template <class T>
  std::shared_ptr<const T> get_legacy_sidecar(std::string_view path, SidecarKind kind) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::PropertySidecar, path, 0, static_cast<uint64_t>(kind)));
  }

  template <class T>
  void insert_bloom_filter(std::string path, std::shared_ptr<const T> filter, uint64_t block_count) const {
    insert_erased(CacheKey::bloom_filter(std::move(path)), std::move(filter), 0,
                  cache_charge::bloom_filter_payload(block_count));
  }
  template <class T>
  std::shared_ptr<const T> get_bloom_filter(std::string_view path) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::BloomFilter, path, 0, std::nullopt));
  }

  // Search artifacts; `payload` is the estimate the caller's size callback
  // gave (cache_charge::text_handle_payload, vector_graph_payload, ...).
  // The handle and vector graph inserts report an over-budget refusal.
  template <class T>
  SearchInsertOutcome insert_search_artifact(std::string path, SearchArtifactKind kind,
                                             std::shared_ptr<const T> artifact, uint64_t payload) {
    return insert_search(std::move(path), kind, std::move(artifact), payload);
  }
  template <class T>
  std::shared_ptr<const T> get_search_artifact(std::string_view path, SearchArtifactKind kind) const {
    return std::static_pointer_cast<const T>(get_erased(Slot::SearchIndex, path, 0, static_cast<uint64_t>(kind)));
  }

  // Whether an entry of the key is cached; counts nothing.
  bool contains_key(const CacheKey& key) const;
  // Drops the key's entry from its cache (not from the registry).
  void remove_key(const CacheKey& key) const;

  // ---- path registry ----
  // False when the registry cannot hold the key's charge.
  bool register_key(CacheKey key) const;
  void unregister_key(const CacheKey& key) const;
  bool is_live_path(std::string_view path) const;
  bool is_registered(const CacheKey& key) const;
  size_t registered_key_count() const;
  uint64_t registered_bytes() const;
  bool overflowed() const;

  // After a manifest change of the namespace: records the paths the
  // manifest names as the namespace's live set and evicts every entry under
  // the namespace whose path is not in it.
  void retain_live_paths(const StoreHandle& store, const Manifest& manifest) const;
  // The same over the root text and live paths directly.
  void retain_live_paths(std::string root, std::vector<std::string> live) const;

  // ---- observation ----
  const CacheStats& stats() const { return *stats_; }
  // The shared counters, for the read paths that add to them.
  CacheStats& counters() const { return *stats_; }
  uint64_t usage(Slot slot) const;
  size_t entry_count(Slot slot) const;
  const CacheSetBudgets& budgets() const { return budgets_; }
  // Whether two handles reach the same caches.
  bool shares_with(const CacheSet& other) const { return registry_ == other.registry_; }

  struct Registry;

 private:
  static constexpr uint64_t kRowGroupTag = 0;
  static constexpr uint64_t kPropertyPageTag = 1;
  static constexpr uint64_t kLivenessTag = 2;
  static constexpr uint64_t kIndexPageTag = 3;
  static constexpr uint64_t kDerivedTag = 4;
  static constexpr uint64_t kLivenessGroup = UINT64_MAX;

  // `counted`: whether the kind's insert counter counts this insert.
  void insert_erased(CacheKey key, std::shared_ptr<const void> payload, uint64_t tag, uint64_t payload_bytes,
                     bool counted = true) const;
  SearchInsertOutcome insert_search(std::string path, SearchArtifactKind kind, std::shared_ptr<const void> artifact,
                                    uint64_t payload) const;
  SearchInsertOutcome insert_entry(CacheKey key, CacheValue value, uint64_t charge) const;
  std::shared_ptr<const void> get_erased(Slot slot, std::string_view path, uint64_t row_group,
                                         std::optional<uint64_t> tag) const;
  uint64_t budget_of(Slot slot) const;

  std::array<std::shared_ptr<HybridCache>, kSlots> caches_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<CacheStats> stats_;
  CacheSetBudgets budgets_;
};

}  // namespace velk
