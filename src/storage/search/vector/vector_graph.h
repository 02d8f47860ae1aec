#pragma once

// Read-only vector graph objects of older namespaces ("VELKVG03" without,
// "VELKVG04" with native filter postings): decoded with full validation
// into an immutable graph that answers beam searches.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/node_id.h"
#include "storage/record/value.h"
#include "storage/search/vector/beam_search.h"
#include "storage/search/vector/distance_kernels.h"
#include "storage/storage_error.h"

namespace velk {

struct FilterPosting {
  bool dense = false;
  std::vector<uint32_t> rows;    // sparse: strictly increasing
  std::vector<uint64_t> words;   // dense: bit b of word w is row 64w + b
  bool operator==(const FilterPosting&) const = default;
};

using FilterPostings = std::map<std::string, std::map<std::string, FilterPosting>>;
using NavigationSpace = std::variant<ann::CosineF32, ann::EuclideanF32, ann::Int8Cosine>;

struct VectorGraphIndex {
  std::string metric;
  std::vector<NodeId> node_ids;
  std::vector<std::vector<uint32_t>> neighbors;
  uint32_t entry = 0;
  NavigationSpace space;
  FilterPostings postings;
  uint32_t dimension = 0;
  bool dot_mips = false;
  uint32_t metric_code = 0;

  size_t rows() const { return node_ids.size(); }
};

struct VectorHit {
  NodeId node_id;
  float score = 0.0f;
  bool operator==(const VectorHit&) const = default;
};

// Alternatives (OR) for one property; separate filters must all hold.
struct VectorGraphFilter {
  std::string property;
  std::vector<Value> values;
};

struct VectorGraphFilteredResult {
  std::vector<VectorHit> hits;
  // Rows passing the filters that were applied.
  uint64_t passing_rows = 0;
  // Filters answerable from the postings: a property with postings and only
  // Bool or String values.
  uint64_t applied_filters = 0;
};

}  // namespace velk

namespace velk::vector_graph {

inline constexpr std::string_view kMagicV3 = "VELKVG03";
inline constexpr std::string_view kMagicV4 = "VELKVG04";

StorageResult<VectorGraphIndex> decode(std::span<const uint8_t> bytes);

std::vector<VectorHit> search_unfiltered(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                         uint64_t ef);
// Nothing when no filter can be applied natively.
std::optional<VectorGraphFilteredResult> search(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                                uint64_t ef, std::span<const VectorGraphFilter> filters);
std::vector<VectorHit> search_candidates(const VectorGraphIndex& g, std::span<const float> query, uint64_t k,
                                         uint64_t ef, const std::set<NodeId>& candidates);

}  // namespace velk::vector_graph

namespace velk::ann {

// Hits of the rows a beam search returned, in its order, with the rows a
// filter bitmap or candidate set rejects dropped before scoring; then sorted
// stably by score (ascending for Euclidean) and cut to m.
std::vector<VectorHit> rerank_scores(const VectorGraphIndex& g, std::span<const float> query,
                                     std::span<const RowDistance> found, const std::vector<uint64_t>* bitmap,
                                     const std::set<NodeId>* candidates, uint64_t m);

}  // namespace velk::ann
