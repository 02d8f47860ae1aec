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

#include "query/exec/walker/node_table.h"
#include "query/exec/walker/walker_expand.h"

namespace velk {
class MemtableAdjacency;
}

namespace velk::exec::walker {

// The graph forms the counting walks read (walk_graph.h).
struct SeekGraph;
struct DenseGraph;
class DenseSwitch;
enum class Far : uint8_t;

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
  ~ExpansionCounter();
  // Whether the rows can be counted by walking alone.
  bool walkable() const { return walkable_; }
  ExecResult<uint64_t> count(std::vector<Row> rows);
  // The rows the expansion makes from every node of a scan without
  // predicates, read off the dense adjacency without scanning; none when
  // the adjacency cannot answer alone.
  ExecResult<std::optional<uint64_t>> count_all_nodes(const plan::NodeScan& scan);

 private:
  // A relationship a trail took: its endpoints, and its type as the first
  // listing of that name, so that two listings of one type name one
  // relationship and no type's text is compared on the way.
  template <class N>
  struct Taken {
    N src;
    N dst;
    const std::string* type;
    bool operator==(const Taken&) const = default;
  };
  template <class G>
  using Trail = std::vector<Taken<typename G::Node>>;

  ExecResult<uint64_t> count_from(const NodeValue& source);
  ExecResult<uint64_t> count_node(const NodeValue& source);
  ExecResult<uint64_t> count_index(uint32_t node);
  // What this step makes from `far`, reached over the relationship `key` of
  // the step below (walking `g`), which this step must not take again.
  template <class G>
  ExecResult<uint64_t> count_reached(G& g, const typename G::Node& far, const Taken<typename G::Node>& key);
  template <class G>
  ExecResult<Far> far_state(G& g, const typename G::Node& node);
  // Every relationship trail from the node within the hop range, as the
  // expansion would emit them: no relationship twice on one trail.
  template <class G>
  ExecResult<uint64_t> walk(G& g, const typename G::Node& node, uint32_t depth, Trail<G>& used);

  DenseSwitch& dense_switch();
  // Takes the dense arrays once the snapshot offers them, `planned` more
  // reads announced.
  ExecResult<void> refresh_dense(uint64_t planned);
  ExecResult<void> take_dense(std::shared_ptr<const MemtableAdjacency> adjacency);

  const ExpandSpec& spec_;
  const ExecEnv& env_;
  ExpansionCounter* then_ = nullptr;
  bool walkable_ = false;
  std::vector<std::string> types_;
  // Per entry of types_, its first listing.
  std::vector<const std::string*> first_listing_;
  std::pair<uint32_t, uint32_t> bounds_;
  NodeTable<uint64_t> per_source_;
  NodeTable<Far> far_;
  uint64_t edge_counter_ = 0;

  // The one relationship this step must not repeat: the step below's,
  // known when that step feeds this one through count_reached.
  std::optional<std::string> excluded_key_;
  bool fed_ = false;

  std::unique_ptr<SeekGraph> seek_;
  // Partner lists read by the seeks already told to the snapshot.
  uint64_t announced_ = 0;
  std::unique_ptr<DenseSwitch> switch_;
  std::unique_ptr<DenseGraph> dense_;
  std::vector<uint32_t> dense_types_;  // per entry of types_
  PagedArray<uint64_t> dense_counts_;
  std::vector<std::string> scan_label_;
};

}  // namespace velk::exec::walker
