#include "core/uuid.h"
#include "core/uuid_block.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>

#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/random_pool.h"
#include "core/text.h"

namespace velk {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1-based character position of byte `i` within `whole`, counting UTF-8
// characters so a multi-byte character counts once.
std::size_t char_position(std::string_view whole, std::size_t i) {
  std::size_t pos = 1;
  for (std::size_t k = 0; k < i && k < whole.size(); ++k) {
    if ((static_cast<unsigned char>(whole[k]) & 0xC0) != 0x80) ++pos;
  }
  return pos;
}

// The whole character starting at byte `i`, for messages.
std::string char_at(std::string_view whole, std::size_t i) {
  std::size_t j = i;
  char32_t cp = text::next_code_point(whole, j);
  std::string out;
  text::append_utf8(out, cp);
  return out;
}

std::string invalid_char(std::string_view whole, std::size_t i, std::string_view expected) {
  return fmt::format("invalid character: expected {}, found `{}` at {}", expected, char_at(whole, i),
                     char_position(whole, i));
}

// Parses the 32 digits of `digits`, whose bytes are at `offset` in `whole`.
Result<Uuid, std::string> parse_simple(std::string_view whole, std::size_t offset) {
  Uuid::Bytes b{};
  for (std::size_t k = 0; k < 32; ++k) {
    int v = hex_value(whole[offset + k]);
    if (v < 0) return std::unexpected(invalid_char(whole, offset + k, "one of [0-9a-fA-F]"));
    b[k / 2] = static_cast<std::uint8_t>(k % 2 == 0 ? v << 4 : (b[k / 2] | v));
  }
  return Uuid(b);
}

// Parses the 36-character hyphenated form at `offset` in `whole`.
Result<Uuid, std::string> parse_hyphenated(std::string_view whole, std::size_t offset) {
  std::string_view s = whole.substr(offset, 36);
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '-' && hex_value(s[k]) < 0) {
      return std::unexpected(invalid_char(whole, offset + k, "one of [0-9a-fA-F-]"));
    }
  }
  static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t groups = 1;
  for (char c : s) groups += c == '-';
  if (groups != 5) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", groups));
  std::size_t start = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    std::size_t end = g < 4 ? s.find('-', start) : s.size();
    std::size_t len = end - start;
    if (len != kGroupLen[g]) {
      return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g + 1,
                                         kGroupLen[g], len));
    }
    start = end + 1;
  }
  Uuid::Bytes b{};
  std::size_t nibble = 0;
  for (char c : s) {
    if (c == '-') continue;
    int v = hex_value(c);
    b[nibble / 2] = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : (b[nibble / 2] | v));
    ++nibble;
  }
  return Uuid(b);
}

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

constexpr unsigned __int128 kPayloadMask = (static_cast<unsigned __int128>(1) << 74) - 1;

std::uint64_t now_unix_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

void secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      VELK_ASSERT(false, "getrandom failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

Uuid Uuid::from_bytes(std::span<const std::uint8_t, 16> bytes) {
  Bytes b;
  std::memcpy(b.data(), bytes.data(), 16);
  return Uuid(b);
}

Uuid Uuid::from_u64_pair(std::uint64_t hi, std::uint64_t lo) {
  Bytes b;
  store_be64(b.data(), hi);
  store_be64(b.data() + 8, lo);
  return Uuid(b);
}

bool Uuid::is_nil() const {
  for (auto x : bytes_) {
    if (x != 0) return false;
  }
  return true;
}

std::uint64_t Uuid::high_u64() const { return load_be64(bytes_.data()); }
std::uint64_t Uuid::low_u64() const { return load_be64(bytes_.data() + 8); }

#if !defined(__SSE2__)
namespace {

// Both hex digits of every byte value: ids are written in bulk by scans.
struct HexPairs {
  char pairs[512];
  constexpr HexPairs() : pairs() {
    for (int b = 0; b < 256; ++b) {
      pairs[2 * b] = "0123456789abcdef"[b >> 4];
      pairs[2 * b + 1] = "0123456789abcdef"[b & 0xF];
    }
  }
};
constexpr HexPairs kHexPairs;

}  // namespace
#endif

void Uuid::write_chars(char* out) const {
#if defined(__SSE2__)
  // All 32 digits at once: scans format every id they return.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes_.data()));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  auto digits = [](__m128i n) {
    const __m128i letter = _mm_cmpgt_epi8(n, _mm_set1_epi8(9));
    return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), _mm_and_si128(letter, _mm_set1_epi8('a' - '0' - 10)));
  };
  const __m128i hi = digits(_mm_and_si128(_mm_srli_epi16(v, 4), nibble));
  const __m128i lo = digits(_mm_and_si128(v, nibble));
  char hex[32];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex), _mm_unpacklo_epi8(hi, lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(hex + 16), _mm_unpackhi_epi8(hi, lo));
  std::memcpy(out, hex, 8);
  std::memcpy(out + 9, hex + 8, 4);
  std::memcpy(out + 14, hex + 12, 4);
  std::memcpy(out + 19, hex + 16, 4);
  std::memcpy(out + 24, hex + 20, 12);
  out[8] = out[13] = out[18] = out[23] = '-';
#else
  static constexpr uint8_t kAt[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  out[8] = out[13] = out[18] = out[23] = '-';
  for (std::size_t i = 0; i < 16; ++i) std::memcpy(out + kAt[i], kHexPairs.pairs + 2 * bytes_[i], 2);
#endif
}

void Uuid::append_to(std::string& out) const {
  std::size_t at = out.size();
  out.resize(at + 36);
  write_chars(out.data() + at);
}

std::string Uuid::to_string() const {
  std::string out;
  append_to(out);
  return out;
}

Result<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{') return std::unexpected(invalid_char(text, 0, "`{`"));
      if (text.back() != '}') return std::unexpected(invalid_char(text, 37, "`}`"));
      return parse_hyphenated(text, 1);
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        return std::unexpected(fmt::format("invalid prefix: expected `{}`, found `{}`", kUrnPrefix,
                                           text.substr(0, kUrnPrefix.size())));
      }
      return parse_hyphenated(text, kUrnPrefix.size());
    default:
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

std::ostream& operator<<(std::ostream& os, const Uuid& u) {
  char buf[36];
  u.write_chars(buf);
  return os.write(buf, 36);
}

namespace {

std::atomic<std::uint64_t> fork_generation{0};

// Registered once: a child of fork() starts a new generation, which every
// pool notices on its next draw.
std::uint64_t current_fork_generation() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
  });
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

void RandomPool::fill(std::span<std::uint8_t> out) {
  const std::uint64_t generation = current_fork_generation();
  if (generation != fork_generation_) {
    fork_generation_ = generation;
    used_ = kBlockBytes;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    if (used_ == kBlockBytes) {
      secure_random_bytes(block_);
      used_ = 0;
      ++blocks_;
    }
    const std::size_t n = std::min(out.size() - done, kBlockBytes - used_);
    std::memcpy(out.data() + done, block_.data() + used_, n);
    // Bytes handed out are not kept.
    std::memset(block_.data() + used_, 0, n);
    used_ += n;
    done += n;
  }
}

RandomPool& thread_random_pool() {
  thread_local RandomPool pool;
  return pool;
}

namespace uuid_detail {

Uuid compose_v7(std::uint64_t unix_ms, unsigned __int128 payload) {
  payload &= kPayloadMask;
  std::uint64_t rand_a = static_cast<std::uint64_t>(payload >> 62) & 0xFFF;
  std::uint64_t rand_b = static_cast<std::uint64_t>(payload) & ((std::uint64_t{1} << 62) - 1);
  std::uint64_t hi = ((unix_ms & 0xFFFF'FFFF'FFFFull) << 16) | (std::uint64_t{7} << 12) | rand_a;
  std::uint64_t lo = (std::uint64_t{0b10} << 62) | rand_b;
  return Uuid::from_u64_pair(hi, lo);
}

namespace {

unsigned __int128 random_payload() {
  std::uint8_t r[10];
  thread_random_pool().fill(r);
  unsigned __int128 v = 0;
  for (std::uint8_t x : r) v = (v << 8) | x;
  v &= kPayloadMask;
  // A cleared top bit leaves room for many increments within one millisecond.
  return v & (kPayloadMask >> 1);
}

}  // namespace

Uuid V7Generator::next(std::uint64_t now_ms) {
  now_ms &= 0xFFFF'FFFF'FFFFull;
  if (!started_ || now_ms > last_ms_) {
    started_ = true;
    last_ms_ = now_ms;
    last_payload_ = random_payload();
  } else {
    // Same millisecond, or the clock stepped back: stay on the last
    // timestamp and step the payload forward by a random amount so ids stay
    // ordered and hard to guess.
    std::uint8_t r[4];
    thread_random_pool().fill(r);
    std::uint32_t step = (std::uint32_t{r[0]} << 24 | std::uint32_t{r[1]} << 16 | std::uint32_t{r[2]} << 8 | r[3]);
    unsigned __int128 next = last_payload_ + 1 + step;
    if (next > kPayloadMask) {
      // Payload exhausted: borrow the next millisecond.
      ++last_ms_;
      last_ms_ &= 0xFFFF'FFFF'FFFFull;
      next = random_payload();
    }
    last_payload_ = next;
  }
  return compose_v7(last_ms_, last_payload_);
}

}  // namespace uuid_detail

namespace {

std::mutex& v7_mutex() {
  static std::mutex mu;
  return mu;
}

uuid_detail::V7Generator& v7_generator() {
  static uuid_detail::V7Generator gen;
  return gen;
}

}  // namespace

Uuid Uuid::new_v7() {
  std::lock_guard<std::mutex> lock(v7_mutex());
  return v7_generator().next(now_unix_ms());
}

void new_v7_ids(std::span<Uuid> out) {
  if (out.empty()) return;
  std::lock_guard<std::mutex> lock(v7_mutex());
  const std::uint64_t now = now_unix_ms();
  for (Uuid& u : out) u = v7_generator().next(now);
}

}  // namespace velk

std::size_t std::hash<velk::Uuid>::operator()(const velk::Uuid& u) const noexcept {
  return static_cast<std::size_t>(XXH3_64bits(u.bytes().data(), 16));
}
