#include "storage/record/native_filter_value.h"

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "core/text.h"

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

namespace velk {

namespace {

uint64_t float_bits(double d) { return std::bit_cast<uint64_t>(d); }

template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int bytes_compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);  // char_traits<char> compares as unsigned char
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string_view as_view(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

int NativeFilterValue::compare(const NativeFilterValue& a, const NativeFilterValue& b) {
  if (a.payload_.index() != b.payload_.index()) return three_way(a.payload_.index(), b.payload_.index());
  switch (a.kind()) {
    case Kind::Bool: return three_way(std::get<bool>(a.payload_), std::get<bool>(b.payload_));
    case Kind::Int: return three_way(std::get<int64_t>(a.payload_), std::get<int64_t>(b.payload_));
    case Kind::Float:
      return three_way(float_bits(std::get<double>(a.payload_)), float_bits(std::get<double>(b.payload_)));
    case Kind::Text: return bytes_compare(std::get<std::string>(a.payload_), std::get<std::string>(b.payload_));
    case Kind::Bytes:
      return bytes_compare(as_view(std::get<std::vector<uint8_t>>(a.payload_)),
                           as_view(std::get<std::vector<uint8_t>>(b.payload_)));
    case Kind::Date: return three_way(std::get<Date>(a.payload_).days, std::get<Date>(b.payload_).days);
    case Kind::DateTime: return three_way(std::get<DateTime>(a.payload_).micros, std::get<DateTime>(b.payload_).micros);
  }
  return 0;
}

void NativeFilterValue::encode(byte_codec::ByteWriter& w) const {
  w.variant_tag(static_cast<uint32_t>(payload_.index()));
  switch (kind()) {
    case Kind::Bool: w.boolean(std::get<bool>(payload_)); break;
    case Kind::Int: w.i64(std::get<int64_t>(payload_)); break;
    case Kind::Float: w.u64(float_bits(std::get<double>(payload_))); break;
    case Kind::Text: w.str(std::get<std::string>(payload_)); break;
    case Kind::Bytes: w.bytes(std::get<std::vector<uint8_t>>(payload_)); break;
    case Kind::Date: w.i32(std::get<Date>(payload_).days); break;
    case Kind::DateTime: w.i64(std::get<DateTime>(payload_).micros); break;
  }
}

size_t NativeFilterValue::encoded_size() const {
  switch (kind()) {
    case Kind::Bool: return 5;
    case Kind::Int:
    case Kind::Float:
    case Kind::DateTime: return 12;
    case Kind::Date: return 8;
    case Kind::Text: return 12 + std::get<std::string>(payload_).size();
    case Kind::Bytes: return 12 + std::get<std::vector<uint8_t>>(payload_).size();
  }
  return 0;
}

byte_codec::CodecResult<NativeFilterValue> NativeFilterValue::decode(byte_codec::ByteReader& r) {
  using P = Payload;
  auto tag = r.variant_tag(7);
  if (!tag) return std::unexpected(tag.error());
  auto wrap = [](auto res, auto make) -> byte_codec::CodecResult<NativeFilterValue> {
    if (!res) return std::unexpected(res.error());
    return NativeFilterValue(make(*res));
  };
  switch (*tag) {
    case 0: return wrap(r.boolean(), [](bool b) { return P(std::in_place_type<bool>, b); });
    case 1: return wrap(r.i64(), [](int64_t v) { return P(std::in_place_type<int64_t>, v); });
    case 2:
      return wrap(r.u64(), [](uint64_t bits) { return P(std::in_place_type<double>, std::bit_cast<double>(bits)); });
    case 3: return wrap(r.str(), [](std::string s) { return P(std::in_place_type<std::string>, std::move(s)); });
    case 4:
      return wrap(r.bytes(), [](std::vector<uint8_t> b) { return P(std::in_place_type<std::vector<uint8_t>>, std::move(b)); });
    case 5: return wrap(r.i32(), [](int32_t d) { return P(std::in_place_type<Date>, Date{d}); });
    default: return wrap(r.i64(), [](int64_t m) { return P(std::in_place_type<DateTime>, DateTime{m}); });
  }
}

std::string NativeFilterValue::ordered_key() const {
  std::string out(1, static_cast<char>(payload_.index()));
  constexpr uint64_t kSign64 = uint64_t{1} << 63;
  switch (kind()) {
    case Kind::Bool: out.push_back(std::get<bool>(payload_) ? 1 : 0); break;
    case Kind::Int: put_be(out, static_cast<uint64_t>(std::get<int64_t>(payload_)) ^ kSign64, 8); break;
    case Kind::Float: put_be(out, float_bits(std::get<double>(payload_)), 8); break;
    case Kind::Text: out += std::get<std::string>(payload_); break;
    case Kind::Bytes: out += as_view(std::get<std::vector<uint8_t>>(payload_)); break;
    case Kind::Date:
      put_be(out, static_cast<uint32_t>(std::get<Date>(payload_).days) ^ 0x80000000u, 4);
      break;
    case Kind::DateTime: put_be(out, static_cast<uint64_t>(std::get<DateTime>(payload_).micros) ^ kSign64, 8); break;
  }
  return out;
}

namespace {

uint64_t get_be(std::string_view s, size_t bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

}  // namespace

std::expected<NativeFilterValue, std::string> NativeFilterValue::from_ordered_key(std::string_view key) {
  using P = Payload;
  if (key.empty()) return std::unexpected(std::string("vector filter value is empty"));
  const auto kind = static_cast<uint8_t>(key[0]);
  const std::string_view body = key.substr(1);
  const auto invalid = [] { return std::unexpected(std::string("vector filter value has an invalid ordered encoding")); };
  constexpr uint64_t kSign64 = uint64_t{1} << 63;
  switch (kind) {
    case 0:
      if (body.size() != 1 || static_cast<uint8_t>(body[0]) > 1) return invalid();
      return NativeFilterValue(P(body[0] == 1));
    case 1:
    case 6: {
      if (body.size() != 8) return invalid();
      const auto v = static_cast<int64_t>(get_be(body, 8) ^ kSign64);
      if (kind == 1) return NativeFilterValue(P(std::in_place_type<int64_t>, v));
      return NativeFilterValue(P(std::in_place_type<DateTime>, DateTime{v}));
    }
    case 2:
      if (body.size() != 8) return invalid();
      return NativeFilterValue(P(std::in_place_type<double>, std::bit_cast<double>(get_be(body, 8))));
    case 3:
      if (!text::is_valid_utf8(body)) {
        return std::unexpected(fmt::format("vector filter string is not UTF-8: {}", "invalid utf-8 sequence"));
      }
      return NativeFilterValue(P(std::in_place_type<std::string>, std::string(body)));
    case 4:
      return NativeFilterValue(P(std::in_place_type<std::vector<uint8_t>>, std::vector<uint8_t>(body.begin(), body.end())));
    case 5:
      if (body.size() != 4) return invalid();
      return NativeFilterValue(
          P(std::in_place_type<Date>, Date{static_cast<int32_t>(static_cast<uint32_t>(get_be(body, 4)) ^ 0x80000000u)}));
    default: return invalid();
  }
}

}  // namespace velk
