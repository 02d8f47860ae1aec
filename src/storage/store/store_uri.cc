#include "storage/store/store_uri.h"

#include <fmt/format.h>

#include "core/text.h"
#include "storage/store/url.h"

namespace velk {

// ---- errors ----

StoreUriError StoreUriError::unsupported_scheme(std::string_view uri) {
  StoreUriError e;
  e.kind = Kind::UnsupportedScheme;
  e.uri = redact_uri(uri);
  return e;
}
StoreUriError StoreUriError::invalid_uri(std::string_view uri, std::string reason) {
  StoreUriError e;
  e.kind = Kind::InvalidUri;
  e.uri = redact_uri(uri);
  e.reason = std::move(reason);
  return e;
}
StoreUriError StoreUriError::missing_parameter(std::string_view uri, std::string parameter) {
  StoreUriError e;
  e.kind = Kind::MissingParameter;
  e.uri = redact_uri(uri);
  e.parameter = std::move(parameter);
  return e;
}
StoreUriError StoreUriError::bad_namespace(std::string namespace_name, std::string reason) {
  StoreUriError e;
  e.kind = Kind::BadNamespace;
  e.namespace_name = std::move(namespace_name);
  e.reason = std::move(reason);
  return e;
}
StoreUriError StoreUriError::backend(std::string_view uri, std::string source) {
  StoreUriError e;
  e.kind = Kind::Backend;
  e.uri = redact_uri(uri);
  e.source = std::move(source);
  return e;
}

// Every quoted input is clipped: a URI may be arbitrarily long.
std::string StoreUriError::to_string() const {
  switch (kind) {
    case Kind::UnsupportedScheme:
      return fmt::format(
          "unsupported URI scheme '{}'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
          "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`",
          text::clip_input(uri));
    case Kind::InvalidUri: return fmt::format("invalid URI '{}': {}", text::clip_input(uri), reason);
    case Kind::MissingParameter: return fmt::format("URI '{}' is missing required parameter: {}", text::clip_input(uri),
                                                 text::clip_input(parameter));
    case Kind::BadNamespace: return fmt::format("bad namespace '{}': {}", text::clip_input(namespace_name), reason);
    case Kind::Backend: return fmt::format("failed to open backend for '{}': {}", text::clip_input(uri), source);
  }
  return reason;
}

std::string redact_uri(std::string_view uri) {
  std::string out;
  // A NUL byte would end the message wherever it is taken as a C string.
  for (char c : url::redact_user_info(uri)) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  // A query value may hold a percent-encoded URL ("endpoint=http%3A%2F%2F...")
  // that the scan above cannot see into: such a value is shown decoded, with
  // its user-info replaced.
  auto q = out.find('?');
  if (q == std::string::npos) return out;
  std::string_view query = std::string_view(out).substr(q + 1);
  std::string rebuilt = out.substr(0, q + 1);
  bool changed = false;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string decoded = url::percent_decode(piece.substr(eq + 1));
      std::string redacted = url::redact_user_info(decoded);
      if (redacted != decoded) {
        rebuilt.append(piece.substr(0, eq + 1)).append(redacted);
        changed = true;
      } else {
        rebuilt.append(piece);
      }
    } else {
      rebuilt.append(piece);
    }
    if (amp < query.size()) rebuilt += '&';
    start = amp + 1;
  }
  return changed ? rebuilt : out;
}

// ---- namespace ----

CoreResult<std::string> validate_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 63)
    return std::unexpected(CoreError::invalid_id(fmt::format("namespace '{}' has invalid length (1..=63)", text::clip_input(ns))));
  auto ok_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!ok_start(ns[0]))
    return std::unexpected(CoreError::invalid_id(fmt::format("namespace '{}' must start with [a-z0-9]", text::clip_input(ns))));
  for (size_t i = 0; i < ns.size();) {
    size_t at = i;
    char32_t cp = text::next_code_point(ns, i);
    if (cp < 0x80 && (ok_start(static_cast<char>(cp)) || cp == '-')) continue;
    std::string ch;
    if (cp == 0xFFFD && !(i - at == 3))
      ch = "\xEF\xBF\xBD";  // an invalid byte shows as the replacement character
    else
      ch = std::string(ns.substr(at, i - at));
    return std::unexpected(CoreError::invalid_id(
        fmt::format("namespace '{}' contains invalid char '{}' (allowed: [a-z0-9-])", text::clip_input(ns), ch)));
  }
  return std::string(ns);
}

// ---- parsing ----

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }

bool truthy(std::string_view v) { return v == "1" || v == "yes" || v == "true"; }

// Applies the query keys of `scheme` to `out`; returns whether a namespace
// was given.
bool apply_query(std::string_view query, StoreScheme scheme, StoreUri& out) {
  bool has_ns = false;
  for (auto& [name, value] : url::parse_form_urlencoded(query)) {
    if (name == "ns" || name == "namespace") {
      out.namespace_name = value;
      has_ns = true;
    } else if (name == "region" && scheme == StoreScheme::S3) {
      out.region = value;
    } else if (name == "endpoint" && (scheme == StoreScheme::S3 || scheme == StoreScheme::Azure)) {
      out.endpoint = value;
    } else if (name == "allow_http" && (scheme == StoreScheme::S3 || scheme == StoreScheme::Azure)) {
      out.allow_http = truthy(value);
    } else if (name == "use_emulator" && scheme == StoreScheme::Azure) {
      out.use_emulator = truthy(value);
    } else if (name == "service_account" && scheme == StoreScheme::Gcs) {
      out.service_account = value;
    }
  }
  return has_ns;
}

Result<void, StoreUriError> check_namespace(const std::string& ns) {
  auto v = validate_namespace(ns);
  if (!v) return std::unexpected(StoreUriError::bad_namespace(ns, v.error().to_string()));
  return {};
}

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<StoreUri, StoreUriError> parse_store_uri(std::string_view uri) {
  StoreUri out;
  out.uri = std::string(uri);

  if (starts_with(uri, "memory://")) {
    out.scheme = StoreScheme::Memory;
    std::string_view ns = uri.substr(9);
    if (ns.empty())
      return std::unexpected(StoreUriError::invalid_uri(uri, "memory:// requires a namespace (e.g. memory://acme)"));
    out.namespace_name = std::string(ns);
    VELK_TRY(check_namespace(out.namespace_name));
    return out;
  }

  if (starts_with(uri, "file://")) {
    out.scheme = StoreScheme::File;
    std::string_view rest = uri.substr(7);
    if (rest.empty())
      return std::unexpected(StoreUriError::invalid_uri(
          uri, "file:// requires a directory path (e.g. file:///var/lib/velkdb?ns=acme or file://./data?ns=acme)"));
    auto q = rest.find('?');
    if (q == 0) return std::unexpected(StoreUriError::invalid_uri(uri, "file:// path is empty"));
    out.directory = std::string(rest.substr(0, q));
    // The system calls would see the path only up to a NUL byte: another
    // directory than the one written.
    if (out.directory.find('\0') != std::string::npos)
      return std::unexpected(StoreUriError::invalid_uri(uri, "file:// path contains a NUL byte"));
    // "user:password@" would become part of a relative directory name (and
    // be shown wherever the store is); a local directory takes no credentials.
    std::string_view authority = std::string_view(out.directory).substr(0, out.directory.find('/'));
    if (authority.find('@') != std::string_view::npos)
      return std::unexpected(
          StoreUriError::invalid_uri(uri, "file:// takes no user-info (user:password@): a local directory has no login"));
    bool has_ns = q != std::string_view::npos && apply_query(rest.substr(q + 1), out.scheme, out);
    if (!has_ns) return std::unexpected(StoreUriError::missing_parameter(uri, "ns"));
    VELK_TRY(check_namespace(out.namespace_name));
    return out;
  }

  std::string_view scheme_name;
  if (starts_with(uri, "s3://")) {
    out.scheme = StoreScheme::S3;
    scheme_name = "s3";
  } else if (starts_with(uri, "gs://")) {
    out.scheme = StoreScheme::Gcs;
    scheme_name = "gs";
  } else if (starts_with(uri, "az://")) {
    out.scheme = StoreScheme::Azure;
    scheme_name = "az";
  } else {
    return std::unexpected(StoreUriError::unsupported_scheme(uri));
  }

  auto parsed = url::parse(uri);
  if (!parsed) return std::unexpected(StoreUriError::invalid_uri(uri, parsed.error()));
  if (!parsed->host || parsed->host->empty()) {
    std::string reason = out.scheme == StoreScheme::Azure ? "az:// requires a storage account"
                                                          : fmt::format("{}:// requires a bucket name", scheme_name);
    return std::unexpected(StoreUriError::invalid_uri(uri, std::move(reason)));
  }
  out.bucket = *parsed->host;
  std::string_view path = parsed->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  std::string prefix_text;
  if (out.scheme == StoreScheme::Azure) {
    auto slash = path.find('/');
    out.container = std::string(path.substr(0, slash));
    if (path.empty())
      return std::unexpected(
          StoreUriError::invalid_uri(uri, "az:// requires a container: `az://<account>/<container>?ns=<ns>`"));
    prefix_text = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash + 1));
  } else {
    prefix_text = std::string(path);
  }
  if (prefix_text.empty()) prefix_text = "tenants";

  bool has_ns = parsed->query && apply_query(*parsed->query, out.scheme, out);
  if (!has_ns) return std::unexpected(StoreUriError::missing_parameter(uri, "ns"));
  VELK_TRY(check_namespace(out.namespace_name));
  out.prefix = trim_slashes(prefix_text);
  return out;
}

}  // namespace velk
