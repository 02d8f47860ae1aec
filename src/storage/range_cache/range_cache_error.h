#pragma once

// The range cache's own error, its conversion into a storage error, and the
// checks that make a fetched range trustworthy.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "storage/cache_base/hybrid_cache.h"
#include "storage/storage_error.h"
#include "storage/store/object_store.h"

namespace velk {

class ObjectValidator;

class RangeCacheError {
 public:
  enum class Kind {
    Configuration, InvalidKey, ValueLengthMismatch, DirectoryBusy, Io, HybridCache, ResponseValidation, Fetch,
  };
  // What a failed fetch from the store ended with.
  using FetchCause = std::variant<ObjectStoreError, std::shared_ptr<const RangeCacheError>, std::string>;

  static RangeCacheError configuration(std::string message);
  static RangeCacheError invalid_key(std::string message);
  static RangeCacheError value_length_mismatch(std::string path, uint64_t start, uint64_t end, uint64_t expected,
                                               uint64_t actual);
  static RangeCacheError directory_busy(std::string dir, IoError source);
  static RangeCacheError io(IoError source);
  static RangeCacheError hybrid_cache(HybridCacheError source);
  static RangeCacheError response_validation(std::string message);
  static RangeCacheError fetch(FetchCause cause);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const HybridCacheError* hybrid() const { return hybrid_.get(); }
  const FetchCause* fetch_cause() const { return fetch_ ? &*fetch_ : nullptr; }

  bool is_integrity_failure() const;
  std::string to_string() const;

 private:
  explicit RangeCacheError(Kind k) : kind_(k) {}

  Kind kind_;
  std::string message_;  // the message, or the directory of DirectoryBusy
  std::string path_;
  uint64_t start_ = 0, end_ = 0, expected_ = 0, actual_ = 0;
  IoError io_;
  std::shared_ptr<const HybridCacheError> hybrid_;
  std::shared_ptr<const FetchCause> fetch_;
};

template <class T>
using RangeCacheResult = Result<T, RangeCacheError>;

// Corrupted for integrity failures, else an object-store error named
// "pinned-object-range" carrying the error's text.
StorageError range_cache_error_to_store_error(std::string_view location, const RangeCacheError& e);

// A ranged GET's answer against the pinned identity and the request.
RangeCacheResult<void> check_authoritative_response(const GetResult& response, std::string_view location,
                                                    const ObjectValidator& validator, uint64_t pinned_size,
                                                    uint64_t start, uint64_t end);

// The buffer when it holds exactly end - start bytes, else Corrupted.
StorageResult<Bytes> check_range_length(std::string_view location, uint64_t start, uint64_t end, Bytes buffer);

}  // namespace velk
