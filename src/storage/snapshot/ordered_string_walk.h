#pragma once

// The ordered walk of one string property over a label: the key-ordered
// streams of (key text, node id) that the walk merges, one per indexed node
// table and one for the memtable, and the cursor that walks one stream.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/index/legacy_property_sidecar.h"
#include "storage/memtable/memtable_index_state.h"

namespace velk {

// The memtable's equality entries of one (label, property) as an ordered
// map, ids ascending.
std::shared_ptr<const EqualityKeyMap> collect_sorted_by_key(const MemtableEqualityIndex& index);

// One candidate of the walk: ordered by key bytes, then by id.
struct OrderedCandidate {
  std::string_view key;
  NodeId id;

  friend bool operator==(const OrderedCandidate&, const OrderedCandidate&) = default;
  friend auto operator<=>(const OrderedCandidate& a, const OrderedCandidate& b) {
    if (auto c = a.key.compare(b.key); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.id <=> b.id;
  }
};

// Walks one ordered stream pair by pair. A stream read only up to a window
// is `bounded`: keys beyond it may exist unseen.
class OrderedKeyCursor {
 public:
  // None for a stream without pairs.
  static std::optional<OrderedKeyCursor> make(std::shared_ptr<const UniqueKeyMap> source, bool bounded);
  static std::optional<OrderedKeyCursor> make(std::shared_ptr<const EqualityKeyMap> source, bool bounded);

  // None once exhausted.
  std::optional<OrderedCandidate> current() const;
  // At the end the pair stood on is kept as `last` and the cursor is
  // exhausted.
  void advance();

  bool bounded() const { return bounded_; }
  bool exhausted() const { return exhausted_; }
  const std::optional<OrderedCandidate>& last() const { return last_; }

 private:
  OrderedKeyCursor() = default;
  // From the key at `at` on, the first with a pair; exhausted when none.
  void settle_postings(EqualityKeyMap::const_iterator at);

  std::shared_ptr<const UniqueKeyMap> owners_;
  std::shared_ptr<const EqualityKeyMap> postings_;
  UniqueKeyMap::const_iterator owner_at_;
  EqualityKeyMap::const_iterator posting_key_;
  size_t posting_pos_ = 0;
  std::optional<OrderedCandidate> last_;
  bool exhausted_ = false;
  bool bounded_ = false;
};

}  // namespace velk
