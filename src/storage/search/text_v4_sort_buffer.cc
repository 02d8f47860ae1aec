#include "storage/search/text_v4_sort_buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <numeric>
#include <tuple>

#include "core/runtime/runtime.h"

namespace velk::text_v4 {

namespace {

constexpr size_t kArenaBlock = 65536;

inline uint32_t read_id(const uint8_t*& p) {
  uint32_t v = *p++;
  if (v < 0x80) return v;
  v &= 0x7f;
  for (int shift = 7;; shift += 7) {
    const uint32_t b = *p++;
    v |= (b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

// read_id without a branch on the id's length, for ids of at most four
// bytes (below 2^28) with four bytes readable at p; longer ids go the
// plain way.
inline uint32_t read_id_wide(const uint8_t*& p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  const uint32_t stops = ~w & 0x80808080u;
  if (stops == 0) return read_id(p);
  const uint32_t last = stops & (0u - stops);
  // The id's bytes only: every bit up to its last byte's stop bit.
  w &= last | (last - 1);
  p += (std::countr_zero(last) >> 3) + 1;
  return (w & 0x7fu) | ((w >> 1) & 0x3f80u) | ((w >> 2) & 0x1fc000u) | ((w >> 3) & 0xfe00000u);
}

// Calls fn(token index, id) for the `count` ids LEB128-packed in `bytes`.
template <class F>
inline void for_each_id(const ScratchVector<uint8_t>& bytes, uint64_t count, F&& fn) {
  const uint8_t* p = bytes.data();
  const uint8_t* wide_end = bytes.size() >= 4 ? bytes.data() + bytes.size() - 3 : bytes.data();
  uint64_t g = 0;
  for (; g < count && p < wide_end; ++g) fn(g, read_id_wide(p));
  for (; g < count; ++g) fn(g, read_id(p));
}

StorageError duplicate() { return StorageError::invariant("text v4 external sort contains duplicate records"); }

// Runs task(s) for every slice on `pool`; a slice a stopping pool dropped
// runs here.
template <class F>
void on_pool(runtime::Runtime& pool, size_t count, F&& task) {
  std::vector<char> ran(count, 0);
  {
    runtime::TaskGroup group(pool, count, true);
    for (size_t s = 0; s < count; ++s) {
      group.spawn([&, s] {
        task(s);
        ran[s] = 1;
      });
    }
  }
  for (size_t s = 0; s < count; ++s) {
    if (!ran[s]) task(s);
  }
}

}  // namespace

void TextV4SortBuffer::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(std::max<size_t>(1024, old.size() * 2), 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    size_t at = static_cast<size_t>(hash_(views_[static_cast<uint32_t>(s) - 1])) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

uint32_t TextV4SortBuffer::intern(std::string_view term) { return intern(term, hash_(term)); }

uint32_t TextV4SortBuffer::intern(std::string_view term, uint64_t h) {
  if ((views_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t tag = h & 0xffffffff00000000ull;
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>(h) & mask;
  for (; slots_[at] != 0; at = (at + 1) & mask) {
    const uint64_t s = slots_[at];
    if ((s & 0xffffffff00000000ull) == tag && views_[static_cast<uint32_t>(s) - 1] == term) {
      return static_cast<uint32_t>(s) - 1;
    }
  }
  if (blocks_.empty() || block_size_ - block_used_ < term.size()) {
    block_size_ = std::max(kArenaBlock, term.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* stored = blocks_.back().get() + block_used_;
  if (!term.empty()) std::memcpy(stored, term.data(), term.size());
  block_used_ += term.size();
  const auto id = static_cast<uint32_t>(views_.size());
  views_.emplace_back(stored, term.size());
  id_counts_.push_back(0);
  slots_[at] = tag | (uint64_t{id} + 1);
  bytes_ += kTermCharge + term.size();
  return id;
}

bool TextV4SortBuffer::takes_document(uint64_t ordinal, uint64_t mutation, uint64_t tokens) const {
  const uint64_t d = document_count();
  if (tokens > UINT32_MAX - token_count_) return false;
  if (d == 0) return true;
  if (d >= UINT32_MAX - 1 || ordinal != first_ordinal_ + d) return false;
  const uint64_t last = first_mutation_ + (d - 1) + ahead_.back();
  return mutation > last && mutation - first_mutation_ - d <= UINT32_MAX;
}

void TextV4SortBuffer::add_document(uint64_t ordinal, uint64_t mutation, std::span<const std::string> tokens,
                                    std::span<const uint64_t> hashes) {
  unrank();
  VELK_ASSERT(takes_document(ordinal, mutation, tokens.size()),
              "text v4 sort buffer: documents take consecutive ordinals and later mutations");
  const uint64_t d = document_count();
  if (d == 0) {
    first_ordinal_ = ordinal;
    first_mutation_ = mutation;
    starts_.push_back(0);
  }
  if (d % kMarkDocuments == 0) marks_.push_back(tokens_.size());
  ahead_.push_back(static_cast<uint32_t>(mutation - first_mutation_ - d));
  const size_t before = tokens_.size();
  // Hashed, and their slots, term views and term bytes fetched ahead, so
  // that the lookups below wait on memory side by side rather than one at
  // a time.
  VELK_ASSERT(hashes.empty() || hashes.size() == tokens.size(), "text v4 sort buffer: one hash per token");
  if (hashes.empty()) {
    hashes_.resize(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) hashes_[i] = hash_(tokens[i]);
    hashes = hashes_;
  }
  if (!slots_.empty()) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = 0; i < tokens.size(); ++i) __builtin_prefetch(&slots_[static_cast<size_t>(hashes[i]) & mask]);
    for (size_t i = 0; i < tokens.size(); ++i) {
      const uint64_t slot = slots_[static_cast<size_t>(hashes[i]) & mask];
      if (slot != 0) __builtin_prefetch(&views_[static_cast<uint32_t>(slot) - 1]);
    }
    for (size_t i = 0; i < tokens.size(); ++i) {
      const uint64_t slot = slots_[static_cast<size_t>(hashes[i]) & mask];
      if (slot != 0) __builtin_prefetch(views_[static_cast<uint32_t>(slot) - 1].data());
    }
  }
  // Room for the longest ids first, trimmed after: no growth check per byte.
  tokens_.resize(before + 5 * tokens.size());
  uint8_t* out = tokens_.data() + before;
  for (size_t i = 0; i < tokens.size(); ++i) {
    uint32_t v = intern(tokens[i], hashes[i]);
    ++id_counts_[v];
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
  }
  tokens_.resize(static_cast<size_t>(out - tokens_.data()));
  token_count_ += tokens.size();
  starts_.push_back(static_cast<uint32_t>(token_count_));
  while ((uint64_t{fences_.size()} << kFenceShift) < token_count_) fences_.push_back(static_cast<uint32_t>(d));
  bytes_ += kDocumentCharge + (tokens_.size() - before);
}

void TextV4SortBuffer::add_term_delta(std::string_view term, int8_t sign, uint64_t mutation) {
  unrank();
  deltas_.push_back(TermDelta{mutation, intern(term), sign});
  bytes_ += kEntryCharge;
}

void TextV4SortBuffer::add_filter_posting(std::string_view key, uint64_t ordinal) {
  unrank();
  filters_.push_back(Posting{ordinal, intern(key)});
  bytes_ += kEntryCharge;
}

void TextV4SortBuffer::add_reconciled(std::string_view term, int64_t delta) {
  unrank();
  reconciled_.push_back(Posting{static_cast<uint64_t>(delta), intern(term)});
  bytes_ += kEntryCharge;
}

void TextV4SortBuffer::clear() {
  unrank();
  std::vector<std::unique_ptr<char[]>>().swap(blocks_);
  block_used_ = block_size_ = 0;
  std::vector<std::string_view>().swap(views_);
  std::vector<uint32_t>().swap(id_counts_);
  std::vector<uint64_t>().swap(slots_);
  ScratchVector<uint8_t>().swap(tokens_);
  token_count_ = 0;
  std::vector<uint32_t>().swap(starts_);
  std::vector<uint32_t>().swap(ahead_);
  std::vector<uint64_t>().swap(marks_);
  std::vector<uint32_t>().swap(fences_);
  std::vector<uint64_t>().swap(hashes_);
  std::vector<TermDelta>().swap(deltas_);
  std::vector<Posting>().swap(filters_);
  std::vector<Posting>().swap(reconciled_);
  bytes_ = 0;
}

StorageResult<void> TextV4SortBuffer::emit(uint64_t batch_bytes, const RecordOut& out, uint64_t* scratch_peak) {
  VELK_TRY(rank_terms());
  return walk(0, views_.size(), batch_bytes, &out, nullptr, scratch_peak);
}

StorageResult<void> TextV4SortBuffer::emit_terms(uint64_t batch_bytes, TermSink& sink, uint64_t* scratch_peak) {
  VELK_TRY(rank_terms());
  return walk(0, views_.size(), batch_bytes, nullptr, &sink, scratch_peak);
}

uint32_t TextV4SortBuffer::longest_document() const {
  uint32_t longest = 0;
  for (size_t d = 0; d + 1 < starts_.size(); ++d) longest = std::max(longest, starts_[d + 1] - starts_[d]);
  return longest;
}

StorageResult<std::vector<size_t>> TextV4SortBuffer::split_terms(size_t parts) {
  VELK_TRY(rank_terms());
  const size_t n = views_.size();
  std::vector<size_t> bounds{0};
  if (n == 0) return bounds;
  parts = std::clamp<size_t>(parts, 1, n);
  // A term weighs its tokens and filter postings, plus one, so that parts
  // of rare terms end too.
  std::vector<uint64_t> weight(ranked_.counts.begin(), ranked_.counts.end());
  for (const Posting& f : filters_) ++weight[ranked_.rank[f.term]];
  uint64_t total = 0;
  for (size_t r = 0; r < n; ++r) total += weight[r] + 1;
  uint64_t seen = 0;
  for (size_t r = 0; r < n && bounds.size() < parts; ++r) {
    seen += weight[r] + 1;
    if (seen * parts >= total * bounds.size() && r + 1 < n) bounds.push_back(r + 1);
  }
  bounds.push_back(n);
  return bounds;
}

StorageResult<void> TextV4SortBuffer::emit_terms_part(size_t lo, size_t hi, uint64_t batch_bytes, TermSink& sink,
                                                      uint64_t* scratch_peak) const {
  if (ranked_.rank.size() != views_.size()) {
    return std::unexpected(StorageError::invariant("text v4 sort buffer emitted a part before ranking its terms"));
  }
  return walk(lo, std::min(hi, views_.size()), batch_bytes, nullptr, &sink, scratch_peak);
}

StorageResult<void> TextV4SortBuffer::emit_terms_part(size_t lo, size_t hi, const Inversion& inversion,
                                                      TermSink& sink) const {
  if (ranked_.rank.size() != views_.size() || inversion.direct || lo < inversion.first_rank ||
      hi > inversion.end_rank || inversion.offsets.size() != inversion.end_rank - inversion.first_rank + 1) {
    return std::unexpected(StorageError::invariant("text v4 sort buffer emitted a part before inverting its terms"));
  }
  return walk(lo, hi, 0, nullptr, &sink, nullptr, &inversion);
}

uint64_t TextV4SortBuffer::inversion_bytes(size_t slices) const {
  // The entries, the offsets, and each slice's cursor per term.
  return token_count_ * 8 + (uint64_t{views_.size()} + 1) * 8 + uint64_t{views_.size()} * 4 * std::max<size_t>(1, slices);
}

StorageResult<TextV4SortBuffer::Inversion> TextV4SortBuffer::invert(runtime::Runtime& pool, size_t slices) const {
  const size_t n = views_.size();
  if (ranked_.rank.size() != n) {
    return std::unexpected(StorageError::invariant("text v4 sort buffer inverted before ranking its terms"));
  }
  Inversion inv;
  inv.end_rank = n;
  inv.bytes = inversion_bytes(slices);
  inv.offsets.assign(n + 1, 0);
  for (size_t r = 0; r < n; ++r) inv.offsets[r + 1] = inv.offsets[r] + ranked_.counts[r];
  inv.entries.resize(token_count_);
  const auto doc_count = static_cast<uint32_t>(document_count());
  if (doc_count == 0) return inv;
  const std::vector<size_t> first = mark_slices(slices);
  const size_t count = first.size() - 1;
  const std::vector<uint32_t>& rank = ranked_.rank;
  // Slice s's cursor per rank: first its counts, then where it places.
  std::vector<std::vector<uint32_t>> cursor(count);
  const uint8_t* wide_end = tokens_.size() >= 4 ? tokens_.data() + tokens_.size() - 3 : tokens_.data();
  const auto each_token = [&](size_t s, auto&& fn) {
    const uint8_t* p = tokens_.data() + marks_[first[s]];
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(doc_count, uint64_t{first[s + 1]} * kMarkDocuments));
    for (uint32_t d = static_cast<uint32_t>(first[s] * kMarkDocuments); d < end; ++d) {
      const uint32_t length = starts_[d + 1] - starts_[d];
      for (uint32_t position = 0; position < length; ++position) {
        fn(d, position, p < wide_end ? read_id_wide(p) : read_id(p));
      }
    }
  };
  on_pool(pool, count, [&](size_t s) {
    cursor[s].assign(n, 0);
    std::vector<uint32_t>& c = cursor[s];
    each_token(s, [&](uint32_t, uint32_t, uint32_t id) { ++c[rank[id]]; });
  });
  for (size_t r = 0; r < n; ++r) {
    uint64_t at = inv.offsets[r];
    for (size_t s = 0; s < count; ++s) {
      const uint32_t held = cursor[s][r];
      cursor[s][r] = static_cast<uint32_t>(at);
      at += held;
    }
    if (at != inv.offsets[r + 1]) {
      return std::unexpected(StorageError::invariant("text v4 sort buffer slices disagree with the term counts"));
    }
  }
  uint64_t* entries = inv.entries.data();
  on_pool(pool, count, [&](size_t s) {
    std::vector<uint32_t>& c = cursor[s];
    each_token(s, [&](uint32_t d, uint32_t position, uint32_t id) {
      entries[c[rank[id]]++] = (uint64_t{d} << 32) | position;
    });
  });
  return inv;
}

std::vector<size_t> TextV4SortBuffer::mark_slices(size_t slices) const {
  // Slices start at marked documents, with about equal tokens each.
  std::vector<size_t> first{0};
  slices = std::clamp<size_t>(slices, 1, marks_.size());
  for (size_t m = 1; m < marks_.size() && first.size() < slices; ++m) {
    if (uint64_t{starts_[m * kMarkDocuments]} * slices >= token_count_ * first.size()) first.push_back(m);
  }
  first.push_back(marks_.size());
  return first;
}

void TextV4SortBuffer::gather(size_t lo, size_t hi, uint64_t total, std::vector<uint64_t>& offsets,
                              ScratchVector<uint32_t>& inverted, runtime::Runtime* pool, size_t slices) const {
  const std::vector<uint32_t>& rank = ranked_.rank;
  const std::vector<uint64_t>& counts = ranked_.counts;
  offsets.assign(hi - lo + 1, 0);
  for (size_t i = lo; i < hi; ++i) offsets[i - lo + 1] = offsets[i - lo] + counts[i];
  inverted.resize(total);
  const auto width = static_cast<uint32_t>(hi - lo);
  const auto first_rank = static_cast<uint32_t>(lo);
  // Each slice's cursors (four bytes per term) stay within twice the
  // window's charge (four bytes per token), as one pass's did: windows of
  // rare terms take fewer slices.
  slices = std::min<uint64_t>(slices, 2 * total / (uint64_t{width} + 1));
  const std::vector<size_t> first = pool && slices > 1 && !marks_.empty() ? mark_slices(slices) : std::vector<size_t>{};
  // The tokens of documents [first[s], first[s + 1]) marks, each with its
  // index, to fn.
  const uint8_t* wide_end = tokens_.size() >= 4 ? tokens_.data() + tokens_.size() - 3 : tokens_.data();
  const auto each_token = [&](size_t s, auto&& fn) {
    const uint8_t* p = tokens_.data() + marks_[first[s]];
    const uint64_t end = first[s + 1] == marks_.size() ? token_count_ : starts_[first[s + 1] * kMarkDocuments];
    for (uint64_t g = starts_[first[s] * kMarkDocuments]; g < end; ++g) fn(g, p < wide_end ? read_id_wide(p) : read_id(p));
  };
  // A slice's tokens are first gathered without branching on their ranks
  // (a slot is always written, kept only when in the batch), then placed.
  const auto place_tokens = [&](auto&& walk, uint32_t* cursor) {
    std::array<uint64_t, 1024> gathered;
    size_t held = 0;
    const auto place = [&] {
      for (size_t i = 0; i < held; ++i) inverted[cursor[gathered[i] >> 32]++] = static_cast<uint32_t>(gathered[i]);
      held = 0;
    };
    walk([&](uint64_t g, uint32_t id) {
      const uint32_t r = rank[id] - first_rank;
      gathered[held] = (uint64_t{r} << 32) | g;
      held += r < width;
      if (held == gathered.size()) place();
    });
    place();
  };
  if (first.size() < 3) {
    // Token indices and offsets stay below 2^32: the buffer holds at most
    // UINT32_MAX tokens.
    std::vector<uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    place_tokens([&](auto&& fn) { for_each_id(tokens_, token_count_, fn); }, cursor.data());
    return;
  }
  // Counted per slice, then placed per slice from where the slices before
  // it end: each rank's tokens stay in token order.
  const size_t count = first.size() - 1;
  std::vector<std::vector<uint32_t>> cursor(count);
  // Every window of a finish read all the tokens to count its own ranks.
  // When the counts of all ranks take at most half this window's charge,
  // they are counted once and later windows sliced alike copy theirs.
  const size_t n = rank.size();
  if (slice_counts_.first != first && uint64_t{count} * (n + 1) <= total / 2) {
    slice_counts_.by_rank.assign(count, {});
    on_pool(*pool, count, [&](size_t s) {
      slice_counts_.by_rank[s].assign(n, 0);
      uint32_t* c = slice_counts_.by_rank[s].data();
      each_token(s, [&](uint64_t, uint32_t id) { ++c[rank[id]]; });
    });
    slice_counts_.first = first;
  }
  if (slice_counts_.first == first) {
    for (size_t s = 0; s < count; ++s) {
      const uint32_t* c = slice_counts_.by_rank[s].data() + lo;
      cursor[s].assign(c, c + width);
      cursor[s].push_back(0);
    }
  } else {
    on_pool(*pool, count, [&](size_t s) {
      // One slot past the window takes the tokens outside it.
      cursor[s].assign(size_t{width} + 1, 0);
      uint32_t* c = cursor[s].data();
      each_token(s, [&](uint64_t, uint32_t id) {
        const uint32_t r = rank[id] - first_rank;
        ++c[r < width ? r : width];
      });
    });
  }
  for (uint32_t r = 0; r < width; ++r) {
    uint64_t at = offsets[r];
    for (size_t s = 0; s < count; ++s) {
      const uint32_t held = cursor[s][r];
      cursor[s][r] = static_cast<uint32_t>(at);
      at += held;
    }
    VELK_ASSERT(at == offsets[r + 1], "text v4 sort buffer: slices disagree with the term counts");
  }
  on_pool(*pool, count, [&](size_t s) {
    place_tokens([&](auto&& fn) { each_token(s, fn); }, cursor[s].data());
  });
}

StorageResult<TextV4SortBuffer::Inversion> TextV4SortBuffer::invert_window(size_t first_rank, uint64_t batch_bytes,
                                                                             runtime::Runtime* pool,
                                                                             size_t slices) const {
  const size_t n = views_.size();
  if (ranked_.rank.size() != n || first_rank >= n) {
    return std::unexpected(StorageError::invariant("text v4 sort buffer inverted a window before ranking its terms"));
  }
  const std::vector<uint64_t>& counts = ranked_.counts;
  const uint64_t cap = std::max<uint64_t>(1, batch_bytes / kInvertedCharge);
  Inversion inv;
  inv.by_token = true;
  inv.first_rank = first_rank;
  size_t hi = first_rank + 1;
  uint64_t total = counts[first_rank];
  while (hi < n && total + counts[hi] <= cap) total += counts[hi++];
  inv.end_rank = hi;
  inv.direct = total > cap;
  if (inv.direct) return inv;
  gather(first_rank, hi, total, inv.offsets, inv.tokens, pool, slices);
  inv.bytes = total * kInvertedCharge;
  return inv;
}

std::vector<size_t> TextV4SortBuffer::split_window(const Inversion& window, size_t parts) const {
  const std::vector<uint32_t>& rank = ranked_.rank;
  const size_t lo = window.first_rank;
  const size_t hi = window.end_rank;
  std::vector<size_t> bounds{lo};
  parts = std::clamp<size_t>(parts, 1, hi - lo);
  // Weighed as split_terms weighs terms.
  std::vector<uint64_t> weight(ranked_.counts.begin() + lo, ranked_.counts.begin() + hi);
  auto f = std::partition_point(filters_.begin(), filters_.end(), [&](const Posting& e) { return rank[e.term] < lo; });
  for (; f != filters_.end() && rank[f->term] < hi; ++f) ++weight[rank[f->term] - lo];
  uint64_t total = 0;
  for (uint64_t w : weight) total += w + 1;
  uint64_t seen = 0;
  for (size_t r = lo; r < hi && bounds.size() < parts; ++r) {
    seen += weight[r - lo] + 1;
    if (seen * parts >= total * bounds.size() && r + 1 < hi) bounds.push_back(r + 1);
  }
  bounds.push_back(hi);
  return bounds;
}

StorageResult<void> TextV4SortBuffer::rank_terms() {
  const size_t n = views_.size();
  if (ranked_.rank.size() == n) return {};
  // Terms ranked by their bytes once; every later comparison is of integers.
  std::vector<uint32_t>& order = ranked_.order;
  std::vector<uint32_t>& rank = ranked_.rank;
  order.resize(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return views_[a] < views_[b]; });
  rank.assign(n, 0);
  for (uint32_t r = 0; r < n; ++r) rank[order[r]] = r;

  std::sort(deltas_.begin(), deltas_.end(), [&](const TermDelta& a, const TermDelta& b) {
    return std::tuple(rank[a.term], a.mutation, a.sign) < std::tuple(rank[b.term], b.mutation, b.sign);
  });
  std::sort(filters_.begin(), filters_.end(), [&](const Posting& a, const Posting& b) {
    return std::pair(rank[a.term], a.value) < std::pair(rank[b.term], b.value);
  });
  std::sort(reconciled_.begin(), reconciled_.end(), [&](const Posting& a, const Posting& b) {
    return std::pair(rank[a.term], static_cast<int64_t>(a.value)) <
           std::pair(rank[b.term], static_cast<int64_t>(b.value));
  });
  for (size_t i = 1; i < deltas_.size(); ++i) {
    const auto& a = deltas_[i - 1];
    const auto& b = deltas_[i];
    if (a.term == b.term && a.mutation == b.mutation && a.sign == b.sign) return std::unexpected(duplicate());
  }
  for (const auto* list : {&filters_, &reconciled_}) {
    for (size_t i = 1; i < list->size(); ++i) {
      if ((*list)[i - 1].term == (*list)[i].term && (*list)[i - 1].value == (*list)[i].value) {
        return std::unexpected(duplicate());
      }
    }
  }

  std::vector<uint64_t>& counts = ranked_.counts;
  counts.resize(n);
  for (size_t id = 0; id < n; ++id) counts[rank[id]] = id_counts_[id];
  return {};
}

uint32_t TextV4SortBuffer::document_of(uint32_t d, uint32_t g) const {
  // The last document starting at or before g lies between the fences of
  // g's stretch of tokens (empty documents share their start with the next).
  const size_t k = g >> kFenceShift;
  const size_t lo = std::max<size_t>(d, fences_[k]);
  const size_t hi = k + 1 < fences_.size() ? fences_[k + 1] : starts_.size() - 2;
  return static_cast<uint32_t>(std::upper_bound(starts_.begin() + lo, starts_.begin() + hi + 1, g) - starts_.begin() - 1);
}

StorageResult<void> TextV4SortBuffer::walk(size_t first_rank, size_t end_rank, uint64_t batch_bytes,
                                           const RecordOut* out, TermSink* sink, uint64_t* scratch_peak,
                                           const Inversion* inversion) const {
  const size_t n = end_rank;
  if (first_rank >= n) {
    if (scratch_peak) *scratch_peak = 0;
    return {};
  }
  const std::vector<uint32_t>& order = ranked_.order;
  const std::vector<uint32_t>& rank = ranked_.rank;
  const std::vector<uint64_t>& counts = ranked_.counts;
  const auto doc_count = static_cast<uint32_t>(document_count());
  const auto length_of = [&](uint32_t d) { return starts_[d + 1] - starts_[d]; };
  const auto mutation_of = [&](uint32_t d) { return first_mutation_ + d + ahead_[d]; };
  // Calls fn(document, position, term id) for every token, in order.
  const auto scan = [&](auto&& fn) -> StorageResult<void> {
    const uint8_t* p = tokens_.data();
    for (uint32_t d = 0; d < doc_count; ++d) {
      const uint32_t length = length_of(d);
      for (uint32_t position = 0; position < length; ++position) VELK_TRY(fn(d, position, read_id(p)));
    }
    return {};
  };

  // A batch keeps only a token's index; document starts give the rest.
  const auto& starts = starts_;
  const uint64_t cap = std::max<uint64_t>(1, batch_bytes / kInvertedCharge);
  ScratchVector<uint32_t> inverted;
  // A term's tokens come in ascending order: each one's document is
  // searched from the one before.
  const auto document_of = [&](uint32_t d, uint32_t g) -> uint32_t {
    return starts[d + 1] > g ? d : this->document_of(d, g);
  };
  std::vector<uint64_t> offsets;
  uint64_t peak = 0;
  // The kept entries of the terms before this part are skipped.
  size_t di = std::partition_point(deltas_.begin(), deltas_.end(),
                                   [&](const TermDelta& e) { return rank[e.term] < first_rank; }) -
              deltas_.begin();
  size_t fi = std::partition_point(filters_.begin(), filters_.end(),
                                   [&](const Posting& e) { return rank[e.term] < first_rank; }) -
              filters_.begin();
  size_t ri = std::partition_point(reconciled_.begin(), reconciled_.end(),
                                   [&](const Posting& e) { return rank[e.term] < first_rank; }) -
              reconciled_.begin();
  TextV4SortRecord rec;
  const auto put = [&](TextV4SortRecord::Kind kind, uint64_t value, uint32_t position, uint32_t length,
                       int8_t sign) -> StorageResult<void> {
    rec.kind = kind;
    rec.value = value;
    rec.position = position;
    rec.document_length = length;
    rec.sign = sign;
    return (*out)(rec);
  };
  std::vector<uint32_t> positions;

  size_t lo = first_rank;
  while (lo < n) {
    size_t hi = lo + 1;
    uint64_t total = counts[lo];
    if (inversion) {
      hi = n;
    } else {
      while (hi < n && total + counts[hi] <= cap) total += counts[hi++];
    }
    // A term above the cap alone is read straight from the documents, which
    // yields its occurrences in order without scratch.
    const bool direct = !inversion && total > cap;
    if (!inversion && !direct && total > 0) {
      gather(lo, hi, total, offsets, inverted);
      peak = std::max(peak, total * kInvertedCharge);
    }
    for (size_t r = lo; r < hi; ++r) {
      const uint32_t id = order[r];
      if (out) rec.term.assign(views_[id]);
      // Occurrences of this term in (document, position) order.
      const auto each = [&](auto&& fn) -> StorageResult<void> {
        if (inversion && inversion->by_token) {
          const auto& t = inversion->tokens;
          uint32_t d = 0;
          const size_t at = r - inversion->first_rank;
          for (uint64_t i = inversion->offsets[at]; i < inversion->offsets[at + 1]; ++i) {
            d = document_of(d, t[i]);
            VELK_TRY(fn(d, t[i] - starts[d]));
          }
        } else if (inversion) {
          const uint64_t* e = inversion->entries.data();
          const size_t at = r - inversion->first_rank;
          for (uint64_t i = inversion->offsets[at]; i < inversion->offsets[at + 1]; ++i) {
            VELK_TRY(fn(static_cast<uint32_t>(e[i] >> 32), static_cast<uint32_t>(e[i])));
          }
        } else if (direct) {
          VELK_TRY(scan([&](uint32_t d, uint32_t position, uint32_t token) -> StorageResult<void> {
            if (token == id) return fn(d, position);
            return {};
          }));
        } else if (counts[r] > 0) {
          uint32_t d = 0;
          for (uint64_t i = offsets[r - lo]; i < offsets[r - lo + 1]; ++i) {
            d = document_of(d, inverted[i]);
            VELK_TRY(fn(d, inverted[i] - starts[d]));
          }
        }
        return {};
      };

      if (sink) {
        // The records' sums and postings, without the records.
        for (; fi < filters_.size() && rank[filters_[fi].term] == r; ++fi) {
          VELK_TRY(sink->filter_posting(views_[id], filters_[fi].value));
        }
        int64_t delta_df = 0;
        bool changed = false;
        const auto explicit_upto = [&](uint64_t mutation, int8_t sign) -> StorageResult<void> {
          for (; di < deltas_.size() && rank[deltas_[di].term] == r; ++di) {
            const auto& e = deltas_[di];
            if (std::pair(e.mutation, e.sign) > std::pair(mutation, sign)) break;
            if (e.mutation == mutation && e.sign == sign) return std::unexpected(duplicate());
            delta_df += e.sign;
            changed = true;
          }
          return {};
        };
        uint32_t open = UINT32_MAX;
        positions.clear();
        VELK_TRY(each([&](uint32_t d, uint32_t position) -> StorageResult<void> {
          if (d != open) {
            if (open != UINT32_MAX) VELK_TRY(sink->posting(first_ordinal_ + open, length_of(open), positions));
            positions.clear();
            open = d;
            if (derive_) {
              VELK_TRY(explicit_upto(mutation_of(d), 1));
              ++delta_df;
            }
          }
          positions.push_back(position);
          return {};
        }));
        if (open != UINT32_MAX) VELK_TRY(sink->posting(first_ordinal_ + open, length_of(open), positions));
        VELK_TRY(explicit_upto(UINT64_MAX, INT8_MAX));
        for (; ri < reconciled_.size() && rank[reconciled_[ri].term] == r; ++ri) {
          delta_df += static_cast<int64_t>(reconciled_[ri].value);
          changed = true;
        }
        if (changed || open != UINT32_MAX) VELK_TRY(sink->end_term(views_[id], delta_df));
        continue;
      }
      for (; fi < filters_.size() && rank[filters_[fi].term] == r; ++fi) {
        VELK_TRY(put(TextV4SortRecord::Kind::FilterPosting, filters_[fi].value, 0, 0, 0));
      }
      // Frequency changes: the kept ones merged with the +1 of every live
      // document holding the term, by (mutation, sign).
      const auto explicit_before = [&](uint64_t mutation, int8_t sign) -> StorageResult<void> {
        for (; di < deltas_.size() && rank[deltas_[di].term] == r; ++di) {
          const auto& e = deltas_[di];
          if (std::pair(e.mutation, e.sign) > std::pair(mutation, sign)) break;
          if (e.mutation == mutation && e.sign == sign) return std::unexpected(duplicate());
          VELK_TRY(put(TextV4SortRecord::Kind::TermDelta, e.mutation, 0, 0, e.sign));
        }
        return {};
      };
      if (derive_ && counts[r] > 0) {
        uint32_t last_doc = UINT32_MAX;
        VELK_TRY(each([&](uint32_t d, uint32_t) -> StorageResult<void> {
          if (d == last_doc) return {};
          last_doc = d;
          VELK_TRY(explicit_before(mutation_of(d), 1));
          return put(TextV4SortRecord::Kind::TermDelta, mutation_of(d), 0, 0, 1);
        }));
      }
      VELK_TRY(explicit_before(UINT64_MAX, INT8_MAX));
      for (; ri < reconciled_.size() && rank[reconciled_[ri].term] == r; ++ri) {
        VELK_TRY(put(TextV4SortRecord::Kind::ReconciledTermDelta, reconciled_[ri].value, 0, 0, 0));
      }
      VELK_TRY(each([&](uint32_t d, uint32_t position) -> StorageResult<void> {
        return put(TextV4SortRecord::Kind::Occurrence, first_ordinal_ + d, position, length_of(d), 0);
      }));
    }
    lo = hi;
  }
  if (scratch_peak) *scratch_peak = peak;
  return {};
}

}  // namespace velk::text_v4
