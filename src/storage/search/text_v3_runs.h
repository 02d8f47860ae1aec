#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/search/text_v4_runs.h"

// Sorted occurrence runs of a text v3 build ("VFTXRUN1"): one record per
// token (term, document ordinal, position, document length), written through
// the text v4 run writer and merged pairwise like the digits of a counter.
namespace velk::text_v3 {

struct Occurrence {
  std::string term;
  uint32_t ordinal = 0;
  uint32_t position = 0;
  uint32_t document_length = 0;
};

// Term bytes, ordinal, position, then document length.
int compare_occurrences(const Occurrence& a, const Occurrence& b);
// The same key without the document length: two occurrences of one token.
bool same_token(const Occurrence& a, const Occurrence& b);

using OccurrenceRun = text_v4::TextV4Run;

StorageResult<text_v4::TextV4RunWriter> create_occurrence_run(const std::optional<std::filesystem::path>& spool_dir);
StorageResult<void> write_occurrence_record(text_v4::TextV4RunWriter& writer, const Occurrence& occurrence);
StorageResult<OccurrenceRun> finish_occurrence_run(text_v4::TextV4RunWriter& writer);

// Reads a run front to back, verifying its record count, length and CRC-32
// once the last record was read.
class OccurrenceRunReader {
 public:
  // A term whose length + 40 passes `memory_budget` is refused before it is read.
  static StorageResult<OccurrenceRunReader> open(OccurrenceRun run, uint64_t memory_budget);
  StorageResult<std::optional<Occurrence>> next();

 private:
  OccurrenceRunReader(text_v4::RunPayloadReader payload, uint64_t budget)
      : payload_(std::move(payload)), budget_(budget) {}
  StorageResult<uint32_t> take_u32();

  text_v4::RunPayloadReader payload_;
  uint64_t budget_;
};

StorageResult<OccurrenceRun> merge_occurrence_runs(OccurrenceRun a, OccurrenceRun b,
                                                   const std::optional<std::filesystem::path>& spool_dir,
                                                   uint64_t memory_budget);

}  // namespace velk::text_v3
