#pragma once

// Builders of paged index objects from keys in strictly ascending order.
// Leaf entries pack into 4096-byte pages in arrival order; the greatest key
// of each leaf becomes its separator, and internal levels stack on the
// separators until one root remains. Every builder writes V2.
//
// `PagedIndexBuilder` keeps almost nothing in memory: pages go to a page
// spool as they fill, separators to a scratch file (one level at a time
// during the finish), external values to a value spool. All three are
// anonymous files in `spool_directory()`, gone when closed.
//
// An entry too large for any page is left out and counted; callers must not
// treat an index with left-out entries as complete.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "storage/index/paged_index_format.h"
#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

namespace velk {

// Leaf packing shared by the spooled and the in-memory builder.
class PagedLeafPacker {
 public:
  // Refuses a key not greater than the last admitted one.
  StorageResult<void> check_order(std::string_view key) const;
  // Whether the leaf must be written before an entry of this size.
  bool must_flush_before(uint64_t entry_size) const;
  // Counts an entry whose bytes the caller appends to body().
  StorageResult<void> admit(std::string_view key);
  // Encodes the leaf as a page linking to `next_leaf` and starts a new one.
  StorageResult<std::string> take_page(uint32_t next_leaf);

  std::string& body() { return body_; }
  bool leaf_empty() const { return leaf_entries_ == 0; }
  const std::optional<std::string>& last_key() const { return last_key_; }
  uint64_t entry_count() const { return entry_count_; }

 private:
  static bool fresh_key_strings();
  std::optional<std::string> last_key_;
  bool fresh_keys_ = fresh_key_strings();
  std::string body_;
  uint32_t leaf_entries_ = 0;
  uint64_t entry_count_ = 0;
};

// A finished spooled build: the page spool (header included) followed by the
// value spool make the object.
struct PagedIndexSpooled {
  std::optional<SpoolFile> value_spool;
  uint64_t value_len = 0;
  SpoolFile page_spool;
  uint64_t page_len = 0;  // the header's values_offset
  uint64_t total_size = 0;
  uint64_t entry_count = 0;
  // Entries too large for a page, left out of the index.
  uint64_t skipped_entries = 0;

  SpooledObject into_object() &&;
};

class PagedIndexBuilder {
 public:
  explicit PagedIndexBuilder(PagedIndexKind kind) : kind_(kind) {}
  PagedIndexBuilder(PagedIndexBuilder&&) noexcept = default;
  PagedIndexBuilder& operator=(PagedIndexBuilder&&) noexcept = default;

  // For the inline kinds; false when the entry was left out.
  StorageResult<bool> push_inline_value(std::string_view key, std::string_view value);
  // For the external kinds; false when the entry was left out.
  StorageResult<bool> push_external_value(std::string_view key, std::string_view value);
  // The same with the value read from `fd` (from its position to its end),
  // whose length and CRC-32 the caller knows.
  StorageResult<bool> push_external_stream(std::string_view key, int fd, uint64_t length, uint32_t crc);
  // Builds the internal levels and writes the header. Consumes the builder.
  StorageResult<PagedIndexSpooled> finish_spooled() &&;

  // Appends one 4096-byte page; returns its page number.
  StorageResult<uint32_t> append_page(std::string_view page);
  // The leaves' separator scratch (tests reach in to damage it).
  SpoolFile& separator_scratch();
  SpoolFile& value_spool() { return value_spool_; }

  // Bytes of pages, and of leaf separators, collected before one write to
  // their spool (a write per 4 KiB page cost more than the copy); 0 writes
  // each as it comes. The spools' bytes are the same either way.
  void set_write_batch_bytes(size_t n) { write_batch_bytes_ = n; }

  uint64_t entry_count() const { return leaf_.entry_count(); }
  uint64_t skipped_entries() const { return skipped_; }
  // Whether the finish can stack internal levels over the leaves written so
  // far: false once there are two leaves and one of their greatest keys is
  // too long for two separators per internal page.
  bool separators_fit() const;

 private:
  // Checks and counts an entry; false when it is too large for a page.
  StorageResult<bool> push(std::string_view key, uint64_t entry_size);
  StorageResult<void> flush_leaf();
  StorageResult<void> verify_value_spool();
  // Admits an external entry and writes its reference into the leaf.
  StorageResult<bool> push_external_ref(std::string_view key, uint64_t length, uint32_t crc);
  StorageResult<void> drain_values();
  StorageResult<void> drain_pages();
  StorageResult<void> drain_separators();

  PagedIndexKind kind_;
  SpoolFile page_spool_;
  SpoolFile scratch_;
  uint64_t scratch_records_ = 0;
  uint64_t scratch_longest_ = 0;
  SpoolFile value_spool_;
  uint64_t values_len_ = 0;
  std::string value_buffer_;  // value bytes not yet in the spool
  PagedLeafPacker leaf_;
  uint64_t page_spool_len_ = 0;  // pages in page_buffer_ included
  std::string page_buffer_;       // pages not yet in the spool
  std::string separator_buffer_;  // leaf separators not yet in the scratch
  size_t write_batch_bytes_ = 65536;
  uint32_t leaf_page_count_ = 0;
  uint64_t skipped_ = 0;
};

// One separator scratch record: u32 key length, u32 child page, u32
// CRC-32(child, key), key.
StorageResult<void> write_separator_record(SpoolFile& scratch, std::string_view key, uint32_t child);
StorageResult<std::pair<std::string, uint32_t>> read_separator_record(SpoolFile& scratch, SpoolReadBuffer& input);

// A value spool must hold exactly the bytes written; it is then synced and
// rewound. A spool never created passes.
StorageResult<void> verify_value_spool(SpoolFile& spool, uint64_t values_len);

}  // namespace velk
