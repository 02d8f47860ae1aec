#include "storage/range_cache/range_key.h"

#include <fmt/format.h>

#include "core/blake3.h"
#include "core/env.h"
#include "core/env_version.h"
#include "storage/range_cache/range_cache_settings.h"

namespace velk {

namespace {

constexpr std::string_view kKeyDomain = "velkdb-immutable-range-v1";
// Keeps fetched ranges copied out of the store, never mapped.
constexpr const char* kRangeReadsCopiedVar = "VELKDB_RANGE_READS_COPIED";

void feed_u64(blake3::Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(std::span<const uint8_t>(b, 8));
}

void feed_text(blake3::Hasher& h, std::string_view s) {
  feed_u64(h, s.size());
  h.update(s);
}

}  // namespace

RangeCacheResult<ObjectValidator> object_validator_from_meta(const ObjectMeta& meta) {
  if (meta.version && !meta.version->empty()) return ObjectValidator::version(*meta.version);
  if (meta.e_tag && !meta.e_tag->empty()) return ObjectValidator::etag(*meta.e_tag);
  return std::unexpected(RangeCacheError::invalid_key(
      fmt::format("object {} has neither version nor ETag; use ImmutablePath only for a content-addressed path",
                  meta.location.as_str())));
}

RangeCacheResult<std::string> generation_pin(const ObjectValidator& validator) {
  switch (validator.kind()) {
    case ObjectValidator::Kind::Version:
      if (validator.text().empty()) return std::unexpected(RangeCacheError::invalid_key("object version must not be empty"));
      return "version:" + validator.text();
    case ObjectValidator::Kind::ETag:
      if (validator.text().empty()) return std::unexpected(RangeCacheError::invalid_key("object ETag must not be empty"));
      return "etag:" + validator.text();
    case ObjectValidator::Kind::ImmutablePath:
      return std::string("immutable-path-v1");
  }
  return std::string();
}

RangeCacheResult<void> validate_range_request(const RangeRequest& r) {
  if (r.path.empty()) return std::unexpected(RangeCacheError::invalid_key("object path must not be empty"));
  if (r.generation_pin.empty()) return std::unexpected(RangeCacheError::invalid_key("generation pin must not be empty"));
  if (r.start >= r.end) {
    return std::unexpected(
        RangeCacheError::invalid_key(fmt::format("range must be non-empty and ordered, got {}..{}", r.start, r.end)));
  }
  return {};
}

std::string immutable_range_key(const RangeCacheSettings& settings, const RangeRequest& r) {
  blake3::Hasher h;
  feed_text(h, kKeyDomain);
  feed_text(h, settings.namespace_);
  feed_text(h, r.path);
  feed_text(h, r.generation_pin);
  feed_u64(h, r.start);
  feed_u64(h, r.end);
  const blake3::Hash digest = h.finalize();
  return fmt::format("vr1:{}:{:016x}:{:016x}", blake3::to_hex(digest), r.start, r.end);
}

GetOptions authoritative_get_options(const ObjectValidator& validator, uint64_t start, uint64_t end) {
  GetOptions o;
  o.range = GetRange::bounded(start, end);
  if (validator.kind() == ObjectValidator::Kind::ETag) o.if_match = validator.text();
  if (validator.kind() == ObjectValidator::Kind::Version) o.version = validator.text();
  // Objects read by range are never written in place.
  o.may_map = !env::per_environment([] { return env::switch_on(kRangeReadsCopiedVar); });
  return o;
}

}  // namespace velk
