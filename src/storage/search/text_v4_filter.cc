#include "storage/search/text_v4_filter.h"

#include <algorithm>
#include <bit>

#include "core/runtime/runtime.h"

namespace velk::text_v4 {

namespace {

constexpr size_t kFetchChunk = 64;

StorageError inv(std::string_view m) { return StorageError::invariant(m); }


using Set = TextV4FilterSet;

StorageResult<void> set_bit(std::vector<uint8_t>& bitmap, uint64_t ordinal, uint64_t n) {
  if (ordinal >= n) return std::unexpected(inv("text v4 query filter ordinal leaves document table"));
  if (ordinal / 8 >= bitmap.size()) return std::unexpected(inv("text v4 query filter ordinal leaves bitmap"));
  bitmap[ordinal / 8] = static_cast<uint8_t>(bitmap[ordinal / 8] | (1u << (ordinal % 8)));
  return {};
}

// Adds one decoded posting to a clause's union.
StorageResult<void> merge_union(Set& set, TextV4FilterPosting&& posting, uint64_t n) {
  const uint64_t words = bitmap_bytes(n) / 8;
  if (set.kind != Set::Kind::Dense && !posting.dense) {
    if (set.ordinals.size() + posting.ordinals.size() < words) {
      set.ordinals.insert(set.ordinals.end(), posting.ordinals.begin(), posting.ordinals.end());
      return {};
    }
    std::vector<uint8_t> bitmap(bitmap_bytes(n), 0);
    for (uint64_t o : set.ordinals) VELK_TRY(set_bit(bitmap, o, n));
    for (uint64_t o : posting.ordinals) VELK_TRY(set_bit(bitmap, o, n));
    set.kind = Set::Kind::Dense;
    set.ordinals.clear();
    set.bitmap = std::move(bitmap);
    return {};
  }
  if (set.kind != Set::Kind::Dense) {
    for (uint64_t o : set.ordinals) VELK_TRY(set_bit(posting.bitmap, o, n));
    set.kind = Set::Kind::Dense;
    set.ordinals.clear();
    set.bitmap = std::move(posting.bitmap);
    return {};
  }
  if (!posting.dense) {
    for (uint64_t o : posting.ordinals) VELK_TRY(set_bit(set.bitmap, o, n));
    return {};
  }
  if (posting.bitmap.size() != set.bitmap.size()) return std::unexpected(inv("text v4 dense query filter lengths diverged"));
  for (size_t i = 0; i < set.bitmap.size(); ++i) set.bitmap[i] |= posting.bitmap[i];
  return {};
}

bool bit_set(const std::vector<uint8_t>& bitmap, uint64_t o) {
  return o / 8 < bitmap.size() && (bitmap[o / 8] >> (o % 8)) & 1;
}

StorageResult<Set> intersect(Set a, Set b) {
  if (a.kind == Set::Kind::None) return b;
  if (b.kind == Set::Kind::None) return a;
  if (a.kind == Set::Kind::Dense && b.kind == Set::Kind::Dense) {
    if (a.bitmap.size() != b.bitmap.size()) return std::unexpected(inv("text v4 dense query filter lengths diverged"));
    for (size_t i = 0; i < a.bitmap.size(); ++i) a.bitmap[i] &= b.bitmap[i];
    return a;
  }
  if (a.kind == Set::Kind::Dense) std::swap(a, b);
  Set out;
  out.kind = Set::Kind::Sparse;
  if (b.kind == Set::Kind::Dense) {
    for (uint64_t o : a.ordinals) {
      if (bit_set(b.bitmap, o)) out.ordinals.push_back(o);
    }
  } else {
    std::set_intersection(a.ordinals.begin(), a.ordinals.end(), b.ordinals.begin(), b.ordinals.end(),
                          std::back_inserter(out.ordinals));
  }
  return out;
}

}  // namespace

bool TextV4FilterSet::passes(uint64_t ordinal) const {
  switch (kind) {
    case Kind::None: return true;
    case Kind::Sparse: return std::binary_search(ordinals.begin(), ordinals.end(), ordinal);
    case Kind::Dense: return bit_set(bitmap, ordinal);
  }
  return false;
}

uint64_t TextV4FilterSet::modeled_bytes() const {
  return kind == Kind::Dense ? bitmap.size() : 8 * uint64_t{ordinals.size()};
}

std::vector<size_t> match_filter_values(std::span<const search::FilterValueRef> values,
                                        std::span<const NativeFilterValue> accepted) {
  std::vector<size_t> out;
  for (const auto& want : accepted) {
    auto it = std::lower_bound(values.begin(), values.end(), want, [](const search::FilterValueRef& v, const auto& w) {
      return NativeFilterValue::less(v.value, w);
    });
    if (it != values.end() && NativeFilterValue::compare(it->value, want) == 0) {
      out.push_back(static_cast<size_t>(it - values.begin()));
    }
  }
  return out;
}

StorageResult<std::pair<TextV4FilterSet, uint64_t>> query_filter_bitmap(const TextV4Segment& s,
                                                                       std::span<const NativeFilterClause> clauses,
                                                                       const runtime::QueryContext* ctx) {
  const uint64_t n = s.footer.document_table.count;
  const auto& dir = s.footer.filter_properties;
  Set result;
  uint64_t peak = 0;
  for (const auto& clause : clauses) {
    auto it = std::lower_bound(dir.begin(), dir.end(), clause.property,
                               [](const search::FilterPropertyEntry& e, const std::string& p) { return e.name < p; });
    if (it == dir.end() || it->name != clause.property) continue;
    VELK_TRY(check_filter_directory(*it, n));
    const auto matched = match_filter_values(it->values, clause.values);
    Set set;
    set.kind = Set::Kind::Sparse;
    for (size_t first = 0; first < matched.size(); first += kFetchChunk) {
      if (ctx && ctx->deadline_passed()) return std::unexpected(StorageError::timeout());
      const size_t last = std::min(matched.size(), first + kFetchChunk);
      std::vector<ByteRange> ranges;
      uint64_t stored = 0;
      for (size_t i = first; i < last; ++i) {
        ranges.push_back(VELK_TRY(block_range(it->values[matched[i]].block)));
        stored = byte_codec::saturating_add(stored, it->values[matched[i]].block.stored_len);
      }
      auto buffers = VELK_TRY(s.source->read_ranges(ranges));
      if (buffers.size() != ranges.size()) {
        return std::unexpected(inv("text v4 source returned wrong filter posting block count"));
      }
      uint64_t largest = 0;
      for (size_t i = first; i < last; ++i) {
        const auto& v = it->values[matched[i]];
        const auto raw = VELK_TRY(fetch_block(buffers[i - first].view(), v.block, "filter posting block"));
        auto posting = VELK_TRY(decode_filter_posting(raw, v.cardinality, v.encoding, n));
        largest = std::max<uint64_t>(largest, posting.dense ? posting.bitmap.size() : 8 * posting.ordinals.size());
        VELK_TRY(merge_union(set, std::move(posting), n));
      }
      uint64_t step = byte_codec::saturating_add(8 * uint64_t{matched.size()}, 48 * uint64_t{ranges.size()});
      step = byte_codec::saturating_add(byte_codec::saturating_add(step, stored), largest);
      step = byte_codec::saturating_add(byte_codec::saturating_add(step, set.modeled_bytes()), result.modeled_bytes());
      peak = std::max(peak, step);
    }
    if (set.kind == Set::Kind::Sparse) {
      std::sort(set.ordinals.begin(), set.ordinals.end());
      set.ordinals.erase(std::unique(set.ordinals.begin(), set.ordinals.end()), set.ordinals.end());
    }
    result = VELK_TRY(intersect(std::move(result), std::move(set)));
    peak = std::max(peak, byte_codec::saturating_add(8 * uint64_t{matched.size()}, result.modeled_bytes()));
  }
  if (result.kind == Set::Kind::Dense) {
    uint64_t bits = 0;
    for (uint8_t b : result.bitmap) bits += std::popcount(b);
    if (8 * bits < result.bitmap.size()) {
      Set sparse;
      sparse.kind = Set::Kind::Sparse;
      for (size_t i = 0; i < result.bitmap.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
          if (!((result.bitmap[i] >> b) & 1)) continue;
          uint64_t o = 0;
          if (__builtin_mul_overflow(uint64_t{i}, 8, &o) || __builtin_add_overflow(o, uint64_t(b), &o)) {
            return std::unexpected(inv("text v4 sparse mask ordinal overflows"));
          }
          if (o >= n) return std::unexpected(inv("text v4 dense query filter has bits past row count"));
          sparse.ordinals.push_back(o);
        }
      }
      result = std::move(sparse);
    }
  }
  return std::pair{std::move(result), peak};
}

}  // namespace velk::text_v4
