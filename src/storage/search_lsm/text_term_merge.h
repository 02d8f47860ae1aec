#pragma once

// The term statistics of a text DeltaRun: the dictionaries of the source
// deltas merged term by term, their signed document-frequency changes
// summed. A term whose changes cancel out is still emitted (with 0).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/search/text_v4_reader.h"
#include "storage/storage_error.h"

namespace velk {

// One merged term: its summed change of document frequency.
struct TextTermDelta {
  std::string term;
  std::int64_t document_frequency = 0;

  bool operator==(const TextTermDelta&) const = default;
};

class TextTermMerge {
 public:
  // Loads the first dictionary block of every source (in selection order;
  // a source's position breaks ties). A block without entries is Corrupted
  // at "<text-delta-dictionary>".
  static StorageResult<TextTermMerge> open(std::vector<std::shared_ptr<const text_v4::TextV4Segment>> sources);

  // Up to `batch_limit` terms, strictly ascending, continuing from the
  // previous batch; empty once every dictionary is used up. A sum leaving
  // the signed 64-bit range is Corrupted at "<text-delta-dictionaries>".
  StorageResult<std::vector<TextTermDelta>> next_batch(std::uint64_t batch_limit);

 private:
  struct Cursor {
    std::shared_ptr<const text_v4::TextV4Segment> source;
    std::vector<std::pair<std::string, std::int64_t>> block;
    std::uint64_t block_index = 0;
    std::uint64_t position = 0;
  };

  TextTermMerge() = default;
  StorageResult<void> advance(std::size_t s);
  void push(std::size_t s);
  std::size_t pop();

  std::vector<Cursor> cursors_;
  // Source indexes, a min-heap by (current term, index).
  std::vector<std::size_t> heap_;
};

}  // namespace velk
