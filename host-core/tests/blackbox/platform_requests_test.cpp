/*
 * Drives a freshly started host over JSON-RPC and checks three groups of platform requests: the
 * global shortcut, the window corner preference and the system proxy relay. A test first starts a
 * host with a chosen shell process id, which also performs the handshake, and then compares
 * answers with exact results or exact code, errorCode and message. The order of the host's checks
 * is part of what is tested, since one request can break several rules but is answered with one
 * error.
 */
#include <gtest/gtest.h>

#include <string>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

class PlatformRequests : public HostFixture {
 protected:
  // Replaces the fixture's host, so a test can call it again to go on with another process id. The
  // handshake is asserted here because the requests that follow rely on it. A failed ASSERT leaves
  // this helper but not the calling test.
  void start_with_shell_pid(std::optional<std::string> pid) {
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", tmp_.path()}, {"YORL_VODE_ELECTRON_PID", pid}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  // The ASSERT has to come first: indexing a const json object with a missing key is undefined, so
  // a successful answer must leave before the lookups.
  void expect_error(const nlohmann::json& answer, int code, const std::string& error_code, const std::string& text) {
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    EXPECT_EQ(answer["error"]["code"], code);
    EXPECT_EQ(answer["error"]["data"]["errorCode"], error_code);
    EXPECT_EQ(answer["error"]["message"], text);
  }
};

TEST_F(PlatformRequests, GlobalShortcutFollowsTheExactBinding) {
  start_with_shell_pid(std::nullopt);
  // The match is case-sensitive. Another spelling or a value that is not text is answered with
  // enabled false, not with an error.
  EXPECT_EQ(result("keyboard.setGlobalShortcut", {{"binding", "Alt+Space"}}), (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(result("keyboard.setGlobalShortcut", {{"binding", "alt+space"}}), (nlohmann::json{{"enabled", false}}));
  EXPECT_EQ(result("keyboard.setGlobalShortcut", {{"binding", 1}}), (nlohmann::json{{"enabled", false}}));
  // Sent as raw text because the request has no params member at all. It must still be answered
  // like an unknown binding.
  host_->send(R"({"jsonrpc":"2.0","id":"np","method":"keyboard.setGlobalShortcut"})");
  auto answer = host_->read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"], (nlohmann::json{{"enabled", false}}));
  // The hook cannot be installed on this platform; serving goes on and says so once.
  EXPECT_TRUE(host_->wait_for_stderr("Windows Alt+Space keyboard hook could not be installed")) << host_->stderr_text();
}

TEST_F(PlatformRequests, CornerPreferenceChecksTheShellOwner) {
  const nlohmann::json params = {{"nativeHandle", "+42"}, {"ownerPid", 777}, {"preference", "round"}};
  start_with_shell_pid(std::nullopt);
  expect_error(call("window.setNativeCornerPreference", params), 1001, "UNAUTHORIZED",
               "Electron owner process is unavailable");
  // The same params now get past the owner check, because 777 equals the host's shell process id,
  // and fail one step later on the window itself.
  start_with_shell_pid("777");
  expect_error(call("window.setNativeCornerPreference", params), 1000, "INTERNAL",
               "native window handle is not a live window");
  // Handle +42 is not a live window either, yet the owner mismatch is what comes back, so
  // ownership is settled before the window is looked at.
  expect_error(call("window.setNativeCornerPreference", {{"nativeHandle", "+42"}, {"ownerPid", 778}, {"preference", "round"}}),
               1001, "UNAUTHORIZED", "native window owner does not match Electron");
  // Zero is refused as a parameter, while +42 above was read as a number and failed later as a
  // window.
  expect_error(call("window.setNativeCornerPreference", {{"nativeHandle", "0"}, {"ownerPid", 777}, {"preference", "round"}}),
               1002, "INVALID_PARAMS", "invalid native window handle");
}

TEST_F(PlatformRequests, SystemProxyRelayIsChecked) {
  start_with_shell_pid(std::nullopt);
  const std::string key(64, 'a');
  EXPECT_EQ(result("network.configureSystemProxyRelay", {{"url", " socks5://system-auto:" + key + "@127.0.0.1:1080 "}}),
            (nlohmann::json{{"ok", true}}));
  const std::pair<nlohmann::json, std::string> refused[] = {
      {nlohmann::json::object(), "url required"},
      {{{"url", 5}}, "url required"},
      {{{"url", "socks5://system-auto:" + key.substr(1) + "@127.0.0.1:1080"}}, "system proxy relay credential is invalid"},
      {{{"url", "socks5://system-auto:" + key + "@localhost:1080"}}, "system proxy relay must bind to IPv4 loopback"},
      {{{"url", "socks5://system-auto:" + key + "@127.0.0.1:0"}}, "system proxy relay port is invalid"},
  };
  // Apart from the missing and the non-text address, each row changes one part of the accepted
  // form: 63 credential characters instead of 64, a host name instead of the address, port 0.
  for (const auto& [params, text] : refused)
    expect_error(call("network.configureSystemProxyRelay", params), 1002, "INVALID_PARAMS", text);
  // The credential never reaches the log.
  EXPECT_EQ(host_->stderr_text().find(key.substr(1)), std::string::npos);
}

}  // namespace
}  // namespace host::test
