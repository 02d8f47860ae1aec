#include "storage/store/cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "storage/store/url.h"

namespace velk::cloud {

namespace {

std::once_flag g_curl_init;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new response (after "100 Continue").
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    headers->emplace_back(ascii_lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

}  // namespace

void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view lower_name) const {
  for (auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string utc_now(const char* format) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

Result<UrlParts, std::string> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos)
    return std::unexpected(fmt::format("URL without a scheme: {}", velk::url::redact_user_info(url)));
  UrlParts p;
  p.scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto path_at = rest.find_first_of("/?");
  p.authority = std::string(rest.substr(0, path_at));
  if (p.authority.empty()) return std::unexpected(fmt::format("URL without a host: {}", velk::url::redact_user_info(url)));
  if (path_at == std::string_view::npos) {
    p.path = "/";
    return p;
  }
  rest = rest.substr(path_at);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (p.path.empty()) p.path = "/";
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

bool is_loopback_url(std::string_view url) {
  auto parts = split_url(url);
  if (!parts) return false;
  std::string_view host = parts->authority;
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[")) return host.starts_with("[::1]");
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view s) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
  std::atomic<uint64_t> connects{0};

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < 64) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(Options opts) : opts_(opts), pool_(std::make_unique<Pool>()) {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() = default;

uint64_t HttpClient::connections_opened() const { return pool_->connects.load(); }

Result<HttpResponse, HttpError> HttpClient::send(HttpRequest req, const Signer& sign,
                                                 const runtime::CancellationToken* cancel) {
  const bool https = req.url.size() >= 8 && iequals(std::string_view(req.url).substr(0, 8), "https://");
  const bool http = req.url.size() >= 7 && iequals(std::string_view(req.url).substr(0, 7), "http://");
  if (!https && !(http && opts_.allow_http))
    return std::unexpected(HttpError{HttpError::Kind::Refused,
                                     http ? "plain http is not allowed for this store (set allow_http=true)"
                                          : "only http and https URLs are supported"});
  HttpResponse last;
  HttpError last_err;
  for (int attempt = 0; attempt < std::max(1, opts_.max_attempts); ++attempt) {
    if (attempt > 0) {
      auto delay = std::chrono::milliseconds(50 << (attempt - 1));
      if (cancel ? cancel->sleep_for(delay) : (std::this_thread::sleep_for(delay), false))
        return std::unexpected(HttpError{HttpError::Kind::Cancelled, "operation cancelled"});
    }
    if (cancel && cancel->is_cancelled())
      return std::unexpected(HttpError{HttpError::Kind::Cancelled, "operation cancelled"});
    HttpRequest signed_req = req;
    if (sign) {
      auto s = sign(signed_req);
      if (!s) return std::unexpected(HttpError{HttpError::Kind::Transport, s.error()});
    }
    bool retryable = false, unsent = false;
    auto r = send_once(signed_req, retryable, unsent);
    if (r) {
      long st = r->status;
      bool unprocessed = st == 429 || st == 503;
      if (unprocessed || (req.idempotent && (st == 500 || st == 502 || st == 504))) {
        last = std::move(*r);
        continue;
      }
      return r;
    }
    if (!retryable || (!req.idempotent && !unsent)) return r;
    last_err = std::move(r).error();
    last.status = 0;
  }
  if (last.status != 0) return last;
  return std::unexpected(last_err);
}

Result<HttpResponse, HttpError> HttpClient::send_once(const HttpRequest& req, bool& retryable, bool& unsent) {
  CURL* h = pool_->take();
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Transport, "could not create an HTTP handle"});
  struct Return {
    Pool* pool;
    CURL* h;
    ~Return() { pool->give(h); }
  } give_back{pool_.get(), h};
  curl_easy_reset(h);

  HttpResponse resp;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, opts_.allow_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, opts_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, opts_.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);

  const std::string& m = req.method;
  bool has_body = m == "PUT" || m == "POST" || !req.body.empty();
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (has_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  curl_slist* list = nullptr;
  for (auto& [k, v] : req.headers) {
    std::string line = v.empty() ? k + ":" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // Keep the transport from adding headers that signatures do not cover.
  if (!req.header("content-type")) list = curl_slist_append(list, "Content-Type:");
  if (!req.header("expect")) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(list);
  long connects = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    pool_->connects.fetch_add(static_cast<uint64_t>(connects));
  if (rc != CURLE_OK) {
    retryable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                rc == CURLE_GOT_NOTHING || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT;
    unsent = rc == CURLE_COULDNT_CONNECT;
    auto parts = split_url(req.url);
    return std::unexpected(HttpError{
        HttpError::Kind::Transport,
        fmt::format("{} request to {} failed: {}", m,
                    parts ? velk::url::redact_user_info("x://" + parts->authority).substr(4) : std::string("?"),
                    curl_easy_strerror(rc))});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace velk::cloud
