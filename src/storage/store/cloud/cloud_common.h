#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store/cloud/http_client.h"
#include "storage/store/object_store.h"

// Pieces shared by the S3, Azure Blob and Google Cloud Storage stores.
namespace velk::cloud {

// An environment variable, when set and not empty.
std::optional<std::string> env_value(const char* name);
// "1", "true", "yes" or "on" (any case) after trimming.
bool env_flag(const char* name);

// A failed transfer as an error of `store` (Cancelled kind when cancelled).
ObjectStoreError transport_error(std::string_view store, const HttpError& e);

// Drops every trailing "/".
std::string trim_trailing_slashes(std::string s);

// A store's base URL: http or https, without a query; plain http only when
// `allow_http` is set.
ObjectStoreResult<void> check_endpoint(std::string_view store, std::string_view url, bool allow_http);

// An HTTP error answer as an object-store error. `detail` is the service's
// own code and message when it sent them (never credentials). 404 is
// NotFound, 401 Unauthenticated, 403 PermissionDenied, 304 NotModified,
// 412 Precondition; the rest are Generic errors of `store`.
ObjectStoreError status_error(std::string_view store, const ObjectPath* path, long status, std::string_view detail);

// How a service words its error answers: its code and message, never
// credentials.
using ErrorDetailFn = std::string (*)(const HttpResponse&);

// A failed transfer or an answer other than 2xx as an error of `store`
// (through status_error, about `path` when given); nothing for a 2xx answer.
ObjectStoreResult<void> check_answer(std::string_view store, const Result<HttpResponse, HttpError>& r,
                                     const ObjectPath* path, ErrorDetailFn detail);

// The error of a refused put. A status among `create_conflicts` refuses a
// create-only put (AlreadyExists), one among `update_conflicts` a
// conditional update (Precondition); each service names its own.
ObjectStoreError put_error(std::string_view store, const ObjectPath& path, const PutOptions& opts, long status,
                           std::string_view detail, std::initializer_list<long> create_conflicts,
                           std::initializer_list<long> update_conflicts);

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

// The range and payload of a 2xx answer to a GET (or, with `head`, to a
// HEAD: the range then comes from meta.size) into `out`, whose meta is
// already filled in. Errors are Generic errors of `store`.
ObjectStoreResult<void> take_get_answer(std::string_view store, GetResult& out, HttpResponse& resp, bool head,
                                        const std::optional<GetRange>& range);

// An object name from a listing as a path, or an InvalidPath error.
ObjectStoreResult<ObjectPath> listed_path(std::string_view store, std::string_view key);

// A listed common prefix (trailing "/" dropped) into `prefixes`, or its
// error into `items`.
void add_common_prefix(std::string_view store, std::string prefix, std::vector<ObjectStoreResult<ObjectMeta>>& items,
                       std::vector<ObjectPath>& prefixes);

}  // namespace velk::cloud
