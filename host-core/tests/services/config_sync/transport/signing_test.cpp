#include <gtest/gtest.h>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/signing/signing.hpp"

namespace host::config_sync::signing {
namespace {

constexpr std::string_view kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const records::ConnectionCredentials kExampleSecret{"wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", std::nullopt};

Url url(std::string_view text) { return *Url::parse(text); }

std::string signature_of(const HeaderMap& h) {
  const std::string& auth = h.at("authorization").front().bytes;
  return auth.substr(auth.find("Signature=") + 10);
}

std::string signed_headers_of(const HeaderMap& h) {
  const std::string& auth = h.at("authorization").front().bytes;
  const auto from = auth.find("SignedHeaders=") + 14;
  return auth.substr(from, auth.find(',', from) - from);
}

// AWS's published examples of header-based signing for S3 in us-east-1.
TEST(Signing, MatchesThePublishedS3Examples) {
  HeaderMap get;
  get["range"] = {{"bytes=0-9"}};
  ASSERT_TRUE(sign_request("GET", url("https://examplebucket.s3.amazonaws.com/test.txt"), "us-east-1", kAccessKey,
                           kExampleSecret, "", get, "20130524T000000Z"));
  EXPECT_EQ(signed_headers_of(get), "host;range;x-amz-content-sha256;x-amz-date");
  EXPECT_EQ(signature_of(get), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(get.at("authorization").front().bytes,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_TRUE(get.at("authorization").front().sensitive);
  EXPECT_EQ(get.at("x-amz-content-sha256").front().bytes, crypto::sha256_hex(""));
  EXPECT_EQ(get.at("host").front().bytes, "examplebucket.s3.amazonaws.com");

  HeaderMap put;
  put["date"] = {{"Fri, 24 May 2013 00:00:00 GMT"}};
  put["x-amz-storage-class"] = {{"REDUCED_REDUNDANCY"}};
  ASSERT_TRUE(sign_request("PUT", url("https://examplebucket.s3.amazonaws.com/test%24file.text"), "us-east-1",
                           kAccessKey, kExampleSecret, "Welcome to Amazon S3.", put, "20130524T000000Z"));
  EXPECT_EQ(put.at("x-amz-content-sha256").front().bytes,
            "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  EXPECT_EQ(signature_of(put), "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");
}

TEST(Signing, SignsTheConditionHeaderTheTokenAndThePortItIsGiven) {
  const records::ConnectionCredentials with_token{"secret", "token-1"};
  HeaderMap h;
  h["if-match"] = {{"\"abc\""}};
  ASSERT_TRUE(sign_request("PUT", url("https://s3.example.test:9000/b1/k"), "eu-west-1", "AK", with_token, "x", h,
                           "20250102T030405Z"));
  EXPECT_EQ(signed_headers_of(h), "host;if-match;x-amz-content-sha256;x-amz-date;x-amz-security-token");
  EXPECT_EQ(h.at("host").front().bytes, "s3.example.test:9000");
  EXPECT_TRUE(h.at("x-amz-security-token").front().sensitive);

  HeaderMap d;
  ASSERT_TRUE(sign_request("GET", url("https://s3.example.test:443/b1/k"), "eu-west-1", "AK", kExampleSecret, "", d,
                           "20250102T030405Z"));
  EXPECT_EQ(d.at("host").front().bytes, "s3.example.test");
}

TEST(Signing, FoldsWhiteSpaceOfValuesInTheCanonicalForm) {
  // Folding changes only the canonical form: both spellings sign alike.
  HeaderMap loose, tight;
  loose["x-amz-meta-a"] = {{" one  two\t"}};
  tight["x-amz-meta-a"] = {{"one two"}};
  for (HeaderMap* h : {&loose, &tight})
    ASSERT_TRUE(sign_request("GET", url("https://h.test/b/k"), "r1", "AK", kExampleSecret, "", *h,
                             "20250102T030405Z"));
  EXPECT_EQ(signature_of(loose), signature_of(tight));
}

TEST(Signing, RefusesInputItCannotSign) {
  struct Case {
    std::string url;
    std::string time;
    std::string header_value;
    std::string_view error;
  };
  const Case cases[] = {
      {"https://h.test/b/k", "20250102T03040Z", "v", "CONFIG_SYNC_INVALID: unsupported S3 signing input"},
      {"https://h.test/b/k", "20250102T03040\xc3\xa9", "v", "CONFIG_SYNC_INVALID: unsupported S3 signing input"},
      {"https://h.test/b/k?x=1", "20250102T030405Z", "v", "CONFIG_SYNC_INVALID: unsupported S3 signing input"},
      {"https://h.test/b/k", "20250102T030405Z", "a\nb", "CONFIG_SYNC_INVALID: invalid S3 signing header"},
      {"https://h.test/b/k", "20250102T030405Z", "caf\xc3\xa9", "CONFIG_SYNC_INVALID: invalid S3 signing header"},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    h["x-amz-meta-a"] = {{c.header_value}};
    auto signed_ = sign_request("GET", url(c.url), "r1", "AK", kExampleSecret, "", h, c.time);
    ASSERT_FALSE(signed_) << c.url << " " << c.time;
    EXPECT_EQ(signed_.error().message, c.error);
    if (c.error.find("input") != std::string_view::npos) {
      EXPECT_EQ(h.size(), 1u) << "nothing added before refusing";
    }
  }
}

TEST(Signing, FormatsTheRequestTime) { EXPECT_EQ(amz_time(1735787045), "20250102T030405Z"); }

}  // namespace
}  // namespace host::config_sync::signing
