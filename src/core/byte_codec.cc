#include "core/byte_codec.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"

namespace velk::byte_codec {

CodecError CodecError::unexpected_end(size_t needed, size_t remaining) {
  return {Kind::UnexpectedEnd, fmt::format("unexpected end of input: need {} bytes, {} remain", needed, remaining)};
}

CodecError CodecError::invalid_value(std::string_view found, std::string_view expected) {
  return {Kind::InvalidValue, fmt::format("invalid value: {}, expected {}", found, expected)};
}

CodecError CodecError::invalid_utf8(size_t byte_offset) {
  return {Kind::InvalidUtf8, fmt::format("invalid UTF-8 in text at byte {}", byte_offset)};
}

CodecError CodecError::custom(std::string message) { return {Kind::Custom, std::move(message)}; }

void ByteWriter::patch_u32(size_t offset, uint32_t v) {
  VELK_ASSERT(offset <= buf_.size() && buf_.size() - offset >= 4, "patch past the end of the buffer");
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(buf_.data() + offset, &v, 4);
}

void ByteWriter::patch_u64(size_t offset, uint64_t v) {
  VELK_ASSERT(offset <= buf_.size() && buf_.size() - offset >= 8, "patch past the end of the buffer");
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(buf_.data() + offset, &v, 8);
}

CodecResult<int8_t> ByteReader::i8() { return static_cast<int8_t>(VELK_TRY(u8())); }
CodecResult<int16_t> ByteReader::i16() { return static_cast<int16_t>(VELK_TRY(u16())); }
CodecResult<int32_t> ByteReader::i32() { return static_cast<int32_t>(VELK_TRY(u32())); }
CodecResult<int64_t> ByteReader::i64() { return static_cast<int64_t>(VELK_TRY(u64())); }
CodecResult<float> ByteReader::f32() { return std::bit_cast<float>(VELK_TRY(u32())); }
CodecResult<double> ByteReader::f64() { return std::bit_cast<double>(VELK_TRY(u64())); }

CodecResult<bool> ByteReader::boolean() {
  const uint8_t v = VELK_TRY(u8());
  if (v > 1) {
    --pos_;
    return std::unexpected(CodecError::invalid_value(fmt::format("integer `{}`", v), "a boolean"));
  }
  return v == 1;
}

CodecResult<std::span<const uint8_t>> ByteReader::raw(size_t n) {
  if (remaining() < n) return std::unexpected(CodecError::unexpected_end(n, remaining()));
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CodecResult<void> ByteReader::skip(size_t n) {
  VELK_TRY(raw(n));
  return {};
}

CodecResult<std::span<const uint8_t>> ByteReader::bytes_view() {
  const size_t start = pos_;
  const uint64_t len = VELK_TRY(u64());
  if (len > remaining()) {
    const size_t left = remaining();
    pos_ = start;
    // Report the declared length; it may exceed size_t on narrow targets.
    return std::unexpected(CodecError(CodecError::Kind::UnexpectedEnd,
                                      fmt::format("unexpected end of input: need {} bytes, {} remain", len,
                                                  left)));
  }
  return raw(static_cast<size_t>(len));
}

CodecResult<std::vector<uint8_t>> ByteReader::bytes() {
  const auto v = VELK_TRY(bytes_view());
  return std::vector<uint8_t>(v.begin(), v.end());
}

CodecResult<std::string_view> ByteReader::str_view() {
  const size_t start = pos_;
  const auto v = VELK_TRY(bytes_view());
  const std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
  if (!text::is_valid_utf8(s)) {
    // Find the first bad byte for the message.
    size_t i = 0;
    while (i < s.size()) {
      size_t j = i;
      const char32_t cp = text::next_code_point(s, j);
      if (cp == 0xFFFD && !(j - i == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) break;
      i = j;
    }
    pos_ = start;
    return std::unexpected(CodecError::invalid_utf8(i));
  }
  return s;
}

CodecResult<std::string> ByteReader::str() {
  const auto v = VELK_TRY(str_view());
  return std::string(v);
}

CodecResult<uint32_t> ByteReader::variant_tag(uint32_t count) {
  const uint32_t tag = VELK_TRY(u32());
  if (tag >= count) {
    pos_ -= 4;
    return std::unexpected(CodecError::invalid_value(fmt::format("integer `{}`", tag),
                                                     fmt::format("variant index 0 <= i < {}", count)));
  }
  return tag;
}

CodecResult<bool> ByteReader::option_tag() {
  const uint8_t v = VELK_TRY(u8());
  if (v > 1) {
    --pos_;
    return std::unexpected(CodecError::invalid_value(fmt::format("integer `{}`", v), "option tag 0 or 1"));
  }
  return v == 1;
}

CodecResult<uint64_t> ByteReader::seq_len(size_t min_elem_size) {
  const uint64_t n = VELK_TRY(u64());
  if (min_elem_size > 0 && n > remaining() / min_elem_size) {
    pos_ -= 8;
    const unsigned __int128 need = static_cast<unsigned __int128>(n) * min_elem_size;
    const uint64_t shown = need > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(need);
    return std::unexpected(CodecError(CodecError::Kind::UnexpectedEnd,
                                      fmt::format("unexpected end of input: need {} bytes, {} remain", shown,
                                                  remaining() - 8)));
  }
  return n;
}

}  // namespace velk::byte_codec
