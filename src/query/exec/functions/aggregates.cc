#include "query/exec/functions/aggregates.h"

#include <cmath>

#include <fmt/format.h>

#include "query/exec/values/ordering.h"
#include "query/exec/values/value_display.h"

namespace velk::exec::aggregate {

namespace {

using K = RuntimeValue::Kind;

std::string_view function_name(Function fn) {
  switch (fn) {
    case Function::StDev: return "stdev";
    case Function::StDevP: return "stdevp";
    case Function::PercentileCont: return "percentileCont";
    case Function::PercentileDisc: return "percentileDisc";
    default: return "";
  }
}

ExecResult<std::vector<double>> as_floats(const std::vector<RuntimeValue>& values, Function fn) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    if (auto* i = v.as_integer()) {
      out.push_back(static_cast<double>(*i));
    } else if (auto* f = v.as_float()) {
      out.push_back(*f);
    } else {
      return std::unexpected(ExecError::runtime(
          fmt::format("{}() requires numeric values, got {}", function_name(fn), v.type_name())));
    }
  }
  return out;
}

ExecResult<RuntimeValue> stdev(const std::vector<RuntimeValue>& values, Function fn) {
  auto xs = VELK_TRY(as_floats(values, fn));
  const size_t n = xs.size();
  if (n == 0) return RuntimeValue::null();
  if (n == 1) return RuntimeValue::float_(0.0);
  double total = -0.0;
  for (double x : xs) total += x;
  const double mean = total / static_cast<double>(n);
  double ss = 0.0;
  for (double x : xs) ss += (x - mean) * (x - mean);
  const double denom = fn == Function::StDev ? static_cast<double>(n - 1) : static_cast<double>(n);
  return RuntimeValue::float_(std::sqrt(ss / denom));
}

ExecResult<RuntimeValue> percentile(std::vector<RuntimeValue> values, Function fn, const PercentileFn& arg) {
  if (values.empty()) return RuntimeValue::null();
  if (!arg) return std::unexpected(ExecError::runtime("percentile must be a number between 0.0 and 1.0, got NULL"));
  RuntimeValue pv = VELK_TRY(arg());
  double p;
  if (auto* i = pv.as_integer()) {
    p = static_cast<double>(*i);
  } else if (auto* f = pv.as_float()) {
    p = *f;
  } else {
    return std::unexpected(ExecError::runtime(
        fmt::format("percentile must be a number between 0.0 and 1.0, got {}", pv.type_name())));
  }
  if (std::isnan(p) || p < 0.0 || p > 1.0) {
    return std::unexpected(
        ExecError::runtime(fmt::format("percentile must be between 0.0 and 1.0, got {}", float_display(p))));
  }
  auto xs = VELK_TRY(as_floats(values, fn));
  const size_t n = values.size();
  if (fn == Function::PercentileCont) {
    stable_merge_sort(xs, [](double a, double b) { return a < b; });
    const double pos = p * static_cast<double>(n - 1);
    const size_t lo = static_cast<size_t>(std::floor(pos)), hi = static_cast<size_t>(std::ceil(pos));
    return RuntimeValue::float_(xs[lo] + (xs[hi] - xs[lo]) * (pos - static_cast<double>(lo)));
  }
  stable_merge_sort(values, [](const RuntimeValue& a, const RuntimeValue& b) {
    return RuntimeValue::compare(a, b) == Ordering::Less;
  });
  double idx = std::ceil(p * static_cast<double>(n));
  size_t i = idx < 1 ? 1 : (idx > static_cast<double>(n) ? n : static_cast<size_t>(idx));
  return std::move(values[i - 1]);
}

}  // namespace

ExecResult<RuntimeValue> sum(const std::vector<RuntimeValue>& values) {
  int64_t itotal = 0;
  double ftotal = 0;
  bool floating = false;
  for (const auto& v : values) {
    if (auto* i = v.as_integer()) {
      if (floating) {
        ftotal += static_cast<double>(*i);
      } else if (__builtin_add_overflow(itotal, *i, &itotal)) {
        return std::unexpected(ExecError::runtime(
            "integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range"));
      }
    } else if (auto* f = v.as_float()) {
      if (!floating) {
        floating = true;
        ftotal = static_cast<double>(itotal);
      }
      ftotal += *f;
    } else {
      return std::unexpected(
          ExecError::runtime(fmt::format("sum/avg requires numeric values, got {}", v.type_name())));
    }
  }
  return floating ? RuntimeValue::float_(ftotal) : RuntimeValue::integer(itotal);
}

Accumulator::Accumulator(Function fn, bool distinct)
    : fn_(fn),
      // min, max and the percentiles keep every value
      distinct_(distinct && fn != Function::Min && fn != Function::Max && fn != Function::PercentileCont &&
                fn != Function::PercentileDisc) {}

bool Accumulator::folds() const {
  return fn_ == Function::Count || fn_ == Function::Sum || fn_ == Function::Avg || fn_ == Function::Min ||
         fn_ == Function::Max;
}

void Accumulator::fold(RuntimeValue value) {
  ++count_;
  switch (fn_) {
    case Function::Sum:
    case Function::Avg:
      // As sum() over the kept values: the first error in arrival order wins.
      if (sum_error_) return;
      if (auto* i = value.as_integer()) {
        if (floating_) {
          ftotal_ += static_cast<double>(*i);
        } else if (__builtin_add_overflow(itotal_, *i, &itotal_)) {
          sum_error_ = ExecError::runtime(
              "integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range");
        }
      } else if (auto* f = value.as_float()) {
        if (!floating_) {
          floating_ = true;
          ftotal_ = static_cast<double>(itotal_);
        }
        ftotal_ += *f;
      } else {
        sum_error_ = ExecError::runtime(fmt::format("sum/avg requires numeric values, got {}", value.type_name()));
      }
      return;
    case Function::Min:
    case Function::Max: {
      if (!extreme_) {
        extreme_ = std::move(value);
        return;
      }
      // The first of equal minima, the last of equal maxima, as the scan
      // over kept values picks them.
      const Ordering c = total_order(*extreme_, value);
      if (fn_ == Function::Min ? c == Ordering::Greater : c != Ordering::Greater) extreme_ = std::move(value);
      return;
    }
    default: return;
  }
}

void Accumulator::fold_integer(int64_t i) {
  switch (fn_) {
    case Function::Count: ++count_; return;
    case Function::Sum:
    case Function::Avg:
      ++count_;
      if (sum_error_) return;
      if (floating_) {
        ftotal_ += static_cast<double>(i);
      } else if (__builtin_add_overflow(itotal_, i, &itotal_)) {
        sum_error_ = ExecError::runtime(
            "integer overflow in sum(); cast an operand with toFloat() to aggregate beyond 64-bit range");
      }
      return;
    case Function::Min:
    case Function::Max:
      // Two integers order as numbers.
      if (const int64_t* e = extreme_ ? extreme_->as_integer() : nullptr) {
        ++count_;
        if (fn_ == Function::Min ? *e > i : *e <= i) extreme_ = RuntimeValue::integer(i);
        return;
      }
      fold(RuntimeValue::integer(i));
      return;
    default: fold(RuntimeValue::integer(i)); return;
  }
}

void Accumulator::fold_float(double f) {
  switch (fn_) {
    case Function::Count: ++count_; return;
    case Function::Sum:
    case Function::Avg:
      ++count_;
      if (sum_error_) return;
      if (!floating_) {
        floating_ = true;
        ftotal_ = static_cast<double>(itotal_);
      }
      ftotal_ += f;
      return;
    default: fold(RuntimeValue::float_(f)); return;
  }
}

void Accumulator::add_stored(const Value* value) {
  if (!value || value->is_null()) {
    ++rows_;
    return;
  }
  if (!distinct_ && folds()) {
    if (const int64_t* i = value->as_i64()) {
      ++rows_;
      fold_integer(*i);
      return;
    }
    if (const double* f = value->as_f64()) {
      ++rows_;
      fold_float(*f);
      return;
    }
  }
  add(into_runtime(*value));
}

void Accumulator::add_stored(const StoredColumn& column, size_t row) {
  if (!column.present(row)) {
    ++rows_;
    return;
  }
  switch (column.form()) {
    case StoredColumn::Form::Numbers:
      if (!distinct_ && folds()) {
        ++rows_;
        if (column.is_float(row)) {
          fold_float(column.f64(row));
        } else {
          fold_integer(column.i64(row));
        }
        return;
      }
      add(column.is_float(row) ? RuntimeValue::float_(column.f64(row)) : RuntimeValue::integer(column.i64(row)));
      return;
    case StoredColumn::Form::Texts: add(RuntimeValue::string(std::string(column.text(row)))); return;
    case StoredColumn::Form::Values: add_stored(&column.value(row)); return;
    case StoredColumn::Form::Empty: break;
  }
  ++rows_;
}

bool Accumulator::mergeable() const {
  return fn_ == Function::CountStar || (fn_ == Function::Count && !distinct_) || fn_ == Function::Min ||
         fn_ == Function::Max;
}

void Accumulator::merge(Accumulator&& later) {
  rows_ += later.rows_;
  count_ += later.count_;
  if (!later.extreme_) return;
  if (!extreme_) {
    extreme_ = std::move(later.extreme_);
    return;
  }
  // The fold's rule between the two runs' extremes: the first of equal
  // minima, the last of equal maxima.
  const Ordering c = total_order(*extreme_, *later.extreme_);
  if (fn_ == Function::Min ? c == Ordering::Greater : c != Ordering::Greater) extreme_ = std::move(later.extreme_);
}

void Accumulator::add(RuntimeValue value) {
  ++rows_;
  if (value.is_null()) return;
  if (distinct_) {
    std::string key;
    value.encode_key(key);
    if (!seen_.insert(std::move(key)).second) return;
  }
  if (folds()) {
    fold(std::move(value));
    return;
  }
  values_.push_back(std::move(value));
}

ExecResult<RuntimeValue> Accumulator::finish(const PercentileFn& percentile_arg) && {
  switch (fn_) {
    case Function::CountStar: return RuntimeValue::integer(static_cast<int64_t>(rows_));
    case Function::Count: return RuntimeValue::integer(static_cast<int64_t>(count_));
    case Function::Sum:
      if (sum_error_) return std::unexpected(std::move(*sum_error_));
      return floating_ ? RuntimeValue::float_(ftotal_) : RuntimeValue::integer(itotal_);
    case Function::Avg: {
      if (count_ == 0) return RuntimeValue::null();
      if (sum_error_) return std::unexpected(std::move(*sum_error_));
      const double t = floating_ ? ftotal_ : static_cast<double>(itotal_);
      return RuntimeValue::float_(t / static_cast<double>(count_));
    }
    case Function::Min:
    case Function::Max:
      if (!extreme_) return RuntimeValue::null();
      return std::move(*extreme_);
    case Function::Collect: return RuntimeValue::list(std::move(values_));
    case Function::StDev:
    case Function::StDevP: return stdev(values_, fn_);
    case Function::PercentileCont:
    case Function::PercentileDisc: return percentile(std::move(values_), fn_, percentile_arg);
  }
  return RuntimeValue::null();
}

void GroupContainer::add(std::string key, std::vector<RuntimeValue> key_values, Row row) {
  auto [it, inserted] = groups_.try_emplace(std::move(key));
  if (inserted) it->second.key_values = std::move(key_values);
  it->second.rows.push_back(std::move(row));
}

std::optional<std::pair<std::string, Group>> GroupContainer::next() {
  if (groups_.empty()) return std::nullopt;
  auto node = groups_.extract(groups_.begin());
  return std::make_pair(std::move(node.key()), std::move(node.mapped()));
}

}  // namespace velk::exec::aggregate

namespace velk::exec::walker {

GroupedAggregation::GroupedAggregation(std::vector<GroupingItem> keys, std::vector<AggregateItem> aggregates)
    : keys_(std::move(keys)), aggregates_(std::move(aggregates)) {
  for (const auto& a : aggregates_) keeps_first_ = keeps_first_ || static_cast<bool>(a.percentile);
}

GroupedAggregation::Group GroupedAggregation::fresh_group() const {
  Group g;
  g.accumulators.reserve(aggregates_.size());
  for (const auto& a : aggregates_) g.accumulators.emplace_back(a.fn, a.distinct);
  return g;
}

GroupedAggregation::Group& GroupedAggregation::group_of_scratch_key(bool& created) {
  created = false;
  if (last_group_ && last_key_ == key_scratch_) return *last_group_;
  if (auto hit = index_.find(std::string_view(key_scratch_)); hit != index_.end()) {
    last_group_ = hit->second;
  } else {
    auto [it, inserted] = groups_.try_emplace(key_scratch_, fresh_group());
    created = inserted;
    index_.emplace(key_scratch_, &it->second);
    last_group_ = &it->second;
  }
  last_key_ = key_scratch_;
  return *last_group_;
}

ExecResult<void> GroupedAggregation::add(const Row& row) {
  // The key and its values are built in scratch space: a row of a group
  // already met allocates nothing.
  std::string& key = key_scratch_;
  std::vector<RuntimeValue>& values = values_scratch_;
  key.clear();
  values.clear();
  for (const auto& k : keys_) {
    RuntimeValue v = VELK_TRY(k.eval(row));
    v.encode_key(key);
    key.push_back('|');
    values.push_back(std::move(v));
  }
  bool created = false;
  Group& g = group_of_scratch_key(created);
  if (created) {
    g.key_values = std::move(values);
    if (keeps_first_) g.first = row;
  }
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    if (aggregates_[i].fn == aggregate::Function::CountStar) {
      g.accumulators[i].add_row();
    } else {
      g.accumulators[i].add(VELK_TRY(aggregates_[i].arg(row)));
    }
  }
  return {};
}

ExecResult<void> GroupedAggregation::add_values(std::vector<RuntimeValue>& key_values, std::vector<RuntimeValue>& args) {
  std::string& key = key_scratch_;
  key.clear();
  for (const RuntimeValue& v : key_values) {
    v.encode_key(key);
    key.push_back('|');
  }
  bool created = false;
  Group& g = group_of_scratch_key(created);
  if (created) g.key_values = std::move(key_values);
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    if (aggregates_[i].fn == aggregate::Function::CountStar) {
      g.accumulators[i].add_row();
    } else {
      g.accumulators[i].add(std::move(args[i]));
    }
  }
  return {};
}

namespace {

// The cell as into_runtime of its Value gives it.
RuntimeValue agg_stored_cell(const StoredColumn& column, size_t row) {
  if (!column.present(row)) return RuntimeValue::null();
  switch (column.form()) {
    case StoredColumn::Form::Numbers:
      return column.is_float(row) ? RuntimeValue::float_(column.f64(row)) : RuntimeValue::integer(column.i64(row));
    case StoredColumn::Form::Texts: return RuntimeValue::string(std::string(column.text(row)));
    case StoredColumn::Form::Values: return into_runtime(column.value(row));
    case StoredColumn::Form::Empty: break;
  }
  return RuntimeValue::null();
}

}  // namespace

void GroupedAggregation::add_stored_columns(std::span<const uint32_t> rows, std::span<const StoredColumn* const> keys,
                                            std::span<const StoredColumn* const> args, const Spread& spread,
                                            size_t run_rows) {
  if (rows.empty()) return;
  // Keyed rows go a chunk at a time, so that each row's group is held for a
  // chunk and not for the whole span; every accumulator still takes its
  // rows in row order, and groups are made in row order.
  constexpr size_t kKeyedChunkRows = 16384;
  if (!keys.empty() && rows.size() > kKeyedChunkRows) {
    for (size_t at = 0; at < rows.size(); at += kKeyedChunkRows) {
      add_stored_columns(rows.subspan(at, std::min(kKeyedChunkRows, rows.size() - at)), keys, args, spread, run_rows);
    }
    return;
  }
  // Each row's group, found in row order so that a group keeps the key
  // values of its first row.
  std::vector<Group*> group_of;
  Group* only = nullptr;
  if (keys.empty()) {
    key_scratch_.clear();
    bool created = false;
    only = &group_of_scratch_key(created);
  } else {
    group_of.reserve(rows.size());
    std::vector<RuntimeValue> key_values;
    for (uint32_t r : rows) {
      key_values.clear();
      key_scratch_.clear();
      for (const StoredColumn* column : keys) {
        key_values.push_back(agg_stored_cell(*column, r));
        key_values.back().encode_key(key_scratch_);
        key_scratch_.push_back('|');
      }
      bool created = false;
      Group& g = group_of_scratch_key(created);
      if (created) g.key_values = std::move(key_values);
      group_of.push_back(&g);
    }
  }
  struct Task {
    size_t aggregate = 0;
    size_t begin = 0, end = 0;
    // A run after the first folds into its own accumulator, merged after.
    std::optional<aggregate::Accumulator> apart;
  };
  std::vector<Task> tasks;
  for (size_t i = 0; i < aggregates_.size(); ++i) {
    const auto& a = aggregates_[i];
    const bool cut = only && only->accumulators[i].mergeable() && run_rows > 0 && rows.size() >= 2 * run_rows;
    const size_t runs = cut ? rows.size() / run_rows : 1;
    for (size_t k = 0; k < runs; ++k) {
      Task t{i, rows.size() * k / runs, rows.size() * (k + 1) / runs, std::nullopt};
      if (k > 0) t.apart.emplace(a.fn, a.distinct);
      tasks.push_back(std::move(t));
    }
  }
  auto run = [&](size_t at) {
    Task& t = tasks[at];
    const size_t i = t.aggregate;
    if (aggregates_[i].fn == aggregate::Function::CountStar) {
      if (only) {
        (t.apart ? *t.apart : only->accumulators[i]).add_rows(t.end - t.begin);
      } else {
        for (size_t r = t.begin; r < t.end; ++r) group_of[r]->accumulators[i].add_row();
      }
      return;
    }
    const StoredColumn& column = *args[i];
    if (only) {
      aggregate::Accumulator& acc = t.apart ? *t.apart : only->accumulators[i];
      for (size_t r = t.begin; r < t.end; ++r) acc.add_stored(column, rows[r]);
    } else {
      for (size_t r = t.begin; r < t.end; ++r) group_of[r]->accumulators[i].add_stored(column, rows[r]);
    }
  };
  spread(tasks.size(), run);
  for (Task& t : tasks) {
    if (t.apart) only->accumulators[t.aggregate].merge(std::move(*t.apart));
  }
}

ExecResult<std::vector<Row>> GroupedAggregation::finish() && {
  if (keys_.empty() && groups_.empty()) groups_.emplace(std::string(), fresh_group());
  index_.clear();
  last_group_ = nullptr;
  std::vector<Row> out;
  out.reserve(groups_.size());
  for (auto& [key, g] : groups_) {
    Row row;
    for (size_t i = 0; i < keys_.size(); ++i) row.insert(keys_[i].alias, std::move(g.key_values[i]));
    for (size_t i = 0; i < aggregates_.size(); ++i) {
      aggregate::PercentileFn pct;
      if (aggregates_[i].percentile && g.first) pct = [&] { return aggregates_[i].percentile(*g.first); };
      row.insert(aggregates_[i].alias, VELK_TRY(std::move(g.accumulators[i]).finish(pct)));
    }
    out.push_back(std::move(row));
  }
  return out;
}

ExecResult<std::vector<Row>> execute_aggregate(std::vector<Row> rows, const std::vector<GroupingItem>& keys,
                                               const std::vector<AggregateItem>& aggregates) {
  GroupedAggregation groups(keys, aggregates);
  for (const Row& row : rows) VELK_TRY(groups.add(row));
  return std::move(groups).finish();
}

}  // namespace velk::exec::walker
