#include "storage/sst/nodes/predicate.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/float_text.h"

namespace velk {

namespace {

template <class T>
Ordering order_of(const T& a, const T& b) {
  if (a < b) return Ordering::Less;
  if (b < a) return Ordering::Greater;
  return Ordering::Equal;
}

template <class F>
Ordering order_float(F a, F b) {
  if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
  return order_of(a, b);
}

Ordering order_bytes(const void* a, size_t an, const void* b, size_t bn) {
  const int c = std::memcmp(a, b, std::min(an, bn));
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return order_of(an, bn);
}

Ordering order_text(std::string_view a, std::string_view b) { return order_bytes(a.data(), a.size(), b.data(), b.size()); }

bool is_less(Ordering o) { return o == Ordering::Less; }

}  // namespace

namespace predicate_value {

Ordering compare(const PredicateValue& a, const PredicateValue& b) {
  if (a.value.index() != b.value.index()) return Ordering::Incomparable;
  return std::visit(
      [&](const auto& x) -> Ordering {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.value);
        if constexpr (std::is_same_v<T, StatScalar::Float32> || std::is_same_v<T, StatScalar::Float64>) {
          return order_float(x.value, y.value);
        } else if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8>) {
          return order_text(x.value, y.value);
        } else if constexpr (std::is_same_v<T, StatScalar::Binary>) {
          return order_bytes(x.value.data(), x.value.size(), y.value.data(), y.value.size());
        } else {
          return order_of(x.value, y.value);
        }
      },
      a.value);
}

std::optional<std::pair<PredicateValue, PredicateValue>> min_max(const std::vector<PredicateValue>& values) {
  if (values.empty()) return std::nullopt;
  const PredicateValue* lo = &values[0];
  const PredicateValue* hi = &values[0];
  for (const PredicateValue& v : values) {
    const Ordering to_lo = compare(v, *lo);
    const Ordering to_hi = compare(v, *hi);
    if (to_lo == Ordering::Incomparable || to_hi == Ordering::Incomparable) return std::nullopt;
    if (to_lo == Ordering::Less) lo = &v;
    if (to_hi == Ordering::Greater) hi = &v;
  }
  return std::make_pair(*lo, *hi);
}

void fold_min(std::optional<PredicateValue>& current, const PredicateValue& v) {
  if (current && is_less(compare(*current, v))) return;
  current = v;
}

void fold_max(std::optional<PredicateValue>& current, const PredicateValue& v) {
  if (!current || is_less(compare(*current, v))) current = v;
}

std::optional<PredicateValue> from_value(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return StatScalar{StatScalar::Bool{*v.as_bool()}};
    case Value::Kind::I64: return StatScalar{StatScalar::Int64{*v.as_i64()}};
    case Value::Kind::F64: return StatScalar{StatScalar::Float64{*v.as_f64()}};
    case Value::Kind::Str: return StatScalar{StatScalar::Utf8{*v.as_str()}};
    case Value::Kind::Bytes: return StatScalar{StatScalar::Binary{*v.as_bytes()}};
    case Value::Kind::Date: return StatScalar{StatScalar::Date32{v.as_date()->days}};
    case Value::Kind::DateTime: return StatScalar{StatScalar::TimestampMicrosUtc{v.as_datetime()->micros}};
    default: return std::nullopt;
  }
}

Value to_value(const PredicateValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StatScalar::Bool>) return Value::boolean(x.value);
        else if constexpr (std::is_same_v<T, StatScalar::Int32> || std::is_same_v<T, StatScalar::Int64>) return Value::i64(x.value);
        else if constexpr (std::is_same_v<T, StatScalar::Float32> || std::is_same_v<T, StatScalar::Float64>) return Value::f64(x.value);
        else if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8>) return Value::str(x.value);
        else if constexpr (std::is_same_v<T, StatScalar::Binary>) return Value::bytes(x.value);
        else if constexpr (std::is_same_v<T, StatScalar::Date32>) return Value::date(x.value);
        else return Value::datetime(x.value);
      },
      v.value);
}

std::string debug(const PredicateValue& v) {
  std::string out = StatScalar::type_name(v.type());
  out += '(';
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StatScalar::Float32>) {
          out += float_text::debug_f32(x.value);
        } else if constexpr (std::is_same_v<T, StatScalar::Float64>) {
          out += float_text::debug_f64(x.value);
        } else if constexpr (std::is_same_v<T, StatScalar::Utf8> || std::is_same_v<T, StatScalar::LargeUtf8>) {
          out += fmt::format("{:?}", x.value);
        } else if constexpr (std::is_same_v<T, StatScalar::Binary>) {
          out += fmt::format("{}", fmt::join(x.value, ", "));
        } else {
          out += fmt::format("{}", x.value);
        }
      },
      v.value);
  out += ')';
  return out;
}

}  // namespace predicate_value

namespace predicates {

Ordering compare_value(const Value& stored, const PredicateValue& operand) {
  using S = StatScalar;
  const auto& o = operand.value;
  switch (stored.kind()) {
    case Value::Kind::Bool:
      if (auto* b = std::get_if<S::Bool>(&o)) return order_of(*stored.as_bool(), b->value);
      return Ordering::Incomparable;
    case Value::Kind::I64: {
      const int64_t s = *stored.as_i64();
      if (auto* x = std::get_if<S::Int32>(&o)) return order_of<int64_t>(s, x->value);
      if (auto* x = std::get_if<S::Int64>(&o)) return order_of<int64_t>(s, x->value);
      if (auto* x = std::get_if<S::Date32>(&o)) return order_of<int64_t>(s, x->value);
      if (auto* x = std::get_if<S::TimestampMicrosUtc>(&o)) return order_of<int64_t>(s, x->value);
      return Ordering::Incomparable;
    }
    case Value::Kind::F64: {
      const double s = *stored.as_f64();
      if (auto* x = std::get_if<S::Float32>(&o)) return order_float<double>(s, x->value);
      if (auto* x = std::get_if<S::Float64>(&o)) return order_float<double>(s, x->value);
      return Ordering::Incomparable;
    }
    case Value::Kind::Str:
      if (auto* x = std::get_if<S::Utf8>(&o)) return order_text(*stored.as_str(), x->value);
      if (auto* x = std::get_if<S::LargeUtf8>(&o)) return order_text(*stored.as_str(), x->value);
      return Ordering::Incomparable;
    case Value::Kind::Bytes:
      if (auto* x = std::get_if<S::Binary>(&o)) {
        const auto& b = *stored.as_bytes();
        return order_bytes(b.data(), b.size(), x->value.data(), x->value.size());
      }
      return Ordering::Incomparable;
    case Value::Kind::Date:
      if (auto* x = std::get_if<S::Date32>(&o)) return order_of(stored.as_date()->days, x->value);
      return Ordering::Incomparable;
    case Value::Kind::DateTime:
      if (auto* x = std::get_if<S::TimestampMicrosUtc>(&o)) return order_of(stored.as_datetime()->micros, x->value);
      return Ordering::Incomparable;
    default:
      return Ordering::Incomparable;
  }
}

bool row_matches(const PropertyMap& properties, const std::vector<Predicate>& predicates) {
  if (properties.empty()) {
    for (const Predicate& p : predicates) {
      if (p.op != Predicate::Op::IsNull) return false;
    }
    return true;
  }
  for (const Predicate& p : predicates) {
    if (!p.evaluate(properties.get(p.property))) return false;
  }
  return true;
}

}  // namespace predicates

bool Predicate::evaluate(const Value* value) const {
  const bool present = value != nullptr && !value->is_null();
  if (op == Op::IsNull) return !present;
  if (op == Op::IsNotNull) return present;
  if (!present) return false;
  if (op == Op::In) {
    for (const PredicateValue& v : values) {
      if (predicates::compare_value(*value, v) == Ordering::Equal) return true;
    }
    return false;
  }
  if (values.empty()) return false;
  const Ordering c = predicates::compare_value(*value, values[0]);
  switch (op) {
    case Op::Eq: return c == Ordering::Equal;
    case Op::Lt: return c == Ordering::Less;
    case Op::Le: return c == Ordering::Less || c == Ordering::Equal;
    case Op::Gt: return c == Ordering::Greater;
    case Op::Ge: return c == Ordering::Greater || c == Ordering::Equal;
    default: return false;
  }
}

namespace {

bool may_match_ge(const ChunkStatistics& s, const PredicateValue& v) {
  return !s.max || predicate_value::compare(*s.max, v) != Ordering::Less;
}
bool may_match_le(const ChunkStatistics& s, const PredicateValue& v) {
  return !s.min || predicate_value::compare(*s.min, v) != Ordering::Greater;
}

}  // namespace

bool Predicate::may_match_statistics(const ChunkStatistics& s) const {
  if (s.property != property) return true;
  using predicate_value::compare;
  switch (op) {
    case Op::IsNotNull: return true;
    case Op::IsNull: return s.null_count > 0 || (!s.min && !s.max);
    case Op::In: {
      if (values.empty()) return false;
      auto mm = predicate_value::min_max(values);
      if (!mm) return true;
      return may_match_ge(s, mm->first) && may_match_le(s, mm->second);
    }
    default: break;
  }
  if (values.empty()) return true;
  const PredicateValue& v = values[0];
  switch (op) {
    case Op::Eq: {
      if (!s.min || !s.max) return true;
      const Ordering lo = compare(*s.min, v);
      const Ordering hi = compare(v, *s.max);
      if (lo == Ordering::Incomparable || hi == Ordering::Incomparable) return true;
      return lo != Ordering::Greater && hi != Ordering::Greater;
    }
    case Op::Lt: {
      if (!s.min) return true;
      const Ordering c = compare(*s.min, v);
      return c == Ordering::Less || c == Ordering::Incomparable;
    }
    case Op::Le: return may_match_le(s, v);
    case Op::Gt: {
      if (!s.max) return true;
      const Ordering c = compare(*s.max, v);
      return c == Ordering::Greater || c == Ordering::Incomparable;
    }
    case Op::Ge: return may_match_ge(s, v);
    default: return true;
  }
}

namespace node_sst {

void move_wanted_properties(PropertyMap source, const std::set<std::string, std::less<>>& wanted,
                            PropertyMap& target) {
  for (const auto& [name, value] : source) {
    if (wanted.contains(name)) target.insert(name, value);
  }
}

void retain_wanted_properties(PropertyMap& properties, const std::set<std::string, std::less<>>& wanted) {
  std::vector<PropertyMap::Entry> kept;
  for (const auto& e : properties) {
    if (wanted.contains(e.first)) kept.push_back(e);
  }
  properties = PropertyMap::from_entries(std::move(kept));
}

}  // namespace node_sst

}  // namespace velk
