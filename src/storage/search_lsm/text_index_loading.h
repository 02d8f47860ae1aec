#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "storage/search/text_in_memory.h"
#include "storage/search/text_v3_reader.h"

namespace velk {
class Snapshot;
struct SstDescriptor;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

// Finding and opening the legacy whole-corpus text index object of a text
// index, through the text index cache.
namespace velk::text_index {

// A cached or freshly loaded legacy index: a v2 or v3 body decoded whole,
// or a v3 object opened by ranges. Immutable and shared.
struct TextIndexArtifact {
  std::variant<std::shared_ptr<const InMemoryTextIndex>, std::shared_ptr<const text_v3::TextV3Reader>> value;

  const InMemoryTextIndex* in_memory() const;
  const text_v3::TextV3Reader* ranged() const;
};

// The object `path` (its full name) that `sst` describes. Nothing when it
// is missing, replaced, damaged or undecodable, so that the caller scores
// the live documents; errors are failures of the query (a passed deadline,
// store errors, a v2 body the search-index cache could never hold).
StorageResult<std::optional<TextIndexArtifact>> load_legacy(const Snapshot& snapshot, const SstDescriptor& sst,
                                                            std::string_view path,
                                                            const runtime::QueryContext* ctx = nullptr);

}  // namespace velk::text_index
