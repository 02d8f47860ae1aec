#include "storage/sst/nodes/bloom_filter.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "core/byte_codec.h"
#include "core/checksum.h"

namespace velk {

namespace {

constexpr uint8_t kMagic[8] = {'K', 'P', 'B', 'L', 'O', 'O', 'M', 0};
constexpr uint8_t kFormatMajor = 1;
constexpr std::array<uint32_t, 8> kSalt = {0x47B6137Bu, 0x44974D91u, 0x8824AD5Bu, 0xA2B7289Du,
                                           0x705495C7u, 0x2DF1424Bu, 0x9EFC4947u, 0x5C6BFB31u};

uint32_t bit_of(uint32_t x, size_t i) { return uint32_t{1} << ((x * kSalt[i]) >> 27); }

}  // namespace

uint64_t BloomFilter::block_count_for(uint64_t expected_keys, uint8_t bits_per_key) {
  const uint64_t k = bits_per_key == 0 ? 1 : bits_per_key;
  const uint64_t e = expected_keys == 0 ? 1 : expected_keys;
  uint64_t bits;
  if (__builtin_mul_overflow(e, k, &bits)) bits = std::numeric_limits<uint64_t>::max();
  const uint64_t blocks = bits <= 256 ? 1 : bits / 256 + (bits % 256 != 0);
  return blocks < kMaxBlocks ? blocks : kMaxBlocks;
}

BloomFilter BloomFilter::with_capacity(uint64_t expected_keys, uint8_t bits_per_key) {
  BloomFilter f;
  f.bits_per_key_ = bits_per_key == 0 ? 1 : bits_per_key;
  f.blocks_.resize(static_cast<size_t>(block_count_for(expected_keys, bits_per_key)));
  return f;
}

void BloomFilter::insert(std::span<const uint8_t, 16> key) {
  if (key_count_ != std::numeric_limits<uint64_t>::max()) ++key_count_;
  if (blocks_.empty()) return;
  const uint64_t h = checksum::xxh3_64(std::span<const uint8_t>(key));
  const uint64_t idx = ((h >> 32) * blocks_.size()) >> 32;
  const uint32_t x = static_cast<uint32_t>(h);
  auto& words = blocks_[idx].words;
  for (size_t i = 0; i < 8; ++i) words[i] |= bit_of(x, i);
}

uint32_t BloomFilter::word(size_t block, size_t i) const {
  return held_words_ ? byte_codec::load_u32_le(held_words_ + 32 * block + 4 * i) : blocks_[block].words[i];
}

bool BloomFilter::may_contain(std::span<const uint8_t, 16> key) const {
  const size_t n = block_count();
  if (n == 0) return true;
  const uint64_t h = checksum::xxh3_64(std::span<const uint8_t>(key));
  const uint64_t idx = ((h >> 32) * n) >> 32;
  const uint32_t x = static_cast<uint32_t>(h);
  for (size_t i = 0; i < 8; ++i) {
    if ((word(idx, i) & bit_of(x, i)) == 0) return false;
  }
  return true;
}

bool BloomFilter::operator==(const BloomFilter& o) const {
  if (bits_per_key_ != o.bits_per_key_ || key_count_ != o.key_count_ || block_count() != o.block_count()) return false;
  for (size_t b = 0; b < block_count(); ++b) {
    for (size_t i = 0; i < 8; ++i) {
      if (word(b, i) != o.word(b, i)) return false;
    }
  }
  return true;
}

std::vector<uint8_t> BloomFilter::encode() const {
  byte_codec::ByteWriter w(kHeaderBytes + 32 * block_count() + kTrailerBytes);
  w.raw(std::span<const uint8_t>(kMagic));
  w.u8(kFormatMajor);
  w.u8(0), w.u8(0), w.u8(0);
  w.u8(bits_per_key_);
  w.u8(0), w.u8(0), w.u8(0);
  w.u32(static_cast<uint32_t>(block_count()));
  w.u64(key_count_);
  for (size_t b = 0; b < block_count(); ++b) {
    for (size_t i = 0; i < 8; ++i) w.u32(word(b, i));
  }
  w.u64(checksum::xxh3_64(w.view()));
  return w.take();
}

StorageResult<BloomFilter> BloomFilter::decode(std::string_view path, std::span<const uint8_t> body) {
  return decode_body(path, body, false);
}

StorageResult<BloomFilter> BloomFilter::decode_in_place(std::string_view path, Bytes body) {
  auto f = decode_body(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), true);
  if (f && f->held_words_) f->held_ = std::move(body);
  return f;
}

StorageResult<BloomFilter> BloomFilter::decode_body(std::string_view path, std::span<const uint8_t> body, bool in_place) {
  auto bad = [&](std::string detail) { return std::unexpected(StorageError::corrupted(path, detail)); };
  if (body.size() < kHeaderBytes + kTrailerBytes) return bad(fmt::format("bloom body too small ({} bytes)", body.size()));
  if (std::memcmp(body.data(), kMagic, 8) != 0) return bad("bloom magic mismatch");
  if (body[8] != kFormatMajor) return bad(fmt::format("unsupported bloom format_major={}", body[8]));
  byte_codec::ByteReader r(body.subspan(16));
  const uint32_t n = *r.u32();
  const uint64_t key_count = *r.u64();
  const uint64_t expected = kHeaderBytes + kTrailerBytes + 32 * uint64_t{n};
  if (body.size() != expected) return bad(fmt::format("bloom size mismatch: expected {}, got {}", expected, body.size()));
  const size_t trailer_at = kHeaderBytes + 32 * size_t{n};
  const uint64_t stored = byte_codec::ByteReader(body.subspan(trailer_at, 8)).u64().value();
  if (stored != checksum::xxh3_64(body.first(trailer_at))) return bad("bloom trailer xxhash mismatch");
  BloomFilter f;
  f.bits_per_key_ = body[12];
  f.key_count_ = key_count;
  if (in_place) {
    f.held_words_ = body.data() + kHeaderBytes;
    f.held_blocks_ = n;
    return f;
  }
  f.blocks_.resize(n);
  byte_codec::ByteReader words(body.subspan(kHeaderBytes, 32 * size_t{n}));
  for (Block& b : f.blocks_) {
    for (uint32_t& word : b.words) word = *words.u32();
  }
  return f;
}

}  // namespace velk
