#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::base64 {

// Standard alphabet (A-Z a-z 0-9 + /), "=" padding always written.
std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
void append_encoded(std::string& out, std::span<const uint8_t> bytes);

// Why a strict decode failed. `byte`/`offset` are set for the symbol
// kinds, `length` for InvalidLength.
struct DecodeError {
  enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  uint8_t byte = 0;
  size_t offset = 0;
  size_t length = 0;

  // "Invalid symbol {}, offset {}.", "Invalid input length: {}",
  // "Invalid last symbol {}, offset {}." or "Invalid padding".
  std::string message() const;
  bool operator==(const DecodeError&) const = default;
};

// Strict decoding: canonical "=" padding is required and the bits of the last
// symbol that fall past the last whole byte must be zero. An empty text
// decodes to no bytes.
std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text);

}  // namespace velk::base64
