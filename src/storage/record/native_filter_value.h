#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

 private:
  Payload payload_;
};

}  // namespace velk
