#pragma once

#include <algorithm>
#include <array>
#include <compare>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/result.h"

namespace velk {

// A 128-bit UUID held as its 16 bytes in text order.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID (all bytes zero).
  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Uuid nil() { return Uuid(); }
  static Uuid from_bytes(std::span<const std::uint8_t, 16> bytes);
  // The two 64-bit halves, big-endian (hi holds bytes 0..7).
  static Uuid from_u64_pair(std::uint64_t hi, std::uint64_t lo);

  // Accepts 32 hex digits, the 36-character hyphenated form, that form in
  // braces (38) or after "urn:uuid:" (45); hex digits of either case. On
  // failure returns the reason, meant to follow "UUID parsing failed: ".
  static Result<Uuid, std::string> parse(std::string_view text);

  // Time-ordered version 7 UUID: Unix milliseconds in the top 48 bits, the
  // rest from the OS secure random source. Ids made by one process are
  // strictly increasing, even when the clock stalls or steps back.
  static Uuid new_v7();

  const Bytes& bytes() const { return bytes_; }
  bool is_nil() const;
  std::uint64_t high_u64() const;
  std::uint64_t low_u64() const;
  // The version nibble (bits 48..51).
  unsigned version() const { return bytes_[6] >> 4; }

  // 36-character lower-case hyphenated form.
  std::string to_string() const;
  void append_to(std::string& out) const;
  // Writes exactly 36 characters at `out`.
  void write_chars(char* out) const;

  // Unsigned bytewise, as the defaulted form, in one memcmp: every key
  // comparison of the memtable and the tables comes down to this.
  friend std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    const int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), a.bytes_.size());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  friend bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

namespace uuid_detail {
// Builds a v7 UUID from a millisecond timestamp and 74 bits of payload
// (bits 73..62 go to rand_a, 61..0 to rand_b).
Uuid compose_v7(std::uint64_t unix_ms, unsigned __int128 payload);

// The monotonic v7 generator state; exposed so the clock can be driven in
// tests.
class V7Generator {
 public:
  Uuid next(std::uint64_t now_ms);

 private:
  std::uint64_t last_ms_ = 0;
  unsigned __int128 last_payload_ = 0;
  bool started_ = false;
};
}  // namespace uuid_detail

std::ostream& operator<<(std::ostream& os, const Uuid& u);

// Fills `out` from getrandom(2); aborts if the OS source is unusable.
void secure_random_bytes(std::span<std::uint8_t> out);

}  // namespace velk

template <>
struct std::hash<velk::Uuid> {
  std::size_t operator()(const velk::Uuid& u) const noexcept;
};

// Always the 36-character form; width, fill and alignment are ignored.
template <>
struct fmt::formatter<velk::Uuid> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const velk::Uuid& u, Ctx& ctx) const {
    char buf[36];
    u.write_chars(buf);
    return std::copy(buf, buf + 36, ctx.out());
  }
};
