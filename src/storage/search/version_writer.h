#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/checksum.h"
#include "storage/search/version_table.h"
#include "storage/store/spooled_object.h"

namespace velk::search_delta {

// Streams the version table of one segment into a file: records arrive in
// strictly ascending NodeId order, full pages go to the file as they fill and
// only the directory stays in memory. The header is written last.
class SearchVersionWriter {
 public:
  // Starts a table at the file's current position with a zeroed header
  // placeholder. Serves the text and the vector segment builders.
  static StorageResult<SearchVersionWriter> open(SpoolFile file);

  // A suppress record is stored with the sentinel ordinal whatever it holds.
  StorageResult<void> push_record(const SearchVersionRecord& record);
  // Writes the page being filled (if any) and adds its directory entry.
  StorageResult<void> encode_sparse_directory();

  uint64_t record_count() const { return record_count_; }

 private:
  friend StorageResult<std::pair<SpoolFile, SearchVersionTableRef>> encode(SearchVersionWriter writer);
  SearchVersionWriter(SpoolFile file, uint64_t table_start);

  SpoolFile file_;
  uint64_t table_start_ = 0;
  byte_codec::ByteWriter page_;
  uint32_t page_records_ = 0;
  std::optional<NodeId> page_first_;
  NodeId page_last_;
  uint32_t page_live_ = 0;
  uint32_t page_suppress_ = 0;
  uint64_t page_min_lsn_ = UINT64_MAX;
  uint64_t page_max_lsn_ = 0;
  std::vector<SearchVersionDirectoryEntry> directory_;
  uint64_t record_count_ = 0;
  uint64_t live_count_ = 0;
  uint64_t suppress_count_ = 0;
  uint64_t min_lsn_ = UINT64_MAX;
  uint64_t max_lsn_ = 0;
  std::optional<NodeId> first_;
  std::optional<NodeId> last_;
  checksum::Xxh3Hasher digest_;
};

// Finishes the table: seals the last page, writes the directory and the
// header, and returns the file (positioned at the table's end) with the
// checked reference (offset = where the table began in that file). An empty
// delta is refused: it is recorded as proven-empty coverage instead.
StorageResult<std::pair<SpoolFile, SearchVersionTableRef>> encode(SearchVersionWriter writer);

}  // namespace velk::search_delta
