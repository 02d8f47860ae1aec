#include "storage/store/cloud/gcs_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "storage/store/cloud/cloud_common.h"
#include "storage/store/cloud/crypto.h"
#include "storage/store/cloud/upload_parts.h"
#include "storage/store/url.h"

namespace velk::cloud {

namespace {

constexpr const char* kStore = GcsStore::kStoreName;
// A token is replaced this long before it expires, so no request carries
// one that runs out in flight.
constexpr auto kTokenMargin = std::chrono::minutes(5);
constexpr size_t kComposeLimit = 32;  // sources per compose request

ObjectStoreError generic(std::string msg) { return ObjectStoreError::generic(kStore, std::move(msg)); }

std::string json_str(std::string_view s) {
  std::string out;
  json::write_str(s, out);
  return out;
}

// The members of a JSON object that a caller wants, as text (strings as
// decoded, numbers as written); every other member is skipped.
struct Fields {
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> get(std::string_view k) const {
    auto it = values.find(k);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

json::JsonResult<std::string> read_scalar_text(json::Reader& r) {
  switch (r.peek()) {
    case json::Kind::String: return r.read_string();
    case json::Kind::Number: {
      auto n = VELK_TRY(r.read_number());
      if (n.type == json::Number::Type::U64) return std::to_string(n.u);
      if (n.type == json::Number::Type::I64) return std::to_string(n.i);
      return fmt::format("{}", n.f);
    }
    case json::Kind::Bool: return std::string(VELK_TRY(r.read_bool()) ? "true" : "false");
    default: VELK_TRY(r.skip_value()); return std::string();
  }
}

json::JsonResult<Fields> read_fields(json::Reader& r, std::initializer_list<std::string_view> wanted) {
  Fields out;
  VELK_TRY(r.begin_object());
  for (;;) {
    auto key = VELK_TRY(r.next_key());
    if (!key) break;
    if (std::find(wanted.begin(), wanted.end(), *key) != wanted.end()) {
      std::string k(*key);
      out.values[k] = VELK_TRY(read_scalar_text(r));
    } else {
      VELK_TRY(r.skip_value());
    }
  }
  return out;
}

struct ObjectInfo {
  std::string name;
  uint64_t size = 0;
  std::string generation;
};

json::JsonResult<ObjectInfo> read_object(json::Reader& r) {
  auto f = VELK_TRY(read_fields(r, {"name", "size", "generation"}));
  ObjectInfo o;
  o.name = f.get("name").value_or("");
  o.size = parse_u64(f.get("size").value_or("0")).value_or(0);
  o.generation = f.get("generation").value_or("");
  return o;
}

Result<ObjectInfo, std::string> parse_object(std::string_view body) {
  json::Reader r(body);
  auto o = read_object(r);
  if (!o) return std::unexpected("bad object resource: " + o.error().message);
  if (o->generation.empty()) return std::unexpected(std::string("object resource without a generation"));
  return std::move(*o);
}

// The service's message from an error answer.
std::string error_detail(const HttpResponse& resp) {
  json::Reader r(resp.body);
  if (r.peek() != json::Kind::Object || !r.begin_object()) return {};
  for (;;) {
    auto key = r.next_key();
    if (!key || !*key) return {};
    if (**key == "error") {
      if (r.peek() == json::Kind::String) return r.read_string().value_or("");
      auto f = read_fields(r, {"message"});
      return f ? f->get("message").value_or("") : "";
    }
    if (!r.skip_value()) return {};
  }
}

PutResult put_result(const ObjectInfo& o) { return PutResult{o.generation, o.generation}; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string random_hex(size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (size_t i = 0; i < bytes; i += 8) out += fmt::format("{:016x}", rng());
  out.resize(bytes * 2);
  return out;
}

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- credentials ----

Result<GcsServiceAccount, std::string> parse_service_account(std::string_view text) {
  json::Reader r(text);
  auto f = read_fields(r, {"type", "client_email", "private_key", "private_key_id", "token_uri", "project_id"});
  json::JsonResult<void> done = f ? r.finish() : json::JsonResult<void>(std::unexpected(f.error()));
  // Only the position: a parser message could quote part of the key.
  if (!done)
    return std::unexpected(fmt::format("the service account key is not a JSON object (line {} column {})",
                                       done.error().line, done.error().column));
  auto type = f->get("type");
  if (type && *type != "service_account")
    return std::unexpected(fmt::format("unsupported credentials type '{}': a service account key is needed", *type));
  GcsServiceAccount a;
  a.client_email = f->get("client_email").value_or("");
  a.private_key = f->get("private_key").value_or("");
  a.private_key_id = f->get("private_key_id").value_or("");
  a.token_uri = f->get("token_uri").value_or(std::string(kGcsDefaultTokenUri));
  a.project_id = f->get("project_id").value_or("");
  if (a.client_email.empty()) return std::unexpected(std::string("the service account key has no client_email"));
  if (a.private_key.empty()) return std::unexpected(std::string("the service account key has no private_key"));
  return a;
}

Result<std::string, std::string> gcs_jwt_assertion(const GcsServiceAccount& account, int64_t now) {
  std::string header = R"({"alg":"RS256","typ":"JWT")";
  if (!account.private_key_id.empty()) header += ",\"kid\":" + json_str(account.private_key_id);
  header += "}";
  std::string claims = fmt::format(R"({{"iss":{},"scope":{},"aud":{},"iat":{},"exp":{}}})",
                                   json_str(account.client_email), json_str(kGcsScope),
                                   json_str(account.token_uri), now, now + 3600);
  std::string signing_input = base64url(header) + "." + base64url(claims);
  auto sig = VELK_TRY(rsa_sha256_sign(account.private_key, signing_input));
  return signing_input + "." + base64url(sig);
}

GcsConfig GcsConfig::from_env() {
  GcsConfig c;
  c.service_account_path = env_value("GOOGLE_SERVICE_ACCOUNT");
  if (!c.service_account_path) c.service_account_path = env_value("GOOGLE_SERVICE_ACCOUNT_PATH");
  if (!c.service_account_path) c.service_account_path = env_value("GOOGLE_APPLICATION_CREDENTIALS");
  c.service_account_key = env_value("GOOGLE_SERVICE_ACCOUNT_KEY");
  if (auto host = env_value("STORAGE_EMULATOR_HOST")) {
    c.use_emulator = true;
    c.endpoint = host->find("://") == std::string::npos ? "http://" + *host : *host;
  }
  return c;
}

ObjectStoreResult<std::shared_ptr<GcsStore>> build_gcs_store(GcsConfig config) {
  if (config.bucket.empty()) return std::unexpected(generic("missing bucket name"));
  std::string base = trim_trailing_slashes(config.endpoint.value_or(std::string(kGcsDefaultEndpoint)));
  // The emulator was named explicitly by its variable, so http to it is asked for.
  if (config.use_emulator) config.allow_http = true;
  VELK_TRY(check_endpoint(kStore, base, config.allow_http));

  std::optional<GcsServiceAccount> account;
  if (!config.use_emulator) {
    std::string key_text;
    std::string source = "GOOGLE_SERVICE_ACCOUNT_KEY";
    if (config.service_account_key) {
      key_text = *config.service_account_key;
    } else if (config.service_account_path) {
      source = fmt::format("service account file '{}'", *config.service_account_path);
      std::ifstream in(*config.service_account_path, std::ios::binary);
      if (!in)
        return std::unexpected(generic(fmt::format("cannot read {}: {}", source, std::strerror(errno))));
      std::ostringstream ss;
      ss << in.rdbuf();
      key_text = ss.str();
    } else {
      return std::unexpected(generic(
          "no Google credentials: set GOOGLE_APPLICATION_CREDENTIALS (or GOOGLE_SERVICE_ACCOUNT) to a service "
          "account key file, give the URI key service_account, or set STORAGE_EMULATOR_HOST"));
    }
    auto parsed = parse_service_account(key_text);
    if (!parsed) return std::unexpected(generic(fmt::format("{}: {}", source, parsed.error())));
    // Fail now, not at the first request, when the key cannot sign.
    if (auto s = rsa_sha256_sign(parsed->private_key, "probe"); !s)
      return std::unexpected(generic(fmt::format("{}: {}", source, s.error())));
    auto token_url = split_url(parsed->token_uri);
    if (!token_url || (token_url->scheme != "https" && !(token_url->scheme == "http" && config.allow_http)))
      return std::unexpected(generic(fmt::format("{}: token_uri '{}' is not an https URL", source, parsed->token_uri)));
    account = std::move(*parsed);
  }
  return std::make_shared<GcsStore>(std::move(config), std::move(base), std::move(account));
}

// ---- store ----

GcsStore::GcsStore(GcsConfig config, std::string base_url, std::optional<GcsServiceAccount> account)
    : CloudStore(kStoreName, HttpClient::Options{.allow_http = config.allow_http}),
      config_(std::move(config)),
      base_url_(std::move(base_url)),
      account_(std::move(account)) {}

std::string GcsStore::display() const { return fmt::format("GoogleCloudStorage({})", config_.bucket); }

std::string GcsStore::debug() const {
  return fmt::format("GoogleCloudStorage {{ bucket: {}, endpoint: {}, emulator: {}, client_email: {} }}",
                     config_.bucket, velk::url::redact_user_info(base_url_), config_.use_emulator,
                     account_ ? account_->client_email : std::string("none"));
}

uint64_t GcsStore::tokens_fetched() const {
  std::lock_guard lock(token_mu_);
  return tokens_fetched_;
}

std::string GcsStore::object_url(std::string_view name) const {
  return fmt::format("{}/storage/v1/b/{}/o/{}", base_url_, uri_encode(config_.bucket, false), uri_encode(name, false));
}

Result<std::string, std::string> GcsStore::access_token() {
  // Held across the exchange: concurrent requests wait for one token
  // instead of each fetching their own.
  std::lock_guard lock(token_mu_);
  auto now = std::chrono::steady_clock::now();
  if (!token_.empty() && now + kTokenMargin < token_expiry_) return token_;
  auto assertion = gcs_jwt_assertion(*account_, unix_now());
  if (!assertion) return std::unexpected("cannot sign the token request: " + assertion.error());
  std::string body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *assertion;
  HttpRequest req;
  req.method = "POST";
  req.url = account_->token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = body;
  auto r = http_.send(std::move(req));
  if (!r) return std::unexpected("access token request failed: " + r.error().message);
  json::Reader reader(r->body);
  auto f = read_fields(reader, {"access_token", "expires_in", "error", "error_description"});
  if (!r->ok()) {
    std::string detail = f ? f->get("error_description").value_or(f->get("error").value_or("")) : "";
    return std::unexpected(fmt::format("access token request failed with HTTP status {}{}{}", r->status,
                                       detail.empty() ? "" : ": ", detail));
  }
  if (!f || !f->get("access_token") || f->get("access_token")->empty())
    return std::unexpected(std::string("access token answer without an access_token"));
  token_ = *f->get("access_token");
  uint64_t secs = parse_u64(f->get("expires_in").value_or("3600")).value_or(3600);
  token_expiry_ = now + std::chrono::seconds(secs);
  ++tokens_fetched_;
  return token_;
}

Result<HttpResponse, HttpError> GcsStore::request(std::string method, std::string url, HeaderList headers,
                                                  std::string_view body, const runtime::CancellationToken* cancel,
                                                  bool idempotent) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = body;
  req.idempotent = idempotent;
  if (!account_) return http_.send(std::move(req), {}, cancel);
  auto r = http_.send(
      std::move(req),
      [&](HttpRequest& rq) -> Result<void, std::string> {
        auto token = VELK_TRY(access_token());
        rq.set_header("Authorization", "Bearer " + token);
        return {};
      },
      cancel);
  if (r && r->status == 401) {
    // A revoked or expired token: the next request fetches a new one.
    std::lock_guard lock(token_mu_);
    token_.clear();
  }
  return r;
}

ObjectStoreResult<void> GcsStore::create_bucket(std::string_view project) {
  std::string p = account_ && !account_->project_id.empty() ? account_->project_id : std::string(project);
  std::string body = "{\"name\":" + json_str(config_.bucket) + "}";
  auto r = request("POST", fmt::format("{}/storage/v1/b?project={}", base_url_, uri_encode(p, false)),
                   {{"Content-Type", "application/json"}}, body);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->ok() || r->status == 409) return {};
  return std::unexpected(status_error(kStore, nullptr, r->status, error_detail(*r)));
}

ObjectStoreResult<PutResult> GcsStore::upload(const std::string& name, std::string_view payload,
                                              std::optional<std::string> if_generation, bool idempotent,
                                              const runtime::CancellationToken* cancel, long& status,
                                              std::string& detail) {
  // A multipart upload (metadata, then the bytes): the simple media upload
  // is not honoured with preconditions everywhere.
  std::string boundary;
  do boundary = "velk-" + random_hex(16);
  while (payload.find(boundary) != std::string_view::npos);
  std::string body;
  body.reserve(payload.size() + 256);
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
  body += "{\"name\":" + json_str(name) + ",\"contentType\":\"application/octet-stream\"}\r\n";
  body += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  body.append(payload);
  body += "\r\n--" + boundary + "--\r\n";
  std::string url = fmt::format("{}/upload/storage/v1/b/{}/o?uploadType=multipart", base_url_,
                                uri_encode(config_.bucket, false));
  if (if_generation) url += "&ifGenerationMatch=" + *if_generation;
  auto r = request("POST", std::move(url), {{"Content-Type", "multipart/related; boundary=" + boundary}}, body,
                   cancel, idempotent);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  status = r->status;
  if (!r->ok()) {
    detail = error_detail(*r);
    return std::unexpected(generic(""));  // the caller maps the status
  }
  auto o = parse_object(r->body);
  if (!o) return std::unexpected(generic(o.error()));
  return put_result(*o);
}

ObjectStoreResult<PutResult> GcsStore::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  std::optional<std::string> gen;
  switch (opts.mode) {
    case PutMode::Overwrite: break;
    case PutMode::Create: gen = "0"; break;
    case PutMode::Update: {
      const auto& e = opts.expected;
      if (!e.e_tag && !e.version)
        return std::unexpected(generic("a conditional update on GCS needs an e_tag or a version (the generation)"));
      // Both name the generation; a pair that disagrees, or a text that is no
      // generation, matches no object.
      const std::string& want = e.version ? *e.version : *e.e_tag;
      if ((e.e_tag && e.version && *e.e_tag != *e.version) || !all_digits(want) || want == "0")
        return std::unexpected(
            ObjectStoreError::precondition(path.as_str(), cas_failed_message(e, std::nullopt, std::nullopt)));
      gen = want;
      break;
    }
  }
  long status = 0;
  std::string detail;
  auto r = upload(path.as_str(), payload.view(), gen, opts.mode == PutMode::Overwrite, opts.cancel, status, detail);
  if (r || status == 0) return r;
  return std::unexpected(put_error(kStore, path, opts, status, detail, {412}, {412, 404}));
}

ObjectStoreResult<GetResult> GcsStore::get_opts(const ObjectPath& path, const GetOptions& opts) {
  auto plan = plan_range(opts.range);
  if (!plan) return std::unexpected(generic(plan.error()));
  bool head = opts.head || plan->empty;
  std::string url = object_url(path.as_str());
  std::vector<std::string> query;
  if (!head) query.push_back("alt=media");
  if (opts.version) query.push_back("generation=" + uri_encode(*opts.version, false));
  // The service checks these when it can; the answer's generation is checked
  // below either way.
  if (opts.if_match && all_digits(*opts.if_match)) query.push_back("ifGenerationMatch=" + *opts.if_match);
  if (opts.if_none_match && all_digits(*opts.if_none_match))
    query.push_back("ifGenerationNotMatch=" + *opts.if_none_match);
  for (size_t i = 0; i < query.size(); ++i) url += (i ? "&" : "?") + query[i];
  HeaderList headers;
  if (!head && plan->header) headers.emplace_back("Range", *plan->header);
  auto r = request("GET", std::move(url), std::move(headers), {});
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->status == 416) return unsatisfiable_range(path, opts);
  if (r->status == 304)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str(), "generation matches"));
  if (!r->ok()) return std::unexpected(status_error(kStore, &path, r->status, error_detail(*r)));

  GetResult out;
  out.meta.location = path;
  if (head) {
    auto o = parse_object(r->body);
    if (!o) return std::unexpected(generic(o.error()));
    out.meta.size = o->size;
    out.meta.e_tag = out.meta.version = o->generation;
  } else {
    auto g = r->header("x-goog-generation");
    if (!g) return std::unexpected(generic("download answer without an x-goog-generation header"));
    out.meta.e_tag = out.meta.version = std::string(*g);
  }
  VELK_TRY(take_get_answer(kStore, out, *r, head, opts.range));
  if (opts.if_match && out.meta.e_tag != *opts.if_match)
    return std::unexpected(ObjectStoreError::precondition(
        path.as_str(), fmt::format("e_tag {} does not match {}", *opts.if_match, *out.meta.e_tag)));
  if (opts.if_none_match && out.meta.e_tag == *opts.if_none_match)
    return std::unexpected(ObjectStoreError::not_modified(path.as_str(), fmt::format("e_tag {} matches", *out.meta.e_tag)));
  return out;
}

ObjectStoreResult<void> GcsStore::delete_name(const std::string& name) {
  auto r = request("DELETE", object_url(name), {}, {});
  if (r && r->ok()) return {};
  auto p = listed_path(kStore, name);
  return check_answer(kStore, r, p ? &*p : nullptr, error_detail);
}

ObjectStoreResult<void> GcsStore::delete_object(const ObjectPath& path) { return delete_name(path.as_str()); }

void GcsStore::list_pages(const ObjectPath& prefix, const std::optional<std::string>& start, bool delimited,
                          std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) {
  std::string name_prefix = prefix.empty() ? "" : prefix.as_str() + "/";
  std::vector<ObjectMeta> found;
  std::set<std::string> seen_prefixes;
  std::optional<std::string> token;
  for (;;) {
    std::string url = fmt::format("{}/storage/v1/b/{}/o?maxResults=1000", base_url_, uri_encode(config_.bucket, false));
    if (!name_prefix.empty()) url += "&prefix=" + uri_encode(name_prefix, false);
    if (delimited) url += "&delimiter=%2F";
    if (start) url += "&startOffset=" + uri_encode(*start, false);
    if (token) url += "&pageToken=" + uri_encode(*token, false);
    auto r = request("GET", std::move(url), {}, {});
    if (auto answered = check_answer(kStore, r, nullptr, error_detail); !answered) {
      items.emplace_back(std::unexpected(std::move(answered).error()));
      break;
    }
    json::Reader reader(r->body);
    std::optional<std::string> next;
    auto parsed = [&]() -> json::JsonResult<void> {
      VELK_TRY(reader.begin_object());
      for (;;) {
        auto key = VELK_TRY(reader.next_key());
        if (!key) return {};
        if (*key == "items") {
          VELK_TRY(reader.begin_array());
          while (VELK_TRY(reader.next_element())) {
            auto o = VELK_TRY(read_object(reader));
            auto p = listed_path(kStore, o.name);
            if (!p) {
              items.emplace_back(std::unexpected(std::move(p).error()));
              continue;
            }
            ObjectMeta m;
            m.location = std::move(*p);
            m.size = o.size;
            if (!o.generation.empty()) m.e_tag = m.version = o.generation;
            found.push_back(std::move(m));
          }
        } else if (*key == "prefixes") {
          VELK_TRY(reader.begin_array());
          while (VELK_TRY(reader.next_element())) seen_prefixes.insert(VELK_TRY(reader.read_string()));
        } else if (*key == "nextPageToken") {
          next = VELK_TRY(reader.read_string());
        } else {
          VELK_TRY(reader.skip_value());
        }
      }
    }();
    if (!parsed) {
      items.emplace_back(std::unexpected(generic("bad listing: " + parsed.error().message)));
      break;
    }
    if (!next || next->empty()) break;
    token = std::move(next);
  }
  // Pages are ordered by name, but a page may repeat a prefix of the one
  // before; keep the contract of one sorted entry each.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.location < b.location; });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) { return a.location == b.location; }),
              found.end());
  for (auto& m : found) items.emplace_back(std::move(m));
  if (prefixes)
    for (const std::string& cp : seen_prefixes) add_common_prefix(kStore, cp, items, *prefixes);
}

std::vector<ObjectStoreResult<ObjectMeta>> GcsStore::list_with_offset(const ObjectPath& prefix,
                                                                      const ObjectPath& offset) {
  // The service's start offset is inclusive; the filter drops the offset itself.
  return list_after(prefix, offset);
}

ObjectStoreResult<void> GcsStore::copy(const ObjectPath& from, const ObjectPath& to) {
  // A rewrite of a large object may take several calls.
  std::string base = fmt::format("{}/rewriteTo/b/{}/o/{}", object_url(from.as_str()), uri_encode(config_.bucket, false),
                                 uri_encode(to.as_str(), false));
  std::optional<std::string> token;
  for (int calls = 0; calls < 10'000; ++calls) {
    std::string url = token ? base + "?rewriteToken=" + uri_encode(*token, false) : base;
    auto r = request("POST", std::move(url), {{"Content-Type", ""}}, {});
    if (!r) return std::unexpected(transport_error(kStore, r.error()));
    if (r->status == 404) return std::unexpected(ObjectStoreError::not_found(from.as_str(), error_detail(*r)));
    if (!r->ok()) return std::unexpected(status_error(kStore, &to, r->status, error_detail(*r)));
    json::Reader reader(r->body);
    auto f = read_fields(reader, {"done", "rewriteToken"});
    if (!f) return std::unexpected(generic("bad rewrite answer: " + f.error().message));
    if (f->get("done") == "true") return {};
    auto next = f->get("rewriteToken");
    if (!next || next->empty()) return std::unexpected(generic("unfinished rewrite without a rewrite token"));
    token = std::move(next);
  }
  return std::unexpected(generic("rewrite did not finish"));
}

ObjectStoreResult<void> GcsStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  // Server-side copies are not held to their preconditions by every
  // service that speaks this API.
  return copy_by_create(from, to);
}

ObjectStoreResult<PutResult> GcsStore::compose(const std::vector<std::string>& sources, const std::string& dest) {
  std::string body = "{\"sourceObjects\":[";
  for (size_t i = 0; i < sources.size(); ++i) body += (i ? ",{\"name\":" : "{\"name\":") + json_str(sources[i]) + "}";
  body += "],\"destination\":{\"contentType\":\"application/octet-stream\"}}";
  auto r = request("POST", object_url(dest) + "/compose", {{"Content-Type", "application/json"}}, body);
  VELK_TRY(check_answer(kStore, r, nullptr, error_detail));
  auto o = parse_object(r->body);
  if (!o) return std::unexpected(generic(o.error()));
  return put_result(*o);
}

namespace {

// Parts are stored as objects of their own and composed on completion.
class GcsUpload final : public MultipartUpload {
 public:
  GcsUpload(std::shared_ptr<GcsStore> store, ObjectPath path)
      : store_(std::move(store)),
        path_(std::move(path)),
        folder_(fmt::format("{}/{}", GcsStore::kUploadFolder, random_hex(16))) {}

  ObjectStoreResult<void> put_part(uint64_t part_number, Bytes data) override {
    std::string name = fmt::format("{}/p{:010}", folder_, part_number);
    // Recorded first, so an abort racing this put still deletes it.
    VELK_TRY(parts_.add_if_open(part_number, name));
    long status = 0;
    std::string detail;
    auto r = store_->upload(name, data.view(), std::nullopt, true, nullptr, status, detail);
    // An abort that ran while this part was in flight could not delete it.
    if (parts_.aborted()) (void)store_->delete_name(name);
    if (!r && status != 0) return std::unexpected(status_error(kStore, &path_, status, detail));
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  ObjectStoreResult<PutResult> complete() override {
    auto parts = VELK_TRY(parts_.complete());
    std::vector<std::string> level;
    for (auto& [n, name] : parts) level.push_back(std::move(name));
    std::vector<std::string> temporaries = level;
    auto result = [&]() -> ObjectStoreResult<PutResult> {
      if (level.empty()) return store_->put_opts(path_, Bytes(), PutOptions::overwrite());
      // At most kComposeLimit sources per request: compose in rounds.
      for (int round = 0; level.size() > kComposeLimit; ++round) {
        std::vector<std::string> next;
        for (size_t at = 0; at < level.size(); at += kComposeLimit) {
          std::vector<std::string> group(level.begin() + at,
                                         level.begin() + std::min(level.size(), at + kComposeLimit));
          std::string name = fmt::format("{}/c{}-{:06}", folder_, round, at / kComposeLimit);
          temporaries.push_back(name);
          VELK_TRY(store_->compose(group, name));
          next.push_back(std::move(name));
        }
        level = std::move(next);
      }
      auto done = store_->compose(level, path_.as_str());
      if (!done) {
        auto e = std::move(done).error();
        if (e.path.empty()) e.path = path_.as_str();
        return std::unexpected(std::move(e));
      }
      return done;
    }();
    for (auto& name : temporaries) (void)store_->delete_name(name);
    return result;
  }

  ObjectStoreResult<void> abort() override {
    std::optional<ObjectStoreError> first;
    for (auto& name : parts_.abort()) {
      auto r = store_->delete_name(name);
      if (!r && r.error().kind != ObjectStoreError::Kind::NotFound && !first) first = r.error();
    }
    if (first) return std::unexpected(*first);
    return {};
  }

  std::string debug() const override { return fmt::format("GcsUpload {{ location: {} }}", path_.as_str()); }

 private:
  std::shared_ptr<GcsStore> store_;
  ObjectPath path_;
  std::string folder_;
  UploadParts parts_{kStore};
};

}  // namespace

ObjectStoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const ObjectPath& path) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<GcsUpload>(shared_from_this(), path));
}

}  // namespace velk::cloud
