#include "storage/memtable/memtable_claims.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace velk {

namespace {

// "<tag>:" and `bits` as 16 lowercase hex digits: keys of every number
// lookup, built without a formatter.
std::string tagged_hex64(char tag, uint64_t bits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(18, '0');
  out[0] = tag;
  out[1] = ':';
  for (int i = 17; i >= 2; --i, bits >>= 4) out[static_cast<size_t>(i)] = kHex[bits & 15];
  return out;
}

}  // namespace

std::optional<std::string> property_equality_key(const Value& value) {
  constexpr uint64_t kSign64 = 0x8000000000000000ull;
  switch (value.kind()) {
    case Value::Kind::Bool:
      return std::string(*value.as_bool() ? "b:1" : "b:0");
    case Value::Kind::I64:
      return tagged_hex64('i', static_cast<uint64_t>(*value.as_i64()) ^ kSign64);
    case Value::Kind::F64: {
      double x = *value.as_f64();
      if (x != x) return std::nullopt;
      uint64_t bits = x == 0.0 ? 0 : std::bit_cast<uint64_t>(x);
      return tagged_hex64('f', bits);
    }
    case Value::Kind::Str:
      return *value.as_str();
    case Value::Kind::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto& b = *value.as_bytes();
      std::string out = "x:";
      out.reserve(2 + 2 * b.size());
      for (uint8_t byte : b) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
      }
      return out;
    }
    case Value::Kind::Date:
      return fmt::format("d:{:08x}", static_cast<uint32_t>(value.as_date()->days) ^ 0x80000000u);
    case Value::Kind::DateTime:
      return fmt::format("t:{:016x}", static_cast<uint64_t>(value.as_datetime()->micros) ^ kSign64);
    default:
      return std::nullopt;
  }
}

StorageResult<MemtableClaims> memtable_claimant_delta(const MemtableEntry* entry, const NodeId& id,
                                                      const std::vector<std::string>& label_names,
                                                      const std::set<LabelProperty>& tracked) {
  MemtableClaims claims;
  if (!entry || entry->is_tombstone()) return claims;
  NodeWriteRecord record = VELK_TRY(NodeWriteRecord::from_json(*entry->payload));
  for (uint32_t label_id : record.labels) {
    if (label_id >= label_names.size()) {
      return std::unexpected(StorageError::invariant(
          fmt::format("memtable claimant delta for node {} references unknown label id {}", id, label_id)));
    }
    claims.labels.insert(label_names[label_id]);
  }
  for (const auto& pair : tracked) {
    // The empty label stands for every label.
    if (!pair.first.empty() && !claims.labels.contains(pair.first)) continue;
    const Value* v = record.properties.get(pair.second);
    if (!v) continue;
    if (auto key = property_equality_key(*v)) claims.keys.emplace(pair, std::move(*key));
  }
  return claims;
}

}  // namespace velk
