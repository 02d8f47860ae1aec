#pragma once

// Writes one edge table (one edge type, one direction) from edges pushed in
// key order, and for forward tables its edge point sidecar. Every section
// grows in its own spool file; finish hands back the 64-byte header and the
// spool files in object order.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "storage/index/paged_index_builder.h"
#include "storage/manifest/stats.h"
#include "storage/sst/edges/edge_point_record.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/nodes/bloom_filter.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

// Forward tables are keyed by source, inverse ones by destination. (The
// snapshot's EdgeDirection names the direction of a read instead.)
enum class EdgeSstDirection : uint8_t { Forward = 0, Inverse = 1 };

inline constexpr uint64_t kEdgeBloomMinTableBytes = 262144;
inline constexpr uint32_t kEdgeChecksumPageBytes = 65536;

struct EdgeSstWriterOptions {
  std::optional<uint64_t> max_split_degree;  // 1024 when absent
  std::string edge_type;
  std::string src_label = "_";
  std::string dst_label = "_";
  std::vector<std::string> property_names;
  uint64_t footer_value = 0;
  uint64_t fence_min_keys = 65536;
  uint64_t expected_keys = 1;
  uint32_t fence_interval = 256;
  EdgeSstDirection direction = EdgeSstDirection::Forward;
  bool compress_property_pages = true;
  uint8_t bloom_bits_per_key = 10;
  // Forward tables: build the edge point sidecar with the table. A caller
  // that builds it beside the writer (EdgePointSidecarBuilder over the same
  // rows) turns this off; the table's bytes do not depend on it.
  bool point_sidecar = true;
  // Tests only: the narrowest offsets width the writer may choose (24..48).
  uint8_t min_offsets_bits = 24;
  // The table's id; a fresh version-7 id when absent. A build that makes
  // several tables at once takes their ids up front, in table order.
  std::optional<Uuid> uuid;
};

// The overflow text of an edge row: none, its own, or borrowed from bytes
// that outlive the row. A flush packs its rows' texts in arenas and a merge
// borrows the decoded record's, so owning is rare (tests, tools): the owned
// text sits behind a pointer to keep every row's field one view wide.
class EdgeOverflowText {
 public:
  EdgeOverflowText() = default;
  EdgeOverflowText(std::nullopt_t) {}
  EdgeOverflowText(std::string text)
      : owned_(std::make_unique<std::string>(std::move(text))), text_(*owned_) {}
  EdgeOverflowText(const char* text) : EdgeOverflowText(std::string(text)) {}
  EdgeOverflowText(std::optional<std::string> text) {
    if (text) *this = EdgeOverflowText(std::move(*text));
  }
  static EdgeOverflowText borrow(std::string_view text) {
    EdgeOverflowText t;
    // A null data pointer marks "none"; an empty text still has a value.
    t.text_ = text.data() ? text : std::string_view("", 0);
    return t;
  }
  EdgeOverflowText(const EdgeOverflowText& o) { *this = o; }
  EdgeOverflowText(EdgeOverflowText&& o) noexcept { *this = std::move(o); }
  EdgeOverflowText& operator=(const EdgeOverflowText& o) {
    if (this == &o) return *this;
    if (o.owned_) return *this = EdgeOverflowText(*o.owned_);
    owned_.reset();
    text_ = o.text_;
    return *this;
  }
  EdgeOverflowText& operator=(EdgeOverflowText&& o) noexcept {
    if (this == &o) return *this;
    // The owned string moves as a pointer, so the view stays on its bytes.
    owned_ = std::move(o.owned_);
    text_ = std::exchange(o.text_, std::string_view());
    return *this;
  }
  ~EdgeOverflowText() = default;

  bool has_value() const { return text_.data() != nullptr; }
  explicit operator bool() const { return has_value(); }
  std::string_view operator*() const { return text_; }
  std::optional<std::string_view> view() const {
    return has_value() ? std::optional<std::string_view>(text_) : std::nullopt;
  }
  operator std::optional<std::string_view>() const { return view(); }

  friend bool operator==(const EdgeOverflowText& a, const EdgeOverflowText& b) { return a.view() == b.view(); }
  friend bool operator==(const EdgeOverflowText& a, std::string_view b) { return a.has_value() && *a == b; }
  friend bool operator==(const EdgeOverflowText& a, const std::string& b) { return a == std::string_view(b); }

 private:
  std::unique_ptr<std::string> owned_;
  std::string_view text_;  // data() is null for none
};
// One per edge row held through a flush: no wider than the optional string
// it replaced.
static_assert(sizeof(EdgeOverflowText) <= sizeof(std::optional<std::string>));

struct EdgeSstRecord {
  // Tagged JSON text per declared property, absent without a value.
  std::vector<std::optional<std::string>> property_values;
  // The JSON object text of the remaining properties.
  EdgeOverflowText overflow_json;
  EdgeKey key{};
  EdgeKey partner{};
  uint64_t lsn = 0;
  bool tombstone = false;
};

struct EdgeSstOutput {
  Uuid uuid;
  std::string header;  // 64 bytes
  std::vector<SpoolFile> files;  // the rest of the object, in order
  uint64_t size = 0;
  uint64_t key_count = 0;
  uint64_t edge_count = 0;
  uint64_t tombstone_count = 0;
  EdgeKey min_key{};
  EdgeKey max_key{};
  uint64_t min_lsn = 0;
  uint64_t max_lsn = 0;
  DegreeHistogram histogram;
  EdgeSstDirection direction = EdgeSstDirection::Forward;
  uint64_t footer_value = 0;
  // Only for tables of at least 262144 bytes.
  std::optional<BloomFilter> bloom;
  // Forward tables only.
  std::optional<PagedIndexSpooled> edge_point_sidecar;

  // The object as one upload: the header, then the files.
  SpooledObject into_object() &&;
};

class EdgePropertyColumnWriter;

class EdgeSstWriter {
 public:
  static EdgeSstWriter create(EdgeSstWriterOptions options);
  EdgeSstWriter(EdgeSstWriter&&) noexcept;
  EdgeSstWriter& operator=(EdgeSstWriter&&) noexcept;
  ~EdgeSstWriter();

  // Keys ascending, partners strictly ascending within a key.
  StorageResult<void> push_edge(const EdgeSstRecord& record);
  // The same row under another key and partner (the record's own are
  // ignored): the other direction's row without copying its values.
  StorageResult<void> push_edge(const EdgeSstRecord& record, const EdgeKey& key, const EdgeKey& partner);

  // push_edge in its three steps, for a caller that feeds an edge's place
  // and its values from two threads: prepare_values then
  // push_prepared_values with the record, push_topology with its key,
  // partner, LSN and tombstone flag. The topology and the values touch
  // disjoint state, so one thread may push every edge's topology while
  // another pushes their values, each in edge order; finish comes after
  // both. push_edge meets a row's errors in that step order.
  StorageResult<std::optional<std::string>> prepare_values(const EdgeSstRecord& record, const EdgeKey& key,
                                                           const EdgeKey& partner);
  StorageResult<void> push_topology(const EdgeKey& key, const EdgeKey& partner, uint64_t lsn, bool tombstone);
  StorageResult<void> push_prepared_values(const EdgeSstRecord& record, std::optional<std::string> spilled);
  // Both value steps for a writer without declared properties or a point
  // sidecar, from the overflow text alone: a caller need not hold a record.
  StorageResult<void> push_overflow_values(std::optional<std::string_view> overflow_json);
  StorageResult<EdgeSstOutput> finish() &&;

  const Uuid& uuid() const;

 private:
  struct State;
  explicit EdgeSstWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace velk
