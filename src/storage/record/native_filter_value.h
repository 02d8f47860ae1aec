#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/byte_codec.h"
#include "storage/record/value.h"

namespace velk {

// A property value that search indexes keep beside their payloads so queries
// can filter natively. Only scalar values qualify.
class NativeFilterValue {
 public:
  struct Date {
    int32_t days = 0;
    bool operator==(const Date&) const = default;
  };
  struct DateTime {
    int64_t micros = 0;
    bool operator==(const DateTime&) const = default;
  };
  // Alternatives in tag order.
  using Payload = std::variant<bool, int64_t, double, std::string, std::vector<uint8_t>, Date, DateTime>;
  enum class Kind : uint8_t { Bool, Int, Float, Text, Bytes, Date, DateTime };

  explicit NativeFilterValue(Payload p) : payload_(std::move(p)) {}

  // Nothing for Null, vectors, lists, maps and non-finite floats; -0.0
  // becomes 0.0 so equal filters compare equal.
  static std::optional<NativeFilterValue> from_value(const Value& v);

  Kind kind() const { return static_cast<Kind>(payload_.index()); }
  const Payload& payload() const { return payload_; }
  bool operator==(const NativeFilterValue&) const = default;

  // The one total order of filter values (filter postings and query filters):
  // by tag, then false < true, integers, dates and date-times as signed
  // numbers, floats by their bit pattern as an unsigned number, strings and
  // byte strings bytewise with a proper prefix first.
  static int compare(const NativeFilterValue& a, const NativeFilterValue& b);
  static bool less(const NativeFilterValue& a, const NativeFilterValue& b) { return compare(a, b) < 0; }

  // Footer form: u32 tag, then the payload (bool 1 byte, 64-bit kinds 8
  // bytes, date 4 bytes, text and bytes a u64 length and the bytes).
  void encode(byte_codec::ByteWriter& w) const;
  size_t encoded_size() const;
  static byte_codec::CodecResult<NativeFilterValue> decode(byte_codec::ByteReader& r);

  // A key that sorts bytewise like `compare`: the tag byte, then big-endian
  // payloads with the sign bit of signed kinds inverted, or the raw bytes.
  std::string ordered_key() const;
  // The value of an ordered key; the error text names what is wrong.
  static std::expected<NativeFilterValue, std::string> from_ordered_key(std::string_view key);

 private:
  Payload payload_;
};

}  // namespace velk
