#pragma once

// Little-endian byte writer/reader and the compact binary record form used by
// internal records (WAL entries, memtable snapshots, footers):
//
//   integers        fixed width, little-endian (u8..u64, i8..i64); bool is one
//                   byte 0 or 1; floats are their IEEE-754 bits as u32/u64
//   byte string     u64 length, then the bytes
//   text            u64 length in bytes, then UTF-8 bytes (checked on reading)
//   16-byte id      written as a byte string: u64 16, then the 16 bytes
//   enum variant    u32 tag = the variant's position (0 first), then the
//                   variant's fields in order; a variant without data is the
//                   tag alone
//   option          one byte 0 (absent) or 1 (present, then the value)
//   sequence        u64 element count, then the elements
//   map             u64 entry count, then key, value, key, value... in the
//                   map's order
//   record/struct   its fields in declaration order, no names, no padding
//
// The reader checks every length against the bytes that remain before it
// reads or allocates anything, so a corrupt length is an "unexpected end of
// input" error, never a large allocation.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::byte_codec {

// Decoders never reserve more than this many bytes ahead of the data.
inline constexpr size_t kMaxPrealloc = 1048576;

// How many elements of `elem_size` bytes to reserve for a declared count.
inline size_t reserve_hint(uint64_t count, size_t elem_size) {
  const uint64_t cap = kMaxPrealloc / (elem_size == 0 ? 1 : elem_size);
  return static_cast<size_t>(count < cap ? count : cap);
}

// Little-endian loads from fixed layouts whose length was checked before.
inline uint16_t load_u16_le(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline uint32_t load_u32_le(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline uint64_t load_u64_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// 16 bytes (ids and edge keys) compared as memcmp orders them, as two
// big-endian words, without a call per comparison.
inline uint64_t load_u64_be(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}
inline bool less16(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = load_u64_be(a), y = load_u64_be(b);
  return x != y ? x < y : load_u64_be(a + 8) < load_u64_be(b + 8);
}
// -1, 0 or 1: the sign of memcmp's answer.
inline int compare16(const uint8_t* a, const uint8_t* b) {
  uint64_t x = load_u64_be(a), y = load_u64_be(b);
  if (x == y) {
    x = load_u64_be(a + 8);
    y = load_u64_be(b + 8);
  }
  return (x > y) - (x < y);
}

// Saturating arithmetic for counters and memory models.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

class CodecError {
 public:
  enum class Kind { UnexpectedEnd, InvalidValue, InvalidUtf8, Custom };

  CodecError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // "unexpected end of input: need {} bytes, {} remain"
  static CodecError unexpected_end(size_t needed, size_t remaining);
  // "invalid value: {}, expected {}"
  static CodecError invalid_value(std::string_view found, std::string_view expected);
  // "invalid UTF-8 in text at byte {}"
  static CodecError invalid_utf8(size_t byte_offset);
  // Any other text, e.g. "UUID parsing failed: ..." from a field's own parser.
  static CodecError custom(std::string message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const CodecError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using CodecResult = std::expected<T, CodecError>;

class ByteWriter {
 public:
  ByteWriter() = default;
  explicit ByteWriter(size_t reserve) { buf_.reserve(reserve); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { put_le(v); }
  void u32(uint32_t v) { put_le(v); }
  void u64(uint64_t v) { put_le(v); }
  void i8(int8_t v) { u8(static_cast<uint8_t>(v)); }
  void i16(int16_t v) { put_le(static_cast<uint16_t>(v)); }
  void i32(int32_t v) { put_le(static_cast<uint32_t>(v)); }
  void i64(int64_t v) { put_le(static_cast<uint64_t>(v)); }
  void f32(float v) { put_le(std::bit_cast<uint32_t>(v)); }
  void f64(double v) { put_le(std::bit_cast<uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }

  // Bytes as they are, no length.
  void raw(std::span<const uint8_t> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void raw(std::string_view s) { raw(as_bytes(s)); }

  // u64 length, then the bytes.
  void bytes(std::span<const uint8_t> b) {
    u64(b.size());
    raw(b);
  }
  void str(std::string_view s) { bytes(as_bytes(s)); }

  void variant_tag(uint32_t index) { u32(index); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void seq_len(uint64_t count) { u64(count); }

  // Overwrites bytes already written (back-filled lengths and checksums).
  void patch_u32(size_t offset, uint32_t v);
  void patch_u64(size_t offset, uint64_t v);

  size_t size() const { return buf_.size(); }
  const std::vector<uint8_t>& data() const { return buf_; }
  std::span<const uint8_t> view() const { return buf_; }
  std::vector<uint8_t> take() { return std::move(buf_); }

  // Sizes in the record form, for computing exact buffer sizes up front.
  static constexpr size_t bytes_size(size_t n) { return 8 + n; }

  static std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

 private:
  template <class U>
  void put_le(U v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    const size_t at = buf_.size();
    buf_.resize(at + sizeof(U));
    std::memcpy(buf_.data() + at, &v, sizeof(U));
  }

  std::vector<uint8_t> buf_;
};

// Every read either succeeds and advances, or fails and leaves the position
// where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  explicit ByteReader(std::string_view data) : data_(ByteWriter::as_bytes(data)) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }
  // The bytes not read yet.
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  CodecResult<uint8_t> u8() { return get_le<uint8_t>(); }
  CodecResult<uint16_t> u16() { return get_le<uint16_t>(); }
  CodecResult<uint32_t> u32() { return get_le<uint32_t>(); }
  CodecResult<uint64_t> u64() { return get_le<uint64_t>(); }
  CodecResult<int8_t> i8();
  CodecResult<int16_t> i16();
  CodecResult<int32_t> i32();
  CodecResult<int64_t> i64();
  CodecResult<float> f32();
  CodecResult<double> f64();
  // One byte, 0 or 1; anything else is an invalid value.
  CodecResult<bool> boolean();

  // The next n bytes, borrowed from the input.
  CodecResult<std::span<const uint8_t>> raw(size_t n);
  template <size_t N>
  CodecResult<std::array<uint8_t, N>> fixed() {
    auto r = raw(N);
    if (!r) return std::unexpected(std::move(r).error());
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), r->data(), N);
    return out;
  }
  CodecResult<void> skip(size_t n);

  // u64 length, then that many bytes (borrowed / copied).
  CodecResult<std::span<const uint8_t>> bytes_view();
  CodecResult<std::vector<uint8_t>> bytes();
  // u64 length, then UTF-8 text (borrowed / copied).
  CodecResult<std::string_view> str_view();
  CodecResult<std::string> str();

  // u32 tag that must be below `count`; otherwise "invalid value: integer
  // `{tag}`, expected variant index 0 <= i < {count}".
  CodecResult<uint32_t> variant_tag(uint32_t count);
  // One byte: 0 absent, 1 present; anything else is an invalid value.
  CodecResult<bool> option_tag();
  // u64 element count. With `min_elem_size` > 0 a count whose elements could
  // not fit in the remaining bytes fails at once as an unexpected end.
  CodecResult<uint64_t> seq_len(size_t min_elem_size = 0);

 private:
  template <class U>
  CodecResult<U> get_le() {
    if (remaining() < sizeof(U)) return std::unexpected(CodecError::unexpected_end(sizeof(U), remaining()));
    U v;
    std::memcpy(&v, data_.data() + pos_, sizeof(U));
    pos_ += sizeof(U);
    if constexpr (std::endian::native == std::endian::big && sizeof(U) > 1) v = std::byteswap(v);
    return v;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace velk::byte_codec
