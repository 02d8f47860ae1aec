#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/label_dict.h"
#include "core/node_id.h"
#include "storage/manifest/search_index_decl.h"
#include "storage/search/text_v3_runs.h"
#include "storage/store/spooled_object.h"

namespace velk {
class PropertyMap;
namespace runtime {
class Runtime;
}
}  // namespace velk

namespace velk::text_v3 {

// Occurrences of one build in memory under a logical budget. The budget
// charges 40 bytes per slot of a capacity that grows one slot per push plus
// the term bytes; the storage behind it grows geometrically (bounded by
// budget / 40 slots) with terms in one arena, so a push costs O(1).
class OccurrenceBuffer {
 public:
  OccurrenceBuffer(uint64_t memory_budget, std::optional<std::filesystem::path> spool_dir)
      : budget_(memory_budget), spool_dir_(std::move(spool_dir)) {}

  // Buffers one token at `position` (advanced on success), spilling first
  // when it would not fit.
  StorageResult<void> push(std::string_view term, uint32_t ordinal, uint32_t document_length, uint64_t& position);
  // Sorts the buffer into a run and carries it into the slots.
  StorageResult<void> spill();
  // The slots' runs folded into one, lowest slot first; nothing when no
  // occurrence was ever buffered.
  StorageResult<std::optional<OccurrenceRun>> fold();

  uint64_t accounted_bytes() const { return accounted_; }
  uint64_t peak_accounted_bytes() const { return peak_; }
  uint64_t runs_written() const { return runs_; }
  uint64_t merges() const { return merges_; }
  uint64_t spool_bytes() const { return spool_bytes_; }
  StorageResult<void> add_spool_bytes(uint64_t n);
  // Occupied slots, lowest first.
  std::vector<bool> slots() const;

 private:
  struct Entry {
    uint64_t term_offset;
    uint32_t term_len;
    uint32_t ordinal;
    uint32_t position;
    uint32_t document_length;
  };
  std::string_view term_of(const Entry& e) const { return std::string_view(arena_).substr(e.term_offset, e.term_len); }

  uint64_t budget_;
  std::optional<std::filesystem::path> spool_dir_;
  std::vector<Entry> entries_;
  std::string arena_;
  uint64_t capacity_ = 0;  // logical, in slots
  uint64_t string_bytes_ = 0;
  uint64_t accounted_ = 0;
  uint64_t peak_ = 0;
  std::vector<std::optional<OccurrenceRun>> slots_;
  uint64_t runs_ = 0;
  uint64_t merges_ = 0;
  uint64_t spool_bytes_ = 0;
};

struct TextV3BuildOutput {
  SpoolFile file;  // at offset 0
  uint64_t length = 0;
  uint32_t document_count = 0;
  uint64_t term_count = 0;
  uint64_t total_tokens = 0;
  uint64_t memory_budget = 0;
  NodeId min_node_id;
  NodeId max_node_id;
  uint64_t peak_accounted_bytes = 0;
  uint64_t runs_written = 0;
  uint64_t merges = 0;
  uint64_t spool_bytes = 0;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// Builds one whole-corpus text index object from nodes pushed in ascending
// NodeId order: document records go straight to the output file, one
// occurrence per token to the budgeted buffer and its runs. The first failed
// push poisons the builder.
class TextV3ExternalBuilder {
 public:
  // `lookup` reads the environment (getenv when empty).
  static StorageResult<TextV3ExternalBuilder> create(const TextIndexDescriptor& index, const LabelDict& labels,
                                                     uint64_t memory_budget, const EnvLookup& lookup = {});
  TextV3ExternalBuilder(TextV3ExternalBuilder&&) noexcept;
  TextV3ExternalBuilder& operator=(TextV3ExternalBuilder&&) noexcept;
  ~TextV3ExternalBuilder();

  // Skips (successfully) a node outside the index or without text.
  StorageResult<void> push(const NodeId& node_id, std::span<const uint32_t> label_ids, const PropertyMap& properties,
                           std::string_view label_text);

  uint32_t document_count() const;
  bool poisoned() const;
  const OccurrenceBuffer& occurrences() const;

  struct State;

 private:
  explicit TextV3ExternalBuilder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
  friend StorageResult<std::optional<TextV3BuildOutput>> finish_text_v3(TextV3ExternalBuilder builder);
};

// Merges the runs, writes postings, dictionary, footer and trailer, and makes
// the file durable. Nothing when the builder holds no document.
StorageResult<std::optional<TextV3BuildOutput>> finish_text_v3(TextV3ExternalBuilder builder);
// The same on the runtime's blocking pool, waited for.
StorageResult<std::optional<TextV3BuildOutput>> finish_text_v3_blocking(runtime::Runtime& rt,
                                                                        TextV3ExternalBuilder builder);

}  // namespace velk::text_v3
