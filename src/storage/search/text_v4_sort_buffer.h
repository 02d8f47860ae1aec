#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "storage/search/text_v4_runs.h"
#include "storage/storage_error.h"

namespace velk::text_v4 {

// The sort records of a text v4 build held in memory, document by document:
// every term is interned once and a live document keeps its tokens as 4-byte
// term ids, from which its occurrences and (outside reconciled builds) its
// +1 frequency changes are derived when the records are emitted. The other
// kinds are kept as small fixed-size entries. Emission yields exactly the
// records the general sort would, in record order, by ranking the distinct
// terms once and inverting the documents in bounded batches.
class TextV4SortBuffer {
 public:
  // What `bytes()` charges.
  static constexpr uint64_t kTermCharge = 64;  // plus the term's bytes
  static constexpr uint64_t kOccurrenceCharge = 4;
  static constexpr uint64_t kDocumentCharge = 24;
  static constexpr uint64_t kEntryCharge = 16;
  // Inversion scratch per occurrence of a batch.
  static constexpr uint64_t kInvertedCharge = 8;

  explicit TextV4SortBuffer(bool derive_term_deltas) : derive_(derive_term_deltas) {}

  uint64_t bytes() const { return bytes_; }
  bool empty() const { return views_.empty(); }
  uint64_t document_count() const { return docs_.size(); }

  // A live document: its ordinal, the mutation that made it, its tokens.
  void add_document(uint64_t ordinal, uint64_t mutation, std::span<const std::string> tokens);
  void add_term_delta(std::string_view term, int8_t sign, uint64_t mutation);
  void add_filter_posting(std::string_view key, uint64_t ordinal);
  void add_reconciled(std::string_view term, int64_t delta);

  // Hands every record to `out` in record order (the record is reused
  // between calls). Inversion scratch stays within `batch_bytes` (a single
  // term above it is read straight from the documents); `scratch_peak`
  // receives the most scratch bytes held. Equal records are refused as the
  // general sort refuses them.
  using RecordOut = std::function<StorageResult<void>(const TextV4SortRecord&)>;
  StorageResult<void> emit(uint64_t batch_bytes, const RecordOut& out, uint64_t* scratch_peak = nullptr);

  // Releases everything.
  void clear();

 private:
  struct Document {
    uint64_t ordinal;
    uint64_t mutation;
    uint64_t first_token;
  };
  struct TermDelta {
    uint64_t mutation;
    uint32_t term;
    int8_t sign;
  };
  struct Posting {
    uint64_t value;
    uint32_t term;
  };

  uint32_t intern(std::string_view term);

  bool derive_;
  uint64_t bytes_ = 0;
  // Term bytes in blocks that never move, so the views stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::vector<std::string_view> views_;
  // Open addressing over the term ids: (id + 1) in the low half of a slot,
  // the hash's high half above it; 0 is free. At most half full.
  pmap::SeededHash hash_;
  std::vector<uint64_t> slots_;
  void grow();
  std::vector<uint32_t> tokens_;
  std::vector<Document> docs_;
  std::vector<TermDelta> deltas_;
  std::vector<Posting> filters_;
  std::vector<Posting> reconciled_;
};

}  // namespace velk::text_v4
