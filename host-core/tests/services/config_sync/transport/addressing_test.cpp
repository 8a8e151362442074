#include <gtest/gtest.h>

#include <vector>

#include "services/config_sync/transport/client.hpp"
#include "services/config_sync/transport/errors.hpp"
#include "services/config_sync/transport/object_path.hpp"

namespace host::config_sync::transport {
namespace {

constexpr std::string_view kUnsafe = "CONFIG_SYNC_INVALID: unsafe S3 object path";
constexpr std::string_view kLength = "CONFIG_SYNC_INVALID: invalid S3 object path length";

ClientInput input(std::string endpoint, std::string bucket = "bk1", std::string prefix = "p") {
  ClientInput in;
  in.endpoint = std::move(endpoint);
  in.region = "us-east-1";
  in.bucket = std::move(bucket);
  in.access_key_id = "AKIA_1";
  in.secret_access_key = "secret";
  in.prefix = std::move(prefix);
  in.insecure_endpoints_allowed = true;
  return in;
}

std::string error_of(ClientInput in) {
  auto client = create_s3_client(std::move(in));
  return client ? std::string("ok") : client.error().message;
}

TEST(ObjectPath, ChecksKeysAndTheJoinedPath) {
  const std::string long_key(1025, 'a');
  const std::pair<std::string, std::string_view> cases[] = {
      {"a b/c", ""},         {"probe/x-y_z~.1", ""}, {"/a", kUnsafe},   {"a/", kUnsafe},
      {"a//b", kUnsafe},     {"a/./b", kUnsafe},     {"a/../b", kUnsafe}, {"..", kUnsafe},
      {"caf\xc3\xa9", kUnsafe}, {"a?b", kUnsafe},     {"", kLength},     {long_key, kLength},
  };
  for (const auto& [key, error] : cases) {
    auto ok = check_object_path(key, false);
    EXPECT_EQ(ok ? std::string_view{} : std::string_view(ok.error().message), error) << key;
  }
  EXPECT_TRUE(check_object_path("", true));

  auto client = create_s3_client(input("https://s3.example.test", "bk1", "p"));
  ASSERT_TRUE(client);
  auto u = object_url(client->endpoint, client->base_path, "a b/c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text(), "https://s3.example.test/bk1/p/a%20b/c");
  // The key fits alone, but not under the base path.
  auto joined = object_url(client->endpoint, client->base_path, std::string(1020, 'k'));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, kLength);
}

TEST(ObjectPath, AddressesPathStyleAndVirtualHostedClients) {
  struct Case {
    std::string endpoint, prefix;
    bool path_style;
    std::string url;
  };
  const Case cases[] = {
      {"https://s3.example.test", "p", true, "https://s3.example.test/bk1/p/k"},
      {"https://s3.example.test/", "", true, "https://s3.example.test/bk1/k"},
      {"https://s3.example.test:9000", "team/config", false, "https://bk1.s3.example.test:9000/team/config/k"},
      {" https://s3.example.test ", "", false, "https://bk1.s3.example.test/k"},
  };
  for (const auto& c : cases) {
    auto in = input(c.endpoint, "bk1", c.prefix);
    in.path_style = c.path_style;
    auto client = create_s3_client(std::move(in));
    ASSERT_TRUE(client) << c.endpoint << ": " << client.error().message;
    EXPECT_EQ(object_url(client->endpoint, client->base_path, "k")->text(), c.url);
  }
}

TEST(ObjectPath, StrongEtags) {
  EXPECT_TRUE(is_strong_etag("\"a\""));
  EXPECT_TRUE(is_strong_etag("\"" + std::string(254, 'x') + "\""));
  for (const std::string& weak : std::vector<std::string>{"\"\"", "W/\"abc\"", "abc", "\"a b\"", "\"a\tb\"", "\"a\"b\"",
                           "\"" + std::string(255, 'x') + "\""})
    EXPECT_FALSE(is_strong_etag(weak)) << weak;
}

TEST(Client, ChecksTheEndpoint) {
  const std::string origin = "CONFIG_SYNC_INVALID: S3 endpoint must be an HTTP(S) origin without userinfo, path, query or fragment";
  const std::string http = "CONFIG_SYNC_INVALID: HTTP requires relaxed network policy and a private LAN endpoint";
  const std::pair<std::string, std::string> cases[] = {
      {"https://s3.example.test", "ok"},
      {"https://s3.example.test:8443/", "ok"},
      {"s3.example.test", "CONFIG_SYNC_INVALID: invalid S3 endpoint"},
      {"https://s3.example.test/path", origin},
      {"https://s3.example.test/?x", origin},
      {"https://s3.example.test/#f", origin},
      {"https://user@s3.example.test", origin},
      {"https://u:p@s3.example.test", origin},
      {"ftp://s3.example.test", origin},
      {"http://192.168.1.20", "ok"},
      {"http://10.0.0.5:9000", "ok"},
      {"http://172.31.255.1", "ok"},
      {"http://169.254.10.10", "ok"},
      {"http://nas.local", "ok"},
      {"http://localhost:9000", "ok"},
      {"http://[fe80::1]", "ok"},
      {"http://[fd00::5]", "ok"},
      {"http://[::1]", "ok"},
      {"http://172.32.0.1", http},
      {"http://100.64.0.1", http},
      {"http://0.0.0.0", http},
      {"http://[::ffff:10.0.0.1]", http},
      {"http://s3.example.test", http},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(error_of(input(endpoint)), expected) << endpoint;

  auto strict = input("http://192.168.1.20");
  strict.insecure_endpoints_allowed = false;
  EXPECT_EQ(error_of(strict), http);
}

TEST(Client, ChecksBucketRegionCredentialsAndToken) {
  const std::string bucket = "CONFIG_SYNC_INVALID: invalid S3 bucket name";
  for (const std::string& name : std::vector<std::string>{"ab", std::string(64, 'a'), "my..bucket", "my-.bucket", "my.-bucket", "My-Bucket",
                           "192.168.1.1", "-abc", "abc-", "a_bc"})
    EXPECT_EQ(error_of(input("https://s3.example.test", name)), bucket) << name;
  for (const std::string& name : std::vector<std::string>{"abc", std::string(63, 'a'), "my.bucket-1"})
    EXPECT_EQ(error_of(input("https://s3.example.test", name)), "ok") << name;

  EXPECT_EQ(error_of(input("https://s3.example.test", "bk1", "/p")), "CONFIG_SYNC_INVALID: unsafe S3 object path");

  const std::string creds = "CONFIG_SYNC_INVALID: invalid S3 region or credentials";
  auto region = input("https://s3.example.test");
  region.region = "us east";
  EXPECT_EQ(error_of(region), creds);
  auto key_id = input("https://s3.example.test");
  key_id.access_key_id = "AK/1";
  EXPECT_EQ(error_of(key_id), creds);
  auto secret = input("https://s3.example.test");
  secret.secret_access_key = std::string(4097, 's');
  EXPECT_EQ(error_of(secret), creds);

  auto token = input("https://s3.example.test");
  token.session_token = std::string(16384, 't');
  EXPECT_EQ(error_of(token), "ok");
  token.session_token = std::string(16385, 't');
  EXPECT_EQ(error_of(token), "CONFIG_SYNC_INVALID: invalid S3 session token");
  token.session_token = "a\nb";
  EXPECT_EQ(error_of(token), "CONFIG_SYNC_INVALID: invalid S3 session token");

  for (std::string ip : std::vector<std::string>{"https://192.168.1.20", "https://[fd00::5]"}) {
    auto virtual_ip = input(ip);
    virtual_ip.path_style = false;
    EXPECT_EQ(error_of(virtual_ip), "CONFIG_SYNC_INVALID: virtual-hosted S3 requires a DNS endpoint") << ip;
    virtual_ip.path_style = true;
    EXPECT_EQ(error_of(virtual_ip), "ok") << ip;
  }
}

TEST(Errors, ClassifiesStatusesAndFindsTheFirstKnownCode) {
  const std::pair<long, std::string_view> classes[] = {{401, "AUTH"},     {403, "PERMISSION"}, {404, "NOT_FOUND"},
                                                       {409, "CONFLICT"}, {413, "QUOTA"},      {507, "QUOTA"},
                                                       {429, "RATE_LIMIT"}, {500, "SERVER"},  {599, "SERVER"},
                                                       {206, "REMOTE"},   {412, "REMOTE"},     {400, "REMOTE"}};
  for (const auto& [status, cls] : classes) EXPECT_EQ(status_class(status), cls) << status;
  EXPECT_EQ(status_error("write", 403), "CONFIG_SYNC_PERMISSION: S3 write returned HTTP 403");

  EXPECT_EQ(s3_error_code("<Error><Code>AccessDenied</Code><Code>SignatureDoesNotMatch</Code></Error>"),
            "SignatureDoesNotMatch");
  EXPECT_EQ(s3_error_code("<Code>RequestTimeTooSkewed</Code>"), "RequestTimeTooSkewed");
  EXPECT_EQ(s3_error_code("<Code>NoSuchKey</Code>"), std::nullopt);
  EXPECT_EQ(s3_error_code("\xff<Code>AccessDenied</Code>"), std::nullopt);
}

}  // namespace
}  // namespace host::config_sync::transport
