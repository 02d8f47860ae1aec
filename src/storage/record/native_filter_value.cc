#include "storage/record/native_filter_value.h"

#include <cmath>

namespace velk {

std::optional<NativeFilterValue> NativeFilterValue::from_value(const Value& v) {
  using P = Payload;
  switch (v.kind()) {
    case Value::Kind::Bool: return NativeFilterValue(P(std::in_place_type<bool>, *v.as_bool()));
    case Value::Kind::I64: return NativeFilterValue(P(std::in_place_type<int64_t>, *v.as_i64()));
    case Value::Kind::F64: {
      double d = *v.as_f64();
      if (!std::isfinite(d)) return std::nullopt;
      return NativeFilterValue(P(std::in_place_type<double>, d == 0.0 ? 0.0 : d));
    }
    case Value::Kind::Str: return NativeFilterValue(P(std::in_place_type<std::string>, *v.as_str()));
    case Value::Kind::Bytes: return NativeFilterValue(P(std::in_place_type<std::vector<uint8_t>>, *v.as_bytes()));
    case Value::Kind::Date: return NativeFilterValue(P(std::in_place_type<Date>, Date{v.as_date()->days}));
    case Value::Kind::DateTime:
      return NativeFilterValue(P(std::in_place_type<DateTime>, DateTime{v.as_datetime()->micros}));
    case Value::Kind::Null:
    case Value::Kind::Vec:
    case Value::Kind::VecI8:
    case Value::Kind::List:
    case Value::Kind::Map: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace velk
