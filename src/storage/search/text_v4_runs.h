#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "storage/storage_error.h"
#include "storage/store/spooled_object.h"

// Sorted runs of a text v4 build ("VFT4RUN1"): term-level facts spilled from
// the sort buffer and merged pairwise, level by level.
namespace velk::text_v4 {

struct TextV4SortRecord {
  // Kinds in record order.
  enum class Kind : uint8_t { FilterPosting = 0, TermDelta = 1, ReconciledTermDelta = 2, Occurrence = 3 };

  std::string term;
  Kind kind = Kind::Occurrence;
  uint64_t value = 0;  // ordinal (filter, occurrence), mutation (delta), or the signed delta's bits
  uint32_t position = 0;
  uint32_t document_length = 0;
  int8_t sign = 0;  // TermDelta: +1 or -1

  static TextV4SortRecord filter_posting(std::string key, uint64_t ordinal);
  static TextV4SortRecord term_delta(std::string term, int8_t sign, uint64_t mutation);
  static TextV4SortRecord reconciled_term_delta(std::string term, int64_t delta);
  static TextV4SortRecord occurrence(std::string term, uint32_t position, uint32_t document_length, uint64_t ordinal);

  // Term bytes, then kind, then the kind's own fields.
  static int compare(const TextV4SortRecord& a, const TextV4SortRecord& b);
  bool operator<(const TextV4SortRecord& o) const { return compare(*this, o) < 0; }
  bool operator==(const TextV4SortRecord& o) const { return compare(*this, o) == 0; }
};

// A finished run: its anonymous file (at offset 0) and total length.
struct TextV4Run {
  SpoolFile file;
  uint64_t length = 0;
};

// The run files of both text builds share one layout: a 28-byte header
// (magic, record count, payload length, CRC-32 of the payload) and records
// written through a 16 KiB buffer. Each format names its magic and messages.
struct RunFileLabels {
  std::string_view magic;
  std::string_view length_overflow;
  std::string_view count_overflow;
  std::string_view total_overflow;
  std::string_view length_mismatch;
  // Reading.
  std::string_view magic_mismatch;
  std::string_view header_mismatch;
  std::string_view truncated;
  std::string_view trailing;
  std::string_view checksum;
};
extern const RunFileLabels kTextV4RunLabels;

class TextV4RunWriter {
 public:
  static StorageResult<TextV4RunWriter> create(const std::optional<std::filesystem::path>& spool_dir,
                                               const RunFileLabels& labels = kTextV4RunLabels);
  StorageResult<void> write_record(const TextV4SortRecord& record);
  // Appends bytes to the payload; `end_record` counts one record.
  StorageResult<void> put(std::string_view bytes);
  StorageResult<void> end_record();
  StorageResult<TextV4Run> finish();

 private:
  TextV4RunWriter(SpoolFile file, const RunFileLabels& labels) : file_(std::move(file)), labels_(&labels) {}
  StorageResult<void> flush();

  SpoolFile file_;
  const RunFileLabels* labels_;
  std::string buffer_;
  uint32_t crc_ = 0;
  uint64_t count_ = 0;
  uint64_t payload_len_ = 0;
};

// The payload of a run being read: its header, a 16 KiB read buffer and a
// running CRC-32, checked once every record was read.
class RunPayloadReader {
 public:
  static StorageResult<RunPayloadReader> open(TextV4Run run, const RunFileLabels& labels);
  // Exactly `n` payload bytes; fewer left is the truncated message.
  StorageResult<void> take(char* out, size_t n);
  // The next `n` payload bytes in place when the read buffer holds them
  // (consumed as by `take`); null otherwise, with nothing consumed.
  const char* take_in_place(size_t n) {
    if (buffer_.size() - buffer_pos_ < n) return nullptr;
    const char* at = buffer_.data() + buffer_pos_;
    buffer_pos_ += n;
    consumed_ += n;
    return at;
  }
  uint64_t remaining() const { return payload_len_ - consumed_; }
  // True (after the length and checksum checks) once every record was read.
  StorageResult<bool> at_end();
  void count_record() { ++read_; }

 private:
  RunPayloadReader(TextV4Run run, const RunFileLabels& labels) : run_(std::move(run)), labels_(&labels) {}

  TextV4Run run_;
  const RunFileLabels* labels_;
  uint64_t count_ = 0;
  uint64_t payload_len_ = 0;
  uint32_t expected_crc_ = 0;
  uint32_t crc_ = 0;
  uint64_t consumed_ = 0;
  uint64_t read_ = 0;
  bool finished_ = false;
  std::string buffer_;
  size_t buffer_pos_ = 0;
};

class TextV4RunReader {
 public:
  // `record_limit` bounds one record as the sort buffer charged it.
  static StorageResult<TextV4RunReader> open(TextV4Run run, uint64_t record_limit);
  // The next record, or nothing after the last (checksum verified).
  StorageResult<std::optional<TextV4SortRecord>> next_record();
  // The same into `r`, reusing its term's storage; false after the last.
  StorageResult<bool> next_into(TextV4SortRecord& r);

 private:
  TextV4RunReader(RunPayloadReader payload, uint64_t limit) : payload_(std::move(payload)), limit_(limit) {}

  RunPayloadReader payload_;
  uint64_t limit_;
};

using RecordSink = std::function<StorageResult<void>(const TextV4SortRecord&)>;

// Merges two runs, handing the records to `out` in record order; equal
// records are refused.
StorageResult<void> merge_runs_into(TextV4Run a, TextV4Run b, uint64_t record_limit, const RecordSink& out);

// Merges two runs into one; equal records are refused.
StorageResult<TextV4Run> merge_runs(TextV4Run a, TextV4Run b, const std::optional<std::filesystem::path>& spool_dir,
                                    uint64_t record_limit);

}  // namespace velk::text_v4
