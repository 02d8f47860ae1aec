#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/manifest/stats.h"
#include "storage/record/value.h"

namespace velk {

// A typed constant of a pushed-down property condition. It is the manifest's
// statistics scalar itself, so column minima and maxima need no conversion.
using PredicateValue = StatScalar;

enum class Ordering : uint8_t { Less, Equal, Greater, Incomparable };

namespace predicate_value {

// Same tag only; NaN is incomparable (a NaN statistic or operand rules
// nothing out).
Ordering compare(const PredicateValue& a, const PredicateValue& b);
// Smallest and largest by `compare`; none for an empty list or as soon as two
// elements are incomparable.
std::optional<std::pair<PredicateValue, PredicateValue>> min_max(const std::vector<PredicateValue>& values);
// Folds `v` into a running minimum / maximum; incomparable counts as not less.
void fold_min(std::optional<PredicateValue>& current, const PredicateValue& v);
void fold_max(std::optional<PredicateValue>& current, const PredicateValue& v);
// The scalar form of a stored value: Bool, I64, F64, Str, Bytes, Date,
// DateTime; none for Null and the composite kinds.
std::optional<PredicateValue> from_value(const Value& v);
// The stored value a scalar stands for: Int32 and Int64 as I64, the floats
// as F64, texts as Str, Binary as Bytes, Date32 as Date, TimestampMicros as
// DateTime.
Value to_value(const PredicateValue& v);
// Bool(true), Int64(5), Utf8("x"), ...
std::string debug(const PredicateValue& v);

}  // namespace predicate_value

// What one column chunk records about a predicate's property.
struct ChunkStatistics {
  std::string property;
  std::optional<PredicateValue> min;
  std::optional<PredicateValue> max;
  uint64_t null_count = 0;
};

struct Predicate {
  enum class Op : uint8_t { Eq, Lt, Le, Gt, Ge, IsNull, IsNotNull, In };
  Op op = Op::Eq;
  std::string property;
  // One operand for the comparisons, the list for In, none for the null tests.
  std::vector<PredicateValue> values;

  static Predicate compare(Op op, std::string property, PredicateValue v) {
    return Predicate{op, std::move(property), {std::move(v)}};
  }

  // The row test of one property value (nullptr when absent).
  bool evaluate(const Value* value) const;
  // False only when the chunk certainly holds no matching row.
  bool may_match_statistics(const ChunkStatistics& stats) const;

  bool operator==(const Predicate&) const = default;
};

namespace predicates {

// Stored value against an operand. I64 compares with the integer, Date32 and
// TimestampMicros operands; F64 with the float ones; Date with Date32;
// DateTime with TimestampMicros; Str with Utf8 and LargeUtf8; Bytes with
// Binary. A NaN on either side is incomparable.
Ordering compare_value(const Value& stored, const PredicateValue& operand);
// Conjunction over the map; an empty map passes only null tests.
bool row_matches(const PropertyMap& properties, const std::vector<Predicate>& predicates);

}  // namespace predicates

namespace node_sst {

// Moves the entries of `source` named in `wanted` into `target`, replacing.
void move_wanted_properties(PropertyMap source, const std::set<std::string, std::less<>>& wanted,
                            PropertyMap& target);
void retain_wanted_properties(PropertyMap& properties, const std::set<std::string, std::less<>>& wanted);

}  // namespace node_sst

}  // namespace velk
