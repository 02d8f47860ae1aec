#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/search/text_v4_assembly.h"
#include "storage/store/spooled_object.h"

// What a text v4 build produces before the object has room for it: the term
// entries (written after the postings they describe) and the filter postings
// (met first in the final run, written last). Both wait in anonymous files,
// framed as u32 length, u32 CRC-32, payload; only small directories stay in
// memory.
namespace velk::text_v4 {

class TermSpool {
 public:
  static StorageResult<TermSpool> create(const std::optional<std::filesystem::path>& dir, uint64_t record_limit);
  // Terms strictly increasing.
  StorageResult<void> append(const TextV4TermEntry& entry);
  StorageResult<void> rewind();
  // The next entry, or nothing after the last.
  StorageResult<std::optional<TextV4TermEntry>> next();
  // The encoded length of the entry `next` gave last.
  uint64_t last_entry_bytes() const { return last_entry_bytes_; }
  uint64_t count() const { return count_; }
  uint64_t length() const { return sink_->position(); }

 private:
  TermSpool(SpoolFile file, uint64_t limit) : file_(std::move(file)), limit_(limit) {}
  // At least `n` unread bytes in `in_`, reading on from the file.
  StorageResult<void> fill(size_t n);

  SpoolFile file_;
  uint64_t limit_;
  std::unique_ptr<FileSink> sink_;
  uint64_t count_ = 0;
  uint64_t read_ = 0;
  std::optional<std::string> last_term_;
  // Read back in large pieces: two reads per entry cost more than decoding it.
  std::vector<uint8_t> in_;
  size_t in_at_ = 0;
  uint64_t consumed_ = 0;
  uint64_t last_entry_bytes_ = 0;
};

// Filter postings arrive grouped by (property, value), ordinals ascending.
// Each is kept as sparse varints until a bitmap over the n documents is no
// larger, then as that bitmap.
class FilterSpool {
 public:
  // Finished postings stay resident only as directory records, charged
  // against `resident_budget` (B / 8 in a budgeted build).
  static StorageResult<FilterSpool> create(const std::optional<std::filesystem::path>& dir, uint64_t document_count,
                                           uint64_t record_limit, uint64_t resident_budget = UINT64_MAX);
  StorageResult<void> add(std::string_view property, const NativeFilterValue& value, uint64_t ordinal);
  StorageResult<void> finish();

  // One directory entry per advertised property, in name order; a property
  // with more distinct values than `distinct_value_cap` is left out, so that
  // queries on it check the filter expression instead of every build failing.
  // The output directory is charged against the same resident budget.
  StorageResult<std::vector<TextV4FilterProperty>> write(ObjectSink& sink, std::span<const std::string> advertised,
                                                         uint64_t distinct_value_cap, int level);

  // The largest accumulator: during a sparse-to-dense conversion both forms.
  uint64_t largest_accumulator() const { return largest_; }
  // The largest posting written as a block by write().
  uint64_t largest_block() const { return largest_block_; }
  // Resident bytes of the directory records kept until write() (R) and of
  // the directory write() returns (E).
  uint64_t directory_resident() const { return directory_resident_; }
  uint64_t output_resident() const { return output_resident_; }
  uint64_t spool_length() const { return length_; }
  uint64_t record_count() const { return records_.size(); }

 private:
  struct Record {
    std::string property;
    NativeFilterValue value;
    uint64_t cardinality;
    uint64_t offset;
    uint32_t length;
    uint32_t crc;
    bool dense;
  };
  struct Open {
    std::string property;
    NativeFilterValue value;
    bool dense = false;
    std::string bytes;
    uint64_t cardinality = 0;
    uint64_t last = 0;
  };
  FilterSpool(SpoolFile file, uint64_t n, uint64_t limit, uint64_t resident_budget)
      : file_(std::move(file)), n_(n), limit_(limit), resident_budget_(resident_budget) {}
  StorageResult<void> close_open();

  SpoolFile file_;
  uint64_t n_;
  uint64_t limit_;
  uint64_t resident_budget_;
  uint64_t length_ = 0;
  std::optional<Open> open_;
  std::vector<Record> records_;
  uint64_t largest_ = 0;
  uint64_t largest_block_ = 0;
  uint64_t directory_resident_ = 0;
  uint64_t output_resident_ = 0;
};

// What write_dictionary_blocks leaves behind besides the blocks.
struct DictionaryBlocksWritten {
  std::vector<TextV4DictionaryBlockRef> blocks;
  uint64_t largest_raw_block = 0;
  // 88 bytes per block plus its first and last terms.
  uint64_t resident_bytes = 0;
  // The most raw bytes waiting for compression at once, with a pool.
  uint64_t queue_peak = 0;
};

// Groups the spooled term entries into dictionary blocks of at most
// `terms_per_block` entries, each closing early before it would pass
// `record_limit` bytes. The block references stay resident until the footer
// and are charged against `resident_budget`. With a pool, blocks holding
// up to `queue_bytes` raw bytes are compressed side by side; same bytes.
StorageResult<DictionaryBlocksWritten> write_dictionary_blocks(ObjectSink& sink, TermSpool& spool,
                                                               uint32_t terms_per_block, int level,
                                                               uint64_t record_limit,
                                                               uint64_t resident_budget = UINT64_MAX,
                                                               runtime::Runtime* pool = nullptr,
                                                               uint64_t queue_bytes = 0);

}  // namespace velk::text_v4
