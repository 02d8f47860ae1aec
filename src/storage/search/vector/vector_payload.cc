#include "storage/search/vector/vector_payload.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "storage/record/value.h"

namespace velk {

std::optional<VectorPayload> extract_indexable_vector(const VectorIndexDescriptor& descriptor,
                                                      std::span<const std::string> filter_properties, bool labelled,
                                                      const PropertyMap& properties) {
  if (!labelled) return std::nullopt;
  const Value* v = properties.get(descriptor.property);
  if (!v) return std::nullopt;
  VectorPayload out;
  if (const auto* f = v->as_vec()) {
    out.vector = *f;
  } else if (const auto* q = v->as_vec_i8()) {
    out.vector.reserve(q->codes.size());
    for (int8_t c : q->codes) out.vector.push_back(static_cast<float>(c) * q->scale);
  } else {
    return std::nullopt;
  }
  if (out.vector.size() != descriptor.dim) return std::nullopt;
  if (!std::all_of(out.vector.begin(), out.vector.end(), [](float x) { return std::isfinite(x); })) return std::nullopt;
  if (descriptor.metric == VectorMetric::Cosine &&
      std::all_of(out.vector.begin(), out.vector.end(), [](float x) { return x == 0.0f; })) {
    return std::nullopt;
  }
  out.filters = native_filter::from_properties(properties, filter_properties);
  return out;
}

}  // namespace velk

namespace velk::vector_v6 {

namespace {

constexpr uint64_t kMaxPayloadBytes = 536870912;
constexpr std::string_view kPayloadDomain = "VelkDB/VectorV6Payload/v1";
constexpr std::string_view kLabel = "vector payload fingerprint";

}  // namespace

void write_components(byte_codec::ByteWriter& w, std::span<const float> components) {
  if constexpr (std::endian::native == std::endian::little) {
    // One append for the whole row: the bytes are already in wire order.
    w.raw({reinterpret_cast<const uint8_t*>(components.data()), components.size() * sizeof(float)});
  } else {
    for (float x : components) w.f32(x);
  }
}

StorageResult<uint64_t> payload_fingerprint(const VectorPayload& p) {
  VELK_TRY(native_filter::check_property_name(p.filters));
  // Size pass first, so the buffer is bounded and allocated once.
  uint64_t size = byte_codec::saturating_add(8, native_filter::property_set_size(p.filters));
  uint64_t vector_bytes = p.vector.size() > (UINT64_MAX - 8) / 4 ? UINT64_MAX : 4 * uint64_t{p.vector.size()};
  size = byte_codec::saturating_add(size, vector_bytes);
  if (size > kMaxPayloadBytes) {
    return std::unexpected(
        StorageError::invariant(fmt::format("{} encode failed: {}", kLabel, "the size limit has been reached")));
  }
  byte_codec::ByteWriter w(kPayloadDomain.size() + size);
  w.raw(kPayloadDomain);
  w.u64(p.vector.size());
  write_components(w, p.vector);
  native_filter::write_property_set(w, p.filters);
  uint64_t written = w.size() - kPayloadDomain.size();
  if (written == 0 || written > kMaxPayloadBytes) {
    return std::unexpected(StorageError::invariant(fmt::format("{} exceeds its wire limit", kLabel)));
  }
  return checksum::xxh3_64_nonzero(w.view());
}

StorageResult<void> check_payload(const VectorPayload& p, uint32_t dimension, std::span<const std::string> advertised) {
  if (p.vector.size() != dimension) {
    return std::unexpected(StorageError::invariant(
        fmt::format("vector v6 payload dimension {} != declared {}", p.vector.size(), dimension)));
  }
  if (!std::all_of(p.vector.begin(), p.vector.end(), [](float x) { return std::isfinite(x); })) {
    return std::unexpected(StorageError::invariant("vector v6 payload contains a non-finite component"));
  }
  VELK_TRY(native_filter::check_property_name(p.filters));
  for (const auto& [name, value] : p.filters) {
    if (!std::binary_search(advertised.begin(), advertised.end(), name)) {
      return std::unexpected(
          StorageError::invariant("vector v6 payload contains an unadvertised native-filter property"));
    }
  }
  return {};
}

}  // namespace velk::vector_v6
