#pragma once

// Operators that consume their input as it is produced: an aggregate over an
// expansion holds its groups, never the rows it groups, and a count over an
// expansion holds neither.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/walker/walker_expand.h"

namespace velk {
class MemtableAdjacency;
}

namespace velk::exec::walker {

using RowSink = std::function<ExecResult<void>(std::vector<Row>)>;

// An array over node indexes filled a page at a time, on first touch: a
// walk from one start touches a few pages, a walk from every node all.
template <class T>
class PagedArray {
 public:
  void reset(size_t n, T fill) {
    fill_ = fill;
    pages_.clear();
    pages_.resize((n + kPage - 1) / kPage);
  }
  T& operator[](size_t i) {
    auto& page = pages_[i / kPage];
    if (!page) {
      page = std::make_unique<std::array<T, kPage>>();
      page->fill(fill_);
    }
    return (*page)[i % kPage];
  }

 private:
  static constexpr size_t kPage = 512;
  std::vector<std::unique_ptr<std::array<T, kPage>>> pages_;
  T fill_{};
};

// Whether `plan` produces its rows in chunks through stream_rows: an
// expansion, possibly under filters and plain projections.
bool streams_rows(const plan::LogicalPlan& plan);

// The rows of `plan` for `outer`, in order, handed to `sink` a chunk at a
// time. Plans that do not stream hand over their whole result at once.
ExecResult<void> stream_rows(const plan::LogicalPlan& plan, const ExecEnv& env, const Row* outer,
                             const RowSink& sink);

// The Aggregate over a streaming input; none when the input does not stream.
// Whether `inner` only feeds `outer` from its far ends in a count: one
// pattern's consecutive steps, neither optional nor bound at its far end.
bool feeds_count(const plan::Expand& inner, const plan::Expand& outer);

ExecResult<std::optional<std::vector<Row>>> execute_streamed_aggregate(const plan::Aggregate& node,
                                                                       const ExecEnv& env, const Row* outer);

// Counts the rows an expansion makes of its input rows, walking the graph
// without building them where nothing can read them. Counts per source and
// far-end answers are kept across calls. With `then`, the expansion feeds
// the next step of a chain from its far ends, and each far end counts the
// rows that step makes from it.
class ExpansionCounter {
 public:
  ExpansionCounter(const ExpandSpec& spec, const ExecEnv& env, ExpansionCounter* then = nullptr);
  // Whether the rows can be counted by walking alone.
  bool walkable() const { return walkable_; }
  ExecResult<uint64_t> count(std::vector<Row> rows);
  // The rows the expansion makes from every node of a scan without
  // predicates, read off the memtable's dense adjacency without scanning;
  // none when the adjacency cannot answer alone.
  ExecResult<std::optional<uint64_t>> count_all_nodes(const plan::NodeScan& scan);

 private:
  enum class Far : uint8_t { Unknown, Absent, Fails, Passes };
  struct EdgeKey {
    std::string_view type;
    NodeId src;
    NodeId dst;
    bool operator==(const EdgeKey&) const = default;
  };
  // A relationship of the dense adjacency: type and endpoint indexes.
  struct DenseKey {
    uint32_t type;
    uint32_t src;
    uint32_t dst;
    bool operator==(const DenseKey&) const = default;
  };
  ExecResult<uint64_t> count_from(const NodeValue& source);
  ExecResult<Far> far_state(const NodeId& id);
  ExecResult<uint64_t> walk(const NodeId& node, uint32_t depth, std::vector<EdgeKey>& used);

  ExecResult<uint64_t> count_node(const NodeValue& source);
  // What this step makes from `far`, reached over the relationship `key` of
  // the step below, which this step must not take again.
  ExecResult<uint64_t> count_reached(const NodeId& far, const EdgeKey& key);
  ExecResult<uint64_t> count_reached_index(uint32_t far, const DenseKey& key);

  // Takes a dense adjacency once the snapshot offers it: the memtable's when
  // it alone holds every node and every edge of the step's types, else the
  // tables merged with it.
  ExecResult<void> refresh_dense(uint64_t planned);
  ExecResult<uint64_t> count_index(uint32_t node);
  ExecResult<Far> dense_far_state(uint32_t node);
  // The live node's label ids, carried by the arrays or peeked at in its
  // record (valid until the next call); none when the record cannot be
  // read.
  std::optional<std::span<const uint32_t>> dense_labels(uint32_t node);
  ExecResult<uint64_t> walk_dense(uint32_t node, uint32_t depth, std::vector<DenseKey>& used);

  const ExpandSpec& spec_;
  const ExecEnv& env_;
  ExpansionCounter* then_ = nullptr;
  bool walkable_ = false;
  std::vector<std::string> types_;
  std::pair<uint32_t, uint32_t> bounds_;
  NodeIdMap<uint64_t> per_source_;
  NodeIdMap<Far> far_;
  uint64_t edge_counter_ = 0;

  // The one relationship this step must not repeat: the step below's,
  // known when that step feeds this one through count_reached.
  std::optional<std::string> excluded_key_;
  bool fed_ = false;

  std::optional<bool> dense_possible_;
  uint64_t walk_seeks_ = 0;
  std::optional<std::vector<uint32_t>> peeked_;
  const MemtableAdjacency* dense_ = nullptr;
  std::vector<uint32_t> dense_types_;  // per entry of types_; absent types are skipped
  PagedArray<uint64_t> dense_counts_;
  PagedArray<Far> dense_far_;
  // The label ids a far end must carry; none when a label is unknown.
  std::optional<std::vector<uint32_t>> want_ids_;
};

}  // namespace velk::exec::walker
