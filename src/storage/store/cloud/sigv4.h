#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/store/cloud/http_client.h"

namespace velk::cloud {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// The payload hash of requests whose body is not hashed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// AWS Signature Version 4. Sets the host, x-amz-date and (with a session
// token) x-amz-security-token headers, then the authorization header over
// every header the request carries. The URL's path and query must already be
// encoded as the service expects them (each query name and value encoded).
// `amz_date` is "YYYYMMDDTHHMMSSZ" (UTC). x-amz-content-sha256 is set to
// `payload_hash` unless the request already carries one.
Result<void, std::string> sigv4_sign(HttpRequest& req, const AwsCredentials& creds, std::string_view region,
                                     std::string_view service, std::string_view amz_date,
                                     std::string_view payload_hash);

// The current UTC time as "YYYYMMDDTHHMMSSZ".
std::string amz_date_now();

}  // namespace velk::cloud
