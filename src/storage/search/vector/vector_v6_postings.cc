#include "storage/search/vector/vector_v6_postings.h"

#include <algorithm>
#include <bit>

#include "core/byte_codec.h"

namespace velk::vector_v6 {

namespace {

StorageError inv(std::string_view message) { return StorageError::invariant(message); }

void append_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

uint64_t word_at(const std::vector<uint8_t>& bitmap, size_t word) {
  return byte_codec::load_u64_le(bitmap.data() + 8 * word);
}

// Sets one ordinal's bit, with the two range checks every bitmap write makes.
StorageResult<void> set_bitmap_bit(std::vector<uint8_t>& bitmap, uint64_t ordinal, uint64_t rows) {
  if (ordinal >= rows) return std::unexpected(inv("vector v6 filter ordinal leaves vector rows"));
  if (ordinal / 8 >= bitmap.size()) return std::unexpected(inv("vector v6 filter ordinal leaves bitmap"));
  bitmap[ordinal / 8] |= static_cast<uint8_t>(1u << (ordinal % 8));
  return {};
}

bool bit_set(const std::vector<uint8_t>& bitmap, uint64_t ordinal) {
  return ordinal / 8 < bitmap.size() && (bitmap[ordinal / 8] >> (ordinal % 8)) & 1;
}

StorageResult<FilterRowSet> to_dense(std::span<const uint64_t> ordinals, uint64_t rows) {
  FilterRowSet out{true, {}, std::vector<uint8_t>(dense_posting_len(rows))};
  for (uint64_t o : ordinals) VELK_TRY(set_bitmap_bit(out.bitmap, o, rows));
  return out;
}

}  // namespace

uint64_t dense_posting_len(uint64_t rows) { return (rows / 64 + (rows % 64 != 0)) * 8; }

bool FilterRowSet::contains(uint64_t ordinal) const {
  if (dense) return bit_set(bitmap, ordinal);
  return std::binary_search(ordinals.begin(), ordinals.end(), ordinal);
}

StorageResult<uint64_t> read_sparse_varint(std::span<const uint8_t> bytes, size_t& pos) {
  uint64_t value = 0;
  for (unsigned i = 0;; ++i) {
    if (pos >= bytes.size()) return std::unexpected(inv("vector v6 sparse varint is truncated"));
    const uint8_t b = bytes[pos++];
    if (i == 9) {
      if (b & 0x80) return std::unexpected(inv("vector v6 sparse varint is too long"));
      if (b > 1) return std::unexpected(inv("vector v6 sparse varint overflows"));
    }
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) {
      if (i > 0 && b == 0) return std::unexpected(inv("vector v6 sparse varint is not canonical"));
      return value;
    }
  }
}

StorageResult<FilterRowSet> decode_filter_posting(std::span<const uint8_t> raw, uint64_t rows, uint64_t cardinality,
                                                  bool dense) {
  if (dense) {
    const uint64_t len = dense_posting_len(rows);
    if (raw.size() != len) return std::unexpected(inv("vector v6 dense filter bitmap length is inconsistent"));
    FilterRowSet out{true, {}, std::vector<uint8_t>(raw.begin(), raw.end())};
    uint64_t set = 0;
    for (size_t w = 0; w < len / 8; ++w) set += std::popcount(word_at(out.bitmap, w));
    const bool tail_clear = len == 0 || rows % 64 == 0 || (word_at(out.bitmap, len / 8 - 1) >> (rows % 64)) == 0;
    if (!tail_clear || set != cardinality) {
      return std::unexpected(inv("vector v6 dense filter bitmap/cardinality is inconsistent"));
    }
    return out;
  }
  FilterRowSet out;
  out.ordinals.reserve(std::min<uint64_t>(cardinality, raw.size()));
  size_t pos = 0;
  for (uint64_t i = 0; i < cardinality; ++i) {
    uint64_t v = VELK_TRY(read_sparse_varint(raw, pos));
    uint64_t ordinal = v;
    if (i > 0) {
      if (v == 0) return std::unexpected(inv("vector v6 sparse filter ordinals are duplicated"));
      if (__builtin_add_overflow(out.ordinals.back(), v, &ordinal)) {
        return std::unexpected(inv("vector v6 filter ordinal overflows"));
      }
    }
    if (ordinal >= rows) return std::unexpected(inv("vector v6 sparse filter ordinal leaves vector rows"));
    out.ordinals.push_back(ordinal);
  }
  if (pos != raw.size()) return std::unexpected(inv("vector v6 sparse filter posting has trailing bytes"));
  return out;
}

StorageResult<FilterRowSet> union_filter_row_sets(const FilterRowSet& a, const FilterRowSet& b, uint64_t rows) {
  if (!a.dense && !b.dense) {
    std::vector<uint64_t> merged;
    merged.reserve(a.ordinals.size() + b.ordinals.size());
    std::set_union(a.ordinals.begin(), a.ordinals.end(), b.ordinals.begin(), b.ordinals.end(),
                   std::back_inserter(merged));
    // Sparse while the list holds fewer ordinals than the bitmap has words.
    if (merged.size() < dense_posting_len(rows) / 8) return FilterRowSet{false, std::move(merged), {}};
    return to_dense(merged, rows);
  }
  if (a.dense && b.dense) {
    if (a.bitmap.size() != b.bitmap.size()) return std::unexpected(inv("vector v6 dense query filter lengths diverged"));
    FilterRowSet out = a;
    for (size_t i = 0; i < out.bitmap.size(); ++i) out.bitmap[i] |= b.bitmap[i];
    return out;
  }
  const FilterRowSet& d = a.dense ? a : b;
  const FilterRowSet& s = a.dense ? b : a;
  FilterRowSet out = d;
  for (uint64_t o : s.ordinals) VELK_TRY(set_bitmap_bit(out.bitmap, o, rows));
  return out;
}

StorageResult<FilterRowSet> intersect_filter_bitmaps(const FilterRowSet& a, const FilterRowSet& b, uint64_t rows) {
  if (!a.dense && !b.dense) {
    FilterRowSet out;
    std::set_intersection(a.ordinals.begin(), a.ordinals.end(), b.ordinals.begin(), b.ordinals.end(),
                          std::back_inserter(out.ordinals));
    return out;
  }
  if (a.dense && b.dense) {
    if (a.bitmap.size() != b.bitmap.size()) return std::unexpected(inv("vector v6 dense query filter lengths diverged"));
    FilterRowSet out = a;
    uint64_t set = 0;
    for (size_t i = 0; i < out.bitmap.size(); ++i) {
      out.bitmap[i] &= b.bitmap[i];
      set += std::popcount(out.bitmap[i]);
    }
    if (8 * set >= out.bitmap.size()) return out;
    FilterRowSet sparse;
    for (uint64_t o = 0; o < rows && o / 8 < out.bitmap.size(); ++o) {
      if (bit_set(out.bitmap, o)) sparse.ordinals.push_back(o);
    }
    return sparse;
  }
  const FilterRowSet& d = a.dense ? a : b;
  const FilterRowSet& s = a.dense ? b : a;
  FilterRowSet out;
  for (uint64_t o : s.ordinals) {
    if (bit_set(d.bitmap, o)) out.ordinals.push_back(o);
  }
  return out;
}

StorageResult<void> PostingBuilder::set_bit(uint64_t ordinal) { return set_bitmap_bit(bytes_, ordinal, rows_); }

StorageResult<void> PostingBuilder::add(uint64_t ordinal) {
  if (dense_) {
    VELK_TRY(set_bit(ordinal));
    ++count_;
    return {};
  }
  if (count_ > 0 && ordinal <= last_) {
    return std::unexpected(inv("vector filter ordinals are not strictly increasing"));
  }
  append_varint(bytes_, count_ == 0 ? ordinal : ordinal - last_);
  ++count_;
  last_ = ordinal;
  if (bytes_.size() < dense_len_) return {};
  // The varints reached the bitmap's length: replay them into the bitmap.
  std::vector<uint8_t> varints = std::move(bytes_);
  bytes_.assign(dense_len_, 0);
  dense_ = true;
  size_t pos = 0;
  uint64_t at = 0;
  for (uint64_t i = 0; i < count_; ++i) {
    uint64_t v = VELK_TRY(read_sparse_varint(varints, pos));
    at = i == 0 ? v : at + v;
    VELK_TRY(set_bit(at));
  }
  return {};
}

}  // namespace velk::vector_v6
