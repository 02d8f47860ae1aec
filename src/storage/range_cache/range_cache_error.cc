#include "storage/range_cache/range_cache_error.h"

#include <fmt/format.h>

#include "storage/range_cache/range_key.h"

namespace velk {

RangeCacheError RangeCacheError::configuration(std::string message) {
  RangeCacheError e(Kind::Configuration);
  e.message_ = std::move(message);
  return e;
}

RangeCacheError RangeCacheError::invalid_key(std::string message) {
  RangeCacheError e(Kind::InvalidKey);
  e.message_ = std::move(message);
  return e;
}

RangeCacheError RangeCacheError::value_length_mismatch(std::string path, uint64_t start, uint64_t end,
                                                       uint64_t expected, uint64_t actual) {
  RangeCacheError e(Kind::ValueLengthMismatch);
  e.path_ = std::move(path);
  e.start_ = start;
  e.end_ = end;
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

RangeCacheError RangeCacheError::directory_busy(std::string dir, IoError source) {
  RangeCacheError e(Kind::DirectoryBusy);
  e.message_ = std::move(dir);
  e.io_ = std::move(source);
  return e;
}

RangeCacheError RangeCacheError::io(IoError source) {
  RangeCacheError e(Kind::Io);
  e.io_ = std::move(source);
  return e;
}

RangeCacheError RangeCacheError::hybrid_cache(HybridCacheError source) {
  RangeCacheError e(Kind::HybridCache);
  e.hybrid_ = std::make_shared<const HybridCacheError>(std::move(source));
  return e;
}

RangeCacheError RangeCacheError::response_validation(std::string message) {
  RangeCacheError e(Kind::ResponseValidation);
  e.message_ = std::move(message);
  return e;
}

RangeCacheError RangeCacheError::fetch(FetchCause cause) {
  RangeCacheError e(Kind::Fetch);
  e.fetch_ = std::make_shared<const FetchCause>(std::move(cause));
  return e;
}

bool RangeCacheError::is_integrity_failure() const {
  switch (kind_) {
    case Kind::InvalidKey:
    case Kind::ValueLengthMismatch:
    case Kind::ResponseValidation:
      return true;
    case Kind::HybridCache: {
      const RangeCacheError* inner = std::any_cast<RangeCacheError>(&hybrid_->source);
      return inner != nullptr && inner->is_integrity_failure();
    }
    case Kind::Fetch:
      if (auto* inner = std::get_if<std::shared_ptr<const RangeCacheError>>(fetch_.get())) {
        return (*inner)->is_integrity_failure();
      }
      return !std::holds_alternative<ObjectStoreError>(*fetch_);
    case Kind::Configuration:
    case Kind::DirectoryBusy:
    case Kind::Io:
      return false;
  }
  return false;
}

std::string RangeCacheError::to_string() const {
  switch (kind_) {
    case Kind::Configuration: return fmt::format("invalid immutable range cache configuration: {}", message_);
    case Kind::InvalidKey: return fmt::format("invalid immutable range key: {}", message_);
    case Kind::ValueLengthMismatch:
      return fmt::format("range cache value length mismatch for {} {}..{}: expected {}, found {}", path_, start_, end_,
                         expected_, actual_);
    case Kind::DirectoryBusy:
      return fmt::format("range cache directory {} is already in use: {}", message_, io_.to_string());
    case Kind::Io: return fmt::format("range cache I/O error: {}", io_.to_string());
    case Kind::HybridCache: return fmt::format("hybrid range cache error: {}", hybrid_->to_string());
    case Kind::ResponseValidation: return fmt::format("invalid authoritative range response: {}", message_);
    case Kind::Fetch: {
      std::string cause = std::visit(
          [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, ObjectStoreError>) return c.to_string();
            else if constexpr (std::is_same_v<T, std::string>) return c;
            else return c->to_string();
          },
          *fetch_);
      return fmt::format("authoritative range fetch failed: {}", cause);
    }
  }
  return {};
}

StorageError range_cache_error_to_store_error(std::string_view location, const RangeCacheError& e) {
  if (e.is_integrity_failure()) return StorageError::corrupted(location, e.to_string());
  return StorageError(ObjectStoreError::generic("pinned-object-range", e.to_string()));
}

namespace {

// The pinned value in double quotes, escaped as the debug form escapes.
std::string quoted(const std::string& v) {
  const std::string d = debug_optional(v);  // Some("...")
  return d.substr(5, d.size() - 6);
}

}  // namespace

RangeCacheResult<void> check_authoritative_response(const GetResult& response, std::string_view location,
                                                    const ObjectValidator& validator, uint64_t pinned_size,
                                                    uint64_t start, uint64_t end) {
  const std::string got = response.meta.location.as_str();
  if (got != location) {
    return std::unexpected(RangeCacheError::response_validation(
        fmt::format("authoritative range response location {} != requested {}", got, location)));
  }
  if (response.meta.size != pinned_size) {
    return std::unexpected(RangeCacheError::response_validation(fmt::format(
        "authoritative range response object size {} != pinned {} for {}", response.meta.size, pinned_size, location)));
  }
  if (response.range_start != start || response.range_end != end) {
    return std::unexpected(RangeCacheError::response_validation(
        fmt::format("authoritative range response {}..{} != requested {}..{} for {}", response.range_start,
                    response.range_end, start, end, location)));
  }
  switch (validator.kind()) {
    case ObjectValidator::Kind::Version:
      if (response.meta.version != validator.text()) {
        return std::unexpected(RangeCacheError::response_validation(
            fmt::format("authoritative range response version {} != pinned {} for {}",
                        debug_optional(response.meta.version), quoted(validator.text()), location)));
      }
      break;
    case ObjectValidator::Kind::ETag:
      if (response.meta.e_tag != validator.text()) {
        return std::unexpected(RangeCacheError::response_validation(
            fmt::format("authoritative range response ETag {} != pinned {} for {}", debug_optional(response.meta.e_tag),
                        quoted(validator.text()), location)));
      }
      break;
    case ObjectValidator::Kind::ImmutablePath:
      break;
  }
  return {};
}

StorageResult<Bytes> check_range_length(std::string_view location, uint64_t start, uint64_t end, Bytes buffer) {
  if (buffer.size() != end - start) {
    return std::unexpected(StorageError::corrupted(
        location, fmt::format("range {}..{} returned {} bytes, expected {}", start, end, buffer.size(), end - start)));
  }
  return buffer;
}

}  // namespace velk
