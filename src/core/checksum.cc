#include "core/checksum.h"

#include <xxhash.h>
#if defined(VELK_XXH3_DISPATCH)
// Redirects the XXH3 calls below to the library's run-time dispatch.
#include <xxh_x86dispatch.h>
#endif
#include <zlib.h>

#include <climits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velk::checksum {

namespace {

// Slicing-by-8 tables of the reflected IEEE polynomial. zlib pays a fixed
// cost per call that dominates short inputs (record headers, single values),
// which these serve about three times faster.
struct Crc32Tables {
  uint32_t t[8][256];
  constexpr Crc32Tables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
  }
};
constexpr Crc32Tables kCrc32Tables;
constexpr size_t kShortCrcBytes = 256;

uint32_t crc32_short(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kCrc32Tables.t;
  crc = ~crc;
  while (n >= 8) {
    const uint32_t a = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) ^ crc;
    crc = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^ t[3][p[4]] ^
          t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  // The tail a word at a time where it can: byte by byte costs about as much
  // per byte as the steps above do per word.
  if (n >= 4) {
    const uint32_t a = (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24) ^ crc;
    crc = t[3][a & 0xff] ^ t[2][(a >> 8) & 0xff] ^ t[1][(a >> 16) & 0xff] ^ t[0][a >> 24];
    p += 4;
    n -= 4;
  }
  while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
  return ~crc;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (Intel's published method for generic
// polynomials): the input is folded 64 bytes at a time in four lanes, then
// into one 16-byte remainder with the same CRC, which the table finishes
// together with the tail. The constants are x^n mod P, bit-reflected over
// 33 bits: x^544 and x^480 fold a lane 512 bits ahead, x^160 and x^96 fold
// 128 bits ahead (the low half of a lane takes the first of each pair).
// Below 32 bytes the table is as quick: the folded register still takes
// 16 bytes of it. Four lanes from 64.
constexpr size_t kClmulMinBytes = 32;
constexpr size_t kClmulLanesMinBytes = 64;

__attribute__((target("pclmul"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul"))) uint32_t crc32_clmul(uint32_t crc, const uint8_t* p, size_t n) {
  const __m128i k512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  const __m128i k128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  auto load = [](const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  // The running register enters as the first four bytes' complement.
  __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  if (n >= kClmulLanesMinBytes) {
    __m128i x0 = x;
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
      x0 = _mm_xor_si128(fold(x0, k512), load(p));
      x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
      x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
      x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
      p += 64;
      n -= 64;
    }
    x = _mm_xor_si128(fold(x0, k128), x1);
    x = _mm_xor_si128(fold(x, k128), x2);
    x = _mm_xor_si128(fold(x, k128), x3);
  } else {
    // Shorter inputs (index records of a few dozen bytes) fold one lane.
    p += 16;
    n -= 16;
  }
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  // The remainder is run from a zero register (the complement of ~0).
  return crc32_short(crc32_short(~0u, rest, 16), p, n);
}

bool has_clmul() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") != 0;
  }();
  return yes;
}
#endif

}  // namespace

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (bytes.size() >= kClmulMinBytes && has_clmul()) return crc32_clmul(crc, bytes.data(), bytes.size());
#endif
  if (bytes.size() < kShortCrcBytes) return crc32_short(crc, bytes.data(), bytes.size());
  // zlib takes uInt lengths; feed large inputs in pieces.
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uLong c = crc;
  while (n > 0) {
    const uInt step = n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
    c = ::crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  // zlib takes a signed length that may be narrower than ours. Joining with
  // a CRC of 0 shifts `crc_a` over that many bytes, so a long one goes in steps.
  constexpr uint64_t kStep = uint64_t{1} << (sizeof(z_off_t) * CHAR_BIT - 2);
  uLong c = crc_a;
  while (len_b > kStep) {
    c = ::crc32_combine(c, 0, static_cast<z_off_t>(kStep));
    len_b -= kStep;
  }
  return static_cast<uint32_t>(::crc32_combine(c, crc_b, static_cast<z_off_t>(len_b)));
}

uint32_t crc32(std::span<const uint8_t> bytes) { return crc32_update(0, bytes); }

uint32_t crc32(std::string_view bytes) {
  return crc32_update(0, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

uint64_t xxh3_64(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t xxh3_64(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

uint64_t xxh3_64_with_seed(std::span<const uint8_t> bytes, uint64_t seed) {
  return XXH3_64bits_withSeed(bytes.data(), bytes.size(), seed);
}

struct Xxh3Hasher::State {
  XXH3_state_t* st;
  State() : st(XXH3_createState()) {}
  ~State() { XXH3_freeState(st); }
};

Xxh3Hasher::Xxh3Hasher(uint64_t seed) : state_(std::make_unique<State>()) {
  XXH3_64bits_reset_withSeed(state_->st, seed);
}
Xxh3Hasher::~Xxh3Hasher() = default;
Xxh3Hasher::Xxh3Hasher(Xxh3Hasher&&) noexcept = default;
Xxh3Hasher& Xxh3Hasher::operator=(Xxh3Hasher&&) noexcept = default;

void Xxh3Hasher::update(std::span<const uint8_t> bytes) {
  XXH3_64bits_update(state_->st, bytes.data(), bytes.size());
}

void Xxh3Hasher::update(std::string_view bytes) { XXH3_64bits_update(state_->st, bytes.data(), bytes.size()); }

uint64_t Xxh3Hasher::digest() const { return XXH3_64bits_digest(state_->st); }

}  // namespace velk::checksum
