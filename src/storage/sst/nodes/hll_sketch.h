#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/schema.h"
#include "storage/sst/nodes/predicate.h"
#include "storage/storage_error.h"

namespace arrow {
class RecordBatch;
}

namespace velk {

// A HyperLogLog distinct-value sketch: 2^precision one-byte registers.
// Byte form: "HLL+", version 1, precision (4..=18), two reserved bytes, then
// the registers.
struct HllSketch {
  static constexpr uint8_t kVersion = 1;
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;
  static constexpr size_t kHeaderBytes = 8;

  // Every sketch the tables keep has 1,024 registers.
  static constexpr uint8_t kTablePrecision = 10;

  std::vector<uint8_t> registers;
  uint8_t precision = 0;

  // 2^precision zero registers.
  static HllSketch with_precision(uint8_t precision);
  // A bad form is an Invariant error.
  static StorageResult<HllSketch> decode(std::span<const uint8_t> bytes);
  std::vector<uint8_t> encode() const;

  // Raises the register the top `precision` bits select to the rank of the
  // remaining bits.
  void register_update(uint64_t hash);
  // XXH3-64 of the value's canonical bytes (NaN in one form, -0.0 kept).
  static uint64_t value_hash(const PredicateValue& value);
  // True when every register is zero; such a sketch is never stored.
  bool is_empty() const;
  // Feeds every non-null value of each sketched "prop_" column of the batch;
  // columns of an unexpected array type are skipped.
  static void update_from_batch(const std::vector<PropertyDefRepr>& properties,
                                std::map<std::string, HllSketch, std::less<>>& sketches,
                                const arrow::RecordBatch& batch);

  // Register-wise maximum; sketches of different precision cannot merge.
  Result<void, std::string> merge(const HllSketch& other);
  // Cardinality estimate with the small-range (linear counting) correction;
  // no large-range correction.
  double estimate() const;
  // The estimate rounded half away from zero into the u64 range.
  uint64_t distinct_count() const;
};

}  // namespace velk
