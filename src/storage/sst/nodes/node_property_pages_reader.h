#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/node_id.h"
#include "storage/record/value.h"
#include "storage/sst/nodes/node_property_limits.h"
#include "storage/sst/nodes/node_property_pages.h"
#include "storage/store/range_source.h"

namespace velk {

// One projected property of one requested node.
struct NodePropertySlot {
  enum class Kind : uint8_t { Missing, Null, Value };
  Kind kind = Kind::Missing;
  velk::Value value;  // set for Kind::Value

  static NodePropertySlot missing() { return {}; }
  static NodePropertySlot null() { return {Kind::Null, {}}; }
  static NodePropertySlot of(velk::Value v) { return {Kind::Value, std::move(v)}; }
  bool operator==(const NodePropertySlot&) const = default;
};

struct NodePropertyProjectedRow {
  // Set by the first row of a projected property that names the node.
  std::optional<uint64_t> ordinal;
  NodeId node_id;
  // Every distinct projected name, ascending.
  std::vector<std::pair<std::string, NodePropertySlot>> properties;

  const NodePropertySlot* get(std::string_view name) const;
  bool operator==(const NodePropertyProjectedRow&) const = default;
};

struct NodePropertyReadStats {
  // Growth of the source's counters during the call (other reads of the
  // same object at the same time included).
  uint64_t range_reads = 0;
  uint64_t range_read_bytes = 0;
  uint64_t pages = 0;
  uint64_t page_bytes = 0;
  bool operator==(const NodePropertyReadStats&) const = default;
};

// One page of one property, checked and decoded whole, as a page store
// keeps it between reads. A page's cells are kept column-wise, and the
// values of a page of one plain kind (integers, texts) without a Value each:
// a kept Value costs 48 bytes where most stored values take a few.
class NodePropertyDecodedPage {
 public:
  size_t size() const { return cells_; }
  // False once checked against its table's rows and let go of its ids:
  // the table's node_id column names the rows by ordinal, and 16 bytes of
  // id per cell were most of what a kept page held.
  bool has_ids() const { return !ids_dropped_; }
  const NodeIdBytes& node_id(size_t i) const { return ids_[i]; }
  uint64_t ordinal(size_t i) const { return consecutive_ ? first_ordinal_ + i : ordinals_[i]; }
  // The first cell whose ordinal is at least `o` (size() when none is).
  size_t first_at_or_after(uint64_t o) const;
  // None: a stored null.
  std::optional<velk::Value> value(size_t i) const;

  void reserve(size_t cells);
  void push(const NodeIdBytes& node_id, uint64_t ordinal, std::optional<velk::Value> value);
  // Before seal(), once the cells were found to name the table's rows.
  void drop_ids();
  // Gives back what the pushes over-reserved and works out the charge;
  // the page takes no push after it.
  void seal();
  // Heap and inline bytes the page holds, for the store's budget.
  uint64_t charge() const { return charge_; }

 private:
  enum class Form : uint8_t { Nulls, Ints, Texts, Values };
  bool null_at(size_t i) const { return i < nulls_.size() && nulls_[i]; }
  void take_values();

  Form form_ = Form::Nulls;
  size_t cells_ = 0;
  bool ids_dropped_ = false;
  std::vector<NodeIdBytes> ids_;
  std::vector<uint64_t> ordinals_;
  // Set by seal() when the cells are rows first_ordinal_, +1, ...: most
  // pages hold one cell for each row of a run, and then no ordinal is kept.
  bool consecutive_ = false;
  uint64_t first_ordinal_ = 0;
  // Ints and Texts: set where the cell is a stored null; empty without one.
  std::vector<bool> nulls_;
  std::vector<int64_t> ints_;
  std::vector<uint32_t> text_ends_;
  std::string text_;
  std::vector<std::optional<velk::Value>> values_;
  uint64_t charge_ = 0;
};

// Where decoded pages are kept between reads of one object. The reader
// knows nothing of caches: whoever opened it binds a store to the object
// and hands it to the reads. A page is named by its checked index entry,
// whose checksum pins the bytes it was decoded from.
class NodePropertyPageStore {
 public:
  virtual ~NodePropertyPageStore() = default;
  virtual std::shared_ptr<const NodePropertyDecodedPage> find(const NodePropertyPageIndexEntry& page) const = 0;
  virtual void keep(const NodePropertyPageIndexEntry& page,
                    std::shared_ptr<const NodePropertyDecodedPage> decoded) const = 0;
};

// The node ids of the table whose rows a pages object describes, by row
// ordinal, against which a decoded page is checked once, before it is kept
// without ids of its own.
class NodePropertyRowIds {
 public:
  virtual ~NodePropertyRowIds() = default;
  // Whether every cell of `page` (ids still held) names the table's row at
  // its ordinal; a cell past the table's last row must name none of its rows.
  virtual StorageResult<bool> agree(const NodePropertyDecodedPage& page) const = 0;
};

// Pages the slices of one read decode at most once between them: the first
// slice to find a page missing decodes it, those that want it meanwhile
// wait for it instead of decoding it beside it. Holds no page: one that no
// store kept by the time a slice takes it is decoded again.
class NodePropertyPageClaims {
 public:
  struct Slot;
  // The page's slot, and whether the caller claimed it (it must then settle
  // it, or give it up).
  std::pair<std::shared_ptr<Slot>, bool> claim(const NodePropertyPageIndexEntry& page) const;
  // A claimed page decoded and checked: `page` agrees with the table, or
  // none when it disagrees.
  void settle(Slot& slot, std::shared_ptr<const NodePropertyDecodedPage> page) const;
  // A claimed page not decoded (a failed read): the next slice claims it.
  void give_up(const NodePropertyPageIndexEntry& page, Slot& slot) const;
  // The claimer's page; none when it gave the page up or no store kept it.
  // `disagrees`: it disagreed with the table.
  std::shared_ptr<const NodePropertyDecodedPage> wait(Slot& slot, bool& disagrees) const;

 private:
  mutable std::mutex mu_;
  mutable std::map<std::pair<uint32_t, uint32_t>, std::shared_ptr<Slot>> slots_;
};

// The cells of a run of table rows, row by row, by row ordinal.
struct NodePropertyRowCells {
  std::vector<std::string> names;       // distinct, ascending
  std::vector<NodePropertySlot> slots;  // rows x names, row-major
  NodePropertyReadStats stats;

  size_t rows() const { return names.empty() ? 0 : slots.size() / names.size(); }
  NodePropertySlot& at(size_t row, size_t name) { return slots[row * names.size() + name]; }
};

struct NodePropertyProjection {
  std::vector<NodePropertyProjectedRow> rows;  // one per requested id, in request order
  NodePropertyReadStats stats;
};

// Reads of one node property pages object. Immutable once opened: any number
// of reads may share it from any thread. Every read fetches the page-index
// entries and pages it needs again through the source (which caches).
class NodePropertyPagesReader {
 public:
  // Reads and checks the header, footer and catalog. With `expected_parent`
  // the header's parent SST id must equal it.
  static StorageResult<std::shared_ptr<const NodePropertyPagesReader>> open(
      std::shared_ptr<RangeSource> source, const NodePropertyLimits& limits,
      std::optional<NodeIdBytes> expected_parent = std::nullopt);

  const NodePropertyPagesHeader& header() const { return header_; }
  const NodePropertyPagesFooter& footer() const { return footer_; }
  const std::vector<NodePropertyCatalogEntry>& catalog() const { return catalog_; }
  const NodePropertyLimits& limits() const { return limits_; }
  const std::shared_ptr<RangeSource>& source() const { return source_; }
  // The footer's object digest, recorded in the manifest as the content digest.
  uint64_t content_digest() const { return footer_.object_digest; }

  // Cells of `names` for `ids` (any order, duplicates allowed), fetching only
  // the pages whose node-id range holds a requested id. With a store, pages
  // it holds are neither fetched nor checked again, and the pages fetched
  // are decoded whole and offered to it.
  StorageResult<NodePropertyProjection> read_projected(std::span<const NodeId> ids, std::span<const std::string> names,
                                                       const NodePropertyPageStore* store = nullptr) const;
  // Cells of `names` for the `rows` table rows from `first_ordinal` on,
  // found by ordinal. Pages the store holds without ids were checked
  // against the table when kept; the others are fetched, decoded whole,
  // checked against `table` and kept without their ids. None when a page
  // disagrees with the table. With `claims`, a page other reads of the same
  // table are decoding is waited for, not decoded again.
  StorageResult<std::optional<NodePropertyRowCells>> read_rows(uint64_t first_ordinal, uint64_t rows,
                                                               std::span<const std::string> names,
                                                               const NodePropertyPageStore& store,
                                                               const NodePropertyRowIds& table,
                                                               const NodePropertyPageClaims* claims = nullptr) const;
  // read_rows into `out`, whose vectors keep the capacity an earlier read
  // gave them, so that a scan can write every window's cells where the last
  // window's were. False when a page disagrees with the table (`out` then
  // holds nothing of use).
  StorageResult<bool> read_rows_into(uint64_t first_ordinal, uint64_t rows, std::span<const std::string> names,
                                     const NodePropertyPageStore& store, const NodePropertyRowIds& table,
                                     const NodePropertyPageClaims* claims, NodePropertyRowCells& out) const;
  // Every page of the property `name`, checked and decoded whole, in page
  // order; none when the object has no such property. Pages the store holds
  // are taken from it, the others fetched, decoded and offered to it.
  StorageResult<std::vector<std::shared_ptr<const NodePropertyDecodedPage>>> read_decoded_pages(
      const std::string& name, const NodePropertyPageStore* store) const;
  // The same pages handed to `each(position, page)` one at a time, those the
  // store holds first, and let go once `each` returns (false stops the
  // read), so that a caller copying the cells out holds one page, not every
  // page of the property. Fetched pages are offered to the store only with
  // `keep_fetched`. False when `each` stopped it.
  using DecodedPageVisitor =
      std::function<StorageResult<bool>(size_t position, std::shared_ptr<const NodePropertyDecodedPage> page)>;
  StorageResult<bool> visit_decoded_pages(const std::string& name, const NodePropertyPageStore* store,
                                          bool keep_fetched, const DecodedPageVisitor& each) const;
  // Verifies every page of `names` completely; only counts are returned.
  StorageResult<NodePropertyReadStats> read_for_search(std::span<const std::string> names) const;
  // The checked page-index entries of one catalog entry, in page order.
  StorageResult<std::vector<NodePropertyPageIndexEntry>> read_page_index(const NodePropertyCatalogEntry& entry) const;
  // The stored bytes of each page, in entry order; reads nothing when a range
  // cannot be formed.
  StorageResult<std::vector<Bytes>> read_payload_pages(std::span<const NodePropertyPageIndexEntry> entries) const;

 private:
  NodePropertyPagesReader() = default;
  struct Row;
  template <class Each>
  StorageResult<void> fetch_pages(const std::vector<NodePropertyPageIndexEntry>& pages, const Each& each) const;
  template <class Retain, class Apply>
  StorageResult<void> read_stored_pages(const std::vector<NodePropertyPageIndexEntry>& pages,
                                        const NodePropertyPageStore& store, NodePropertyReadStats& stats,
                                        const Retain& retain, const Apply& apply) const;
  template <class Retain, class Apply>
  StorageResult<void> read_pages(const std::vector<NodePropertyPageIndexEntry>& pages, bool count_probe,
                                 NodePropertyReadStats& stats, const Retain& retain, const Apply& apply) const;
  template <class Retain, class Apply>
  StorageResult<uint64_t> verify_page(const NodePropertyPageIndexEntry& p, const Bytes& stored, const Retain& retain,
                                      const Apply& apply) const;
  // Every row of a stored page, counted as a probe in `stats`; not sealed.
  StorageResult<std::shared_ptr<NodePropertyDecodedPage>> decode_whole_page(const NodePropertyPageIndexEntry& p,
                                                                             const Bytes& stored,
                                                                             NodePropertyReadStats& stats) const;
  StorageResult<std::vector<NodePropertyCatalogEntry>::const_iterator> find(std::string_view name) const;
  StorageResult<void> check_names(std::span<const std::string> names) const;

  std::shared_ptr<RangeSource> source_;
  NodePropertyLimits limits_;
  NodePropertyPagesHeader header_;
  NodePropertyPagesFooter footer_;
  std::vector<NodePropertyCatalogEntry> catalog_;
};

// Heap bytes a value holds beyond its own size, charged against a cache
// budget.
uint64_t node_property_value_heap_bytes(const Value& v);

// The reader-open errors shared with the snapshot.
StorageResult<uint64_t> node_property_pages_error_catalog_range_overflow(std::optional<uint64_t> sum);
StorageResult<NodePropertyPageIndexEntry> node_property_pages_expect_indexed_page(
    const std::optional<NodePropertyPageIndexEntry>& entry);
StorageError node_property_pages_zstd_error(std::string_view error);

}  // namespace velk
