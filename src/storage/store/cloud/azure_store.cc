#include "storage/store/cloud/azure_store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "core/base64.h"
#include "storage/store/cloud/cloud_common.h"
#include "storage/store/cloud/crypto.h"
#include "storage/store/cloud/upload_parts.h"
#include "storage/store/cloud/xml.h"

namespace velk::cloud {

namespace {

constexpr const char* kStore = AzureStore::kStoreName;
constexpr const char* kApiVersion = "2021-08-06";

std::string http_date_now() { return utc_now("%a, %d %b %Y %H:%M:%S GMT"); }

// Listings and headers quote differently; keep the quoted form everywhere.
std::string quoted(std::string_view etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') return std::string(etag);
  return fmt::format("\"{}\"", etag);
}

ObjectMeta meta_from_headers(const ObjectPath& path, const HttpResponse& r) {
  ObjectMeta m;
  m.location = path;
  if (auto v = r.header("content-length")) m.size = parse_u64(*v).value_or(0);
  if (auto v = r.header("etag")) m.e_tag = quoted(*v);
  if (auto v = r.header("x-ms-version-id")) m.version = std::string(*v);
  return m;
}

PutResult put_result(const HttpResponse& r) {
  PutResult out;
  if (auto v = r.header("etag")) out.e_tag = quoted(*v);
  if (auto v = r.header("x-ms-version-id")) out.version = std::string(*v);
  return out;
}

}  // namespace

std::string azure_string_to_sign(const HttpRequest& req, std::string_view account) {
  auto h = [&](std::string_view name) { return std::string(req.header(name).value_or("")); };
  std::string length = req.body.empty() ? "" : std::to_string(req.body.size());
  std::string out = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", req.method, h("Content-Encoding"),
                                h("Content-Language"), length, h("Content-MD5"), h("Content-Type"), h("Date"),
                                h("If-Modified-Since"), h("If-Match"), h("If-None-Match"), h("If-Unmodified-Since"),
                                h("Range"));
  std::vector<std::pair<std::string, std::string>> ms;
  for (auto& [k, v] : req.headers) {
    std::string name = ascii_lower(k);
    if (name.starts_with("x-ms-") && !v.empty()) ms.emplace_back(name, v);
  }
  std::sort(ms.begin(), ms.end());
  for (auto& [k, v] : ms) out += k + ":" + v + "\n";
  auto url = split_url(req.url);
  out += fmt::format("/{}{}", account, url ? url->path : "/");
  std::map<std::string, std::vector<std::string>> params;
  if (url && !url->query.empty()) {
    std::string_view q = url->query;
    while (!q.empty()) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      if (!piece.empty()) {
        auto eq = piece.find('=');
        params[ascii_lower(uri_decode(piece.substr(0, eq)))].push_back(
            eq == std::string_view::npos ? "" : uri_decode(piece.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  for (auto& [k, vs] : params) {
    std::sort(vs.begin(), vs.end());
    out += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? "," : "") + vs[i];
  }
  return out;
}

AzureConfig AzureConfig::from_env() {
  AzureConfig c;
  if (auto v = env_value("AZURE_STORAGE_ACCOUNT_NAME")) c.account = *v;
  c.access_key = env_value("AZURE_STORAGE_ACCOUNT_KEY");
  if (!c.access_key) c.access_key = env_value("AZURE_STORAGE_ACCESS_KEY");
  c.endpoint = env_value("AZURE_STORAGE_ENDPOINT");
  c.allow_http = env_flag("AZURE_ALLOW_HTTP");
  c.use_emulator = env_flag("AZURE_STORAGE_USE_EMULATOR");
  if (c.use_emulator && !c.endpoint) c.endpoint = env_value("AZURITE_BLOB_STORAGE_URL");
  return c;
}

ObjectStoreResult<std::shared_ptr<AzureStore>> build_azure_store(AzureConfig config) {
  if (config.account.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "missing storage account"));
  if (config.container.empty()) return std::unexpected(ObjectStoreError::generic(kStore, "missing container name"));
  std::string base;
  if (config.use_emulator) {
    std::string ep = trim_trailing_slashes(config.endpoint.value_or(std::string(kAzureEmulatorDefaultUrl)));
    if (is_loopback_url(ep)) config.allow_http = true;
    base = fmt::format("{}/{}", ep, uri_encode(config.account, false));
  } else if (config.endpoint) {
    base = trim_trailing_slashes(*config.endpoint);
  } else {
    base = fmt::format("https://{}.blob.core.windows.net", config.account);
  }
  VELK_TRY(check_endpoint(kStore, base, config.allow_http));
  std::string key;
  std::optional<std::string> key_text = config.access_key;
  if (!key_text && config.use_emulator) key_text = std::string(kAzureEmulatorAccountKey);
  if (key_text) {
    auto decoded = base64::decode(*key_text);
    if (!decoded || decoded->empty())
      return std::unexpected(ObjectStoreError::generic(kStore, "the storage account key is not valid base64"));
    key.assign(decoded->begin(), decoded->end());
  }
  std::string container_url = fmt::format("{}/{}", base, uri_encode(config.container, false));
  return std::make_shared<AzureStore>(std::move(config), std::move(container_url), std::move(key));
}

AzureStore::AzureStore(AzureConfig config, std::string container_url, std::string key)
    : CloudStore(kStoreName, HttpClient::Options{.allow_http = config.allow_http}),
      config_(std::move(config)),
      container_url_(std::move(container_url)),
      key_(std::move(key)) {}

std::string AzureStore::display() const {
  return fmt::format("MicrosoftAzure {{ account: {}, container: {} }}", config_.account, config_.container);
}

std::string AzureStore::debug() const {
  return fmt::format("AzureStore {{ account: {}, container: {}, emulator: {} }}", config_.account,
                     config_.container, config_.use_emulator);
}

std::string AzureStore::blob_url(const std::string& name) const {
  return name.empty() ? container_url_ : fmt::format("{}/{}", container_url_, uri_encode(name, true));
}

std::string AzureStore::error_detail(const HttpResponse& r) {
  // Only the code and message: the authentication detail may quote the
  // string that was signed.
  std::string code(r.header("x-ms-error-code").value_or(""));
  std::string msg;
  if (auto doc = xml::parse(r.body); doc && doc->name == "Error") {
    if (code.empty()) code = doc->child_text("Code");
    msg = doc->child_text("Message");
    if (auto nl = msg.find('\n'); nl != std::string::npos) msg.resize(nl);
  }
  if (code.empty()) return msg;
  return msg.empty() ? code : fmt::format("{}: {}", code, msg);
}

Result<HttpResponse, HttpError> AzureStore::request(std::string method, const std::string& name, std::string query,
                                                    HeaderList headers, std::string_view body,
                                                    const runtime::CancellationToken* cancel, bool idempotent) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = blob_url(name);
  if (!query.empty()) req.url += "?" + query;
  req.headers = std::move(headers);
  req.body = body;
  req.idempotent = idempotent;
  if (key_.empty())
    return std::unexpected(HttpError{HttpError::Kind::Transport,
                                     "no Azure storage account key: set AZURE_STORAGE_ACCOUNT_KEY"});
  return http_.send(
      std::move(req),
      [&](HttpRequest& r) -> Result<void, std::string> {
        r.set_header("x-ms-date", http_date_now());
        r.set_header("x-ms-version", kApiVersion);
        std::string sig = base64::encode(hmac_sha256(key_, azure_string_to_sign(r, config_.account)));
        r.set_header("Authorization", fmt::format("SharedKey {}:{}", config_.account, sig));
        return {};
      },
      cancel);
}

ObjectStoreResult<void> AzureStore::create_container() {
  auto r = request("PUT", "", "restype=container", {}, {});
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->ok() || r->status == 409) return {};
  return std::unexpected(status_error(kStore, nullptr, r->status, error_detail(*r)));
}

ObjectStoreResult<PutResult> AzureStore::put_opts(const ObjectPath& path, Bytes payload, const PutOptions& opts) {
  HeaderList headers{{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}};
  switch (opts.mode) {
    case PutMode::Overwrite: break;
    case PutMode::Create: headers.emplace_back("If-None-Match", "*"); break;
    case PutMode::Update:
      if (!opts.expected.e_tag)
        return std::unexpected(ObjectStoreError::generic(kStore, "a conditional update on Azure needs an e_tag"));
      headers.emplace_back("If-Match", quoted(*opts.expected.e_tag));
      break;
  }
  auto r = request("PUT", path.as_str(), "", std::move(headers), payload.view(), opts.cancel,
                   opts.mode == PutMode::Overwrite);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->ok()) return put_result(*r);
  return std::unexpected(put_error(kStore, path, opts, r->status, error_detail(*r), {409, 412}, {412, 404, 409}));
}

ObjectStoreResult<GetResult> AzureStore::get_opts(const ObjectPath& path, const GetOptions& opts) {
  if (opts.range && opts.range->kind == GetRange::Kind::Suffix && opts.range->a > 0 && !opts.head) {
    // The service takes no suffix ranges: learn the size, then ask for the tail.
    GetOptions h = opts;
    h.head = true;
    h.range.reset();
    auto meta = VELK_TRY(get_opts(path, h));
    GetOptions tail = opts;
    auto [start, end] = *opts.range->resolve(meta.meta.size);
    tail.range = GetRange::bounded(start, end);
    if (meta.meta.e_tag && !tail.if_match) tail.if_match = meta.meta.e_tag;  // the same object
    auto r = get_opts(path, tail);
    if (!r && r.error().kind == ObjectStoreError::Kind::Precondition && !opts.if_match)
      return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("{} changed during the read", path.as_str())));
    return r;
  }
  auto plan = plan_range(opts.range);
  if (!plan) return std::unexpected(ObjectStoreError::generic(kStore, plan.error()));
  HeaderList headers;
  if (opts.if_match) headers.emplace_back("If-Match", quoted(*opts.if_match));
  if (opts.if_none_match) headers.emplace_back("If-None-Match", quoted(*opts.if_none_match));
  bool head = opts.head || plan->empty;
  if (!head && plan->header) headers.emplace_back("x-ms-range", *plan->header);
  std::string query = opts.version ? "versionid=" + uri_encode(*opts.version, false) : "";
  auto r = request(head ? "HEAD" : "GET", path.as_str(), query, headers, {});
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (r->status == 416) return unsatisfiable_range(path, opts);
  if (!r->ok()) return std::unexpected(status_error(kStore, &path, r->status, error_detail(*r)));
  GetResult out;
  out.meta = meta_from_headers(path, *r);
  VELK_TRY(take_get_answer(kStore, out, *r, head, opts.range));
  return out;
}

ObjectStoreResult<void> AzureStore::delete_object(const ObjectPath& path) {
  return check_answer(kStore, request("DELETE", path.as_str(), "", {}, {}), &path, error_detail);
}

void AzureStore::list_pages(const ObjectPath& prefix, const std::optional<std::string>& /*start*/, bool delimited,
                            std::vector<ObjectStoreResult<ObjectMeta>>& items, std::vector<ObjectPath>* prefixes) {
  std::string key_prefix = prefix.empty() ? "" : prefix.as_str() + "/";
  std::string marker;
  for (;;) {
    std::string q = "restype=container&comp=list&maxresults=1000";
    if (!key_prefix.empty()) q += "&prefix=" + uri_encode(key_prefix, false);
    if (delimited) q += "&delimiter=%2F";
    if (!marker.empty()) q += "&marker=" + uri_encode(marker, false);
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
    if (const auto* blobs = doc->child("Blobs")) {
      for (const auto& e : blobs->children) {
        if (e.name == "Blob") {
          auto p = listed_path(kStore, e.child_text("Name"));
          if (!p) {
            items.emplace_back(std::unexpected(std::move(p).error()));
            continue;
          }
          ObjectMeta m;
          m.location = std::move(*p);
          if (const auto* props = e.child("Properties")) {
            m.size = parse_u64(props->child_text("Content-Length")).value_or(0);
            if (const auto* t = props->child("Etag")) m.e_tag = quoted(t->text);
          }
          if (const auto* v = e.child("VersionId")) m.version = v->text;
          items.emplace_back(std::move(m));
        } else if (e.name == "BlobPrefix" && prefixes) {
          add_common_prefix(kStore, e.child_text("Name"), items, *prefixes);
        }
      }
    }
    marker = doc->child_text("NextMarker");
    if (marker.empty()) return;
  }
}

ObjectStoreResult<void> AzureStore::copy_impl(const ObjectPath& from, const ObjectPath& to, bool create_only) {
  HeaderList headers{{"x-ms-copy-source", blob_url(from.as_str())}};
  if (create_only) headers.emplace_back("If-None-Match", "*");
  auto r = request("PUT", to.as_str(), "", std::move(headers), {}, nullptr, !create_only);
  if (!r) return std::unexpected(transport_error(kStore, r.error()));
  if (!r->ok()) {
    std::string detail = error_detail(*r);
    if (r->status == 404) return std::unexpected(ObjectStoreError::not_found(from.as_str(), detail));
    if (create_only && (r->status == 409 || r->status == 412))
      return std::unexpected(ObjectStoreError::already_exists(to.as_str(), detail));
    return std::unexpected(status_error(kStore, &to, r->status, detail));
  }
  // A copy may finish after the answer; wait for it, within bounds.
  std::string status(r->header("x-ms-copy-status").value_or("success"));
  for (int i = 0; status == "pending" && i < 600; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50 << std::min(i, 4), 1000)));
    auto h = request("HEAD", to.as_str(), "", {}, {});
    VELK_TRY(check_answer(kStore, h, &to, error_detail));
    status = std::string(h->header("x-ms-copy-status").value_or("success"));
  }
  if (status != "success")
    return std::unexpected(ObjectStoreError::generic(kStore, fmt::format("copy to {} ended as {}", to.as_str(), status)));
  return {};
}

ObjectStoreResult<void> AzureStore::copy(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, false);
}

ObjectStoreResult<void> AzureStore::copy_if_not_exists(const ObjectPath& from, const ObjectPath& to) {
  return copy_impl(from, to, true);
}

namespace {

class AzureUpload final : public MultipartUpload {
 public:
  AzureUpload(std::shared_ptr<AzureStore> store, ObjectPath path) : store_(std::move(store)), path_(std::move(path)) {
    std::random_device rd;
    nonce_ = (uint64_t(rd()) << 32) | rd();
  }

  // Every block id of a blob must have the same length.
  std::string block_id(uint64_t part) const { return base64::encode(fmt::format("{:016x}{:016x}", nonce_, part)); }

  ObjectStoreResult<void> put_part(uint64_t part_number, Bytes data) override {
    VELK_TRY(parts_.check_open());
    auto r = store_->request("PUT", path_.as_str(),
                             "comp=block&blockid=" + uri_encode(block_id(part_number), false),
                             {{"Content-Type", "application/octet-stream"}}, data.view());
    VELK_TRY(check_answer(kStore, r, &path_, AzureStore::error_detail));
    parts_.add(part_number);
    return {};
  }

  ObjectStoreResult<PutResult> complete() override {
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    auto parts = VELK_TRY(parts_.complete());
    for (const auto& part : parts) body += "<Latest>" + block_id(part.first) + "</Latest>";
    body += "</BlockList>";
    auto r = store_->request("PUT", path_.as_str(), "comp=blocklist", {{"Content-Type", "application/xml"}}, body);
    VELK_TRY(check_answer(kStore, r, &path_, AzureStore::error_detail));
    return put_result(*r);
  }

  // Uncommitted blocks are dropped by the service on their own.
  ObjectStoreResult<void> abort() override {
    parts_.abort();
    return {};
  }

  std::string debug() const override { return fmt::format("AzureUpload {{ location: {} }}", path_.as_str()); }

 private:
  std::shared_ptr<AzureStore> store_;
  ObjectPath path_;
  uint64_t nonce_ = 0;
  UploadParts parts_{kStore};
};

}  // namespace

ObjectStoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const ObjectPath& path) {
  return std::unique_ptr<MultipartUpload>(std::make_unique<AzureUpload>(shared_from_this(), path));
}

}  // namespace velk::cloud
