#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"

namespace velk::exec {

// The one total order of all values, used by ORDER BY, min and max (the
// operators `<` and friends keep RuntimeValue::compare, which is partial).
// Kinds sort as map < node < relationship < list < path < date < datetime
// < string < bytes < vector < boolean < number < NULL. Numbers compare by
// value with NaN after all others; lists, paths, maps (entry by entry, key
// then value), bytes and vectors element-wise with a prefix first; nodes by
// id; relationships by (type, source, destination). Never Incomparable.
Ordering total_order(const RuntimeValue& a, const RuntimeValue& b);

// ORDER BY comparison of one key by `total_order`; a descending key reverses
// it (so NULL comes first). Never Incomparable.
Ordering compare_sort_key(const RuntimeValue& a, const RuntimeValue& b, bool descending);
// Key by key; the first key that is not Equal decides.
Ordering compare_sort_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                           const std::vector<bool>& descending);

// One candidate of the bounded top-k selection.
struct TopNEntry {
  std::vector<RuntimeValue> keys;
  std::shared_ptr<const std::vector<bool>> descending;
  uint64_t seq = 0;
  Row row;
};
// Key comparison, then the input position: a total order (Equal only for an
// entry with itself).
Ordering order_by_compare(const TopNEntry& a, const TopNEntry& b);

// Stable bottom-up merge sort. Safe with comparisons that are not a strict
// weak order (NaN, unordered kinds): every index stays in bounds and every
// element comes out exactly once.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& v, Less less) {
  const size_t n = v.size();
  if (n < 2) return;
  // Insertion sort of small runs keeps short inputs cheap.
  constexpr size_t kRun = 16;
  for (size_t lo = 0; lo < n; lo += kRun) {
    size_t hi = std::min(n, lo + kRun);
    for (size_t i = lo + 1; i < hi; ++i) {
      for (size_t j = i; j > lo && less(v[j], v[j - 1]); --j) std::swap(v[j], v[j - 1]);
    }
  }
  if (n <= kRun) return;
  std::vector<T> buf;
  buf.reserve(n);
  for (size_t width = kRun; width < n; width *= 2) {
    buf.clear();
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        // Take from the right only when strictly before: keeps ties stable.
        if (less(v[j], v[i])) {
          buf.push_back(std::move(v[j++]));
        } else {
          buf.push_back(std::move(v[i++]));
        }
      }
      while (i < mid) buf.push_back(std::move(v[i++]));
      while (j < hi) buf.push_back(std::move(v[j++]));
    }
    v.swap(buf);
  }
}

namespace walker {

// Evaluates the sort keys of one row (one value per key, in key order).
using SortKeyFn = std::function<ExecResult<std::vector<RuntimeValue>>(const Row&)>;

// Full ORDER BY sort of `rows` in place (stable). On an evaluation error no
// rows are left.
ExecResult<void> execute_top_n(std::vector<Row>& rows, const std::vector<bool>& descending, const SortKeyFn& keys);

// Keeps at most k entries while rows stream in; `finish` gives them in
// ORDER BY order, the same rows as the first k of the full sort.
class TopKSelector {
 public:
  TopKSelector(std::vector<bool> descending, uint64_t k, size_t expected_rows);
  void push(std::vector<RuntimeValue> keys, Row row);
  std::vector<Row> finish() &&;
  size_t size() const { return heap_.size(); }

 private:
  void sift_up(size_t i);
  void sift_down(size_t i);
  bool before(const TopNEntry& a, const TopNEntry& b) const { return order_by_compare(a, b) == Ordering::Less; }

  std::shared_ptr<const std::vector<bool>> descending_;
  uint64_t k_;
  uint64_t next_seq_ = 0;
  std::vector<TopNEntry> heap_;  // max-heap: the entry that sorts last on top
};

// Bounded top-k: the first min(k, rows) rows of the ORDER BY order.
ExecResult<std::vector<Row>> execute_top_k(std::vector<Row> rows, const std::vector<bool>& descending,
                                           const SortKeyFn& keys, uint64_t k);

}  // namespace walker
}  // namespace velk::exec
