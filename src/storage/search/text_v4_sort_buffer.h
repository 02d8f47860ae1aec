#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/pmap/seeded_hash.h"
#include "storage/search/text_v4_runs.h"
#include "storage/storage_error.h"

namespace velk::runtime {
class Runtime;
}

namespace velk::text_v4 {

// Leaves new elements uninitialised on resize: inversion scratch is written
// whole before it is read, and zero-filling tens of megabytes first is a
// serial pass of its own.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using ScratchVector = std::vector<T, UninitAllocator<T>>;

// The sort records of a text v4 build held in memory, document by document:
// every term is interned once and a live document keeps its tokens as term
// ids in LEB128 (frequent terms are met early and get short ids), from
// which its occurrences and (outside reconciled builds) its +1 frequency
// changes are derived when the records are emitted. Documents take
// consecutive ordinals and ascending mutations, so each keeps only where
// its tokens start and how far its mutation runs ahead of its ordinal. The other kinds
// are kept as small fixed-size entries. Emission yields exactly the records
// the general sort would, in record order, by ranking the distinct terms
// once and inverting the documents in bounded batches.
class TextV4SortBuffer {
 public:
  // What `bytes()` charges.
  static constexpr uint64_t kTermCharge = 64;  // plus the term's bytes
  // A token costs its id's LEB128 bytes: at most this many.
  static constexpr uint64_t kMaxOccurrenceCharge = 5;
  static constexpr uint64_t kDocumentCharge = 8;
  static constexpr uint64_t kEntryCharge = 16;
  // Inversion scratch per occurrence of a batch: its index among all the
  // tokens held.
  static constexpr uint64_t kInvertedCharge = 4;

  explicit TextV4SortBuffer(bool derive_term_deltas) : derive_(derive_term_deltas) {}

  uint64_t bytes() const { return bytes_; }
  bool empty() const { return views_.empty(); }
  uint64_t document_count() const { return starts_.empty() ? 0 : starts_.size() - 1; }

  // Whether a document with this ordinal and mutation can join the ones
  // held: the next ordinal, a later mutation within reach, and fewer than
  // 2^32 tokens in all.
  bool takes_document(uint64_t ordinal, uint64_t mutation, uint64_t tokens) const;
  // A live document: its ordinal, the mutation that made it, its tokens
  // and, when made ahead under `hash_seed()`, their hashes (else empty).
  // `takes_document` must hold.
  void add_document(uint64_t ordinal, uint64_t mutation, std::span<const std::string> tokens,
                    std::span<const uint64_t> hashes = {});
  // The seed terms are hashed with; fixed for the buffer's life.
  uint64_t hash_seed() const { return hash_.seed; }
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

  // The same records gathered term by term, for a finish straight from
  // memory: a term's filter postings, then, when it has any other record,
  // its postings (positions ascending) and the sum of its frequency
  // changes. Same order, same errors as `emit`.
  class TermSink {
   public:
    virtual ~TermSink() = default;
    virtual StorageResult<void> filter_posting(std::string_view key, uint64_t ordinal) = 0;
    virtual StorageResult<void> posting(uint64_t ordinal, uint32_t document_length,
                                        std::span<const uint32_t> positions) = 0;
    virtual StorageResult<void> end_term(std::string_view term, int64_t delta_df) = 0;
  };
  StorageResult<void> emit_terms(uint64_t batch_bytes, TermSink& sink, uint64_t* scratch_peak = nullptr);

  // A finish in parallel: the terms in byte order cut into at most `parts`
  // runs of about equal tokens, as rank bounds (first 0, last the term
  // count). Each run is then emitted by `emit_terms_part` on its own sink,
  // possibly on another thread, with no change to the buffer in between:
  // the runs' outputs one after the other are what `emit_terms` gives, and
  // an error of the kept entries comes here, before any part.
  StorageResult<std::vector<size_t>> split_terms(size_t parts);
  StorageResult<void> emit_terms_part(size_t first_rank, size_t end_rank, uint64_t batch_bytes, TermSink& sink,
                                      uint64_t* scratch_peak = nullptr) const;
  // Occurrences inverted ahead, for parts that then emit without reading
  // the tokens again: rank first_rank + i's occurrences are entries
  // [offsets[i], offsets[i + 1]), in token order: (document << 32 |
  // position) in `entries`, or, in a window (`by_token`), token indices in
  // `tokens`, whose documents are searched.
  struct Inversion {
    size_t first_rank = 0;
    size_t end_rank = 0;
    std::vector<uint64_t> offsets;
    ScratchVector<uint64_t> entries;
    ScratchVector<uint32_t> tokens;
    bool by_token = false;
    // A window of one term above its scratch: nothing inverted, the term
    // is read straight from the documents.
    bool direct = false;
    // The scratch it holds, as charged.
    uint64_t bytes = 0;
  };
  // The scratch `invert` holds with `slices` slices.
  uint64_t inversion_bytes(size_t slices) const;
  // Every term at once: counts, then places, the tokens of document slices
  // on `pool` (a slice a stopping pool dropped runs here); needs
  // `split_terms` first.
  StorageResult<Inversion> invert(runtime::Runtime& pool, size_t slices) const;
  // The terms from `first_rank` on whose occurrences fit `batch_bytes`, in
  // one pass over the tokens (the batches `emit_terms` makes); needs
  // `split_terms` first. With a pool, the tokens are counted, then placed,
  // in up to `slices` slices of documents on it: the same inversion.
  StorageResult<Inversion> invert_window(size_t first_rank, uint64_t batch_bytes, runtime::Runtime* pool = nullptr,
                                         size_t slices = 1) const;
  // A window's terms cut into at most `parts` runs as `split_terms` cuts.
  std::vector<size_t> split_window(const Inversion& window, size_t parts) const;
  // Ranks [first_rank, end_rank) of an inversion, as `emit_terms_part`.
  StorageResult<void> emit_terms_part(size_t first_rank, size_t end_rank, const Inversion& inversion,
                                      TermSink& sink) const;
  // The most tokens a document holds.
  uint32_t longest_document() const;
  uint64_t token_count() const { return token_count_; }
  size_t term_count() const { return views_.size(); }

  // Releases everything.
  void clear();

 private:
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
  uint32_t intern(std::string_view term, uint64_t hash);
  // The terms ranked by their bytes, the kept entries sorted and checked,
  // and each rank's token count; kept until the buffer changes.
  struct Ranked {
    std::vector<uint32_t> order;
    std::vector<uint32_t> rank;
    std::vector<uint64_t> counts;
  };
  Ranked ranked_;
  StorageResult<void> rank_terms();
  // The token indices of ranks [lo, hi), `total` of them, grouped by rank
  // in token order, with their offsets from lo.
  void gather(size_t lo, size_t hi, uint64_t total, std::vector<uint64_t>& offsets, ScratchVector<uint32_t>& inverted,
              runtime::Runtime* pool = nullptr, size_t slices = 1) const;
  // Up to `slices` runs of marked documents holding about equal tokens, as
  // the index of each run's first mark, then the mark count; needs documents.
  std::vector<size_t> mark_slices(size_t slices) const;
  // Each slice's tokens by rank, counted once for all the windows of a
  // finish that slice the documents alike; kept until the buffer changes.
  struct SliceCounts {
    std::vector<size_t> first;
    std::vector<std::vector<uint32_t>> by_rank;
  };
  mutable SliceCounts slice_counts_;
  void unrank() {
    if (!ranked_.rank.empty()) ranked_ = Ranked{};
    if (!slice_counts_.first.empty()) slice_counts_ = SliceCounts{};
  }
  // The terms of ranks [first_rank, end_rank) to `out`, or term by term to
  // `sink`; needs rank_terms.
  StorageResult<void> walk(size_t first_rank, size_t end_rank, uint64_t batch_bytes, const RecordOut* out,
                           TermSink* sink, uint64_t* scratch_peak, const Inversion* inversion = nullptr) const;

  bool derive_;
  uint64_t bytes_ = 0;
  // Term bytes in blocks that never move, so the views stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;
  size_t block_size_ = 0;
  std::vector<std::string_view> views_;
  // Each term's tokens held, counted as they come, so that ranking need not
  // read the tokens again.
  std::vector<uint32_t> id_counts_;
  // Open addressing over the term ids: (id + 1) in the low half of a slot,
  // the hash's high half above it; 0 is free. At most half full.
  pmap::SeededHash hash_;
  std::vector<uint64_t> slots_;
  void grow();
  // Every document's term ids, one after the other.
  ScratchVector<uint8_t> tokens_;
  uint64_t token_count_ = 0;
  // Document d has ordinal first_ordinal_ + d and mutation
  // first_mutation_ + d + ahead_[d].
  uint64_t first_ordinal_ = 0;
  uint64_t first_mutation_ = 0;
  // Where each document's tokens start, then one past the last token;
  // empty without documents.
  std::vector<uint32_t> starts_;
  std::vector<uint32_t> ahead_;
  // Where the tokens of every kMarkDocuments-th document start in tokens_,
  // so that slices of documents can be read apart.
  static constexpr uint32_t kMarkDocuments = 1024;
  std::vector<uint64_t> marks_;
  // The document holding token k << kFenceShift, for every such token held:
  // a token's document is then searched among the few between two fences
  // rather than among all of them. Uncharged, like the marks: four bytes
  // per thousand tokens.
  static constexpr uint32_t kFenceShift = 10;
  std::vector<uint32_t> fences_;
  // The document holding token `g`, at or after document `d`.
  uint32_t document_of(uint32_t d, uint32_t g) const;
  // One document's token hashes, reused.
  std::vector<uint64_t> hashes_;
  std::vector<TermDelta> deltas_;
  std::vector<Posting> filters_;
  std::vector<Posting> reconciled_;
};

}  // namespace velk::text_v4
