#include "storage/sst/nodes/hll_sketch.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/checksum.h"

namespace velk {

namespace {
constexpr char kMagic[4] = {'H', 'L', 'L', '+'};

StorageError bad(std::string detail) { return StorageError::invariant(detail); }
}  // namespace

StorageResult<HllSketch> HllSketch::decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) return std::unexpected(bad(fmt::format("HLL sketch too short: {} bytes", bytes.size())));
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return std::unexpected(bad("HLL sketch has invalid magic"));
  if (bytes[4] != kVersion) return std::unexpected(bad(fmt::format("HLL sketch unsupported version {}", bytes[4])));
  const uint8_t p = bytes[5];
  if (p < kMinPrecision || p > kMaxPrecision) {
    return std::unexpected(bad(fmt::format("HLL sketch precision {} out of range", p)));
  }
  const size_t declared = size_t{1} << p;
  const size_t got = bytes.size() - kHeaderBytes;
  if (got != declared) {
    return std::unexpected(bad(fmt::format("HLL sketch register count mismatch: declared {} bytes, got {}", declared, got)));
  }
  HllSketch s;
  s.precision = p;
  s.registers.assign(bytes.begin() + kHeaderBytes, bytes.end());
  return s;
}

HllSketch HllSketch::with_precision(uint8_t p) {
  HllSketch s;
  s.precision = p;
  s.registers.assign(size_t{1} << p, 0);
  return s;
}

void HllSketch::register_update(uint64_t h) {
  if (registers.empty()) return;
  const uint64_t index = h >> (64 - precision);
  const uint64_t w = (h << precision) >> precision;
  const unsigned rank = w == 0 ? 64 - precision + 1 : static_cast<unsigned>(__builtin_clzll(w)) - precision + 1;
  const uint8_t r = static_cast<uint8_t>(std::min(rank, 255u));
  if (registers[index] < r) registers[index] = r;
}

bool HllSketch::is_empty() const {
  for (uint8_t r : registers) {
    if (r != 0) return false;
  }
  return true;
}

namespace {

// The little-endian bytes of a fixed-width scalar, hashed from the stack:
// a heap writer per value cost more than the hash of its few bytes.
template <class U>
uint64_t hll_hash_le(U v) {
  uint8_t bytes[sizeof(U)];
  for (size_t i = 0; i < sizeof(U); ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return checksum::xxh3_64(std::span<const uint8_t>(bytes, sizeof(U)));
}

}  // namespace

uint64_t HllSketch::value_hash(const PredicateValue& value) {
  return std::visit(
      [&](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, StatScalar::Bool>) {
          return hll_hash_le(static_cast<uint8_t>(x.value ? 1 : 0));
        } else if constexpr (std::is_same_v<T, StatScalar::Int32> || std::is_same_v<T, StatScalar::Date32>) {
          return hll_hash_le(static_cast<uint32_t>(x.value));
        } else if constexpr (std::is_same_v<T, StatScalar::Int64> ||
                             std::is_same_v<T, StatScalar::TimestampMicrosUtc>) {
          return hll_hash_le(static_cast<uint64_t>(x.value));
        } else if constexpr (std::is_same_v<T, StatScalar::Float32>) {
          return hll_hash_le(std::isnan(x.value) ? 0x7FC00000u : std::bit_cast<uint32_t>(x.value));
        } else if constexpr (std::is_same_v<T, StatScalar::Float64>) {
          return hll_hash_le(std::isnan(x.value) ? 0x7FF8000000000000ull : std::bit_cast<uint64_t>(x.value));
        } else if constexpr (std::is_same_v<T, StatScalar::Binary>) {
          return checksum::xxh3_64(std::span<const uint8_t>(x.value));
        } else {
          return checksum::xxh3_64(std::string_view(x.value));
        }
      },
      value.value);
}

std::vector<uint8_t> HllSketch::encode() const {
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  out.push_back(kVersion);
  out.push_back(precision);
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), registers.begin(), registers.end());
  return out;
}

Result<void, std::string> HllSketch::merge(const HllSketch& other) {
  if (precision != other.precision || registers.size() != other.registers.size()) {
    return std::unexpected(fmt::format("HLL merge precision mismatch: {} vs {}", precision, other.precision));
  }
  for (size_t i = 0; i < registers.size(); ++i) registers[i] = std::max(registers[i], other.registers[i]);
  return {};
}

double HllSketch::estimate() const {
  const double m = static_cast<double>(registers.size());
  if (registers.empty()) return 0.0;
  double alpha;
  switch (precision) {
    case 4: alpha = 0.673; break;
    case 5: alpha = 0.697; break;
    case 6: alpha = 0.709; break;
    default: alpha = 0.7213 / (1.0 + 1.079 / m); break;
  }
  double sum = 0.0;
  uint64_t zeros = 0;
  for (uint8_t r : registers) {
    sum += std::ldexp(1.0, -static_cast<int>(r));
    if (r == 0) ++zeros;
  }
  double e = alpha * m * m / sum;
  if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
  return e;
}

uint64_t HllSketch::distinct_count() const {
  const double e = std::round(estimate());
  if (!(e > 0.0)) return 0;
  if (e >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(e);
}

}  // namespace velk
