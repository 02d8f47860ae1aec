#pragma once

// The committed memtable's documents of one label and text property list,
// tokenised once for the exact BM25 search: kept with the memtable (shared
// by every version of it, gone with it at a flush) and carried to each new
// version by re-tokenising only the nodes whose version changed, so a query
// over unflushed text reads postings instead of every record.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/storage_error.h"

namespace velk {
class Snapshot;
namespace runtime {
struct QueryContext;
}
}  // namespace velk

namespace velk::procedure {

// Set to "0", the exact BM25 search reads and tokenises memtable records at
// every query (the simple road the cached one must equal).
inline constexpr const char* kMemtableTextDocsVar = "VELKDB_EXACT_BM25_MEMTABLE_DOCS";

struct TermDictionary;

class MemtableTextDocs {
 public:
  // (document index, term frequency), document index ascending.
  using Postings = std::vector<std::pair<uint32_t, uint32_t>>;

  struct Doc {
    NodeId id;
    uint64_t bytes = 0;   // UTF-8 bytes of its string text properties
    uint64_t length = 0;  // tokens
    bool tokenised = false;
    // (term id, frequency saturating at 2^32 - 1), term id ascending.
    std::vector<std::pair<uint32_t, uint32_t>> terms;
    // Every token in order, all properties in name order as one stream.
    std::vector<uint32_t> tokens;
  };

  // Every node key of the memtable, NodeId ascending: its LSN, and its
  // document when the version is a live node of the label with text.
  struct Entry {
    NodeId id;
    uint64_t lsn = 0;
    std::shared_ptr<const Doc> doc;
  };

  // The documents of the snapshot's committed memtable; nothing when the
  // snapshot also sees staged node changes. Documents above
  // `max_document_bytes` are kept untokenised (a search then fails on them).
  static StorageResult<std::optional<std::shared_ptr<const MemtableTextDocs>>> of(
      const Snapshot& snapshot, std::string_view label, const std::vector<std::string>& text_properties,
      uint64_t max_document_bytes, const runtime::QueryContext* ctx);

  const std::vector<Entry>& entries() const { return entries_; }
  // Whether the memtable holds a version of the node (which hides any in
  // the tables).
  bool holds(const NodeId& id) const;
  // Documents with text, in NodeId order.
  const std::vector<const Doc*>& documents() const { return documents_; }
  // Each document's length in tokens, as documents(): scoring reads these
  // beside the postings without visiting the documents.
  const std::vector<uint64_t>& lengths() const { return lengths_; }
  uint64_t total_length() const { return total_length_; }
  // The first document (NodeId order) above `limit` bytes.
  const Doc* first_oversized(uint64_t limit) const;
  // The size of the smallest document left untokenised (as too large when
  // this version was built); the largest value without one.
  uint64_t smallest_untokenised() const { return smallest_untokenised_; }

  // The postings of a term over documents(); null when no document has it.
  const Postings* postings(std::string_view term) const;
  // Terms starting with `prefix` that some document holds, ascending, at
  // most `limit`, with their document counts.
  std::vector<std::pair<std::string_view, uint64_t>> prefix_terms(std::string_view prefix, size_t limit) const;
  std::string_view term(uint32_t id) const { return names_[id]; }

 private:
  friend struct MemtableTextDocsBuild;

  std::shared_ptr<TermDictionary> dictionary_;
  uint64_t built_limit_ = 0;
  std::vector<Entry> entries_;
  std::vector<const Doc*> documents_;
  std::vector<uint64_t> lengths_;
  uint64_t total_length_ = 0;
  uint64_t largest_bytes_ = 0;
  uint64_t smallest_untokenised_ = UINT64_MAX;
  // Per term id of the dictionary as it was when this version was built.
  std::vector<Postings> postings_;
  std::vector<std::string_view> names_;
  // Term ids with postings, ordered by their text.
  std::vector<uint32_t> sorted_terms_;
};

}  // namespace velk::procedure
