#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"
#include "core/result.h"

namespace velk {

// The error of opening a store URI. Texts quote the URI with any user-info
// ("user:secret@") replaced by "***@".
struct StoreUriError {
  enum class Kind { UnsupportedScheme, InvalidUri, MissingParameter, BadNamespace, Backend };

  Kind kind = Kind::InvalidUri;
  std::string uri;             // redacted
  std::string reason;          // InvalidUri, BadNamespace
  std::string parameter;       // MissingParameter: always "ns"
  std::string namespace_name;  // BadNamespace
  std::string source;          // Backend: the back end's error text

  static StoreUriError unsupported_scheme(std::string_view uri);
  static StoreUriError invalid_uri(std::string_view uri, std::string reason);
  static StoreUriError missing_parameter(std::string_view uri, std::string parameter);
  static StoreUriError bad_namespace(std::string namespace_name, std::string reason);
  static StoreUriError backend(std::string_view uri, std::string source);

  std::string to_string() const;
  bool operator==(const StoreUriError&) const = default;
};

enum class StoreScheme { Memory, File, S3, Gcs, Azure };

// A parsed store URI: everything the back end needs, with every check but
// the opening itself done.
struct StoreUri {
  StoreScheme scheme = StoreScheme::Memory;
  std::string uri;  // as given (unredacted; never shown)
  std::string namespace_name;
  std::string prefix;     // final handle prefix (empty for memory and file)
  std::string directory;  // file: the directory path, verbatim
  std::string bucket;     // s3, gs: bucket; az: storage account
  std::string container;  // az
  std::optional<std::string> region;           // s3
  std::optional<std::string> endpoint;         // s3, az
  std::optional<std::string> service_account;  // gs
  bool allow_http = false;                     // s3, az: true only when asked
  bool use_emulator = false;                   // az
};

// Steps of opening that need no back end, in the order a URI is checked.
Result<StoreUri, StoreUriError> parse_store_uri(std::string_view uri);

// 1..=63 bytes of [a-z0-9-], starting with [a-z0-9]; else InvalidId.
CoreResult<std::string> validate_namespace(std::string_view ns);

// The URI with the user-info of its authority replaced by "***".
std::string redact_uri(std::string_view uri);

}  // namespace velk
