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

namespace {

// The fingerprint's bytes of one payload, kept per thread between payloads
// so that preparing a document allocates only its token lists.
class FingerprintBytes {
 public:
  void reset() { size_ = 0; }
  void put(const void* p, size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(data_.get() + size_, p, n);
    size_ += n;
  }
  void put_u64(uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    put(&v, 8);
  }
  // A token's length and bytes; most tokens are a few bytes, copied here
  // rather than through a call.
  void put_token(std::string_view t) {
    const size_t n = t.size();
    if (size_ + 8 + n > capacity_) grow(size_ + 8 + n);
    uint8_t* at = data_.get() + size_;
    uint64_t len = n;
    if constexpr (std::endian::native == std::endian::big) len = std::byteswap(len);
    std::memcpy(at, &len, 8);
    at += 8;
    if (n <= 16) {
      for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(t[i]);
    } else {
      std::memcpy(at, t.data(), n);
    }
    size_ += 8 + n;
  }
  void set_u64(size_t at, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    std::memcpy(data_.get() + at, &v, 8);
  }
  std::span<const uint8_t> view() const { return {data_.get(), size_}; }
  // A buffer grown for one very large document is not kept.
  void trim() {
    if (capacity_ > kKeptCapacity) {
      data_.reset();
      capacity_ = size_ = 0;
    }
  }

 private:
  static constexpr size_t kKeptCapacity = size_t{1} << 20;
  void grow(size_t need) {
    const size_t capacity = std::max({need, capacity_ * 2, size_t{4096}});
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

StorageResult<PreparedTextV4Payload> PreparedTextV4Payload::from_image_hashed(const TextV4Image& image,
                                                                              std::span<const std::string> advertised,
                                                                              uint64_t seed, uint64_t& fingerprint) {
  // The filter checks come first, as from_image and check_payload make them
  // before any token is read.
  VELK_TRY(native_filter::check_property_name(image.filters));
  PreparedTextV4Payload out;
  out.filters = image.filters;
  VELK_TRY(check_payload(advertised, &out));
  thread_local FingerprintBytes bytes;
  thread_local std::string scratch;
  thread_local std::u32string run;
  bytes.reset();
  bytes.put(kPayloadDomain.data(), kPayloadDomain.size());
  const size_t count_at = kPayloadDomain.size();
  bytes.put_u64(0);
  const size_t expected = image.text.size() / 6 + 1;
  out.tokens.reserve(expected);
  out.token_hashes.reserve(expected);
  const pmap::SeededHash hash(seed);
  uint64_t token_bytes = 8;
  text::for_each_token(image.text, scratch, run, [&](std::string_view t) {
    out.tokens.emplace_back(t);
    out.token_hashes.push_back(hash(t));
    token_bytes += 8 + t.size();
    // Past the limit the payload fails below: its bytes are not needed.
    if (token_bytes > kMaxPayloadBytes) return;
    bytes.put_token(t);
  });
  out.hash_seed = seed;
  const uint64_t size = byte_codec::saturating_add(token_bytes, native_filter::property_set_size(out.filters));
  if (size > kMaxPayloadBytes) {
    bytes.trim();
    return std::unexpected(StorageError::invariant(
        fmt::format("{} encode failed: {}", "text payload fingerprint", "the size limit has been reached")));
  }
  bytes.set_u64(count_at, out.tokens.size());
  byte_codec::ByteWriter filters;
  native_filter::write_property_set(filters, out.filters);
  if (filters.size() > 0) bytes.put(filters.data().data(), filters.size());
  fingerprint = checksum::xxh3_64_nonzero(bytes.view());
  bytes.trim();
  return out;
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
