#include "storage/store/cloud/s3_store.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/base64.h"
#include "storage/store/cloud/cloud_common.h"
#include "storage/store/cloud/crypto.h"
#include "storage/store/cloud/upload_parts.h"
#include "storage/store/cloud/xml.h"
#include "storage/store/url.h"

namespace velk::cloud {

namespace {

constexpr const char* kStore = S3Store::kStoreName;

// Unversioned buckets answer the version id "null".
std::optional<std::string> version_of(const HttpResponse& r) {
  auto v = r.header("x-amz-version-id");
  if (!v || *v == "null") return std::nullopt;
  return std::string(*v);
}

ObjectMeta meta_from_headers(const ObjectPath& path, const HttpResponse& r) {
  ObjectMeta m;
  m.location = path;
  if (auto v = r.header("content-length")) m.size = parse_u64(*v).value_or(0);
  if (auto v = r.header("etag")) m.e_tag = std::string(*v);
  m.version = version_of(r);
  return m;
}

}  // namespace

S3Config S3Config::from_env() {
  S3Config c;
  if (auto v = env_value("AWS_ACCESS_KEY_ID")) c.credentials.access_key_id = *v;
  if (auto v = env_value("AWS_SECRET_ACCESS_KEY")) c.credentials.secret_access_key = *v;
  c.credentials.session_token = env_value("AWS_SESSION_TOKEN");
  if (auto v = env_value("AWS_REGION"))
    c.region = *v;
  else if (auto d = env_value("AWS_DEFAULT_REGION"))
    c.region = *d;
  c.endpoint = env_value("AWS_ENDPOINT_URL_S3");
  if (!c.endpoint) c.endpoint = env_value("AWS_ENDPOINT_URL");
  c.allow_http = env_flag("AWS_ALLOW_HTTP");
  c.skip_signature = env_flag("AWS_SKIP_SIGNATURE");
  return c;
}

ObjectStoreResult<std::shared_ptr<S3Store>> build_s3_store(S3Config config) {
  if (config.bucket.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "missing bucket name"));
  if (config.region.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "empty region"));
  std::string base;
  bool path_style = true;
  if (config.endpoint) {
    std::string ep = trim_trailing_slashes(*config.endpoint);
    VELK_TRY(check_endpoint(kStore, ep, config.allow_http));
    base = fmt::format("{}/{}", ep, uri_encode(config.bucket, false));
  } else {
    // Dotted bucket names do not match the wildcard certificate.
    path_style = config.bucket.find('.') != std::string::npos;
    base = path_style ? fmt::format("https://s3.{}.amazonaws.com/{}", config.region, uri_encode(config.bucket, false))
                      : fmt::format("https://{}.s3.{}.amazonaws.com", config.bucket, config.region);
  }
  const auto& cr = config.credentials;
  if (cr.access_key_id.empty() != cr.secret_access_key.empty())
    return std::unexpected(ObjectStoreError::generic(
        kStore, "incomplete AWS credentials: both an access key id and a secret access key are needed"));
  return std::make_shared<S3Store>(std::move(config), std::move(base), path_style);
}

S3Store::S3Store(S3Config config, std::string base_url, bool path_style)
    : CloudStore(kStoreName, HttpClient::Options{.allow_http = config.allow_http}),
      config_(std::move(config)),
      base_url_(std::move(base_url)),
      path_style_(path_style) {}

std::string S3Store::display() const { return fmt::format("S3Store({})", config_.bucket); }

std::string S3Store::debug() const {
  return fmt::format("S3Store {{ bucket: {}, region: {}, endpoint: {}, path_style: {} }}", config_.bucket,
                     config_.region, velk::url::redact_user_info(config_.endpoint.value_or("default")), path_style_);
}

std::string S3Store::object_url(const std::string& key) const {
  return key.empty() ? base_url_ : fmt::format("{}/{}", base_url_, uri_encode(key, true));
}

std::string S3Store::error_detail(const HttpResponse& r) {
  auto doc = xml::parse(r.body);
  if (!doc || doc->name != "Error") return {};
  std::string code = doc->child_text("Code"), msg = doc->child_text("Message");
  if (code.empty()) return msg;
  return msg.empty() ? code : fmt::format("{}: {}", code, msg);
}

Result<HttpResponse, HttpError> S3Store::request(std::string method, const std::string& key, std::string query,
                                                 HeaderList headers, std::string_view body,
                                                 const runtime::CancellationToken* cancel, bool idempotent) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = object_url(key);
  if (!query.empty()) req.url += (key.empty() && !path_style_ ? "/?" : "?") + query;
  req.headers = std::move(headers);
  req.body = body;
  req.idempotent = idempotent;
  if (config_.credentials.access_key_id.empty()) {
    if (!config_.skip_signature)
      return std::unexpected(HttpError{HttpError::Kind::Transport,
                                       "no AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"});
    return http_.send(std::move(req), {}, cancel);
  }
  std::string payload_hash = sha256_hex(body);
  return http_.send(
      std::move(req),
      [&](HttpRequest& r) {
        return sigv4_sign(r, config_.credentials, config_.region, "s3", amz_date_now(), payload_hash);
      },
      cancel);
}

ObjectStoreResult<void> S3Store::create_bucket() {
  std::string body;
  if (config_.region != "us-east-1")
    body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        xml::escape(config_.region));
  auto r = request("PUT", "", "", {}, body);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->ok() || (r->status == 409 && error_detail(*r).starts_with("BucketAlreadyOwnedByYou"))) return {};
  return std::unexpected(status_error(kStore, nullptr, r->status, error_detail(*r)));
}

ObjectStoreResult<PutResult> S3Store::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  HeaderList headers;
  switch (opts.mode) {
    case PutMode::Overwrite: break;
    case PutMode::Create: headers.emplace_back("If-None-Match", "*"); break;
    case PutMode::Update:
      // S3 conditions a write on the ETag only; the version id cannot be checked.
      if (!opts.expected.e_tag)
        return std::unexpected(ObjectStoreError::generic(kStore, "a conditional update on S3 needs an e_tag"));
      headers.emplace_back("If-Match", *opts.expected.e_tag);
      break;
  }
  auto r = request("PUT", path.as_str(), "", std::move(headers), payload.view(), opts.cancel,
                   opts.mode == PutMode::Overwrite);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->ok()) {
    PutResult out;
    if (auto v = r->header("etag")) out.e_tag = std::string(*v);
    out.version = version_of(*r);
    return out;
  }
  // 409 is S3's answer to a conditional write racing another one.
  return std::unexpected(put_error(kStore, path, opts, r->status, error_detail(*r), {412, 409}, {412, 409, 404}));
}

ObjectStoreResult<GetResult> S3Store::get_opts(const ObjectPath& path, const GetOptions& opts) {
  auto plan = plan_range(opts.range);
  if (!plan) return std::unexpected(ObjectStoreError::generic(kStore, plan.error()));
  HeaderList headers;
  if (opts.if_match) headers.emplace_back("If-Match", *opts.if_match);
  if (opts.if_none_match) headers.emplace_back("If-None-Match", *opts.if_none_match);
  bool head = opts.head || plan->empty;
  if (!head && plan->header) headers.emplace_back("Range", *plan->header);
  std::string query = opts.version ? "versionId=" + uri_encode(*opts.version, false) : "";
  auto r = request(head ? "HEAD" : "GET", path.as_str(), query, headers, {});
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->status == 416) return unsatisfiable_range(path, opts);
  if (!r->ok()) return std::unexpected(status_error(kStore, &path, r->status, error_detail(*r)));
  GetResult out;
  out.meta = meta_from_headers(path, *r);
  VELK_TRY(take_get_answer(kStore, out, *r, head, opts.range));
  return out;
}

ObjectStoreResult<void> S3Store::delete_object(const ObjectPath& path) {
  return check_answer(kStore, request("DELETE", path.as_str(), "", {}, {}), &path, error_detail);
}

void S3Store::list_pages(const ObjectPath& prefix, const std::optional<std::string>& start_after, bool delimited,
                         std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) {
  std::string key_prefix = prefix.empty() ? "" : prefix.as_str() + "/";
  std::optional<std::string> token;
  for (;;) {
    std::string q = "list-type=2";
    if (token) q += "&continuation-token=" + uri_encode(*token, false);
    if (delimited) q += "&delimiter=%2F";
    if (!key_prefix.empty()) q += "&prefix=" + uri_encode(key_prefix, false);
    if (start_after && !token) q += "&start-after=" + uri_encode(*start_after, false);
    auto r = request("GET", "", q, {}, {});
    if (auto answered = check_answer(kStore, r, nullptr, error_detail); !answered) {
      items.emplace_back(std::unexpected(std::move(answered).error()));
      return;
    }
    auto doc = xml::parse(r->body);
    if (!doc) {
      items.emplace_back(std::unexpected(ObjectStoreError::generic(kStore, "bad listing: " + doc.error())));
      return;
    }
    for (const auto& e : doc->children) {
      if (e.name == "Contents") {
        auto p = listed_path(kStore, e.child_text("Key"));
        if (!p) {
          items.emplace_back(std::unexpected(std::move(p).error()));
          continue;
        }
        ObjectMeta m;
        m.location = std::move(*p);
        m.size = parse_u64(e.child_text("Size")).value_or(0);
        if (auto* t = e.child("ETag")) m.e_tag = t->text;
        items.emplace_back(std::move(m));
      } else if (e.name == "CommonPrefixes" && prefixes) {
        add_common_prefix(kStore, e.child_text("Prefix"), items, *prefixes);
      }
    }
    if (doc->child_text("IsTruncated") != "true") return;
    std::string next = doc->child_text("NextContinuationToken");
    if (next.empty()) {
      items.emplace_back(std::unexpected(ObjectStoreError::generic(kStore, "truncated listing without a continuation token")));
      return;
    }
    token = std::move(next);
  }
}

std::vector<ObjectStoreResult<ObjectMeta>> S3Store::list_with_offset(const ObjectPath& prefix,
                                                                     const ObjectPath& offset) {
  // start-after already skips; the filter keeps the contract if a server ignores it.
  return list_after(prefix, offset);
}

std::vector<ObjectStoreResult<ObjectPath>> S3Store::delete_many(const std::vector<ObjectPath>& paths) {
  std::vector<ObjectStoreResult<ObjectPath>> out;
  out.reserve(paths.size());
  constexpr size_t kBatch = 1000;  // the service's limit per request
  for (size_t at = 0; at < paths.size(); at += kBatch) {
    size_t n = std::min(kBatch, paths.size() - at);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Quiet>false</Quiet>";
    for (size_t k = 0; k < n; ++k) body += "<Object><Key>" + xml::escape(paths[at + k].as_str()) + "</Key></Object>";
    body += "</Delete>";
    HeaderList headers{{"Content-Type", "application/xml"}, {"Content-MD5", base64::encode(md5(body))}};
    auto r = request("POST", "", "delete=", std::move(headers), body);
    std::map<std::string, ObjectStoreError> failed;
    std::optional<ObjectStoreError> whole;
    if (!r) {
      whole = transport_error(kStore, r.error());
    } else if (!r->ok()) {
      whole = status_error(kStore, nullptr, r->status, error_detail(*r));
    } else if (auto doc = xml::parse(r->body); !doc) {
      whole = ObjectStoreError::generic(kStore, "bad delete answer: " + doc.error());
    } else {
      for (const auto& e : doc->children) {
        if (e.name != "Error") continue;
        std::string key = e.child_text("Key"), code = e.child_text("Code");
        std::string detail = fmt::format("{}: {}", code, e.child_text("Message"));
        failed.insert_or_assign(key, code == "NoSuchKey" ? ObjectStoreError::not_found(key, detail)
                                                         : ObjectStoreError::generic(kStore, fmt::format("{} (path {})", detail, key)));
      }
    }
    for (size_t k = 0; k < n; ++k) {
      const ObjectPath& p = paths[at + k];
      if (whole) {
        out.emplace_back(std::unexpected(*whole));
      } else if (auto it = failed.find(p.as_str()); it != failed.end()) {
        out.emplace_back(std::unexpected(it->second));
      } else {
        out.emplace_back(p);
      }
    }
  }
  return out;
}

ObjectStoreResult<void> S3Store::copy(const ObjectPath& from, const ObjectPath& to) {
  std::string source = fmt::format("/{}/{}", uri_encode(config_.bucket, false), uri_encode(from.as_str(), true));
  auto r = request("PUT", to.as_str(), "", {{"x-amz-copy-source", source}}, {});
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  // A copy can fail after its 200 status: the body then holds an Error.
  std::string detail = error_detail(*r);
  if (r->ok() && detail.empty()) return {};
  if (r->status == 404) return std::unexpected(ObjectStoreError::not_found(from.as_str(), detail));
  return std::unexpected(status_error(kStore, &to, r->ok() ? 500 : r->status, detail));
}

ObjectStoreResult<void> S3Store::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  // Conditional server-side copies are not served everywhere.
  return copy_by_create(from, to);
}

namespace {

class S3Upload final : public MultipartUpload {
 public:
  S3Upload(std::shared_ptr<S3Store> store, ObjectPath path, std::string upload_id)
      : store_(std::move(store)), path_(std::move(path)), upload_id_(std::move(upload_id)) {}

  ObjectStoreResult<void> put_part(uint64_t part_number, Bytes data) override {
    if (part_number >= 10000)
      return std::unexpected(ObjectStoreError::generic(kStore, "S3 uploads take at most 10000 parts"));
    VELK_TRY(parts_.check_open());
    auto r = store_->request("PUT", path_.as_str(),
                             fmt::format("partNumber={}&uploadId={}", part_number + 1, uri_encode(upload_id_, false)),
                             {}, data.view());
    VELK_TRY(check_answer(kStore, r, &path_, S3Store::error_detail));
    auto etag = r->header("etag");
    if (!etag) return std::unexpected(ObjectStoreError::generic(kStore, "part upload answer without an ETag"));
    parts_.add(part_number, std::string(*etag));
    return {};
  }

  ObjectStoreResult<PutResult> complete() override {
    std::string body = "<CompleteMultipartUpload>";
    auto parts = VELK_TRY(parts_.complete());
    for (auto& [n, etag] : parts)
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n + 1, xml::escape(etag));
    body += "</CompleteMultipartUpload>";
    auto r = store_->request("POST", path_.as_str(), "uploadId=" + uri_encode(upload_id_, false),
                             {{"Content-Type", "application/xml"}}, body);
    if (!r) return std::unexpected(transport_error(kStore, r.error()));
    auto doc = xml::parse(r->body);
    if (!r->ok() || !doc || doc->name == "Error")
      return std::unexpected(status_error(kStore, &path_, r->ok() ? 500 : r->status, S3Store::error_detail(*r)));
    PutResult out;
    if (auto t = doc->child("ETag")) out.e_tag = t->text;
    out.version = version_of(*r);
    return out;
  }

  ObjectStoreResult<void> abort() override {
    parts_.abort();
    auto r = store_->request("DELETE", path_.as_str(), "uploadId=" + uri_encode(upload_id_, false), {}, {});
    if (!r) return std::unexpected(transport_error(kStore, r.error()));
    if (!r->ok() && r->status != 404)
      return std::unexpected(status_error(kStore, &path_, r->status, S3Store::error_detail(*r)));
    return {};
  }

  std::string debug() const override { return fmt::format("S3Upload {{ location: {} }}", path_.as_str()); }

 private:
  std::shared_ptr<S3Store> store_;
  ObjectPath path_;
  std::string upload_id_;
  UploadParts parts_{kStore};
};

}  // namespace

ObjectStoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const ObjectPath& path) {
  auto r = request("POST", path.as_str(), "uploads=", {}, {});
  VELK_TRY(check_answer(kStore, r, &path, error_detail));
  auto doc = xml::parse(r->body);
  std::string id = doc ? doc->child_text("UploadId") : "";
  if (id.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "multipart start answer without an UploadId"));
  return std::unique_ptr<MultipartUpload>(std::make_unique<S3Upload>(shared_from_this(), path, std::move(id)));
}

}  // namespace velk::cloud
