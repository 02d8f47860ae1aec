#include "storage/index/composite_index_key.h"

#include <bit>
#include <cstdint>

namespace velk {

namespace {

void put_be(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_u32_le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_part(std::string& out, char tag, std::string_view payload) {
  out.push_back(tag);
  put_u32_le(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
}

void put_fixed(std::string& out, char tag, uint64_t v, int width) {
  out.push_back(tag);
  put_u32_le(out, static_cast<uint32_t>(width));
  put_be(out, v, width);
}

}  // namespace

std::optional<std::string> composite_index_key(std::span<const Value* const> values) {
  std::string key;
  for (const Value* v : values) {
    if (!v) return std::nullopt;
    switch (v->kind()) {
      case Value::Kind::Bool:
        put_fixed(key, 'b', *v->as_bool() ? 1 : 0, 1);
        break;
      case Value::Kind::I64:
        put_fixed(key, 'n', std::bit_cast<uint64_t>(static_cast<double>(*v->as_i64())), 8);
        break;
      case Value::Kind::F64: {
        const double x = *v->as_f64();
        if (x != x) return std::nullopt;
        put_fixed(key, 'n', x == 0.0 ? 0 : std::bit_cast<uint64_t>(x), 8);
        break;
      }
      case Value::Kind::Str: {
        const std::string& s = *v->as_str();
        if (s.size() > UINT32_MAX) return std::nullopt;
        put_part(key, 's', s);
        break;
      }
      case Value::Kind::Bytes: {
        const auto& b = *v->as_bytes();
        if (b.size() > UINT32_MAX) return std::nullopt;
        put_part(key, 'x', std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
        break;
      }
      case Value::Kind::Date:
        put_fixed(key, 'd', static_cast<uint32_t>(v->as_date()->days), 4);
        break;
      case Value::Kind::DateTime:
        put_fixed(key, 't', static_cast<uint64_t>(v->as_datetime()->micros), 8);
        break;
      default:
        return std::nullopt;
    }
  }
  return key;
}

}  // namespace velk
