#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "storage/search/text_v3_format.h"
#include "storage/search/text_v3_runs.h"
#include "storage/store/spooled_object.h"

// The output side of a text v3 build: the merged occurrence stream becomes
// posting blocks appended to the object, one term record per term in a term
// spool, then dictionary blocks cut from that spool. Whatever grows with the
// data (one document's positions, one block's postings, one term's block
// references, all terms) waits in anonymous files.
typedef struct ZSTD_CCtx_s ZSTD_CCtx;

namespace velk::text_v3 {

struct ZstdContextDeleter {
  void operator()(ZSTD_CCtx* c) const;
};
// One compression context, reused by every block of a build.
using ZstdContext = std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter>;
ZstdContext make_zstd_context();

// An append-only file at a known position, with checked writes.
class ObjectFile {
 public:
  ObjectFile(SpoolFile file, uint64_t position) : file_(std::move(file)), position_(position) {}
  StorageResult<void> write(std::string_view bytes);
  uint64_t position() const { return position_; }
  SpoolFile& file() { return file_; }

 private:
  SpoolFile file_;
  uint64_t position_;
};

// A temporary file behind a 16 KiB write buffer with the count of bytes
// written since it was last emptied.
class CountedSpool {
 public:
  static StorageResult<CountedSpool> create(const std::optional<std::filesystem::path>& dir);
  StorageResult<void> write(std::string_view bytes);
  // Counted writes: past 256 MiB since the last clear is a precondition error.
  StorageResult<void> write_varint(uint64_t value);
  StorageResult<void> write_counted(std::string_view bytes);
  // Appends all of `source` and empties it.
  StorageResult<void> append_from(CountedSpool& source);
  StorageResult<void> flush();
  // Flushes and moves to offset 0 for reading.
  StorageResult<void> rewind();
  // Hands the whole content to `fn` in pieces; returns its length.
  StorageResult<uint64_t> stream(const std::function<StorageResult<void>(std::string_view)>& fn);
  StorageResult<void> clear();
  uint64_t count() const { return count_; }
  int fd() const { return file_.fd(); }

 private:
  explicit CountedSpool(SpoolFile f) : file_(std::move(f)) {}
  StorageResult<void> add_count(uint64_t n);

  SpoolFile file_;
  std::string buffer_;
  uint64_t file_bytes_ = 0;  // flushed since the last clear
  uint64_t count_ = 0;
};

struct SparseDirectory {
  CountedSpool spool;
  uint64_t record_count = 0;
  uint64_t byte_length = 0;
};

struct AssemblerSummary {
  SparseDirectory directory;
  uint64_t term_spool_length = 0;
  uint64_t term_count = 0;
};

class TextOutputAssembler {
 public:
  static StorageResult<TextOutputAssembler> create(ObjectFile& output,
                                                   const std::optional<std::filesystem::path>& dir);

  // The stream driver's steps (drain_occurrence_run).
  StorageResult<void> add_occurrence(const Occurrence& occurrence);
  StorageResult<void> finish_document();
  StorageResult<void> flush_posting_block();
  StorageResult<void> finish_term();
  // Cuts the dictionary blocks; consumes the assembler.
  StorageResult<AssemblerSummary> finish() &&;

  uint64_t term_count() const { return term_count_; }

 private:
  TextOutputAssembler(ObjectFile& out, SparseDirectory dir, CountedSpool terms, CountedSpool positions,
                      CountedSpool block, CountedSpool refs)
      : out_(&out),
        directory_(std::move(dir)),
        terms_(std::move(terms)),
        positions_(std::move(positions)),
        block_(std::move(block)),
        refs_(std::move(refs)) {}
  StorageResult<void> append_directory_record(const std::string& first, const std::string& last,
                                              const BlockRef& ref);

  ObjectFile* out_;
  SparseDirectory directory_;
  CountedSpool terms_;
  uint64_t term_records_ = 0;
  uint64_t term_spool_length_ = 0;
  CountedSpool positions_;
  CountedSpool block_;
  CountedSpool refs_;
  std::optional<std::string> term_;
  std::optional<uint32_t> document_;
  uint32_t document_length_ = 0;
  uint32_t term_frequency_ = 0;
  std::optional<uint32_t> last_position_;
  std::optional<uint32_t> block_first_;
  std::optional<uint32_t> block_last_;
  uint32_t block_postings_ = 0;
  uint32_t block_max_tf_ = 0;
  uint32_t block_min_length_ = UINT32_MAX;
  uint64_t term_blocks_ = 0;
  uint32_t term_df_ = 0;
  uint64_t term_count_ = 0;
  ZstdContext zstd_;
};

// One compressed dictionary block from term spool payloads {position, length, CRC-32}.
struct ChunkEntry {
  uint64_t position = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
};
// `ctx` may be null (a context of its own is made).
StorageResult<BlockRef> write_dictionary_block(ObjectFile& output, int term_spool_fd,
                                               const std::vector<ChunkEntry>& entries, ZSTD_CCtx* ctx = nullptr);

// Streams the final run into the assembler and closes the last term.
StorageResult<void> drain_occurrence_run(OccurrenceRun run, uint64_t memory_budget, TextOutputAssembler& assembler);

}  // namespace velk::text_v3
