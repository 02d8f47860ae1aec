#include "query/exec/values/ordering.h"

#include <algorithm>

namespace velk::exec {

Ordering compare_sort_key(const RuntimeValue& a, const RuntimeValue& b, bool descending) {
  const bool an = a.is_null(), bn = b.is_null();
  Ordering c;
  if (an && bn) return Ordering::Equal;
  if (an) {
    c = Ordering::Greater;
  } else if (bn) {
    c = Ordering::Less;
  } else {
    c = RuntimeValue::compare(a, b);
    if (c == Ordering::Incomparable) return Ordering::Equal;
  }
  if (descending && c != Ordering::Equal) c = c == Ordering::Less ? Ordering::Greater : Ordering::Less;
  return c;
}

Ordering compare_sort_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                           const std::vector<bool>& descending) {
  const size_t n = std::min({a.size(), b.size(), descending.size()});
  for (size_t i = 0; i < n; ++i) {
    Ordering c = compare_sort_key(a[i], b[i], descending[i]);
    if (c != Ordering::Equal) return c;
  }
  return Ordering::Equal;
}

Ordering order_by_compare(const TopNEntry& a, const TopNEntry& b) {
  const std::vector<bool>& desc = *a.descending;
  const size_t n = std::min({a.keys.size(), b.keys.size(), desc.size()});
  for (size_t i = 0; i < n; ++i) {
    Ordering c = compare_sort_key(a.keys[i], b.keys[i], desc[i]);
    if (c != Ordering::Equal) return c;
  }
  if (a.seq < b.seq) return Ordering::Less;
  if (a.seq > b.seq) return Ordering::Greater;
  return Ordering::Equal;
}

namespace walker {

namespace {

struct KeyedRow {
  std::vector<RuntimeValue> keys;
  Row row;
};

}  // namespace

ExecResult<void> execute_top_n(std::vector<Row>& rows, const std::vector<bool>& descending, const SortKeyFn& keys) {
  std::vector<KeyedRow> keyed;
  keyed.reserve(rows.size());
  for (auto& row : rows) {
    auto k = keys(row);
    if (!k) {
      rows.clear();
      return std::unexpected(std::move(k).error());
    }
    keyed.push_back(KeyedRow{std::move(*k), std::move(row)});
  }
  stable_merge_sort(keyed, [&](const KeyedRow& a, const KeyedRow& b) {
    return compare_sort_keys(a.keys, b.keys, descending) == Ordering::Less;
  });
  rows.clear();
  for (auto& kr : keyed) rows.push_back(std::move(kr.row));
  return {};
}

TopKSelector::TopKSelector(std::vector<bool> descending, uint64_t k, size_t expected_rows)
    : descending_(std::make_shared<const std::vector<bool>>(std::move(descending))), k_(k) {
  heap_.reserve(static_cast<size_t>(std::min<uint64_t>({k, expected_rows, 64})));
}

void TopKSelector::sift_up(size_t i) {
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(heap_[parent], heap_[i])) break;
    std::swap(heap_[parent], heap_[i]);
    i = parent;
  }
}

void TopKSelector::sift_down(size_t i) {
  const size_t n = heap_.size();
  for (;;) {
    size_t l = 2 * i + 1, r = l + 1, top = i;
    if (l < n && before(heap_[top], heap_[l])) top = l;
    if (r < n && before(heap_[top], heap_[r])) top = r;
    if (top == i) return;
    std::swap(heap_[i], heap_[top]);
    i = top;
  }
}

void TopKSelector::push(std::vector<RuntimeValue> keys, Row row) {
  TopNEntry e{std::move(keys), descending_, next_seq_++, std::move(row)};
  if (k_ == 0) return;
  if (heap_.size() < k_) {
    heap_.push_back(std::move(e));
    sift_up(heap_.size() - 1);
    return;
  }
  if (!before(e, heap_.front())) return;
  heap_.front() = std::move(e);
  sift_down(0);
}

std::vector<Row> TopKSelector::finish() && {
  stable_merge_sort(heap_, [](const TopNEntry& a, const TopNEntry& b) {
    return order_by_compare(a, b) == Ordering::Less;
  });
  std::vector<Row> out;
  out.reserve(heap_.size());
  for (auto& e : heap_) out.push_back(std::move(e.row));
  heap_.clear();
  return out;
}

ExecResult<std::vector<Row>> execute_top_k(std::vector<Row> rows, const std::vector<bool>& descending,
                                           const SortKeyFn& keys, uint64_t k) {
  if (k == 0) return std::vector<Row>{};
  TopKSelector sel(descending, k, rows.size());
  for (auto& row : rows) {
    auto kv = keys(row);
    if (!kv) return std::unexpected(std::move(kv).error());
    sel.push(std::move(*kv), std::move(row));
  }
  return std::move(sel).finish();
}

}  // namespace walker
}  // namespace velk::exec
