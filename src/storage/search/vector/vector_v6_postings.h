#pragma once

// Filter postings of vector delta segments: which row ordinals carry one
// native-filter value. A posting is sparse (LEB128 first ordinal, then
// positive gaps) while that is shorter than the dense row bitmap of
// ceil(rows / 64) * 8 bytes, and the bitmap from then on.

#include <cstdint>
#include <span>
#include <vector>

#include "storage/storage_error.h"

namespace velk::vector_v6 {

// Bytes of the dense bitmap over `rows` rows.
uint64_t dense_posting_len(uint64_t rows);

// Row ordinals: ascending ordinals when sparse, else a bitmap (ordinal o is
// bit o % 8 of byte o / 8).
struct FilterRowSet {
  bool dense = false;
  std::vector<uint64_t> ordinals;
  std::vector<uint8_t> bitmap;

  bool contains(uint64_t ordinal) const;
  bool operator==(const FilterRowSet&) const = default;
};

// Reads one canonical unsigned LEB128 varint at `pos` and advances it.
StorageResult<uint64_t> read_sparse_varint(std::span<const uint8_t> bytes, size_t& pos);

// Decodes and checks a raw posting block of a segment with `rows` rows.
StorageResult<FilterRowSet> decode_filter_posting(std::span<const uint8_t> raw, uint64_t rows, uint64_t cardinality,
                                                  bool dense);

// Union joins the values of one property; intersection joins properties.
StorageResult<FilterRowSet> union_filter_row_sets(const FilterRowSet& a, const FilterRowSet& b, uint64_t rows);
StorageResult<FilterRowSet> intersect_filter_bitmaps(const FilterRowSet& a, const FilterRowSet& b, uint64_t rows);

// Builds the posting of one value from strictly increasing ordinals,
// switching to the bitmap as soon as the varints reach its length.
class PostingBuilder {
 public:
  explicit PostingBuilder(uint64_t rows) : rows_(rows), dense_len_(dense_posting_len(rows)) {}

  StorageResult<void> add(uint64_t ordinal);

  bool dense() const { return dense_; }
  uint64_t cardinality() const { return count_; }
  // The block's raw bytes: the bitmap or the varints.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  StorageResult<void> set_bit(uint64_t ordinal);

  uint64_t rows_;
  uint64_t dense_len_;
  bool dense_ = false;
  uint64_t count_ = 0;
  uint64_t last_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace velk::vector_v6
