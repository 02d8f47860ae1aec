#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/checksum.h"
#include "storage/search/text_v4_format.h"

namespace velk::runtime {
class Runtime;
}

// The region writers shared by the in-memory segment writer and the external
// builder: blocks go to a sink in object order, so no byte is rewritten.
namespace velk::text_v4 {

class FrameReuse;

class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  virtual StorageResult<void> write(std::string_view bytes) = 0;
  uint64_t position() const { return position_; }

 protected:
  uint64_t position_ = 0;
};

class StringSink : public ObjectSink {
 public:
  explicit StringSink(std::string& out) : out_(out) { position_ = out.size(); }
  StorageResult<void> write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Appends to a file through a 16 KiB buffer; flush() before reading it back.
class FileSink : public ObjectSink {
 public:
  explicit FileSink(int fd, uint64_t position) : fd_(fd) { position_ = position; }
  StorageResult<void> write(std::string_view bytes) override;
  StorageResult<void> flush();
  // Appends the first `length` bytes of file `from` (whose own offset is
  // left alone), copied inside the kernel where it can; returns the bytes
  // appended, fewer when `from` is shorter.
  StorageResult<uint64_t> append_file(int from, uint64_t length);

 private:
  int fd_;
  std::string buffer_;
};

// Compresses one block (or copies its frame from `reuse`) and appends it;
// returns where it lies.
StorageResult<TextV4BlockRef> write_block(ObjectSink& sink, std::string_view raw, int level,
                                          const FrameReuse* reuse = nullptr);

// The postings region: one term at a time, postings in ascending ordinals,
// blocks of at most `posting_block_documents` written as they fill.
class PostingsRegionWriter {
 public:
  // A block also closes before its raw bytes would pass `max_block_bytes`.
  PostingsRegionWriter(ObjectSink& sink, uint32_t posting_block_documents, int level,
                       uint64_t max_block_bytes = UINT64_MAX);
  ~PostingsRegionWriter();

  using TermOut = std::function<StorageResult<void>(TextV4TermEntry)>;
  // From here on blocks are compressed in batches on `pool`'s blocking
  // threads and written in order, one batch compressing while the next
  // fills (both together within `queue_bytes` raw bytes); finished terms
  // then go to `on_term` once their blocks are written, and finish_term
  // returns nothing. The bytes written are the same.
  void compress_on(runtime::Runtime& pool, uint64_t queue_bytes, TermOut on_term);
  // Blocks whose frames `reuse` holds are copied, not compressed again; the
  // bytes written are the same. `reuse` outlives the writer.
  void reuse_frames(const FrameReuse* reuse) { reuse_ = reuse; }

  StorageResult<void> add(const TextV4Posting& posting);
  // The same posting given by parts: its bytes go straight into the open
  // block, with no posting object in between.
  StorageResult<void> add(uint64_t ordinal, uint32_t document_length, std::span<const uint32_t> positions);
  // Closes the current term; an entry with neither postings nor a df change
  // leaves no trace (nothing returned).
  StorageResult<std::optional<TextV4TermEntry>> finish_term(std::string term, int64_t delta_df);
  // Writes every queued block and hands out every queued term.
  StorageResult<void> drain();
  // A term another writer wrote into a sink of its own, whose bytes were
  // then copied into this writer's sink `shift` bytes further on: its blocks
  // are moved by `shift` and counted in this region as if written here.
  // `largest_raw` is that writer's largest raw block.
  void adopt_term(TextV4TermEntry& entry, uint64_t shift, uint64_t largest_raw);
  TextV4PostingsRegionRef finish() const;
  uint64_t largest_raw_block() const { return largest_raw_; }
  // The most raw bytes queued at once.
  uint64_t queue_peak() const { return queue_peak_; }

 private:
  StorageResult<void> flush_block();
  // Digest and directory of a written block.
  void record_block(TextV4PostingBlockRef& b);

  // A block waiting for compression, or a finished term waiting for its blocks.
  struct Queued {
    std::string raw;
    TextV4PostingBlockRef ref;
    std::optional<TextV4TermEntry> term;
  };
  struct Batch;
  // Hands the queue to the pool, after writing the batch compressing before it.
  StorageResult<void> launch();
  // Waits for the compressing batch and writes it.
  StorageResult<void> land();
  runtime::Runtime* pool_ = nullptr;
  uint64_t queue_bytes_ = 0;
  uint64_t queued_raw_ = 0;
  uint64_t queue_peak_ = 0;
  TermOut on_term_;
  std::vector<Queued> queue_;
  std::unique_ptr<Batch> compressing_;
  uint64_t compressing_raw_ = 0;

  ObjectSink& sink_;
  uint32_t per_block_;
  int level_;
  const FrameReuse* reuse_ = nullptr;
  uint64_t max_block_bytes_;
  uint64_t pending_bytes_ = 4;
  uint64_t start_;
  checksum::Xxh3Hasher digest_;
  uint64_t block_count_ = 0;
  uint64_t largest_raw_ = 0;
  // The open block as `encode_posting_block` lays it out, its count at the
  // front filled in when it closes.
  std::string pending_raw_;
  uint32_t pending_count_ = 0;
  uint64_t pending_first_ = 0;
  uint64_t pending_last_ = 0;
  uint32_t pending_max_tf_ = 0;
  uint32_t pending_min_length_ = UINT32_MAX;
  std::vector<TextV4PostingBlockRef> directory_;
  uint64_t live_df_ = 0;
};

// Everything the footer needs besides the regions.
struct SegmentIdentity {
  search::SearchSegmentLineage lineage;
  Uuid sst_id;
  bool is_delta = false;
  std::vector<SearchEventRange> event_ranges;
};

// Digest, statistics, segment reference, footer and trailer; returns the
// segment reference the manifest will record. A footer above
// `max_footer_bytes` is refused before it is written.
StorageResult<SearchSegmentRef> write_footer(ObjectSink& sink, const SegmentIdentity& identity,
                                             const search_delta::SearchVersionTableRef& version_table,
                                             int64_t document_delta, int64_t total_length_delta,
                                             const TextV4DocumentTableRef& documents,
                                             const TextV4PostingsRegionRef& postings,
                                             std::vector<TextV4DictionaryBlockRef> dictionary,
                                             std::vector<TextV4FilterProperty> filters,
                                             uint64_t max_footer_bytes = kMaxFooterLen);

}  // namespace velk::text_v4
