#pragma once

// Whether every live edge of a session's committed state has both endpoint
// nodes. Staging calls that write edges without looking their endpoints up
// (upsert_edge, the Parquet edge loader) or delete a node without its edges
// can leave edges that no MATCH yields, so answers taken from stored counts
// hold only while none exists. Each commit numbers a new state; a state is
// proven by a commit of checked writes over a proven state, or by a reader
// that walked every edge of it.

#include <atomic>
#include <cstdint>
#include <limits>

namespace velk {

class EdgeEndpointProof {
 public:
  explicit EdgeEndpointProof(bool proven) : proven_(proven ? 0 : kNone) {}

  // The number of the committed state now.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  bool proven(uint64_t generation) const { return proven_.load(std::memory_order_acquire) == generation; }

  // A reader found no edge without both endpoints in state `generation`.
  void prove(uint64_t generation) {
    if (generation == this->generation()) proven_.store(generation, std::memory_order_release);
  }
  // A commit made a new state; `checked` when none of its writes could
  // leave an edge without an endpoint.
  void committed(bool checked) {
    const uint64_t before = generation();
    proven_.store(checked && proven(before) ? before + 1 : kNone, std::memory_order_release);
    generation_.store(before + 1, std::memory_order_release);
  }

 private:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> proven_;
};

}  // namespace velk
