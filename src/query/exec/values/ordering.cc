#include "query/exec/values/ordering.h"

#include <algorithm>

namespace velk::exec {

namespace {

using K = RuntimeValue::Kind;

template <class T>
Ordering cmp3(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

// Place of each kind in the one order of all values.
int kind_rank(K k) {
  switch (k) {
    case K::Map: return 0;
    case K::Node: return 1;
    case K::Rel: return 2;
    case K::List: return 3;
    case K::Path: return 4;
    case K::Date: return 5;
    case K::DateTime: return 6;
    case K::String: return 7;
    case K::Bytes: return 8;
    case K::Vector: return 9;
    case K::Vector8: return 10;
    case K::Bool: return 11;
    case K::Integer:
    case K::Float: return 12;
    case K::Null: return 13;
  }
  return 13;
}

// Floats with NaN after every number.
Ordering float_order(double a, double b) {
  const bool an = a != a, bn = b != b;
  if (an || bn) return an == bn ? Ordering::Equal : (an ? Ordering::Greater : Ordering::Less);
  return cmp3(a, b);
}

Ordering number_order(const RuntimeValue& a, const RuntimeValue& b) {
  if (a.kind() == K::Integer && b.kind() == K::Integer) return cmp3(*a.as_integer(), *b.as_integer());
  auto f = [](const RuntimeValue& v) { return v.as_integer() ? static_cast<double>(*v.as_integer()) : *v.as_float(); };
  return float_order(f(a), f(b));
}

template <class T, class Cmp>
Ordering seq_order(const std::vector<T>& a, const std::vector<T>& b, Cmp cmp) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    Ordering c = cmp(a[i], b[i]);
    if (c != Ordering::Equal) return c;
  }
  return cmp3(a.size(), b.size());  // a prefix sorts first
}

}  // namespace

Ordering total_order(const RuntimeValue& a, const RuntimeValue& b) {
  const int ra = kind_rank(a.kind()), rb = kind_rank(b.kind());
  if (ra != rb) return cmp3(ra, rb);
  switch (a.kind()) {
    case K::Null: return Ordering::Equal;
    case K::Bool: return cmp3(*a.as_bool(), *b.as_bool());
    case K::Integer:
    case K::Float: return number_order(a, b);
    case K::String: return cmp3(*a.as_string(), *b.as_string());
    case K::Bytes: return cmp3(*a.as_bytes(), *b.as_bytes());
    case K::Date: return cmp3(a.as_date()->days, b.as_date()->days);
    case K::DateTime: return cmp3(a.as_datetime()->micros, b.as_datetime()->micros);
    case K::List: return seq_order(*a.as_list(), *b.as_list(), total_order);
    case K::Path: return seq_order(*a.as_path(), *b.as_path(), total_order);
    case K::Map: {
      const auto& ea = a.as_map()->entries();
      const auto& eb = b.as_map()->entries();
      return seq_order(ea, eb, [](const ValueMap::Entry& x, const ValueMap::Entry& y) {
        Ordering c = cmp3(x.first, y.first);
        return c != Ordering::Equal ? c : total_order(x.second, y.second);
      });
    }
    case K::Node: return cmp3(a.as_node()->id, b.as_node()->id);
    case K::Rel: {
      const RelValue &x = *a.as_rel(), &y = *b.as_rel();
      if (Ordering c = cmp3(x.edge_type, y.edge_type); c != Ordering::Equal) return c;
      if (Ordering c = cmp3(x.src, y.src); c != Ordering::Equal) return c;
      return cmp3(x.dst, y.dst);
    }
    case K::Vector: return seq_order(*a.as_vector(), *b.as_vector(), [](float x, float y) { return float_order(x, y); });
    case K::Vector8: {
      const auto &x = *a.as_vector8(), &y = *b.as_vector8();
      if (Ordering c = float_order(x.scale, y.scale); c != Ordering::Equal) return c;
      return cmp3(x.codes, y.codes);
    }
  }
  return Ordering::Equal;
}

Ordering compare_sort_key(const RuntimeValue& a, const RuntimeValue& b, bool descending) {
  Ordering c = total_order(a, b);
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
