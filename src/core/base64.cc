#include "core/base64.h"

#include <array>

#include <fmt/format.h>

namespace velk::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kValue = make_table();

int value_of(char c) { return kValue[static_cast<uint8_t>(c)]; }

DecodeError symbol_error(std::string_view text, size_t offset) {
  return DecodeError{DecodeError::Kind::InvalidSymbol, static_cast<uint8_t>(text[offset]), offset, 0};
}

}  // namespace

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
    case Kind::InvalidLength:
      return fmt::format("Invalid input length: {}", length);
    case Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return {};
}

void append_encoded(std::string& out, std::span<const uint8_t> b) {
  out.reserve(out.size() + (b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = b.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{b[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  append_encoded(out, bytes);
  return out;
}

std::string encode(std::string_view bytes) {
  return encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<uint8_t>, DecodeError> decode(std::string_view text) {
  const size_t n = text.size();
  if (n == 0) return std::vector<uint8_t>{};
  const size_t final_len = n % 4 == 0 ? 4 : n % 4;
  const size_t final_start = n - final_len;

  // A stray last character of an impossible length is named before anything
  // else in the text is looked at.
  if (n % 4 == 1 && text[n - 1] != '=' && value_of(text[n - 1]) < 0) return std::unexpected(symbol_error(text, n - 1));

  for (size_t i = 0; i < final_start; ++i) {
    if (value_of(text[i]) < 0) return std::unexpected(symbol_error(text, i));
  }

  size_t first_pad = n;
  for (size_t k = 0; k < final_len; ++k) {
    const size_t i = final_start + k;
    const char c = text[i];
    if (c == '=') {
      if (k < 2) return std::unexpected(symbol_error(text, i));
      if (first_pad == n) first_pad = i;
    } else if (first_pad != n) {
      return std::unexpected(symbol_error(text, first_pad));
    } else if (value_of(c) < 0) {
      return std::unexpected(symbol_error(text, i));
    }
  }

  if (final_len == 1) return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, 0, 0, n});
  if (final_len < 4) return std::unexpected(DecodeError{DecodeError::Kind::InvalidPadding, 0, 0, 0});

  const size_t symbols = first_pad == n ? n : first_pad;
  const size_t last = symbols - 1;
  const int last_value = value_of(text[last]);
  const size_t tail = symbols - final_start;  // 2, 3 or 4 symbols in the final group
  const int unused_bits_mask = tail == 2 ? 0x0F : tail == 3 ? 0x03 : 0;
  if ((last_value & unused_bits_mask) != 0) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLastSymbol, static_cast<uint8_t>(text[last]), last, 0});
  }

  std::vector<uint8_t> out;
  out.reserve(symbols * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(value_of(text[i]));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace velk::base64
