#include <gtest/gtest.h>

#include "cloud/cloud_test_util.h"
#include "storage/store/cloud/crypto.h"
#include "storage/store/cloud/http_client.h"
#include "storage/store/cloud/s3_store.h"
#include "storage/store/cloud/sigv4.h"
#include "storage/store/cloud/xml.h"

namespace velk::cloud {
namespace {

constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

std::string signature_of(const HttpRequest& req) {
  auto auth = std::string(req.header("Authorization").value_or(""));
  auto at = auth.find("Signature=");
  return at == std::string::npos ? "" : auth.substr(at + 10);
}

// Expected values: AWS's published GET example, and sigv4_fixture.py.
TEST(SigV4, MatchesIndependentlyComputedSignatures) {
  HttpRequest get;
  get.method = "GET";
  get.url = "https://examplebucket.s3.amazonaws.com/test.txt";
  get.set_header("Range", "bytes=0-9");
  ASSERT_TRUE(sigv4_sign(get, {"AKIAIOSFODNN7EXAMPLE", kSecret, std::nullopt}, "us-east-1", "s3",
                         "20130524T000000Z", sha256_hex(""))
                  .has_value());
  EXPECT_EQ(signature_of(get), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(get.header("Authorization").value_or(""),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  // Query parameters out of order and pre-encoded, a session token, a value
  // with an inner run of spaces, and a port in the host.
  HttpRequest put;
  put.method = "PUT";
  put.url = "http://127.0.0.1:9000/velk-test/a/b%20c.txt?uploadId=abc%2Fdef&partNumber=2";
  put.set_header("If-None-Match", "*");
  put.set_header("x-amz-meta-note", "two  spaces");
  put.set_header("Content-Type", "");  // suppressed, so not signed
  ASSERT_TRUE(sigv4_sign(put, {"AKIAIOSFODNN7EXAMPLE", kSecret, "session-token-1"}, "eu-west-1", "s3",
                         "20240102T030405Z", sha256_hex("hello, world"))
                  .has_value());
  EXPECT_EQ(put.header("Host").value_or(""), "127.0.0.1:9000");
  EXPECT_EQ(put.header("x-amz-security-token").value_or(""), "session-token-1");
  EXPECT_NE(put.header("Authorization").value_or("").find("SignedHeaders=host;if-none-match;x-amz-content-sha256;"
                                                          "x-amz-date;x-amz-meta-note;x-amz-security-token,"),
            std::string::npos);
  EXPECT_EQ(signature_of(put), "4983afc863f1f83112db5e4dec0047149401e449e4b4fa9cfae1e726b8065278");
}

TEST(S3Build, PlainHttpNeedsAllowHttp) {
  S3Config cfg;
  cfg.bucket = "b";
  cfg.endpoint = "http://127.0.0.1:9";
  auto refused = build_s3_store(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("allow_http"), std::string::npos);

  cfg.allow_http = true;
  EXPECT_TRUE(build_s3_store(cfg).has_value());
  cfg.endpoint = "https://127.0.0.1:9";
  cfg.allow_http = false;
  EXPECT_TRUE(build_s3_store(cfg).has_value());
  for (const char* bad : {"ftp://host", "not a url", "https://h/x?q=1"}) {
    cfg.endpoint = bad;
    EXPECT_FALSE(build_s3_store(cfg).has_value()) << bad;
  }
  cfg.endpoint.reset();
  cfg.bucket.clear();
  EXPECT_FALSE(build_s3_store(cfg).has_value());

  // The transport itself refuses http when not allowed, whatever the caller.
  HttpClient strict(HttpClient::Options{});
  HttpRequest req{"GET", "http://127.0.0.1:9/", {}, {}};
  auto r = strict.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Refused);
}

TEST(S3Build, SecretsStayOutOfTexts) {
  S3Config cfg;
  cfg.bucket = "b";
  // Nothing listens: the request fails.
  cfg.endpoint = "http://user:endpoint-pass@127.0.0.1:1";
  cfg.allow_http = true;
  cfg.credentials = {"AKIDVISIBLE", "super-secret-key", "session-token-xyz"};
  auto store = build_s3_store(cfg);
  ASSERT_TRUE(store.has_value());
  auto got = (*store)->get(ObjectPath::from_text("a/b"));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().to_string().find("request to ***@127.0.0.1:1 failed"), std::string::npos)
      << got.error().to_string();
  cfg.allow_http = false;
  auto refused = build_s3_store(cfg);
  ASSERT_FALSE(refused.has_value());
  for (const std::string& text :
       {got.error().to_string(), (*store)->display(), (*store)->debug(), refused.error().to_string()}) {
    EXPECT_EQ(text.find("super-secret-key"), std::string::npos) << text;
    EXPECT_EQ(text.find("session-token-xyz"), std::string::npos) << text;
    EXPECT_EQ(text.find("endpoint-pass"), std::string::npos) << text;
  }
  cfg.allow_http = true;

  // A half-set key pair is refused; none at all fails each request clearly.
  cfg.credentials = {"AKIDVISIBLE", "", std::nullopt};
  EXPECT_FALSE(build_s3_store(cfg).has_value());
  cfg.credentials = {};
  auto anonymous = build_s3_store(cfg);
  ASSERT_TRUE(anonymous.has_value());
  auto denied = (*anonymous)->head(ObjectPath::from_text("x"));
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().to_string().find("no AWS credentials"), std::string::npos);
}

TEST(Xml, ParsesServiceAnswers) {
  auto doc = xml::parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- note -->"
      "<s3:ListBucketResult xmlns:s3=\"urn:x\" a='>'><Name>b</Name>"
      "<Contents><Key>a&amp;b&lt;&#x41;&#66;</Key><ETag>&quot;e&quot;</ETag><Empty/></Contents>"
      "<Contents><Key><![CDATA[<raw>]]></Key></Contents></s3:ListBucketResult>");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->name, "ListBucketResult");
  ASSERT_EQ(doc->children.size(), 3u);
  EXPECT_EQ(doc->children[1].child_text("Key"), "a&b<AB");
  EXPECT_EQ(doc->children[1].child_text("ETag"), "\"e\"");
  EXPECT_NE(doc->children[1].child("Empty"), nullptr);
  EXPECT_EQ(doc->children[2].child_text("Key"), "<raw>");
  EXPECT_EQ(xml::escape("a<&>\"'"), "a&lt;&amp;&gt;&quot;&apos;");

  for (const char* bad : {"", "<a>", "<a></b>", "<a>&bogus;</a>", "<a/><b/>", "<a>&#xZZ;</a>"})
    EXPECT_FALSE(xml::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace velk::cloud
