#include "storage/store/cloud/sigv4.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "storage/store/cloud/crypto.h"

namespace velk::cloud {

namespace {

// Trims and folds inner runs of spaces, as the canonical form requires.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t i = 0;
  while (i <= query.size() && !query.empty()) {
    size_t amp = query.find('&', i);
    std::string_view piece = query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      // Re-encode after decoding so both "a%2Fb" and "a/b" sign alike.
      std::string name = uri_encode(uri_decode(piece.substr(0, eq)), false);
      std::string value = eq == std::string_view::npos ? "" : uri_encode(uri_decode(piece.substr(eq + 1)), false);
      params.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

}  // namespace

std::string amz_date_now() { return utc_now("%Y%m%dT%H%M%SZ"); }

Result<void, std::string> sigv4_sign(HttpRequest& req, const AwsCredentials& creds, std::string_view region,
                                     std::string_view service, std::string_view amz_date,
                                     std::string_view payload_hash) {
  auto url = VELK_TRY(split_url(req.url));
  if (amz_date.size() != 16) return std::unexpected(std::string("bad signing time"));
  req.set_header("Host", url.authority);
  req.set_header("x-amz-date", std::string(amz_date));
  if (!req.header("x-amz-content-sha256")) req.set_header("x-amz-content-sha256", std::string(payload_hash));
  if (creds.session_token) req.set_header("x-amz-security-token", *creds.session_token);
  std::string hash(req.header("x-amz-content-sha256").value_or(payload_hash));

  std::vector<std::pair<std::string, std::string>> headers;
  for (auto& [k, v] : req.headers) {
    if (v.empty()) continue;  // not sent
    std::string name = ascii_lower(k);
    if (name == "authorization" || name == "expect") continue;
    headers.emplace_back(std::move(name), canonical_value(v));
  }
  std::sort(headers.begin(), headers.end());
  std::string canonical_headers, signed_headers;
  for (size_t k = 0; k < headers.size(); ++k) {
    // Repeated names join with commas.
    if (k > 0 && headers[k].first == headers[k - 1].first) {
      canonical_headers.pop_back();
      canonical_headers += "," + headers[k].second + "\n";
      continue;
    }
    canonical_headers += headers[k].first + ":" + headers[k].second + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += headers[k].first;
  }

  std::string canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, url.path,
                                              canonical_query(url.query), canonical_headers, signed_headers, hash);
  std::string_view date = amz_date.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  std::string string_to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope, sha256_hex(canonical_request));
  std::string key = hmac_sha256("AWS4" + creds.secret_access_key, date);
  key = hmac_sha256(key, region);
  key = hmac_sha256(key, service);
  key = hmac_sha256(key, "aws4_request");
  std::string signature = hex(hmac_sha256(key, string_to_sign));
  req.set_header("Authorization", fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                              creds.access_key_id, scope, signed_headers, signature));
  return {};
}

}  // namespace velk::cloud
