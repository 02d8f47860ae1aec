#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/cloud/http_client.h"
#include "storage/object_store.h"

// Pieces shared by the S3, Azure Blob and Google Cloud Storage stores.
namespace velk::cloud {

// An environment variable, when set and not empty.
std::optional<std::string> env_value(const char* name);
// "1", "true", "yes" or "on" (any case) after trimming.
bool env_flag(const char* name);

// A failed transfer as an error of `store` (Cancelled kind when cancelled).
ObjectStoreError transport_error(std::string_view store, const HttpError& e);

// An HTTP error answer as an object-store error. `detail` is the service's
// own code and message when it sent them (never credentials). 404 is
// NotFound, 401 Unauthenticated, 403 PermissionDenied, 304 NotModified,
// 412 Precondition; the rest are Generic errors of `store`.
ObjectStoreError status_error(std::string_view store, const ObjectPath* path, long status, std::string_view detail);

// The byte-range header value of a GET, when one is needed. An empty range
// needs no bytes (`empty` is set: only the object's size is wanted); a range
// that can never be served is an error text.
struct RangePlan {
  std::optional<std::string> header;  // "bytes=..."
  bool empty = false;
};
Result<RangePlan, std::string> plan_range(const std::optional<GetRange>& range);

// "bytes START-END/TOTAL" -> start, end (exclusive), total.
struct ContentRange {
  uint64_t start = 0, end = 0, total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view v);

std::optional<uint64_t> parse_u64(std::string_view v);

// Fills range_start, range_end, payload and meta.size from a 200 or 206 GET
// answer (a 200 to a ranged request is cut here).
Result<void, std::string> take_get_body(GetResult& out, HttpResponse& resp, const std::optional<GetRange>& range);

// An object name from a listing as a path, or an InvalidPath error.
ObjectStoreResult<ObjectPath> listed_path(std::string_view store, std::string_view key);

}  // namespace velk::cloud
