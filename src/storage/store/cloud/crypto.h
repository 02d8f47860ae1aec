#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velk::cloud {

// Raw digests and MACs (binary strings) and their text forms.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string md5(std::string_view data);
std::string hex(std::string_view bytes);
std::string base64url(std::string_view bytes);  // no padding

// RSASSA-PKCS1-v1_5 with SHA-256 over `data`, with a PEM private key (PKCS#8
// or PKCS#1). The error text never quotes the key.
Result<std::string, std::string> rsa_sha256_sign(std::string_view pem_private_key, std::string_view data);

}  // namespace velk::cloud
