#include "storage/sst/nodes/hll_sketch.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace velk {

namespace {
constexpr char kMagic[4] = {'H', 'L', 'L', '+'};
constexpr std::string_view kPath = "<hll-sketch>";

StorageError bad(std::string detail) { return StorageError::corrupted(kPath, detail); }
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
