#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// The part of URL parsing that store URIs need: URLs of non-special schemes
// with an authority ("s3://bucket/p?q"), parsed and serialised the way a
// standard URL parser does, and form-urlencoded query parsing.
namespace velk::url {

struct Url {
  std::string scheme;  // lower-cased, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // as serialised (percent-encoded), may be empty
  std::optional<uint16_t> port;
  std::string path;  // serialised: "" or "/" followed by segments
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses `input`. Only non-special schemes followed by "//" are accepted;
// the error is a short reason ("empty host", "invalid port number", ...).
Result<Url, std::string> parse(std::string_view input);

// application/x-www-form-urlencoded parsing: pieces split at "&" (empty ones
// skipped), name and value split at the first "=", "+" read as space, then
// percent-decoding, then invalid UTF-8 replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// Percent-decodes bytes ("%zz" stays as written).
std::string percent_decode(std::string_view s);

// `text` with the user-info of every URL in it ("scheme://user:pw@host")
// replaced by "***", for texts that are shown: messages, displays.
std::string redact_user_info(std::string_view text);

}  // namespace velk::url
