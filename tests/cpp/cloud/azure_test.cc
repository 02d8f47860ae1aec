#include <gtest/gtest.h>

#include "cloud/backends.h"
#include "cloud/cloud_test_util.h"
#include "storage/store/cloud/azure_store.h"

namespace velk::cloud {
namespace {

TEST(AzureSharedKey, StringToSignFollowsTheCanonicalForm) {
  HttpRequest req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:10000/devstoreaccount1/box/a/b%20c?comp=Block&blockid=QQ%3D%3D";
  req.headers = {{"x-ms-version", "2021-08-06"},
                 {"Content-Type", "application/octet-stream"},
                 {"x-ms-date", "Tue, 02 Jan 2024 03:04:05 GMT"},
                 {"If-Match", "\"0x1\""},
                 {"X-MS-Blob-Type", "BlockBlob"},
                 {"x-ms-empty", ""}};
  req.body = "hello";
  EXPECT_EQ(azure_string_to_sign(req, "devstoreaccount1"),
            "PUT\n\n\n5\n\napplication/octet-stream\n\n\n\"0x1\"\n\n\n\n"
            "x-ms-blob-type:BlockBlob\nx-ms-date:Tue, 02 Jan 2024 03:04:05 GMT\nx-ms-version:2021-08-06\n"
            "/devstoreaccount1/devstoreaccount1/box/a/b%20c\nblockid:QQ==\ncomp:Block");

  // No body: the length line stays empty, and so does a missing query.
  HttpRequest get{"GET", "https://acct.blob.core.windows.net/box/x", {{"x-ms-range", "bytes=0-3"}}, {}};
  EXPECT_EQ(azure_string_to_sign(get, "acct"), "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-range:bytes=0-3\n/acct/box/x");
}

TEST(AzureBuild, EmulatorKeyAndPlainHttpOnlyWhenAsked) {
  AzureConfig cfg;
  cfg.account = "devstoreaccount1";
  cfg.container = "box";
  cfg.endpoint = "http://127.0.0.1:1/devstoreaccount1";
  auto refused = build_azure_store(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("allow_http"), std::string::npos);

  // Outside emulator mode the development key is never a fallback.
  cfg.allow_http = true;
  auto keyless = build_azure_store(cfg);
  ASSERT_TRUE(keyless.has_value());
  auto r = (*keyless)->head(ObjectPath::from_text("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("no Azure storage account key"), std::string::npos) << r.error().to_string();

  // Emulator mode allows http to loopback, not elsewhere.
  AzureConfig emu;
  emu.account = "devstoreaccount1";
  emu.container = "box";
  emu.use_emulator = true;
  EXPECT_TRUE(build_azure_store(emu).has_value());
  emu.endpoint = "http://storage.example:10000";
  EXPECT_FALSE(build_azure_store(emu).has_value());

  AzureConfig bad_key = cfg;
  bad_key.access_key = "not base64!";
  EXPECT_FALSE(build_azure_store(bad_key).has_value());

  AzureConfig keyed = cfg;
  keyed.access_key = "c2VjcmV0LWtleS1ieXRlcw==";
  auto store = build_azure_store(keyed);
  ASSERT_TRUE(store.has_value());
  auto failed = (*store)->head(ObjectPath::from_text("x"));  // nothing listens
  ASSERT_FALSE(failed.has_value());
  for (const std::string& text : {failed.error().to_string(), (*store)->display(), (*store)->debug()}) {
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    EXPECT_EQ(text.find("SharedKey"), std::string::npos) << text;
  }
}

TEST(AzureStore, ReusesConnectionsAndRejectsAWrongKey) {
  auto ep = test::service_endpoint("VELK_TEST_AZURE_ENDPOINT");
  if (!ep) GTEST_SKIP() << "VELK_TEST_AZURE_ENDPOINT is not set (start the emulators with scripts/services.sh start)";
  auto store = build_azure_store(test::azure_test_config(*ep));
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->create_container().has_value());
  auto p = ObjectPath::from_text(test::unique_root("reuse") + "/x");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE((*store)->put(p, Bytes("payload")).has_value());
    ASSERT_TRUE((*store)->get_range(p, GetRange::bounded(1, 3)).has_value());
  }
  EXPECT_EQ((*store)->http().connections_opened(), 1u);

  auto cfg = test::azure_test_config(*ep);
  cfg.access_key = "d3Jvbmcta2V5LXdyb25nLWtleQ==";
  auto wrong = build_azure_store(cfg);
  ASSERT_TRUE(wrong.has_value());
  auto r = (*wrong)->get(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ObjectStoreError::Kind::PermissionDenied) << r.error().to_string();
  EXPECT_EQ(r.error().to_string().find("d3Jvbmc"), std::string::npos);
}

}  // namespace
}  // namespace velk::cloud
