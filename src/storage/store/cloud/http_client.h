#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/runtime/cancellation.h"

namespace velk::cloud {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // GET, HEAD, PUT, POST, DELETE
  std::string url;     // scheme://authority/path?query, already encoded
  // Sent in order. A header with an empty value is not sent and suppresses
  // any header of that name the transport would add on its own.
  HeaderList headers;
  std::string_view body;  // borrowed: must outlive send()
  // A request whose repetition could change the answer (a conditional write:
  // a retry after a lost answer would see its own first attempt) is retried
  // only when it surely never reached the service.
  bool idempotent = true;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names lower-cased
  std::string body;

  std::optional<std::string_view> header(std::string_view lower_name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

struct HttpError {
  enum class Kind { Transport, Refused, Cancelled };
  Kind kind = Kind::Transport;
  std::string message;  // never holds request headers or bodies
};

// Parts of a URL that signing needs.
struct UrlParts {
  std::string scheme;
  std::string authority;  // host[:port]
  std::string path;       // "/..." as encoded in the URL
  std::string query;      // without "?"
};
Result<UrlParts, std::string> split_url(std::string_view url);

// ASCII lower case, as header names compare.
std::string ascii_lower(std::string_view s);

// The current UTC time in a strftime `format` (signing dates).
std::string utc_now(const char* format);

// A thread-safe HTTP client over libcurl. Finished transfers return their
// easy handle to a pool, and each handle keeps its connections open, so the
// next request to the same host reuses a connection. TLS peer and host
// verification are always on; plain http is refused unless allowed.
class HttpClient {
 public:
  struct Options {
    bool allow_http = false;
    long connect_timeout_ms = 10'000;
    long low_speed_seconds = 60;  // abort a transfer stalled this long
    int max_attempts = 3;
  };

  explicit HttpClient(Options opts);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends once per attempt: transport failures, 429 and 5xx answers are
  // retried with backoff. `sign` runs before every attempt so each carries
  // a fresh signature.
  using Signer = std::function<Result<void, std::string>(HttpRequest&)>;
  Result<HttpResponse, HttpError> send(HttpRequest req, const Signer& sign = {},
                                       const runtime::CancellationToken* cancel = nullptr);

  bool allow_http() const { return opts_.allow_http; }
  // New connections opened so far (reused ones do not count).
  uint64_t connections_opened() const;

  struct Pool;

 private:
  Result<HttpResponse, HttpError> send_once(const HttpRequest& req, bool& retryable, bool& unsent);
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`), upper-case hex.
std::string uri_encode(std::string_view s, bool keep_slash);
std::string uri_decode(std::string_view s);

// Whether an http(s) URL's host is a loopback address.
bool is_loopback_url(std::string_view url);

}  // namespace velk::cloud
