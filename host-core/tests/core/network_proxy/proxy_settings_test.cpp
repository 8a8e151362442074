#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/network_proxy/network_proxy.hpp"

namespace host::network_proxy {
namespace {

using Args = std::vector<std::string>;
using nlohmann::json;

const std::string kHex64(64, 'a');

void apply(const json& document) { apply_proxy_settings(&document); }

TEST(ProxyUrl, ChecksInOrder) {
  struct Case {
    std::string url;
    std::string message;  // "" passes
  };
  const Case cases[] = {
      {"  http://proxy:8080  ", ""},
      {"HTTP://Proxy:8080", ""},
      {"socks4a://p:1", ""},
      {"socks5h://u:p@h", ""},
      {"   ", "proxy URL is required"},
      {"http://" + std::string(2041, 'h'), ""},
      {"http://" + std::string(2042, 'h'), "proxy URL is too long"},
      {"http://pro xy", "proxy URL must not contain whitespace"},
      {"http://pro\xC2\xA0xy", "proxy URL must not contain whitespace"},
      {"proxy:8080", "proxy URL must include a scheme"},
      {"ftp://proxy", "proxy scheme must be http, https, or socks5"},
      {"://proxy", "proxy scheme must be http, https, or socks5"},
      {"http://:8080", "proxy URL must include a host"},
      {"http://user:pw@:8080/x", "proxy URL must include a host"},
      {"http:///path", "proxy URL must include a host"},
  };
  for (const auto& c : cases) {
    auto got = validate_proxy_url(c.url);
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error(), c.message) << c.url;
    }
  }
  EXPECT_EQ(*validate_proxy_url(" HTTP://Proxy:8080 "), "HTTP://Proxy:8080");
}

TEST(ProxySetting, ValidatesOnlyWhatAPatchCarries) {
  struct Case {
    json patch;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {json::array(), std::nullopt},
      {json{{"other", 1}}, std::nullopt},
      {json{{"networkProxy", nullptr}}, std::nullopt},
      {json{{"networkProxy", "direct"}}, "networkProxy must be an object"},
      {json{{"networkProxy", {{"mode", "System"}}}}, "unknown networkProxy.mode 'System'"},
      {json{{"networkProxy", {{"mode", 3}}}}, std::nullopt},
      {json{{"networkProxy", {{"mode", "direct"}, {"url", 5}}}}, std::nullopt},
      {json{{"networkProxy", {{"mode", "custom"}}}}, "proxy URL is required"},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", "ftp://x"}}}}, "proxy scheme must be http, https, or socks5"},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", "http://x"}, {"bypass", 7}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_proxy_setting(c.patch), c.message) << c.patch.dump();
}

TEST(ProxyArgs, FollowTheAppliedSettings) {
  apply_proxy_settings(nullptr);
  EXPECT_EQ(build_curl_proxy_args(), Args{});  // system mode, no relay yet

  struct Case {
    json document;
    Args args;
  };
  const Case cases[] = {
      {json{{"networkProxy", {{"mode", "direct"}}}}, {"--noproxy", "*"}},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", "  "}}}}, {"--noproxy", "*"}},
      {json{{"networkProxy", {{"mode", "custom"}}}}, {"--noproxy", "*"}},
      {json{{"networkProxy", {{"mode", "Direct"}}}}, {}},
      {json{{"networkProxy", {{"mode", 1}}}}, {}},
      {json{{"networkProxy", "custom"}}, {}},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", " http://p:1 "}}}},
       {"--proxy", "http://p:1", "--noproxy",
        "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16"}},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", "ftp://p"}, {"bypass", " a , ,<local>, b "}}}},
       {"--proxy", "ftp://p", "--noproxy", "a,b"}},
      {json{{"networkProxy", {{"mode", "custom"}, {"url", "http://p"}, {"bypass", "<local>"}}}}, {"--proxy", "http://p"}},
  };
  for (const auto& c : cases) {
    apply(c.document);
    EXPECT_EQ(build_curl_proxy_args(), c.args) << c.document.dump();
  }
  apply_proxy_settings(nullptr);
}

TEST(SystemRelay, RefusesAnythingButTheLocalRoute) {
  const std::string good = "socks5://system-auto:" + kHex64 + "@127.0.0.1:1080";
  struct Case {
    std::string url;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"socks5://" + std::string(2040, 'x') + "@", "system proxy relay URL is too long"},
      {"socks5://system-auto:" + kHex64, "system proxy relay URL must contain local credentials"},
      {"socks5h://system-auto:" + kHex64 + "@127.0.0.1:1", "system proxy relay must use the internal SOCKS5 route"},
      {"a@b", "system proxy relay must use the internal SOCKS5 route"},
      {"socks5://system-auto:" + std::string(63, 'a') + "@127.0.0.1:1", "system proxy relay credential is invalid"},
      {"socks5://system-auto:" + std::string(65, 'F') + "@127.0.0.1:1", "system proxy relay credential is invalid"},
      {"socks5://system-auto:" + std::string(63, 'a') + "g@127.0.0.1:1", "system proxy relay credential is invalid"},
      {"socks5://system-auto:" + kHex64 + "@localhost:1", "system proxy relay must bind to IPv4 loopback"},
      {"socks5://system-auto:" + kHex64 + "@127.0.0.1:0", "system proxy relay port is invalid"},
      {"socks5://system-auto:" + kHex64 + "@127.0.0.1:65536", "system proxy relay port is invalid"},
      {"socks5://system-auto:" + kHex64 + "@127.0.0.1:80/", "system proxy relay port is invalid"},
      {"socks5://system-auto:" + kHex64 + "@127.0.0.1:+80", std::nullopt},
      {"  " + good + "\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configure_system_proxy_relay(c.url), c.message) << c.url;

  apply_proxy_settings(nullptr);
  EXPECT_EQ(build_curl_proxy_args(), (Args{"--proxy", "socks5h://system-auto:" + kHex64 + "@127.0.0.1:1080"}));
  // A refused registration keeps the previous relay.
  EXPECT_TRUE(configure_system_proxy_relay("nope").has_value());
  EXPECT_EQ(build_curl_proxy_args()[1], "socks5h://system-auto:" + kHex64 + "@127.0.0.1:1080");
}

TEST(CurlConfig, QuotesValuesAndRefusesControlCharacters) {
  auto text = curl_config_lines({"--proxy", R"(http://u:p"a\ss@h:1)", "--noproxy", "a,b"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "proxy = \"http://u:p\\\"a\\\\ss@h:1\"\nnoproxy = \"a,b\"\n");
  for (const std::string& bad : std::vector<std::string>{"http://h\n--output /etc/x", std::string("http://h\0x", 9), "http://h\x7f"}) {
    auto refused = curl_config_lines({"--proxy", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "proxy setting contains a control character");
  }
  EXPECT_EQ(*curl_config_lines({}), "");
}

TEST(CurlTls, RevocationRelaxedOnlyForSchannelThatKnowsTheOption) {
  EXPECT_EQ(tls_args_for({"curl 8.4.0 (x86_64-pc-win32) libcurl/8.4.0 SChannel", "--ssl-revoke-best-effort  x"}),
            Args{"--ssl-revoke-best-effort"});
  EXPECT_EQ(tls_args_for({"curl 8.4.0 Schannel", "--ssl-no-revoke"}), Args{});
  EXPECT_EQ(tls_args_for({"curl 7.88.1 OpenSSL/3.0.11", "--ssl-revoke-best-effort"}), Args{});
  EXPECT_EQ(tls_args_for({}), Args{});
}

}  // namespace
}  // namespace host::network_proxy
