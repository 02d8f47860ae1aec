#include "core/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velk::blake3 {

namespace {

constexpr std::array<uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr uint32_t kChunkStart = 1u << 0;
constexpr uint32_t kChunkEnd = 1u << 1;
constexpr uint32_t kParent = 1u << 2;
constexpr uint32_t kRoot = 1u << 3;
constexpr uint32_t kKeyedHash = 1u << 4;
constexpr uint32_t kDeriveKeyContext = 1u << 5;
constexpr uint32_t kDeriveKeyMaterial = 1u << 6;

using Words16 = std::array<uint32_t, 16>;
using Cv = std::array<uint32_t, 8>;

inline void g(Words16& s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

inline void round_fn(Words16& s, const Words16& m) {
  g(s, 0, 4, 8, 12, m[0], m[1]);
  g(s, 1, 5, 9, 13, m[2], m[3]);
  g(s, 2, 6, 10, 14, m[4], m[5]);
  g(s, 3, 7, 11, 15, m[6], m[7]);
  g(s, 0, 5, 10, 15, m[8], m[9]);
  g(s, 1, 6, 11, 12, m[10], m[11]);
  g(s, 2, 7, 8, 13, m[12], m[13]);
  g(s, 3, 4, 9, 14, m[14], m[15]);
}

Words16 compress(const Cv& cv, const Words16& block, uint64_t counter, uint32_t block_len, uint32_t flags) {
  Words16 s = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],
               cv[6],  cv[7],  kIv[0], kIv[1], kIv[2], kIv[3],
               static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32), block_len, flags};
  Words16 m = block;
  for (int r = 0; r < 7; ++r) {
    round_fn(s, m);
    if (r == 6) break;
    Words16 p;
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  for (int i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

Words16 block_words(const uint8_t* block) {
  Words16 w;
  for (int i = 0; i < 16; ++i) w[i] = load_le32(block + 4 * i);
  return w;
}

Cv first8(const Words16& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

Cv key_words(const uint8_t* key) {
  Cv cv;
  for (int i = 0; i < 8; ++i) cv[i] = load_le32(key + 4 * i);
  return cv;
}

}  // namespace

// The last compression of a node, kept open so that it can be finished as a
// chaining value or as root output.
struct Hasher::Output {
  Cv input_cv;
  Words16 block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  Cv chaining_value() const { return first8(compress(input_cv, block, counter, block_len, flags)); }

  void root_bytes(std::span<uint8_t> out, uint64_t seek) const {
    uint64_t block_counter = seek / (2 * kOutLen);
    size_t skip = static_cast<size_t>(seek % (2 * kOutLen));
    size_t done = 0;
    while (done < out.size()) {
      const Words16 w = compress(input_cv, block, block_counter, block_len, flags | kRoot);
      uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) {
        bytes[4 * i] = static_cast<uint8_t>(w[i]);
        bytes[4 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
        bytes[4 * i + 2] = static_cast<uint8_t>(w[i] >> 16);
        bytes[4 * i + 3] = static_cast<uint8_t>(w[i] >> 24);
      }
      const size_t take = std::min(out.size() - done, sizeof(bytes) - skip);
      std::memcpy(out.data() + done, bytes + skip, take);
      done += take;
      skip = 0;
      ++block_counter;
    }
  }
};

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) {
  chunk_.cv = key_;
  chunk_.flags = flags_;
}

Hasher Hasher::keyed(const Key& key) { return Hasher(key_words(key.data()), kKeyedHash); }

Hasher Hasher::derive_key(std::string_view context) {
  Hasher ctx(kIv, kDeriveKeyContext);
  ctx.update(context);
  const Hash context_key = ctx.finalize();
  return Hasher(key_words(context_key.data()), kDeriveKeyMaterial);
}

void Hasher::reset() {
  chunk_ = ChunkState{};
  chunk_.cv = key_;
  chunk_.flags = flags_;
  cv_stack_len_ = 0;
}

void Hasher::chunk_update(ChunkState& cs, const uint8_t* in, size_t len) {
  while (len > 0) {
    if (cs.block_len == kBlockLen) {
      const uint32_t start = cs.blocks_compressed == 0 ? kChunkStart : 0;
      cs.cv = first8(compress(cs.cv, block_words(cs.block.data()), cs.counter, kBlockLen, cs.flags | start));
      ++cs.blocks_compressed;
      cs.block.fill(0);
      cs.block_len = 0;
    }
    const size_t take = std::min(kBlockLen - cs.block_len, len);
    std::memcpy(cs.block.data() + cs.block_len, in, take);
    cs.block_len = static_cast<uint8_t>(cs.block_len + take);
    in += take;
    len -= take;
  }
}

Hasher::Output Hasher::chunk_output(const ChunkState& cs) {
  const uint32_t start = cs.blocks_compressed == 0 ? kChunkStart : 0;
  return Output{cs.cv, block_words(cs.block.data()), cs.counter, cs.block_len, cs.flags | start | kChunkEnd};
}

void Hasher::push_cv(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    --cv_stack_len_;
    Words16 block;
    std::copy(cv_stack_[cv_stack_len_].begin(), cv_stack_[cv_stack_len_].end(), block.begin());
    std::copy(cv.begin(), cv.end(), block.begin() + 8);
    cv = first8(compress(key_, block, 0, kBlockLen, flags_ | kParent));
    total_chunks >>= 1;
  }
  cv_stack_[cv_stack_len_++] = cv;
}

void Hasher::update(std::span<const uint8_t> bytes) {
  const uint8_t* in = bytes.data();
  size_t len = bytes.size();
  while (len > 0) {
    // A full chunk is closed only once more input arrives: the last chunk
    // must stay open for the root flag.
    if (chunk_.len() == kChunkLen) {
      const Cv cv = chunk_output(chunk_).chaining_value();
      const uint64_t total = chunk_.counter + 1;
      push_cv(cv, total);
      chunk_ = ChunkState{};
      chunk_.cv = key_;
      chunk_.counter = total;
      chunk_.flags = flags_;
    }
    const size_t take = std::min(kChunkLen - chunk_.len(), len);
    chunk_update(chunk_, in, take);
    in += take;
    len -= take;
  }
}

void Hasher::update(std::string_view bytes) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Hasher::Output Hasher::final_output() const {
  Output out = chunk_output(chunk_);
  for (size_t i = cv_stack_len_; i-- > 0;) {
    Words16 block;
    std::copy(cv_stack_[i].begin(), cv_stack_[i].end(), block.begin());
    const Cv right = out.chaining_value();
    std::copy(right.begin(), right.end(), block.begin() + 8);
    out = Output{key_, block, 0, static_cast<uint32_t>(kBlockLen), flags_ | kParent};
  }
  return out;
}

Hash Hasher::finalize() const {
  Hash h;
  final_output().root_bytes(h, 0);
  return h;
}

void Hasher::finalize_xof(std::span<uint8_t> out, uint64_t seek) const { final_output().root_bytes(out, seek); }

Hash hash(std::span<const uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

Hash hash(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

Hash keyed_hash(const Key& key, std::span<const uint8_t> bytes) {
  Hasher h = Hasher::keyed(key);
  h.update(bytes);
  return h.finalize();
}

Hash derive_key(std::string_view context, std::span<const uint8_t> key_material) {
  Hasher h = Hasher::derive_key(context);
  h.update(key_material);
  return h.finalize();
}

std::vector<uint8_t> hash_xof(std::span<const uint8_t> bytes, size_t out_len) {
  Hasher h;
  h.update(bytes);
  std::vector<uint8_t> out(out_len);
  h.finalize_xof(out);
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace velk::blake3
