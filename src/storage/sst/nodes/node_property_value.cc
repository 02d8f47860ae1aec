// The byte form of one property value in a cell: a tag byte (the variant's
// position in `Value`) and its payload, lengths and counts as u32, numbers
// little-endian, Map entries in ascending key order.

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/checksum.h"
#include "storage/sst/nodes/node_property_pages.h"

namespace velk {

namespace {

std::unexpected<StorageError> precondition(std::string message) {
  return std::unexpected(StorageError::precondition(message));
}

std::unexpected<StorageError> corrupted(std::string_view detail) {
  return std::unexpected(node_property_pages_error(detail));
}

StorageResult<void> u32_length(uint64_t n, const char* what) {
  if (n > UINT32_MAX) return precondition(fmt::format("{} length exceeds u32", what));
  return {};
}

// Counts `n` more elements against the ceiling.
StorageResult<void> add_elements(uint64_t& counter, uint64_t n, const NodePropertyLimits& limits) {
  uint64_t sum;
  if (__builtin_add_overflow(counter, n, &sum))
    return std::unexpected(StorageError::invariant("node property Value elements exceed u64"));
  if (sum > limits.max_value_elements)
    return precondition(fmt::format("node property Value elements exceed {}", limits.max_value_elements));
  counter = sum;
  return {};
}

StorageResult<uint64_t> measure(const Value& v, uint32_t depth, uint64_t& counter, const NodePropertyLimits& limits);

StorageResult<uint64_t> measure_payload(const Value& v, uint32_t depth, uint64_t& counter,
                                        const NodePropertyLimits& limits) {
  const char* wire = "node property Value wire length exceeds usize";
  switch (v.kind()) {
    case Value::Kind::Null: return 1;
    case Value::Kind::Bool: return 2;
    case Value::Kind::I64:
    case Value::Kind::F64:
    case Value::Kind::DateTime: return 9;
    case Value::Kind::Date: return 5;
    case Value::Kind::Str: {
      const auto& s = *v.as_str();
      VELK_TRY(u32_length(s.size(), "node property String"));
      // A reader refuses text that is not UTF-8, so the writer must not store it.
      if (auto bad = utf8_error_text(s)) return precondition(fmt::format("node property String is not UTF-8: {}", *bad));
      return 5 + uint64_t{s.size()};
    }
    case Value::Kind::Bytes: {
      const auto n = v.as_bytes()->size();
      VELK_TRY(u32_length(n, "node property Bytes"));
      return 5 + uint64_t{n};
    }
    case Value::Kind::Vec: {
      const uint64_t n = v.as_vec()->size();
      VELK_TRY(add_elements(counter, n, limits));
      VELK_TRY(u32_length(n, "node property vector"));
      if (n > (UINT64_MAX - 5) / 4) return precondition(wire);
      return 5 + 4 * n;
    }
    case Value::Kind::VecI8: {
      const uint64_t n = v.as_vec_i8()->codes.size();
      VELK_TRY(add_elements(counter, n, limits));
      VELK_TRY(u32_length(n, "node property int8 vector"));
      return 9 + n;
    }
    case Value::Kind::List: {
      const auto& items = *v.as_list();
      VELK_TRY(u32_length(items.size(), "node property List"));
      uint64_t size = 5;
      for (const auto& item : items) {
        const uint64_t s = VELK_TRY(measure(item, depth + 1, counter, limits));
        if (__builtin_add_overflow(size, s, &size)) return precondition("List wire length exceeds usize");
      }
      return size;
    }
    case Value::Kind::Map: {
      const auto& m = *v.as_map();
      VELK_TRY(u32_length(m.size(), "node property Map"));
      uint64_t size = 5;
      for (const auto& [key, item] : m) {
        if (key.size() > limits.max_name_bytes)
          return precondition(
              fmt::format("node property Map key requires {} bytes, above {}", key.size(), limits.max_name_bytes));
        VELK_TRY(u32_length(key.size(), "node property Map key"));
        if (auto bad = utf8_error_text(key)) return precondition(fmt::format("node property Map key is not UTF-8: {}", *bad));
        const uint64_t s = VELK_TRY(measure(item, depth + 1, counter, limits));
        uint64_t entry;
        if (__builtin_add_overflow(uint64_t{4} + key.size(), s, &entry) || __builtin_add_overflow(size, entry, &size))
          return precondition("Map wire length exceeds usize");
      }
      return size;
    }
  }
  return precondition(wire);
}

StorageResult<uint64_t> measure(const Value& v, uint32_t depth, uint64_t& counter, const NodePropertyLimits& limits) {
  if (depth > limits.max_value_depth)
    return precondition(fmt::format("node property Value depth exceeds {}", limits.max_value_depth));
  if (counter == UINT64_MAX) return std::unexpected(StorageError::invariant("node property Value elements exceed u64"));
  if (counter >= limits.max_value_elements)
    return precondition(fmt::format("node property Value elements exceed {}", limits.max_value_elements));
  ++counter;
  const uint64_t size = VELK_TRY(measure_payload(v, depth, counter, limits));
  if (size > limits.max_value_bytes)
    return precondition(fmt::format("encoded node property value exceeds {} bytes", limits.max_value_bytes));
  return size;
}

template <class U>
StorageResult<void> write_le(ChecksumWriter& out, U v) {
  uint8_t b[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return out.write(b);
}

StorageResult<void> write_bytes(ChecksumWriter& out, const void* p, size_t n) {
  return out.write(std::span<const uint8_t>(static_cast<const uint8_t*>(p), n));
}

// ---- decoding ----

class Decoder {
 public:
  Decoder(std::span<const uint8_t> b, const NodePropertyLimits& limits) : b_(b), limits_(limits) {}

  size_t remaining() const { return b_.size() - pos_; }

  StorageResult<Value> value(uint32_t depth) {
    if (depth > limits_.max_value_depth)
      return corrupted(fmt::format("node property Value depth exceeds {}", limits_.max_value_depth));
    if (counter_ >= limits_.max_value_elements)
      return corrupted(fmt::format("node property Value elements exceed {}", limits_.max_value_elements));
    ++counter_;
    const uint8_t tag = VELK_TRY(take<uint8_t>());
    switch (tag) {
      case 0: return Value::null();
      case 1: {
        const uint8_t x = VELK_TRY(take<uint8_t>());
        if (x > 1) return corrupted("node property Bool has a non-canonical byte");
        return Value::boolean(x == 1);
      }
      case 2: return Value::i64(static_cast<int64_t>(VELK_TRY(take<uint64_t>())));
      case 3: return Value::f64(std::bit_cast<double>(VELK_TRY(take<uint64_t>())));
      case 4: {
        auto raw = VELK_TRY(slice(VELK_TRY(take<uint32_t>())));
        std::string_view s(reinterpret_cast<const char*>(raw.data()), raw.size());
        if (auto bad = utf8_error_text(s)) return corrupted(fmt::format("node property String is not UTF-8: {}", *bad));
        return Value::str(std::string(s));
      }
      case 5: {
        auto raw = VELK_TRY(slice(VELK_TRY(take<uint32_t>())));
        return Value::bytes(Value::Bytes(raw.begin(), raw.end()));
      }
      case 6: {
        const uint32_t n = VELK_TRY(count_vector());
        auto raw = VELK_TRY(slice(uint64_t{n} * 4));
        std::vector<float> v(n);
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t bits = 0;
          for (int k = 0; k < 4; ++k) bits |= uint32_t{raw[4 * i + k]} << (8 * k);
          v[i] = std::bit_cast<float>(bits);
        }
        return Value::vec(std::move(v));
      }
      case 7: {
        const uint32_t n = VELK_TRY(count_vector());
        auto raw = VELK_TRY(slice(n));
        std::vector<int8_t> codes(raw.size());
        if (!raw.empty()) std::memcpy(codes.data(), raw.data(), raw.size());
        const float scale = std::bit_cast<float>(VELK_TRY(take<uint32_t>()));
        return Value::vec_i8(std::move(codes), scale);
      }
      case 8: return Value::date(static_cast<int32_t>(VELK_TRY(take<uint32_t>())));
      case 9: return Value::datetime(static_cast<int64_t>(VELK_TRY(take<uint64_t>())));
      case 10: {
        const uint32_t n = VELK_TRY(count_container());
        Value::List items;
        items.reserve(std::min<uint64_t>(n, remaining()));
        for (uint32_t i = 0; i < n; ++i) items.push_back(VELK_TRY(value(depth + 1)));
        return Value::list(std::move(items));
      }
      case 11: {
        const uint32_t n = VELK_TRY(count_container());
        std::vector<PropertyMap::Entry> entries;
        entries.reserve(std::min<uint64_t>(n, remaining() / 5));
        for (uint32_t i = 0; i < n; ++i) {
          const uint32_t key_len = VELK_TRY(take<uint32_t>());
          if (key_len > limits_.max_name_bytes) return corrupted("node property Map key exceeds configured name ceiling");
          auto raw = VELK_TRY(slice(key_len));
          std::string_view key(reinterpret_cast<const char*>(raw.data()), raw.size());
          if (auto bad = utf8_error_text(key)) return corrupted(fmt::format("node property Map key is not UTF-8: {}", *bad));
          if (!entries.empty() && !(entries.back().first < key))
            return corrupted("node property Map keys are not strictly sorted");
          entries.emplace_back(std::string(key), Value());
          entries.back().second = VELK_TRY(value(depth + 1));
        }
        return Value::map(PropertyMap::from_entries(std::move(entries)));
      }
      default: return corrupted(fmt::format("node property Value has unknown tag {}", tag));
    }
  }

 private:
  template <class U>
  StorageResult<U> take() {
    auto raw = VELK_TRY(slice(sizeof(U)));
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(raw[i]) << (8 * i));
    return v;
  }

  StorageResult<std::span<const uint8_t>> slice(uint64_t n) {
    if (n > remaining()) return corrupted("node property Value is truncated");
    auto out = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

  StorageResult<uint32_t> collection_count() {
    const uint32_t n = VELK_TRY(take<uint32_t>());
    if (n > limits_.max_value_elements)
      return corrupted(fmt::format("node property Value collection exceeds {} elements", limits_.max_value_elements));
    return n;
  }

  // Vector elements count as they are read.
  StorageResult<uint32_t> count_vector() {
    const uint32_t n = VELK_TRY(collection_count());
    if (counter_ + n > limits_.max_value_elements)
      return corrupted(fmt::format("node property Value elements exceed {}", limits_.max_value_elements));
    counter_ += n;
    return n;
  }

  // List and Map items count themselves; the check only refuses early.
  StorageResult<uint32_t> count_container() {
    const uint32_t n = VELK_TRY(collection_count());
    if (counter_ + n > limits_.max_value_elements)
      return corrupted(fmt::format("node property Value elements exceed {}", limits_.max_value_elements));
    return n;
  }

  std::span<const uint8_t> b_;
  const NodePropertyLimits& limits_;
  size_t pos_ = 0;
  uint64_t counter_ = 0;
};

}  // namespace

StorageResult<void> ChecksumWriter::write(std::span<const uint8_t> bytes) {
  if (written_ > UINT64_MAX - bytes.size())
    return std::unexpected(StorageError::invariant("streamed node property Value exceeds u64"));
  VELK_TRY(sink_(bytes));
  if (with_crc_) crc_ = checksum::crc32_update(crc_, bytes);
  written_ += bytes.size();
  return {};
}

StorageResult<uint64_t> NodePropertyPages::measure_value(const Value& value, uint32_t depth, uint64_t& elements,
                                                         const NodePropertyLimits& limits) {
  return measure(value, depth, elements, limits);
}

StorageResult<void> NodePropertyPages::write_value(const Value& v, ChecksumWriter& out) {
  // The tag and a fixed-size payload or a length go out as one write.
  uint8_t head[9];
  head[0] = static_cast<uint8_t>(v.kind());
  auto with = [&](auto payload) {
    for (size_t i = 0; i < sizeof(payload); ++i) head[1 + i] = static_cast<uint8_t>(payload >> (8 * i));
    return out.write(std::span<const uint8_t>(head, 1 + sizeof(payload)));
  };
  auto length = [&](size_t n) { return with(static_cast<uint32_t>(n)); };
  switch (v.kind()) {
    case Value::Kind::Null: return out.write(std::span<const uint8_t>(head, 1));
    case Value::Kind::Bool: return with(static_cast<uint8_t>(*v.as_bool() ? 1 : 0));
    case Value::Kind::I64: return with(static_cast<uint64_t>(*v.as_i64()));
    case Value::Kind::F64: return with(std::bit_cast<uint64_t>(*v.as_f64()));
    case Value::Kind::Date: return with(static_cast<uint32_t>(v.as_date()->days));
    case Value::Kind::DateTime: return with(static_cast<uint64_t>(v.as_datetime()->micros));
    case Value::Kind::Str: {
      const auto& s = *v.as_str();
      VELK_TRY(length(s.size()));
      return write_bytes(out, s.data(), s.size());
    }
    case Value::Kind::Bytes: {
      const auto& b = *v.as_bytes();
      VELK_TRY(length(b.size()));
      return write_bytes(out, b.data(), b.size());
    }
    case Value::Kind::Vec: {
      const auto& f = *v.as_vec();
      VELK_TRY(length(f.size()));
      // Through one 16 KiB buffer, never the whole vector at once.
      std::array<uint8_t, 16384> buf;
      for (size_t at = 0; at < f.size();) {
        const size_t n = std::min<size_t>(4096, f.size() - at);
        for (size_t i = 0; i < n; ++i) {
          const uint32_t bits = std::bit_cast<uint32_t>(f[at + i]);
          for (int k = 0; k < 4; ++k) buf[4 * i + k] = static_cast<uint8_t>(bits >> (8 * k));
        }
        VELK_TRY(out.write(std::span<const uint8_t>(buf.data(), 4 * n)));
        at += n;
      }
      return {};
    }
    case Value::Kind::VecI8: {
      const auto& q = *v.as_vec_i8();
      VELK_TRY(length(q.codes.size()));
      for (size_t at = 0; at < q.codes.size(); at += 16384)
        VELK_TRY(write_bytes(out, q.codes.data() + at, std::min<size_t>(16384, q.codes.size() - at)));
      return write_le(out, std::bit_cast<uint32_t>(q.scale));
    }
    case Value::Kind::List: {
      const auto& items = *v.as_list();
      VELK_TRY(length(items.size()));
      for (const auto& item : items) VELK_TRY(write_value(item, out));
      return {};
    }
    case Value::Kind::Map: {
      const auto& m = *v.as_map();
      VELK_TRY(length(m.size()));
      for (const auto& [key, item] : m) {
        VELK_TRY(write_le(out, static_cast<uint32_t>(key.size())));
        VELK_TRY(write_bytes(out, key.data(), key.size()));
        VELK_TRY(write_value(item, out));
      }
      return {};
    }
  }
  return {};
}

StorageResult<Value> NodePropertyPages::decode_value(std::span<const uint8_t> bytes, const NodePropertyLimits& limits) {
  if (bytes.empty() || bytes.size() > limits.max_value_bytes)
    return corrupted("node property encoded Value has an invalid length");
  Decoder d(bytes, limits);
  Value v = VELK_TRY(d.value(0));
  if (d.remaining() != 0) return corrupted("node property Value has trailing bytes");
  if (v.is_null()) return corrupted("top-level Null must use the explicit property-cell state");
  return v;
}

}  // namespace velk
