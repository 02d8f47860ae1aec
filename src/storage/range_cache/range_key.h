#pragma once

// What ties a cached range to one generation of one object: the object's
// validator, the generation pin derived from it, and the range key hashed
// from namespace, path, pin and range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/range_cache/range_cache_error.h"
#include "storage/store/object_store.h"

namespace velk {

struct RangeCacheSettings;

class ObjectValidator {
 public:
  enum class Kind { Version, ETag, ImmutablePath };

  static ObjectValidator version(std::string v) { return ObjectValidator(Kind::Version, std::move(v)); }
  static ObjectValidator etag(std::string e) { return ObjectValidator(Kind::ETag, std::move(e)); }
  static ObjectValidator immutable_path() { return ObjectValidator(Kind::ImmutablePath, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool operator==(const ObjectValidator&) const = default;

 private:
  ObjectValidator(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

struct RangeRequest {
  std::string path;
  std::string generation_pin;
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};

inline constexpr size_t kRangeKeyLength = 102;

// A non-empty version, else a non-empty ETag; neither is InvalidKey.
RangeCacheResult<ObjectValidator> object_validator_from_meta(const ObjectMeta& meta);
RangeCacheResult<std::string> generation_pin(const ObjectValidator& validator);
RangeCacheResult<void> validate_range_request(const RangeRequest& request);
// "vr1:{digest}:{start}:{end}"; does not validate.
std::string immutable_range_key(const RangeCacheSettings& settings, const RangeRequest& request);
// A bounded GET under the validator (if-match ETag or the version).
GetOptions authoritative_get_options(const ObjectValidator& validator, uint64_t start, uint64_t end);

}  // namespace velk
