#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/pmap/seeded_hash.h"

#include "query/exec/query_error.h"
#include "query/exec/values/value.h"
#include "storage/record/stored_column.h"

namespace velk::exec::aggregate {

enum class Function : uint8_t {
  CountStar, Count, Sum, Avg, Min, Max, Collect, StDev, StDevP, PercentileCont, PercentileDisc
};

// Gives the percentile argument, evaluated against the group's first row.
using PercentileFn = std::function<ExecResult<RuntimeValue>()>;

// The state of one aggregate over one group. Arguments arrive evaluated, row
// by row; NULLs are skipped and, with `distinct`, repeated encodings too.
class Accumulator {
 public:
  Accumulator(Function fn, bool distinct);

  // count(*): one more row.
  void add_row() { ++rows_; }
  void add_rows(uint64_t n) { rows_ += n; }
  void add(RuntimeValue value);
  // add(into_runtime(*value)), null for none, without building a value for
  // the numbers it folds.
  void add_stored(const Value* value);
  // The same for row `row` of `column` (missing reads as null).
  void add_stored(const StoredColumn& column, size_t row);
  // Whether a run of rows may be folded apart and merged after: true for
  // the aggregates whose state does not depend on arrival order beyond
  // what merge() keeps (counts, min, max).
  bool mergeable() const;
  // Folds in the state of an accumulator of the same aggregate that took
  // the rows after this one's, as if this one had taken them.
  void merge(Accumulator&& later);
  // The aggregate's value. `percentile` is asked for only by the percentile
  // functions and only when a value was collected.
  ExecResult<RuntimeValue> finish(const PercentileFn& percentile = {}) &&;

 private:
  // count, sum, avg, min and max fold each value as it comes, in arrival
  // order, exactly as a pass over the kept values would: nothing is kept.
  bool folds() const;
  void fold(RuntimeValue value);
  void fold_integer(int64_t value);
  void fold_float(double value);

  Function fn_;
  bool distinct_;
  uint64_t rows_ = 0;
  std::vector<RuntimeValue> values_;
  std::unordered_set<std::string> seen_;
  // The folded state: non-null values seen, the running sum (integers until
  // the first float, then floats) or its first error, the running extreme.
  uint64_t count_ = 0;
  int64_t itotal_ = 0;
  double ftotal_ = 0;
  bool floating_ = false;
  std::optional<ExecError> sum_error_;
  std::optional<RuntimeValue> extreme_;
};

// Sum in row order: 64-bit integers until the first float, then floats.
ExecResult<RuntimeValue> sum(const std::vector<RuntimeValue>& values);

// Groups keyed by their encoded key bytes, consumed in ascending byte order.
struct Group {
  std::vector<RuntimeValue> key_values;
  std::vector<Row> rows;
};

class GroupContainer {
 public:
  // Files `row` under `key`; `key_values` is kept from the group's first row.
  void add(std::string key, std::vector<RuntimeValue> key_values, Row row);
  bool empty() const { return groups_.empty(); }
  size_t size() const { return groups_.size(); }
  // Hands over the group with the smallest key, releasing it here.
  std::optional<std::pair<std::string, Group>> next();

 private:
  std::map<std::string, Group> groups_;
  std::string key_scratch_;
  std::vector<RuntimeValue> values_scratch_;
};

}  // namespace velk::exec::aggregate

namespace velk::exec::walker {

struct GroupingItem {
  std::string alias;
  std::function<ExecResult<RuntimeValue>(const Row&)> eval;
};

struct AggregateItem {
  std::string alias;
  aggregate::Function fn = aggregate::Function::CountStar;
  bool distinct = false;
  // The argument (value for the percentiles); unused by count(*).
  std::function<ExecResult<RuntimeValue>(const Row&)> arg;
  // The percentile argument of percentileCont / percentileDisc.
  std::function<ExecResult<RuntimeValue>(const Row&)> percentile;
};

// Groups rows as they come: each group keeps its key values and one
// accumulator per aggregate (and its first row, for a percentile argument).
class GroupedAggregation {
 public:
  GroupedAggregation(std::vector<GroupingItem> keys, std::vector<AggregateItem> aggregates);
  ExecResult<void> add(const Row& row);
  // The same for a row whose key values and aggregate arguments are already
  // at hand (`args[i]` is not read for count(*)); both are taken. Never with
  // a percentile, whose group keeps its first row.
  ExecResult<void> add_values(std::vector<RuntimeValue>& key_values, std::vector<RuntimeValue>& args);
  // Runs `fn(0) .. fn(n - 1)`, in any order and at once if it likes.
  using Spread = std::function<void(size_t n, const std::function<void(size_t)>& fn)>;
  // The rows at `rows` of stored-value columns (indexed by row, null when
  // missing; `args[i]` is not read for count(*)), exactly as add_values
  // over them one by one in that order. Each aggregate keeps its own state,
  // so each is fed apart, through `spread`; counts, min and max are also
  // cut into runs of about `run_rows` folded apart and merged in row
  // order. Never with a percentile.
  static constexpr size_t kRunRows = 32768;
  void add_stored_columns(std::span<const uint32_t> rows, std::span<const StoredColumn* const> keys,
                          std::span<const StoredColumn* const> args, const Spread& spread,
                          size_t run_rows = kRunRows);
  // One row per group in key-byte order; without grouping items and rows,
  // one row over nothing.
  ExecResult<std::vector<Row>> finish() &&;

 private:
  struct Group {
    std::vector<RuntimeValue> key_values;
    std::vector<aggregate::Accumulator> accumulators;
    std::optional<Row> first;
  };
  Group fresh_group() const;

  // The group of the key in `key_scratch_`, made when new.
  Group& group_of_scratch_key(bool& created);

  std::vector<GroupingItem> keys_;
  std::vector<AggregateItem> aggregates_;
  bool keeps_first_ = false;
  std::map<std::string, Group> groups_;
  // The groups by key, hashed: a row finds its group without walking the
  // ordered map, which only gives the output order.
  std::unordered_map<std::string, Group*, pmap::SeededHash, std::equal_to<>> index_;
  // The last row's group: runs of one key (every row without grouping
  // keys) skip the lookup.
  std::string last_key_;
  Group* last_group_ = nullptr;
  std::string key_scratch_;
  std::vector<RuntimeValue> values_scratch_;
};

// Groups the rows by the encoded grouping values and emits one row per group
// in key-byte order; without grouping items and rows, one row over nothing.
ExecResult<std::vector<Row>> execute_aggregate(std::vector<Row> rows, const std::vector<GroupingItem>& keys,
                                               const std::vector<AggregateItem>& aggregates);

}  // namespace velk::exec::walker
