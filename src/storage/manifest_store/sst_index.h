#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/manifest/sst_descriptor.h"
#include "storage/manifest/sst_kind.h"

namespace velk {

struct Manifest;
class NodeId;

// A table's key range and its position in the manifest's `ssts` list. Keys are
// held as big-endian 128-bit numbers so that comparing them is one compare,
// which orders them exactly as their bytes left to right.
struct KeyInterval {
  unsigned __int128 min_key = 0;
  unsigned __int128 max_key = 0;
  std::uint32_t position = 0;
};

// The 16 key bytes read as a big-endian unsigned 128-bit number.
unsigned __int128 key_to_u128(const SstKey& key);
unsigned __int128 key_to_u128(std::span<const std::uint8_t, 16> key);

// A centred interval tree over key ranges. Ranges whose min is above their
// max are dropped when it is built and are never found.
class KeyIntervalTree {
 public:
  // Empty (absent) when no interval is left after dropping inverted ones.
  static KeyIntervalTree build(std::vector<KeyInterval> intervals);

  bool empty() const { return nodes_.empty(); }
  // Appends the positions of every interval that holds `key`: at each node
  // the by_min (key below center) or by_max (key above) prefix, or all of the
  // node when the key is its center.
  void query(unsigned __int128 key, std::vector<std::size_t>& out) const;

  struct Node {
    unsigned __int128 center = 0;
    std::vector<KeyInterval> by_min;  // (min, max, position) ascending
    std::vector<KeyInterval> by_max;  // max desc, then min desc, then position desc
    std::int32_t left = -1;           // index into nodes_, -1 when absent
    std::int32_t right = -1;
  };
  // Nodes in build order; the root is nodes_[0].
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::int32_t build_node(std::vector<KeyInterval> sorted);
  std::vector<Node> nodes_;
};

// The tables of one (kind, scope).
struct SstIndexEntry {
  // One level above 0: a plain sorted list when no two neighbouring ranges
  // overlap or touch (at most one table can hold a key), a tree otherwise.
  struct Run {
    std::uint32_t level = 0;
    bool is_tree = false;
    std::vector<KeyInterval> sorted;  // used when !is_tree
    KeyIntervalTree tree;             // used when is_tree
  };

  // Positions sorted by (min_key, max_key, level, position) ascending.
  std::vector<std::size_t> positions;
  std::optional<KeyIntervalTree> level0;  // absent when no level-0 table survives
  std::vector<Run> runs;                  // level ascending
};

// Hash of stored scope names with a per-process random seed, so that names
// chosen by users cannot be picked to collide.
struct SeededStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// The tables of a manifest grouped by kind and scope, built once per manifest
// version and shared read-only (`ResolvedManifest::sst_index`).
class SstIndex {
 public:
  SstIndex() = default;
  // Never fails.
  static SstIndex build(const Manifest& manifest);
  static SstIndex build(std::span<const SstDescriptor> ssts);

  // The entry of (kind, scope), or null when the manifest has no such table.
  const SstIndexEntry* lookup(SstKind kind, std::string_view scope) const;

  using ScopeMap = std::unordered_map<std::string, SstIndexEntry, SeededStringHash, std::equal_to<>>;
  // One map per kind, indexed by the kind's number.
  const std::array<ScopeMap, 5>& by_kind() const { return by_kind_; }

  // Whether the manifest's search LSM states validate: -1 until a reader
  // first checks, then 0 or 1. A pure function of the manifest, so it is
  // checked once per version instead of at every search.
  std::atomic<std::int8_t>& search_states_valid() const { return memo_->search_states_valid; }

 private:
  struct Memo {
    std::atomic<std::int8_t> search_states_valid{-1};
  };
  std::array<ScopeMap, 5> by_kind_;
  std::shared_ptr<Memo> memo_ = std::make_shared<Memo>();
};

// The read path's entry lookup by kind and name (null when absent).
const SstIndexEntry* sst_index_lookup(const SstIndex& index, SstKind kind, std::string_view name);

namespace manifest {

// Positions (into `manifest.ssts`) of the tables of `kind`/`name` whose range
// holds `key`: level-0 candidates first (tree order), then one level after
// the other, at most one table from each non-overlapping level. Empty when
// the index has no such table. Allocates only the result.
std::vector<std::size_t> candidate_ssts_for_key(const SstIndex& index, SstKind kind, std::string_view name,
                                                const SstKey& key);
// The same for a node id (its 16 bytes are the key).
std::vector<std::size_t> candidate_ssts_for_key(const SstIndex& index, SstKind kind, std::string_view name,
                                                const NodeId& key);
// The tables of one index entry whose key range holds `key`, appended to
// `out` in the order candidate_ssts_for_key lists them.
void append_candidates(const SstIndexEntry& entry, unsigned __int128 key, std::vector<std::size_t>& out);

}  // namespace manifest
}  // namespace velk
