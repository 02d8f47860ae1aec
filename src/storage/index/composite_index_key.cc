#include "storage/index/composite_index_key.h"

#include <bit>
#include <cstdint>

namespace velk {

namespace {

void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_be(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_part(std::string& out, char tag, std::string_view payload) {
  out.push_back(tag);
  put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
}

std::optional<uint64_t> number_bits(double x) {
  if (x != x) return std::nullopt;
  return x == 0.0 ? uint64_t{0} : std::bit_cast<uint64_t>(x);
}

}  // namespace

std::optional<std::string> composite_index_key(std::span<const Value* const> values) {
  std::string out;
  for (const Value* v : values) {
    if (!v) return std::nullopt;
    switch (v->kind()) {
      case Value::Kind::Bool:
        put_part(out, 'b', std::string_view(*v->as_bool() ? "\x01" : "\x00", 1));
        break;
      case Value::Kind::I64:
      case Value::Kind::F64: {
        const double x = v->kind() == Value::Kind::I64 ? static_cast<double>(*v->as_i64()) : *v->as_f64();
        auto bits = number_bits(x);
        if (!bits) return std::nullopt;
        out.push_back('n');
        put_u32_le(out, 8);
        put_be(out, *bits, 8);
        break;
      }
      case Value::Kind::Str: {
        const std::string& s = *v->as_str();
        if (s.size() > UINT32_MAX) return std::nullopt;
        put_part(out, 's', s);
        break;
      }
      case Value::Kind::Bytes: {
        const auto& b = *v->as_bytes();
        if (b.size() > UINT32_MAX) return std::nullopt;
        put_part(out, 'x', std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      case Value::Kind::Date:
        out.push_back('d');
        put_u32_le(out, 4);
        put_be(out, static_cast<uint32_t>(v->as_date()->days), 4);
        break;
      case Value::Kind::DateTime:
        out.push_back('t');
        put_u32_le(out, 8);
        put_be(out, static_cast<uint64_t>(v->as_datetime()->micros), 8);
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace velk
