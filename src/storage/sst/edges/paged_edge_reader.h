#pragma once

// Reads one edge table through the object range cache without downloading
// it: open checks header, footer, section table, page checksum directory,
// binding, key locator and sentinels; lookups then fetch only the pages they
// need, each verified against the page checksum directory before use.
// Tables without page checksums (format minors 0 and 1) are answered from the
// whole object, loaded once per reader.
//
// A reader is immutable after open except for its whole-table cell and its
// memo of checked pages, and may
// be shared between threads without locks. Calls block on the range cache.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/range_cache/range_cache.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_property_pages.h"
#include "storage/sst/edges/edge_sst_format.h"
#include "storage/sst/edges/edge_sst_reader.h"
#include "storage/storage_error.h"

namespace velk {

struct MappedEdgeTable;

inline constexpr uint64_t kPagedEdgeTailBytes = 4096;
inline constexpr uint64_t kPagedEdgeFooterLimit = 16777216;
inline constexpr uint64_t kPagedEdgeFenceLimit = 16777216;
inline constexpr uint64_t kPagedEdgeResidentKeysLimit = 1048576;

// Where one key's edges lie in a table.
struct KeyEdgeRange {
  uint64_t partner_start = 0;
  uint64_t partner_end = 0;
  uint64_t first_ordinal = 0;
  uint64_t degree = 0;
  bool operator==(const KeyEdgeRange&) const = default;
};

struct EdgePointHit {
  uint64_t lsn = 0;
  uint64_t ordinal = 0;
  bool tombstone = false;
  bool operator==(const EdgePointHit&) const = default;
};

// A Corrupted error gets `path` in place of its context; others unchanged.
StorageError with_object_path(StorageError error, std::string_view path);
template <class T>
StorageResult<T> with_object_path(StorageResult<T> result, std::string_view path) {
  if (!result) return std::unexpected(with_object_path(std::move(result).error(), path));
  return result;
}

// A table this process has just put to a local store: its readers here map
// it and hash none of its pages or sections, which the writer hashed as it
// wrote them. Keyed by the identity the put reported, which a reader's HEAD
// must report again: a file replaced or rewritten since is read and checked
// as any other (VELKDB_EDGE_PAGES_CHECKED_ON_FIRST_READ=1: nothing handed
// over, every page hashed on its first read).
void hand_over_written_edge_table(const std::shared_ptr<ObjectStore>& store, const ObjectPath& path, uint64_t size,
                                  const PutResult& put);

class PagedEdgeReader {
 public:
  using Source = std::shared_ptr<const PinnedObjectRangeSource>;

  static StorageResult<std::shared_ptr<const PagedEdgeReader>> open(Source source);

  // Key resolution and lookups; none when the table lacks the key or edge.
  StorageResult<std::optional<KeyEdgeRange>> resolve_key(const EdgeKey& key) const;
  StorageResult<std::optional<EdgePointHit>> lookup_edge_point(const EdgeKey& key, const EdgeKey& partner) const;
  StorageResult<std::optional<EdgeMetadata>> edge_metadata(const EdgeKey& key) const;
  // The same without reading the key's LSNs (each reads as 0), for a caller
  // with no other version of these edges to weigh them against; the
  // tombstones are read. A block whose partners do not strictly ascend
  // (two versions of one edge) is read with its LSNs.
  StorageResult<std::optional<EdgeMetadata>> edge_metadata_without_lsns(const EdgeKey& key) const;
  // Rows [start, end) of a property column; none when the table lacks it.
  StorageResult<std::optional<std::vector<PropertyRow>>> read_property_rows(std::string_view column, uint64_t start,
                                                                            uint64_t end) const;

  // Verified reads.
  StorageResult<RangeBytes> fetch_range(uint64_t start, uint64_t end) const;
  StorageResult<RangeBytes> read_whole_section(const EdgeSection& section) const;
  StorageResult<RangeBytes> read_section_pages(const EdgeSection& section, uint64_t start, uint64_t end) const;
  // Several section ranges fetched together; the first failure ends the call.
  struct SectionRange {
    const EdgeSection* section = nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
  };
  StorageResult<std::vector<RangeBytes>> read_section_pages_jointly(const std::vector<SectionRange>& ranges) const;
  // The whole-table reader, fetched and opened on first call.
  StorageResult<std::shared_ptr<const EdgeSstReader>> full_reader() const;

  bool paged() const { return paged_; }
  // Whether reads are windows of the whole object mapped at open.
  bool mapped() const { return mapped_ != nullptr; }
  // Whether it reads a mapping of a table this process put.
  bool written_here() const;
  const std::string& path() const { return path_; }
  uint64_t object_size() const { return size_; }
  const Source& source() const { return source_; }
  const EdgeSstHeader& header() const { return header_; }
  const EdgeSstFooter& footer() const { return footer_; }
  uint64_t offset_width() const { return width_; }
  const std::optional<FenceIndex>& fence() const { return fence_; }
  const std::optional<std::string>& resident_keys() const { return resident_keys_; }
  const std::shared_ptr<const PageChecksumDirectory>& page_checksums() const { return page_checksums_; }
  // What a reader cache should charge: fixed part, path, section table,
  // fence, directory, resident keys, and the object once loaded whole.
  uint64_t estimated_bytes() const;

  explicit PagedEdgeReader(Source source);

 private:
  StorageResult<void> open_steps();
  StorageResult<void> install_page_checksums(std::shared_ptr<const PageChecksumDirectory> dir);
  StorageResult<std::optional<KeyEdgeRange>> resolve_key_paged(const EdgeKey& key) const;
  StorageResult<std::optional<EdgePointHit>> lookup_paged(const EdgeKey& key, const EdgeKey& partner) const;
  StorageResult<std::optional<EdgeMetadata>> metadata_paged(const EdgeKey& key, bool with_lsns = true) const;
  StorageResult<std::optional<EdgePointHit>> lookup_whole(const EdgeKey& key, const EdgeKey& partner) const;
  StorageResult<const EdgeSection*> required(uint16_t kind) const;
  StorageResult<std::vector<RangeBytes>> read_ranges(std::span<const ByteRange> ranges) const;
  // Whether page `page` of checksum record `record` was hashed and matched.
  bool page_checked(size_t record, uint64_t page) const;
  void mark_page_checked(size_t record, uint64_t page) const;

  Source source_;
  std::string path_;
  uint64_t size_ = 0;
  std::shared_ptr<const PageChecksumDirectory> page_checksums_;
  EdgeSstHeader header_;
  EdgeSstFooter footer_;
  uint64_t width_ = 3;
  bool paged_ = false;
  std::optional<FenceIndex> fence_;
  std::optional<std::string> resident_keys_;

  // A table in a local file is mapped whole once: its reads are windows of
  // the mapping, and each checksum page is hashed once, on its first read.
  // Page by page through the range cache, hashed at every read, a first
  // statement paid a mapping and a cache entry per page it touched
  // (VELKDB_EDGE_PAGES_THROUGH_CACHE=1: that road).
  std::shared_ptr<MappedEdgeTable> mapped_;

  // The whole-table cell: one loader at a time, later callers share it.
  // Pages already read and checked against their checksums, by absolute
  // start: a point lookup reads the same few pages again and again, and
  // would otherwise fetch and hash each one every time. Kept only for a
  // source read through the range cache, whose pages these views share, so
  // the few held are not charged to the reader.
  static constexpr size_t kVerifiedPages = 8;
  std::optional<RangeBytes> verified_page(uint64_t abs_start) const;
  void keep_verified_page(uint64_t abs_start, const RangeBytes& page) const;
  mutable std::mutex verified_mu_;
  mutable std::vector<std::pair<uint64_t, RangeBytes>> verified_;  // most recent last

  mutable std::mutex full_mu_;
  mutable std::condition_variable full_cv_;
  mutable bool full_loading_ = false;
  mutable std::shared_ptr<const EdgeSstReader> full_;
};

}  // namespace velk
