#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"
#include "core/base64.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/url.h"

namespace velk::cloud {
namespace {

// A throw-away RSA key made for this test run.
struct TestKey {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::string pem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
  }
  bool verify(std::string_view data, std::string_view sig) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
};

const TestKey& test_key() {
  static const TestKey k;
  return k;
}

std::string b64url_decode(std::string s) {
  for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto d = base64::decode(s);
  return d ? std::string(d->begin(), d->end()) : std::string("<bad base64>");
}

std::vector<std::string> split_jwt(const std::string& jwt) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t dot; (dot = jwt.find('.', at)) != std::string::npos; at = dot + 1) out.push_back(jwt.substr(at, dot - at));
  out.push_back(jwt.substr(at));
  return out;
}

std::string key_json(const std::string& token_uri) {
  std::string pem;
  for (char c : test_key().pem()) pem += c == '\n' ? std::string("\\n") : std::string(1, c);
  return fmt::format(
      R"({{"type":"service_account","project_id":"p","private_key_id":"k1","private_key":"{}",)"
      R"("client_email":"svc@p.iam.gserviceaccount.com","token_uri":"{}"}})",
      pem, token_uri);
}

TEST(GcsJwt, MatchesAnIndependentEncodingAndVerifies) {
  GcsServiceAccount a;
  a.client_email = "velk-test@velk-test.iam.gserviceaccount.com";
  a.private_key = test_key().pem();
  a.private_key_id = "0123abcd";
  a.token_uri = std::string(kGcsDefaultTokenUri);
  auto jwt = gcs_jwt_assertion(a, 1700000000);
  ASSERT_TRUE(jwt.has_value()) << jwt.error();
  auto seg = split_jwt(*jwt);
  ASSERT_EQ(seg.size(), 3u);
  // From gcs_jwt_fixture.py.
  EXPECT_EQ(seg[0], "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCIsImtpZCI6IjAxMjNhYmNkIn0");
  EXPECT_EQ(seg[1],
            "eyJpc3MiOiJ2ZWxrLXRlc3RAdmVsay10ZXN0LmlhbS5nc2VydmljZWFjY291bnQuY29tIiwic2NvcGUiOiJodHRwczovL3d3dy5nb29n"
            "bGVhcGlzLmNvbS9hdXRoL2RldnN0b3JhZ2UucmVhZF93cml0ZSIsImF1ZCI6Imh0dHBzOi8vb2F1dGgyLmdvb2dsZWFwaXMuY29tL3Rv"
            "a2VuIiwiaWF0IjoxNzAwMDAwMDAwLCJleHAiOjE3MDAwMDM2MDB9");
  std::string sig = b64url_decode(seg[2]);
  EXPECT_TRUE(test_key().verify(seg[0] + "." + seg[1], sig));
  EXPECT_FALSE(test_key().verify(seg[0] + "." + seg[1] + "x", sig));
}

TEST(GcsCredentials, KeyFileErrorsNeverQuoteTheKey) {
  struct Case {
    std::string json;
    std::string want;  // a piece of the error; empty: parses
  };
  const std::vector<Case> cases = {
      {"not json", "not a JSON object (line 1 column"},
      {R"({"client_email":"a","private_key":"SECRET-PEM" "x"})", "not a JSON object"},
      {R"({"client_email":"a","private_key":"SECRET-PEM"} trailing)", "not a JSON object"},
      {R"({"type":"authorized_user","client_secret":"SECRET-PEM"})", "unsupported credentials type 'authorized_user'"},
      {R"({"private_key":"SECRET-PEM"})", "no client_email"},
      {R"({"client_email":"a"})", "no private_key"},
      {R"({"client_email":"a","private_key":"SECRET-PEM","extra":{"n":[1,2]}})", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_service_account(c.json);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(r->token_uri, kGcsDefaultTokenUri);
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
  }
}

TEST(GcsBuild, SettingsAreCheckedBeforeAnyRequest) {
  test::ScopedEnv env{{"STORAGE_EMULATOR_HOST", std::nullopt},
                      {"GOOGLE_SERVICE_ACCOUNT", std::nullopt},
                      {"GOOGLE_SERVICE_ACCOUNT_PATH", std::nullopt},
                      {"GOOGLE_APPLICATION_CREDENTIALS", "/creds/adc.json"},
                      {"GOOGLE_SERVICE_ACCOUNT_KEY", std::nullopt}};
  auto from_env = GcsConfig::from_env();
  EXPECT_EQ(from_env.service_account_path, "/creds/adc.json");
  EXPECT_FALSE(from_env.use_emulator);
  {
    test::ScopedEnv more{{"GOOGLE_SERVICE_ACCOUNT", "/creds/sa.json"}, {"STORAGE_EMULATOR_HOST", "localhost:4443"}};
    auto c = GcsConfig::from_env();
    EXPECT_EQ(c.service_account_path, "/creds/sa.json");
    EXPECT_TRUE(c.use_emulator);
    EXPECT_EQ(c.endpoint, "http://localhost:4443");
  }

  auto with_key = [](std::string key) {
    GcsConfig c;
    c.bucket = "b";
    c.service_account_key = std::move(key);
    return c;
  };
  struct Case {
    std::string name;
    GcsConfig cfg;
    std::string want;
  };
  GcsConfig no_bucket = with_key(key_json("https://oauth2.example/token"));
  no_bucket.bucket.clear();
  GcsConfig http_endpoint = with_key(key_json("https://oauth2.example/token"));
  http_endpoint.endpoint = "http://127.0.0.1:9";
  GcsConfig bad_pem = with_key(R"({"client_email":"a","private_key":"-----BEGIN PRIVATE KEY-----\nSECRETbits\n"})");
  GcsConfig missing_file;
  missing_file.bucket = "b";
  missing_file.service_account_path = "/no/such/key.json";
  const std::vector<Case> cases = {
      {"no bucket", no_bucket, "missing bucket name"},
      {"http endpoint", http_endpoint, "allow_http"},
      {"http token uri", with_key(key_json("http://oauth2.example/token")), "is not an https URL"},
      {"unreadable key", bad_pem, "not a readable PEM key"},
      {"missing file", missing_file, "cannot read service account file '/no/such/key.json'"},
  };
  for (const auto& c : cases) {
    auto r = build_gcs_store(c.cfg);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r.error().to_string().find("SECRET"), std::string::npos) << r.error().to_string();
  }

  // The emulator needs no credentials and may be reached over http.
  GcsConfig emu;
  emu.bucket = "b";
  emu.endpoint = "http://127.0.0.1:9";
  emu.use_emulator = true;
  EXPECT_TRUE(build_gcs_store(emu).has_value());
}

// A loopback HTTP server that answers each request through `handler` and
// records it; one request per connection.
class FakeServer {
 public:
  struct Request {
    std::string method, target, body;
    std::map<std::string, std::string> headers;  // lower-case names
  };
  using Handler = std::function<std::pair<int, std::string>(const Request&)>;

  explicit FakeServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  void handle(int c) {
    std::string in;
    char buf[4096];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, n);
    }
    Request r;
    std::string head = in.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (size_t at = line_end + 2; at < head.size();) {
      size_t end = head.find("\r\n", at);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(at, end - at);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      at = end + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(head_end + 4);
    while (r.body.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      r.body.append(buf, n);
    }
    auto [status, body] = handler_(r);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
        body.size(), body);
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

TEST(GcsAuth, TokensAreFetchedSignedCachedAndKeptSecret) {
  std::atomic<int> lifetime{3600};
  std::atomic<bool> refuse{false};
  std::atomic<int> issued{0};
  FakeServer server([&](const FakeServer::Request& r) -> std::pair<int, std::string> {
    if (r.target == "/token") {
      if (refuse) return {400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})"};
      return {200, fmt::format(R"({{"access_token":"tok-{}","expires_in":{},"token_type":"Bearer"}})", ++issued,
                               lifetime.load())};
    }
    return {200, R"({"name":"x","size":"3","generation":"7","etag":"CAc="})"};
  });
  auto open = [&] {
    GcsConfig cfg;
    cfg.bucket = "b";
    cfg.endpoint = server.url();
    cfg.allow_http = true;
    cfg.service_account_key = key_json(server.url() + "/token");
    auto s = build_gcs_store(cfg);
    EXPECT_TRUE(s.has_value()) << s.error().to_string();
    return *s;
  };

  auto store = open();
  EXPECT_TRUE(server.requests().empty()) << "building sent a request";
  for (int i = 0; i < 3; ++i) {
    auto h = store->head(ObjectPath::from_text("x"));
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->e_tag, "7");
  }
  EXPECT_EQ(store->tokens_fetched(), 1u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  auto form = url::parse_form_urlencoded(reqs[0].body);
  std::map<std::string, std::string> fields(form.begin(), form.end());
  EXPECT_EQ(fields["grant_type"], "urn:ietf:params:oauth:grant-type:jwt-bearer");
  auto seg = split_jwt(fields["assertion"]);
  ASSERT_EQ(seg.size(), 3u);
  EXPECT_TRUE(test_key().verify(seg[0] + "." + seg[1], b64url_decode(seg[2])));
  EXPECT_NE(b64url_decode(seg[1]).find(fmt::format(R"("aud":"{}/token")", server.url())), std::string::npos);
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(reqs[i].target, "/storage/v1/b/b/o/x");
  }

  // A token close to its end is replaced before use.
  lifetime = 60;
  auto short_lived = open();
  ASSERT_TRUE(short_lived->head(ObjectPath::from_text("x")).has_value());
  ASSERT_TRUE(short_lived->head(ObjectPath::from_text("x")).has_value());
  EXPECT_EQ(short_lived->tokens_fetched(), 2u);

  refuse = true;
  auto refused = open();
  auto r = refused->head(ObjectPath::from_text("x"));
  ASSERT_FALSE(r.has_value());
  for (const std::string& text : {r.error().to_string(), refused->display(), refused->debug()}) {
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
    EXPECT_EQ(text.find(seg[0]), std::string::npos) << text;  // no assertion
  }
  EXPECT_NE(r.error().to_string().find("Invalid JWT Signature."), std::string::npos) << r.error().to_string();
}

// The e_tag and the version both stand for the generation.
TEST(GcsStore, UpdatesTakeTheGenerationFromEitherField) {
  auto ep = test::service_endpoint("VELK_TEST_GCS_ENDPOINT");
  if (!ep) GTEST_SKIP() << "VELK_TEST_GCS_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
  auto store = build_gcs_store(test::gcs_test_config(*ep));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->create_bucket().has_value());
  auto p = ObjectPath::from_text(test::unique_root("gcs-update") + "/obj");
  auto v0 = (*store)->put_opts(p, Bytes("0"), PutOptions::create());
  ASSERT_TRUE(v0.has_value()) << v0.error().to_string();
  EXPECT_EQ(v0->e_tag, v0->version);

  auto v1 = (*store)->put_opts(p, Bytes("1"), PutOptions::update({std::nullopt, v0->version}));
  ASSERT_TRUE(v1.has_value()) << v1.error().to_string();
  auto v2 = (*store)->put_opts(p, Bytes("2"), PutOptions::update({v1->e_tag, std::nullopt}));
  ASSERT_TRUE(v2.has_value()) << v2.error().to_string();

  using K = ObjectStoreError::Kind;
  struct Case {
    std::string name;
    ObjectPath path;
    UpdateVersion expected;
    K kind;
  };
  const std::vector<Case> cases = {
      {"stale", p, {v1->e_tag, v1->version}, K::Precondition},
      {"fields disagree", p, {v2->e_tag, v1->version}, K::Precondition},
      {"not a generation", p, {std::string("\"abc\""), std::nullopt}, K::Precondition},
      // Generation 0 means "absent" to the service: an update must not create.
      {"zero", ObjectPath::from_text(p.as_str() + "-new"), {std::nullopt, std::string("0")}, K::Precondition},
      {"nothing expected", p, {}, K::Generic},
  };
  for (const auto& c : cases) {
    auto r = (*store)->put_opts(c.path, Bytes("x"), PutOptions::update(c.expected));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
  }
  EXPECT_EQ((*store)->get(p)->payload.to_string(), "2");
  EXPECT_EQ((*store)->head(ObjectPath::from_text(p.as_str() + "-new")).error().kind, K::NotFound);
}

// Against the emulator: uploads of many parts compose in rounds, and no
// temporary object outlives its upload.
TEST(GcsStore, MultipartComposesInRoundsAndCleansUp) {
  auto ep = test::service_endpoint("VELK_TEST_GCS_ENDPOINT");
  if (!ep) GTEST_SKIP() << "VELK_TEST_GCS_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
  auto store = build_gcs_store(test::gcs_test_config(*ep));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->create_bucket().has_value());
  auto temporaries = [&] {
    std::set<std::string> names;
    for (auto& m : (*store)->list(ObjectPath::from_text(GcsStore::kUploadFolder)))
      if (m) names.insert(m->location.as_str());
    return names;
  };
  const auto before = temporaries();
  auto root = test::unique_root("gcs-compose");

  auto p = ObjectPath::from_text(root + "/big");
  auto up = (*store)->put_multipart(p);
  ASSERT_TRUE(up.has_value());
  constexpr int kParts = 70;  // three compose rounds' worth
  std::string want;
  for (int i = kParts - 1; i >= 0; --i) ASSERT_TRUE((*up)->put_part(i, Bytes(fmt::format("<{}>", i))).has_value());
  for (int i = 0; i < kParts; ++i) want += fmt::format("<{}>", i);
  EXPECT_NE(temporaries(), before);
  auto done = (*up)->complete();
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  auto got = (*store)->get(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->payload.to_string(), want);
  EXPECT_EQ(got->meta.e_tag, done->e_tag);
  EXPECT_EQ(temporaries(), before);

  auto gap = (*store)->put_multipart(ObjectPath::from_text(root + "/gap"));
  ASSERT_TRUE((*gap)->put_part(0, Bytes("a")).has_value());
  ASSERT_TRUE((*gap)->put_part(2, Bytes("c")).has_value());
  EXPECT_FALSE((*gap)->complete().has_value());
  ASSERT_TRUE((*gap)->abort().has_value());
  EXPECT_EQ(temporaries(), before);

  auto empty = (*store)->put_multipart(ObjectPath::from_text(root + "/empty"));
  ASSERT_TRUE((*empty)->complete().has_value());
  EXPECT_EQ((*store)->head(ObjectPath::from_text(root + "/empty"))->size, 0u);
}

}  // namespace
}  // namespace velk::cloud
