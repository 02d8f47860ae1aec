#include "storage/store/cloud/cloud_common.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "storage/store/url.h"

namespace velk::cloud {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool env_flag(const char* name) {
  auto v = env_value(name);
  if (!v) return false;
  std::string s;
  for (char c : *v)
    if (c != ' ' && c != '\t') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return s == "1" || s == "true" || s == "yes" || s == "on";
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

ObjectStoreResult<void> check_endpoint(std::string_view store, std::string_view url, bool allow_http) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || !parts->query.empty())
    return std::unexpected(ObjectStoreError::generic(std::string(store),
                                                     fmt::format("invalid endpoint URL '{}'", velk::url::redact_user_info(url))));
  if (parts->scheme == "http" && !allow_http)
    return std::unexpected(ObjectStoreError::generic(
        std::string(store),
        fmt::format("endpoint '{}' uses plain http, which is refused unless allow_http is true",
                    velk::url::redact_user_info(url))));
  return {};
}

ObjectStoreError transport_error(std::string_view store, const HttpError& e) {
  if (e.kind == HttpError::Kind::Cancelled) return ObjectStoreError::cancelled(std::string(store));
  return ObjectStoreError::generic(std::string(store), e.message);
}

ObjectStoreError status_error(std::string_view store, const ObjectPath* path, long status, std::string_view detail) {
  std::string msg = detail.empty() ? fmt::format("HTTP status {}", status)
                                   : fmt::format("HTTP status {}: {}", status, detail);
  std::string p = path ? path->as_str() : std::string();
  switch (status) {
    case 404:
      if (path) return ObjectStoreError::not_found(p, msg);
      break;
    case 304: return ObjectStoreError::not_modified(p, msg);
    case 412: return ObjectStoreError::precondition(p, msg);
    case 401: return {ObjectStoreError::Kind::Unauthenticated, std::string(store), p, msg};
    case 403: return {ObjectStoreError::Kind::PermissionDenied, std::string(store), p, msg};
    default: break;
  }
  return ObjectStoreError::generic(std::string(store), path ? fmt::format("{} (path {})", msg, p) : msg);
}

ObjectStoreResult<void> check_answer(std::string_view store, const Result<HttpResponse, HttpError>& r,
                                     const ObjectPath* path, ErrorDetailFn detail) {
  if (!r) return std::unexpected(transport_error(store, r.error()));
  if (!r->ok()) return std::unexpected(status_error(store, path, r->status, detail(*r)));
  return {};
}

ObjectStoreError put_error(std::string_view store, const ObjectPath& path, const PutOptions& opts, long status,
                           std::string_view detail, std::initializer_list<long> create_conflicts,
                           std::initializer_list<long> update_conflicts) {
  auto among = [&](std::initializer_list<long> set) { return std::find(set.begin(), set.end(), status) != set.end(); };
  if (opts.mode == PutMode::Create && among(create_conflicts))
    return ObjectStoreError::already_exists(path.as_str(), std::string(detail));
  if (opts.mode == PutMode::Update && among(update_conflicts))
    return ObjectStoreError::precondition(
        path.as_str(), fmt::format("{} ({})", cas_failed_message(opts.expected, std::nullopt, std::nullopt), detail));
  return status_error(store, &path, status, detail);
}

Result<RangePlan, std::string> plan_range(const std::optional<GetRange>& range) {
  RangePlan plan;
  if (!range) return plan;
  switch (range->kind) {
    case GetRange::Kind::Bounded:
      if (range->a > range->b) return std::unexpected(fmt::format("Range started at {} and ended at {}", range->a, range->b));
      if (range->a == range->b) {
        plan.empty = true;
        return plan;
      }
      plan.header = fmt::format("bytes={}-{}", range->a, range->b - 1);
      return plan;
    case GetRange::Kind::Offset:
      plan.header = fmt::format("bytes={}-", range->a);
      return plan;
    case GetRange::Kind::Suffix:
      if (range->a == 0) {
        plan.empty = true;
        return plan;
      }
      plan.header = fmt::format("bytes=-{}", range->a);
      return plan;
  }
  return plan;
}

std::optional<uint64_t> parse_u64(std::string_view v) {
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto dash = v.find('-'), slash = v.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  auto s = parse_u64(v.substr(0, dash));
  auto e = parse_u64(v.substr(dash + 1, slash - dash - 1));
  auto t = parse_u64(v.substr(slash + 1));
  // Some servers answer an empty tail as "S-(S-1)".
  if (!s || !e || !t || *e + 1 < *s) return std::nullopt;
  return ContentRange{*s, *e + 1, *t};
}

Result<void, std::string> take_get_body(GetResult& out, HttpResponse& resp, const std::optional<GetRange>& range) {
  if (resp.status == 206) {
    auto cr = resp.header("content-range");
    auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
    if (!parsed)
      return std::unexpected(fmt::format("partial answer with an unusable Content-Range '{}'", cr.value_or("")));
    if (resp.body.size() != parsed->end - parsed->start)
      return std::unexpected(fmt::format("partial answer of {} bytes for range {}-{}", resp.body.size(),
                                         parsed->start, parsed->end));
    out.meta.size = parsed->total;
    out.range_start = parsed->start;
    out.range_end = parsed->end;
    out.payload = Bytes(std::move(resp.body));
    return {};
  }
  uint64_t size = resp.body.size();
  out.meta.size = size;
  uint64_t start = 0, end = size;
  if (range) std::tie(start, end) = VELK_TRY(range->resolve(size));
  out.range_start = start;
  out.range_end = end;
  if (start == 0 && end == size)
    out.payload = Bytes(std::move(resp.body));
  else
    out.payload = Bytes(resp.body.substr(start, end - start));
  return {};
}

ObjectStoreResult<void> take_get_answer(std::string_view store, GetResult& out, HttpResponse& resp, bool head,
                                        const std::optional<GetRange>& range) {
  if (!head) {
    auto taken = take_get_body(out, resp, range);
    if (!taken) return std::unexpected(ObjectStoreError::generic(std::string(store), taken.error()));
    return {};
  }
  uint64_t start = 0, end = out.meta.size;
  if (range) {
    auto resolved = range->resolve(out.meta.size);
    if (!resolved) return std::unexpected(ObjectStoreError::generic(std::string(store), resolved.error()));
    std::tie(start, end) = *resolved;
  }
  out.range_start = start;
  out.range_end = end;
  return {};
}

ObjectStoreResult<ObjectPath> listed_path(std::string_view store, std::string_view key) {
  auto p = ObjectPath::parse(key);
  if (!p)
    return std::unexpected(ObjectStoreError{ObjectStoreError::Kind::InvalidPath, std::string(store), std::string(key),
                                            fmt::format("{}: {}", key, p.error().message)});
  return std::move(*p);
}

void add_common_prefix(std::string_view store, std::string prefix, std::vector<ObjectStoreResult<ObjectMeta>>& items,
                       std::vector<ObjectPath>& prefixes) {
  auto p = listed_path(store, trim_trailing_slashes(std::move(prefix)));
  if (p)
    prefixes.push_back(std::move(*p));
  else
    items.emplace_back(std::unexpected(std::move(p).error()));
}

}  // namespace velk::cloud
