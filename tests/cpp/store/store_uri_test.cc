#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "cloud/cloud_test_util.h"
#include "storage/store/cloud/azure_store.h"
#include "storage/store/cloud/gcs_store.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/paths.h"
#include "storage/store/store_handle.h"
#include "storage/store/url.h"
#include "store_test_util.h"

namespace velk {
namespace {

using UK = StoreUriError::Kind;

const std::string kSupported =
    "unsupported URI scheme '{}'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
    "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`";

std::string unsupported(const std::string& uri) {
  std::string s = kSupported;
  return s.replace(s.find("{}"), 2, uri);
}

// Clears every variable through which the environment could configure a
// bucket back end, so each test sees only what it sets.
test::ScopedEnv clean_cloud_env() {
  return test::ScopedEnv{{"AWS_ACCESS_KEY_ID", std::nullopt},
                         {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                         {"AWS_SESSION_TOKEN", std::nullopt},
                         {"AWS_REGION", std::nullopt},
                         {"AWS_DEFAULT_REGION", std::nullopt},
                         {"AWS_ENDPOINT_URL", std::nullopt},
                         {"AWS_ENDPOINT_URL_S3", std::nullopt},
                         {"AWS_ALLOW_HTTP", std::nullopt},
                         {"AWS_SKIP_SIGNATURE", std::nullopt},
                         {"AZURE_STORAGE_ACCOUNT_NAME", std::nullopt},
                         {"AZURE_STORAGE_ACCOUNT_KEY", std::nullopt},
                         {"AZURE_STORAGE_ACCESS_KEY", std::nullopt},
                         {"AZURE_STORAGE_ENDPOINT", std::nullopt},
                         {"AZURE_ALLOW_HTTP", std::nullopt},
                         {"AZURE_STORAGE_USE_EMULATOR", std::nullopt},
                         {"AZURITE_BLOB_STORAGE_URL", std::nullopt},
                         {"GOOGLE_SERVICE_ACCOUNT", std::nullopt},
                         {"GOOGLE_SERVICE_ACCOUNT_PATH", std::nullopt},
                         {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                         {"GOOGLE_SERVICE_ACCOUNT_KEY", std::nullopt},
                         {"STORAGE_EMULATOR_HOST", std::nullopt}};
}

TEST(StoreUriTest, ErrorsInCheckOrder) {
  auto env = clean_cloud_env();
  const std::string l64(64, 'a');
  struct Case {
    std::string uri;
    UK kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", UK::UnsupportedScheme, unsupported("")},
      {"MEMORY://acme", UK::UnsupportedScheme, unsupported("MEMORY://acme")},
      {"ftp://x", UK::UnsupportedScheme, unsupported("ftp://x")},
      {"memory:/", UK::UnsupportedScheme, unsupported("memory:/")},
      {"memory://", UK::InvalidUri, "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"},
      {"memory://acme?ns=x", UK::BadNamespace,
       "bad namespace 'acme?ns=x': invalid identifier: namespace 'acme?ns=x' contains invalid char '?' (allowed: [a-z0-9-])"},
      {"memory://Acme", UK::BadNamespace,
       "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"},
      {"file://", UK::InvalidUri,
       "invalid URI 'file://': file:// requires a directory path (e.g. file:///var/lib/velkdb?ns=acme or "
       "file://./data?ns=acme)"},
      {"file://?ns=a", UK::InvalidUri, "invalid URI 'file://?ns=a': file:// path is empty"},
      {"file:///data", UK::MissingParameter, "URI 'file:///data' is missing required parameter: ns"},
      {"file:///data?nss=a", UK::MissingParameter, "URI 'file:///data?nss=a' is missing required parameter: ns"},
      {"file:///data?ns=", UK::BadNamespace,
       "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"},
      {"file:///data?ns=" + l64, UK::BadNamespace,
       "bad namespace '" + l64 + "': invalid identifier: namespace '" + l64 + "' has invalid length (1..=63)"},
      {"file:///data?ns=-acme", UK::BadNamespace,
       "bad namespace '-acme': invalid identifier: namespace '-acme' must start with [a-z0-9]"},
      {"file:///data?ns=ac_me", UK::BadNamespace,
       "bad namespace 'ac_me': invalid identifier: namespace 'ac_me' contains invalid char '_' (allowed: [a-z0-9-])"},
      {"file:///data?ns=a\xC3\xA9", UK::BadNamespace,
       "bad namespace 'a\xC3\xA9': invalid identifier: namespace 'a\xC3\xA9' contains invalid char '\xC3\xA9' "
       "(allowed: [a-z0-9-])"},
      {"s3://?ns=a", UK::InvalidUri, "invalid URI 's3://?ns=a': s3:// requires a bucket name"},
      {"gs:///x?ns=a", UK::InvalidUri, "invalid URI 'gs:///x?ns=a': gs:// requires a bucket name"},
      {"az://?ns=a", UK::InvalidUri, "invalid URI 'az://?ns=a': az:// requires a storage account"},
      {"az://acct?ns=a", UK::InvalidUri,
       "invalid URI 'az://acct?ns=a': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"az://acct/?ns=a", UK::InvalidUri,
       "invalid URI 'az://acct/?ns=a': az:// requires a container: `az://<account>/<container>?ns=<ns>`"},
      {"s3://b:99999/x?ns=a", UK::InvalidUri, "invalid URI 's3://b:99999/x?ns=a': invalid port number"},
      {"s3://b^d?ns=a", UK::InvalidUri, "invalid URI 's3://b^d?ns=a': invalid domain character"},
      // A missing bucket is reported before a missing namespace, and that
      // before a bad one.
      {"s3://", UK::InvalidUri, "invalid URI 's3://': s3:// requires a bucket name"},
      {"s3://bucket", UK::MissingParameter, "URI 's3://bucket' is missing required parameter: ns"},
      {"s3://bucket?ns=a+b", UK::BadNamespace,
       "bad namespace 'a b': invalid identifier: namespace 'a b' contains invalid char ' ' (allowed: [a-z0-9-])"},
      // Credentials in the authority never reach a message.
      {"s3://key:secret@bucket/p", UK::MissingParameter, "URI 's3://***@bucket/p' is missing required parameter: ns"},
      {"ftp://u:pw@host/x", UK::UnsupportedScheme, unsupported("ftp://***@host/x")},
      {"s3://bucket?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9", UK::Backend, ""},
  };
  for (const auto& c : cases) {
    auto r = StoreHandle::open(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().kind, c.kind) << c.uri;
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().to_string(), c.text) << c.uri;
    }
  }
  auto backend = StoreHandle::open("s3://key:secret@bucket?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9");
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().to_string().rfind(
                "failed to open backend for 's3://***@bucket?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9': ", 0),
            0u)
      << backend.error().to_string();
  EXPECT_EQ(backend.error().to_string().find("secret"), std::string::npos);
}

TEST(StoreUriTest, BucketSettingsAndPrefixes) {
  struct Case {
    std::string uri;
    std::string bucket, container, prefix, ns;
    bool allow_http = false;
    bool emulator = false;
  };
  const std::vector<Case> cases = {
      {"s3://bucket?ns=a", "bucket", "", "tenants", "a"},
      {"s3://bucket/x/y/?ns=a", "bucket", "", "x/y", "a"},
      {"s3://bucket//?ns=a", "bucket", "", "tenants", "a"},
      {"s3://bucket/a/../b?ns=a", "bucket", "", "b", "a"},
      {"s3://u@bucket:9000/p?ns=a", "bucket", "", "p", "a"},
      {"s3://bucket/sp%20ace?ns=a", "bucket", "", "sp%20ace", "a"},
      {"s3://bucket?ns=a%2Db", "bucket", "", "tenants", "a-b"},
      {"s3://bucket?ns=a&namespace=b", "bucket", "", "tenants", "b"},
      {"s3://bucket?namespace=b&ns=c", "bucket", "", "tenants", "c"},
      {"s3://bucket?ns=a&allow_http=yes&allow_http=0", "bucket", "", "tenants", "a", false},
      {"s3://bucket?ns=a&allow_http=True", "bucket", "", "tenants", "a", false},
      {"s3://bucket?ns=a&allow_http=true", "bucket", "", "tenants", "a", true},
      {"s3://bucket?ns=a&use_emulator=1", "bucket", "", "tenants", "a", false, false},
      {"az://acct/box?ns=a", "acct", "box", "tenants", "a"},
      {"az://acct/box/?ns=a", "acct", "box", "tenants", "a"},
      {"az://acct/box/p/q?ns=a", "acct", "box", "p/q", "a"},
      {"az://acct/box//?ns=a", "acct", "box", "", "a"},
      {"az://acct/box?ns=a&allow_http=1&use_emulator=yes", "acct", "box", "tenants", "a", true, true},
      {"gs://b?ns=a&region=eu", "b", "", "tenants", "a"},
  };
  for (const auto& c : cases) {
    auto r = parse_store_uri(c.uri);
    ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().to_string();
    EXPECT_EQ(r->bucket, c.bucket) << c.uri;
    EXPECT_EQ(r->container, c.container) << c.uri;
    EXPECT_EQ(r->prefix, c.prefix) << c.uri;
    EXPECT_EQ(r->namespace_name, c.ns) << c.uri;
    EXPECT_EQ(r->allow_http, c.allow_http) << c.uri;
    EXPECT_EQ(r->use_emulator, c.emulator) << c.uri;
  }
  auto s3 = parse_store_uri("s3://b?ns=a&region=eu-west-1&endpoint=http%3A%2F%2Fminio%3A9000&service_account=x");
  ASSERT_TRUE(s3.has_value());
  EXPECT_EQ(s3->region, "eu-west-1");
  EXPECT_EQ(s3->endpoint, "http://minio:9000");
  EXPECT_FALSE(s3->service_account.has_value());
  auto gs = parse_store_uri("gs://b?ns=a&region=eu&service_account=%2Fk.json");
  ASSERT_TRUE(gs.has_value());
  EXPECT_FALSE(gs->region.has_value());
  EXPECT_EQ(gs->service_account, "/k.json");
}

TEST(StoreUriTest, OpensMemoryAndLocalStores) {
  auto a = StoreHandle::open("memory://acme");
  auto b = StoreHandle::open("memory://acme");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->namespace_name, "acme");
  EXPECT_EQ(a->prefix, "");
  ASSERT_TRUE(a->store->put(paths::join(*a, {"x"}), Bytes("1")).has_value());
  EXPECT_FALSE(b->store->head(paths::join(*b, {"x"})).has_value());

  test::TempDir d;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(d.path());
  auto f = StoreHandle::open("file://./data?ns=a&ns=b");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(f->namespace_name, "b");
  EXPECT_EQ(f->store_repr(), "LocalFileObjectStore(./data)");
  EXPECT_TRUE(std::filesystem::is_directory(d.path() / "data" / ".velkdb"));

  // The directory path is used verbatim: no decoding, "#" is a plain byte.
  auto raw = parse_store_uri("file:///var/a%20b#c?ns=a");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->directory, "/var/a%20b#c");

  std::string blocker = (d.path() / "file").string();
  std::ofstream(blocker) << "x";
  auto bad = StoreHandle::open("file://" + blocker + "/sub?ns=a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, UK::Backend);
  EXPECT_EQ(bad.error().to_string().rfind("failed to open backend for 'file://" + blocker + "/sub?ns=a': Generic LocalFileObjectStore error: ", 0), 0u)
      << bad.error().to_string();
}

TEST(StoreUriTest, BucketUrisConfigureTheirBuilders) {
  auto env = clean_cloud_env();
  struct Case {
    std::string uri;
    std::string want;  // store_repr on success, else a piece of the Backend text
    bool ok;
  };
  const std::vector<Case> cases = {
      // Plain http only when asked for, and only by a true value.
      {"s3://b/p?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9", "allow_http", false},
      {"s3://b/p?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9&allow_http=false", "allow_http", false},
      {"s3://b/p?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9&allow_http=TRUE", "allow_http", false},
      {"s3://b/p?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9&allow_http=true", "S3Store(b)", true},
      {"s3://b?ns=a&endpoint=ftp%3A%2F%2Fh", "invalid endpoint URL", false},
      {"az://acct/box?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9", "allow_http", false},
      {"az://acct/box?ns=a&endpoint=http%3A%2F%2F127.0.0.1%3A9&allow_http=1", "box", true},
      {"az://devstoreaccount1/box?ns=a&use_emulator=yes", "box", true},
      {"az://acct/box?ns=a&endpoint=http%3A%2F%2Fstore.example%3A10000&use_emulator=1", "allow_http", false},
      // Google needs credentials or its emulator.
      {"gs://b?ns=a", "no Google credentials", false},
      {"gs://b?ns=a&service_account=%2Fno%2Fsuch%2Fkey.json", "cannot read service account file '/no/such/key.json'",
       false},
  };
  for (const auto& c : cases) {
    auto r = StoreHandle::open(c.uri);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.uri << ": " << r.error().to_string();
      EXPECT_NE(r->store_repr().find(c.want), std::string::npos) << c.uri << ": " << r->store_repr();
    } else {
      ASSERT_FALSE(r.has_value()) << c.uri;
      EXPECT_EQ(r.error().kind, UK::Backend) << c.uri;
      EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.uri << ": " << r.error().to_string();
    }
  }

  // A URI setting overrides the environment's; a false boolean leaves it.
  {
    test::ScopedEnv aws{{"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}, {"AWS_ALLOW_HTTP", "true"},
                        {"AWS_REGION", "eu-west-1"}};
    auto r = StoreHandle::open("s3://b?ns=a&allow_http=yes&allow_http=0&region=us-west-2");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_NE(r->store->debug().find("region: us-west-2"), std::string::npos) << r->store->debug();
    EXPECT_NE(r->store->debug().find("endpoint: http://127.0.0.1:9"), std::string::npos) << r->store->debug();
    auto https = StoreHandle::open("s3://b?ns=a&endpoint=https%3A%2F%2Fs3.example");
    ASSERT_TRUE(https.has_value());
    EXPECT_NE(https->store->debug().find("endpoint: https://s3.example"), std::string::npos);
  }
  {
    test::ScopedEnv gcs{{"STORAGE_EMULATOR_HOST", "127.0.0.1:9"}};
    auto r = StoreHandle::open("gs://b/x?ns=a");
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->store_repr(), "GoogleCloudStorage(b)");
    EXPECT_EQ(r->prefix, "x");
  }
}

// Every bucket scheme against its emulator: objects put through one handle
// land under prefix/namespace and are read back through a second open.
TEST(StoreUriTest, BucketUrisReachTheirEmulators) {
  auto env = clean_cloud_env();
  auto s3 = test::service_endpoint("VELK_TEST_S3_ENDPOINT");
  auto az = test::service_endpoint("VELK_TEST_AZURE_ENDPOINT");
  auto gs = test::service_endpoint("VELK_TEST_GCS_ENDPOINT");
  if (!s3 || !az || !gs) GTEST_SKIP() << "emulators are not running (scripts/services.sh start)";
  test::ScopedEnv creds{{"AWS_ACCESS_KEY_ID", "testing"},
                        {"AWS_SECRET_ACCESS_KEY", "testing"},
                        {"STORAGE_EMULATOR_HOST", gs->substr(gs->find("://") + 3)}};
  auto enc = [](const std::string& s) {
    std::string out;
    for (char c : s) out += (c == ':' || c == '/') ? fmt::format("%{:02X}", c) : std::string(1, c);
    return out;
  };
  const std::string ns = fmt::format("ns-{:08x}", std::random_device{}());
  struct Case {
    std::string uri;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {fmt::format("s3://velk-test/uri/s3?ns={}&endpoint={}&allow_http=true", ns, enc(*s3)), "uri/s3"},
      {fmt::format("az://devstoreaccount1/velk-test/uri/az/?ns={}&endpoint={}&use_emulator=true", ns, enc(*az)),
       "uri/az"},
      {fmt::format("gs://velk-test?ns={}", ns), "tenants"},
  };
  for (const auto& c : cases) {
    auto h = StoreHandle::open(c.uri);
    ASSERT_TRUE(h.has_value()) << c.uri << ": " << h.error().to_string();
    EXPECT_EQ(h->prefix, c.prefix);
    EXPECT_EQ(h->namespace_name, ns);
    if (auto* s = dynamic_cast<cloud::S3Store*>(h->store.get())) {
      ASSERT_TRUE(s->create_bucket().has_value());
    }
    if (auto* s = dynamic_cast<cloud::AzureStore*>(h->store.get())) {
      ASSERT_TRUE(s->create_container().has_value());
    }
    if (auto* s = dynamic_cast<cloud::GcsStore*>(h->store.get())) {
      ASSERT_TRUE(s->create_bucket().has_value());
    }

    auto p = paths::join(*h, {"obj"});
    EXPECT_EQ(p.as_str(), c.prefix + "/" + ns + "/obj");
    auto put = h->store->put(p, Bytes("payload"));
    ASSERT_TRUE(put.has_value()) << c.uri << ": " << put.error().to_string();

    auto again = StoreHandle::open(c.uri);
    ASSERT_TRUE(again.has_value());
    auto listed = again->store->list_all(ObjectPath::from_text(c.prefix + "/" + ns));
    ASSERT_TRUE(listed.has_value()) << c.uri << ": " << listed.error().to_string();
    ASSERT_EQ(listed->size(), 1u) << c.uri;
    EXPECT_EQ((*listed)[0].location, p);
    auto got = again->store->get(p);
    ASSERT_TRUE(got.has_value()) << c.uri << ": " << got.error().to_string();
    EXPECT_EQ(got->payload.to_string(), "payload");
    EXPECT_TRUE(again->store->delete_object(p).has_value());
  }
}

TEST(UrlTest, FormDecodingAndSerialisation) {
  auto q = url::parse_form_urlencoded("a=1&&b&c=x+y%21&d=%ff&=e&f=1=2");
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"c", "x y!"}));
  EXPECT_EQ(q[3].second, "\xEF\xBF\xBD");
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"", "e"}));
  EXPECT_EQ(q[5].second, "1=2");

  auto u = url::parse(" S3://us:pw@Host.x:81/a b/./c/%2e%2E/d?q x#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "s3");
  EXPECT_EQ(u->host, "Host.x");
  EXPECT_EQ(u->port, 81);
  EXPECT_EQ(u->username, "us");
  EXPECT_EQ(u->path, "/a%20b/d");
  EXPECT_EQ(u->query, "q%20x");
  EXPECT_FALSE(url::parse("s3://[::1/x").has_value());
  EXPECT_EQ(url::parse("s3://[::1]/x")->host, "[::1]");
}

TEST(StoreUriTest, CredentialsNeverReachAMessage) {
  auto env = clean_cloud_env();
  struct Case {
    std::string uri;
    UK kind;
    std::vector<std::string> shown;  // parts the message must hold
  };
  const std::vector<Case> cases = {
      // Plain and percent-encoded endpoints, in the quoted URI and in the
      // back end's own text.
      {"s3://bucket?ns=a&endpoint=http://key:secret@127.0.0.1:9",
       UK::Backend,
       {"'s3://bucket?ns=a&endpoint=http://***@127.0.0.1:9'", "endpoint 'http://***@127.0.0.1:9' uses plain http"}},
      {"s3://bucket?ns=a&endpoint=http%3A%2F%2Fkey%3Asecret%40127.0.0.1%3A9",
       UK::Backend,
       {"'s3://bucket?ns=a&endpoint=http://***@127.0.0.1:9'", "endpoint 'http://***@127.0.0.1:9' uses plain http"}},
      {"az://acct/box?ns=a&endpoint=ftp://u:secret@h/x", UK::Backend, {"invalid endpoint URL 'ftp://***@h/x'"}},
      // Keys the scheme does not know are quoted too.
      {"s3://bucket?endpoint=https://u:secret@h&other=https%3A%2F%2Fv%3Asecret%40g",
       UK::MissingParameter,
       {"'s3://bucket?endpoint=https://***@h&other=https://***@g'"}},
      // A local directory takes no credentials at all.
      {"file://user:secret@/tmp/x?ns=a",
       UK::InvalidUri,
       {"invalid URI 'file://***@/tmp/x?ns=a': file:// takes no user-info"}},
      {"file://user@data?ns=a", UK::InvalidUri, {"file://***@data?ns=a"}},
  };
  for (const auto& c : cases) {
    auto r = StoreHandle::open(c.uri);
    ASSERT_FALSE(r.has_value()) << c.uri;
    EXPECT_EQ(r.error().kind, c.kind) << c.uri;
    const std::string text = r.error().to_string();
    for (const auto& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("user@"), std::string::npos) << text;
  }

  // A NUL byte would cut the path short and open another directory.
  test::TempDir d;
  const std::string dir = (d.path() / "a").string();
  auto nul = StoreHandle::open("file://" + dir + std::string("\0b", 2) + "?ns=a");
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().kind, UK::InvalidUri);
  EXPECT_EQ(nul.error().to_string(), "invalid URI 'file://" + dir + "\\0b?ns=a': file:// path contains a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(dir));

  // Texts without credentials pass unchanged; an "@" after the authority
  // is no user-info.
  for (std::string_view t : {"plain text", "s3://bucket/a@b?x=1", "see 'http://h:1/x' or mail@example.org"})
    EXPECT_EQ(url::redact_user_info(t), t);
  EXPECT_EQ(url::redact_user_info("to 'http://u:p@h:1/x' and https://q@r"), "to 'http://***@h:1/x' and https://***@r");
}

}  // namespace
}  // namespace velk
