#include "storage/sst/edges/edge_point_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/record/value.h"
#include "storage/sst/nodes/node_sst_decode.h"

namespace velk {

namespace {

constexpr std::string_view kMagic = "VEP1";

std::unexpected<StorageError> inv(std::string m) { return std::unexpected(StorageError::invariant(m)); }

// The JSON reader's own text for a parse failure.
std::string json_text(const StorageError& e) {
  if (auto* j = e.get_if<json::JsonError>()) return j->to_string();
  return e.to_string();
}

std::optional<std::string> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The record of `payload` appended to `out`: header, checksum, payload.
void encode_record_into(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out) {
  const size_t at = out.size();
  out.append(kMagic);
  const uint32_t len = static_cast<uint32_t>(payload.size());
  out.append(reinterpret_cast<const char*>(&lsn), 8);
  out.push_back(tombstone ? 1 : 0);
  out.append(reinterpret_cast<const char*>(&len), 4);
  uint32_t crc = checksum::crc32_update(0, std::span(reinterpret_cast<const uint8_t*>(out.data()) + at + 4, 13));
  crc = checksum::crc32_update(crc, std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  out.append(reinterpret_cast<const char*>(&crc), 4);
  out.append(payload);
}

// build_edge_point_record into `out` (replaced): a record whose payload is
// the overflow text as it is goes straight into `out` without copies.
StorageResult<void> build_record_into(uint64_t lsn, bool tombstone, std::optional<std::string_view> overflow_json,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::optional<std::string>>& values,
                                      const EdgePointSidecarLimits& limits, std::string_view edge_type,
                                      OverflowText overflow_text, std::string& out);

}  // namespace

uint64_t EdgePointSidecarLimits::parse_limit(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view s = *value;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    if (__builtin_mul_overflow(out, uint64_t{10}, &out) || __builtin_add_overflow(out, uint64_t(c - '0'), &out)) return 0;
  }
  return out;
}

EdgePointSidecarLimits EdgePointSidecarLimits::from_env() {
  return {parse_limit(raw_env("VELKDB_EDGE_POINT_MAX_ENTRY_BYTES")), parse_limit(raw_env("VELKDB_EDGE_POINT_MAX_SST_BYTES"))};
}

std::string EdgePointRecord::encode() const {
  std::string out;
  out.reserve(kEdgePointRecordHeaderBytes + payload.size());
  encode_record_into(lsn, tombstone, payload, out);
  return out;
}

StorageResult<EdgePointRecord> EdgePointRecord::decode(std::string_view bytes) {
  // Checked in this order so that a damaged record names its first fault.
  if (bytes.size() < kEdgePointRecordHeaderBytes || bytes.substr(0, 4) != kMagic)
    return inv("invalid edge-point value header");
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t flags = p[12];
  if (flags > 1) return inv(fmt::format("edge-point value has unknown flags 0x{:02x}", flags));
  const uint32_t len = byte_codec::load_u32_le(p + 13);
  if (bytes.size() - kEdgePointRecordHeaderBytes != len) return inv("edge-point property payload length mismatch");
  uint32_t crc = checksum::crc32_update(0, std::span(p + 4, 13));
  crc = checksum::crc32_update(crc, std::span(p + kEdgePointRecordHeaderBytes, len));
  if (crc != byte_codec::load_u32_le(p + 17)) return inv("edge-point value checksum mismatch");
  if (flags == 1 && len != 0) return inv("edge-point tombstone carries a property payload");
  EdgePointRecord r;
  r.lsn = byte_codec::load_u64_le(p + 4);
  r.tombstone = flags == 1;
  r.payload = std::string(bytes.substr(kEdgePointRecordHeaderBytes));
  return r;
}

StorageResult<std::string> build_edge_point_record(uint64_t lsn, bool tombstone,
                                                   std::optional<std::string_view> overflow_json,
                                                   const std::vector<std::string>& names,
                                                   const std::vector<std::optional<std::string>>& values,
                                                   const EdgePointSidecarLimits& limits, std::string_view edge_type,
                                                   OverflowText overflow_text) {
  std::string out;
  VELK_TRY(build_record_into(lsn, tombstone, overflow_json, names, values, limits, edge_type, overflow_text, out));
  return out;
}

namespace {

StorageResult<void> build_record_into(uint64_t lsn, bool tombstone, std::optional<std::string_view> overflow_json,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::optional<std::string>>& values,
                                      const EdgePointSidecarLimits& limits, std::string_view edge_type,
                                      OverflowText overflow_text, std::string& out) {
  using byte_codec::saturating_add;
  out.clear();
  if (limits.max_entry_bytes != 0 && !tombstone) {
    uint64_t estimate = overflow_json ? overflow_json->size() : 0;
    for (size_t i = 0; i < names.size(); ++i) {
      estimate = saturating_add(estimate, names[i].size());
      if (i < values.size() && values[i]) estimate = saturating_add(estimate, values[i]->size());
    }
    if (saturating_add(estimate, kEdgePointEntryOverhead) > limits.max_entry_bytes)
      return inv(fmt::format("edge point record exceeds VELKDB_EDGE_POINT_MAX_ENTRY_BYTES={} for {}", limits.max_entry_bytes,
                             edge_type));
  }
  EdgePointRecord rec;
  rec.lsn = lsn;
  rec.tombstone = tombstone;
  const bool merges = std::any_of(values.begin(), values.begin() + std::min(names.size(), values.size()),
                                  [](const std::optional<std::string>& v) { return v.has_value(); });
  if (!tombstone && !merges && overflow_text == OverflowText::Canonical) {
    const std::string_view payload = overflow_json ? *overflow_json : std::string_view("{}");
    if (payload.size() >= (uint64_t{1} << 32)) return inv("edge-point property payload exceeds 4 GiB");
    encode_record_into(lsn, false, payload, out);
  } else if (!tombstone) {
    PropertyMap props;
    if (overflow_json) {
      auto m = properties_map_from_json(*overflow_json);
      if (!m) return inv(fmt::format("edge overflow decode: {}", json_text(m.error())));
      props = std::move(*m);
    }
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (!values[i]) continue;
      auto v = property_value_from_json(*values[i]);
      if (!v) return inv(fmt::format("edge declared property '{}' decode: {}", names[i], json_text(v.error())));
      props.insert(names[i], std::move(*v));
    }
    rec.payload.reserve(128);
    props.to_json(rec.payload);
    if (rec.payload.size() >= (uint64_t{1} << 32)) return inv("edge-point property payload exceeds 4 GiB");
    encode_record_into(lsn, false, rec.payload, out);
  } else {
    encode_record_into(lsn, true, {}, out);
  }
  if (limits.max_entry_bytes != 0 && out.size() + kEdgePointEntryOverhead > limits.max_entry_bytes)
    return inv(fmt::format("encoded edge point record exceeds VELKDB_EDGE_POINT_MAX_ENTRY_BYTES={} for {}",
                           limits.max_entry_bytes, edge_type));
  return {};
}

}  // namespace

EdgePointSidecarBuilder::EdgePointSidecarBuilder(EdgePointSidecarLimits limits, std::string edge_type,
                                                 OverflowText overflow_text)
    : limits_(limits), edge_type_(std::move(edge_type)), overflow_text_(overflow_text) {}

StorageResult<void> EdgePointSidecarBuilder::push(const EdgeKey& key, const EdgeKey& partner, uint64_t lsn, bool tombstone,
                                                  std::optional<std::string_view> overflow_json,
                                                  const std::vector<std::string>& names,
                                                  const std::vector<std::optional<std::string>>& values) {
  // One record buffer per thread: a buffer and a copy per edge cost more
  // than the record's bytes.
  thread_local std::string record;
  VELK_TRY(build_record_into(lsn, tombstone, overflow_json, names, values, limits_, edge_type_, overflow_text_, record));
  const uint64_t next = byte_codec::saturating_add(estimate_, byte_codec::saturating_add(kEdgePointEntryOverhead, record.size()));
  if (limits_.max_sst_bytes != 0 && next > limits_.max_sst_bytes)
    return inv(fmt::format("edge point sidecar exceeds VELKDB_EDGE_POINT_MAX_SST_BYTES={} for {}", limits_.max_sst_bytes,
                           edge_type_));
  char k[32];
  std::memcpy(k, key.data(), 16);
  std::memcpy(k + 16, partner.data(), 16);
  if (record.size() >= (uint64_t{1} << 32)) return inv("paged-index value exceeds 4 GiB");
  // A 50-byte entry always fits a page, so nothing is ever left out here.
  const bool kept = VELK_TRY(builder_.push_external_value(std::string_view(k, sizeof k), record));
  // A rare huge record does not stay allocated for the thread's life.
  if (record.capacity() > (size_t{1} << 20)) std::string().swap(record);
  if (!kept) return inv("edge point sidecar left out an entry");
  estimate_ = next;
  return {};
}

StorageResult<PagedIndexSpooled> EdgePointSidecarBuilder::finish(uint64_t edge_count) && {
  PagedIndexSpooled done = VELK_TRY(std::move(builder_).finish_spooled());
  if (limits_.max_sst_bytes != 0 && done.total_size > limits_.max_sst_bytes)
    return inv(fmt::format("final edge point sidecar exceeds VELKDB_EDGE_POINT_MAX_SST_BYTES={}", limits_.max_sst_bytes));
  if (done.entry_count != edge_count) return inv("edge point sidecar entry count disagrees with edge SST");
  return done;
}

}  // namespace velk
