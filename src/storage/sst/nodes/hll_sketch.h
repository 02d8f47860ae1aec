#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "storage/storage_error.h"

namespace velk {

// A HyperLogLog distinct-value sketch: 2^precision one-byte registers.
// Byte form: "HLL+", version 1, precision (4..=18), two reserved bytes, then
// the registers.
struct HllSketch {
  static constexpr uint8_t kVersion = 1;
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;
  static constexpr size_t kHeaderBytes = 8;

  std::vector<uint8_t> registers;
  uint8_t precision = 0;

  static StorageResult<HllSketch> decode(std::span<const uint8_t> bytes);
  std::vector<uint8_t> encode() const;

  // Register-wise maximum; sketches of different precision cannot merge.
  Result<void, std::string> merge(const HllSketch& other);
  // Cardinality estimate with the small-range (linear counting) correction;
  // no large-range correction.
  double estimate() const;
  // The estimate rounded half away from zero into the u64 range.
  uint64_t distinct_count() const;
};

}  // namespace velk
