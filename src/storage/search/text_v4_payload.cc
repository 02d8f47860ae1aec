#include "storage/search/text_v4_payload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/byte_codec.h"
#include "core/checksum.h"
#include "core/pmap/seeded_hash.h"
#include "storage/record/value.h"
#include "storage/text/tokenize.h"

namespace velk::text_v4 {

namespace {

constexpr uint64_t kMaxPayloadBytes = 536870912;
constexpr std::string_view kPayloadDomain = "VelkDB/TextV4TokenPayload/v1";

}  // namespace

StorageResult<PreparedTextV4Payload> PreparedTextV4Payload::from_image(const TextV4Image& image) {
  VELK_TRY(native_filter::check_property_name(image.filters));
  PreparedTextV4Payload out;
  out.tokens = text::tokenize(image.text);
  out.filters = image.filters;
  return out;
}

void PreparedTextV4Payload::hash_tokens(uint64_t seed) {
  const pmap::SeededHash hash(seed);
  token_hashes.resize(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) token_hashes[i] = hash(tokens[i]);
  hash_seed = seed;
}

bool PreparedTextV4Payload::operator==(const PreparedTextV4Payload& o) const {
  return tokens == o.tokens && native_filter::values_equal(filters, o.filters);
}

std::optional<TextV4Image> extract_image(std::span<const std::string> text_properties,
                                         std::span<const std::string> filter_properties, bool in_index,
                                         const PropertyMap& properties) {
  if (!in_index) return std::nullopt;
  TextV4Image image;
  bool any = false;
  for (const auto& name : text_properties) {
    const Value* v = properties.get(name);
    const std::string* s = v ? v->as_str() : nullptr;
    if (!s) continue;
    if (any) image.text.push_back(' ');
    image.text += *s;
    any = true;
  }
  if (!any) return std::nullopt;
  for (const auto& name : filter_properties) {
    const Value* v = properties.get(name);
    if (!v) continue;
    if (auto f = NativeFilterValue::from_value(*v)) image.filters.insert_or_assign(name, std::move(*f));
  }
  return image;
}

StorageResult<void> check_payload(std::span<const std::string> advertised, const PreparedTextV4Payload* payload) {
  if (!payload) return {};
  for (const auto& [name, value] : payload->filters) {
    if (!std::binary_search(advertised.begin(), advertised.end(), name)) {
      return std::unexpected(
          StorageError::precondition("text v4 payload contains an unadvertised native-filter property"));
    }
  }
  return {};
}

StorageResult<uint64_t> payload_fingerprint(const PreparedTextV4Payload& p) {
  // Size pass first, so the buffer is allocated once and bounded.
  uint64_t token_bytes = 8;
  for (const auto& t : p.tokens) token_bytes += 8 + t.size();
  const uint64_t size = byte_codec::saturating_add(token_bytes, native_filter::property_set_size(p.filters));
  if (size > kMaxPayloadBytes) {
    return std::unexpected(StorageError::invariant(
        fmt::format("{} encode failed: {}", "text payload fingerprint", "the size limit has been reached")));
  }
  // The tokens are copied straight into place: a writer call per token
  // costs more than hashing its bytes.
  byte_codec::ByteWriter filters;
  native_filter::write_property_set(filters, p.filters);
  const size_t total = kPayloadDomain.size() + static_cast<size_t>(token_bytes) + filters.size();
  auto buffer = std::make_unique_for_overwrite<uint8_t[]>(total);
  uint8_t* at = buffer.get();
  const auto put_u64 = [&at](uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(at, &v, 8);
    at += 8;
  };
  std::memcpy(at, kPayloadDomain.data(), kPayloadDomain.size());
  at += kPayloadDomain.size();
  put_u64(p.tokens.size());
  for (const auto& t : p.tokens) {
    put_u64(t.size());
    std::memcpy(at, t.data(), t.size());
    at += t.size();
  }
  if (filters.size() > 0) std::memcpy(at, filters.data().data(), filters.size());
  return checksum::xxh3_64_nonzero(std::span<const uint8_t>(buffer.get(), total));
}

void mutation_digest_update(checksum::Xxh3Hasher& digest, const NodeId& node_id, uint64_t lsn,
                            std::optional<uint64_t> before, std::optional<uint64_t> after) {
  byte_codec::ByteWriter w(16 + 8 + 9 + 9);
  w.raw(std::span<const uint8_t>(node_id.bytes()));
  w.u64(lsn);
  for (const auto& f : {before, after}) {
    w.option_tag(f.has_value());
    if (f) w.u64(*f);
  }
  digest.update(w.view());
}

}  // namespace velk::text_v4
