// The request envelope, dispatch, permission checks and the error forms.
#include <gtest/gtest.h>

#include "harness.h"
#include "methods/ax_actions.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;

TEST(RequestLoop, DropsEveryLineItCannotAnswer) {
  Harness h;
  for (const char *line : {"", "   ", "[1]", "\"ping\"", "3", "{}", "{\"id\": 1}", "{\"method\": \"ping\"}",
                           "{\"id\": \"1\", \"method\": \"ping\"}", "{\"id\": 1.5, \"method\": \"ping\"}",
                           "{\"id\": 1, \"method\": 2}", "{\"id\": 9223372036854775808, \"method\": \"ping\"}", "{\"id\":"})
    EXPECT_TRUE(h.send(line).is_null()) << line;
  EXPECT_TRUE(h.lines.empty());
}

TEST(RequestLoop, PingAnswersFivePermissionsWithAnyParams) {
  Harness h;
  h.platform.screenRecording = false;
  json want = {{"id", 7},
               {"result",
                {{"permissionsGranted", false},
                 {"accessibility", true},
                 {"screenRecording", false},
                 {"inputMonitoring", true},
                 {"semantic", true}}}};
  EXPECT_EQ(h.send(R"({"id": 7, "method": "ping", "params": 3})"), want);
  EXPECT_EQ(h.send(R"({"id": 7.0, "method": "ping", "extra": [1]})"), want);
}

TEST(RequestLoop, UnknownMethodsAreEchoedExactly) {
  Harness h;
  EXPECT_EQ(h.send(R"({"id": 8, "method": "Ping"})"), (json{{"id", 8}, {"error", {{"message", "unknown method: Ping"}}}}));
  EXPECT_EQ(h.send(R"({"id": -3, "method": " ping"})")["error"]["message"], "unknown method:  ping");
}

TEST(RequestLoop, PermissionIsCheckedBeforeParameters) {
  Harness h;
  h.platform.accessibility = false;
  h.platform.screenRecording = false;
  for (const char *method : {"desktop_move", "desktop_type", "desktop_ax_get_state", "desktop_keypress", "desktop_drag"})
    EXPECT_EQ(h.call(method)["error"], errorOf("COMPUTER_CONTROL_PERMISSION_REQUIRED", "accessibility permission required"))
        << method;
  EXPECT_EQ(h.call("desktop_screenshot")["error"],
            errorOf("COMPUTER_CONTROL_PERMISSION_REQUIRED", "screen recording permission required"));
  EXPECT_TRUE(h.platform.posted.empty());
  // Unguarded methods still answer.
  EXPECT_EQ(h.call("desktop_target")["result"], (json{{"target", json::object()}}));
}

TEST(RequestLoop, InvalidUtf8IsReplacedOnTheWayInAndOut) {
  EXPECT_EQ(protocol::validUtf8("a\xff" "b\xe2\x82"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(protocol::validUtf8("\xed\xa0\x80"), "\xEF\xBF\xBD");  // an encoded surrogate
  Harness h;
  h.platform.front = platform::App{42, std::nullopt, std::string("bad\xfftitle"), std::nullopt, std::nullopt};
  json answer = h.call("desktop_target");
  EXPECT_EQ(answer["result"]["target"]["name"], "bad\xEF\xBF\xBDtitle");
  EXPECT_EQ(answer["result"]["target"]["pid"], 42);
}

TEST(RequestLoop, AThrowingHandlerAnswersCommandFailed) {
  Harness h;
  h.platform.front = platform::App{7, std::nullopt, "Notes", std::nullopt, std::nullopt};
  h.platform.tree = FakeElement::make("AXWindow");
  h.platform.throwFromTree = true;
  json answer = h.call("desktop_ax_get_state");
  EXPECT_EQ(answer["error"]["code"], "COMPUTER_CONTROL_COMMAND_FAILED");
  EXPECT_EQ(answer["error"]["message"], "tree gone");
  EXPECT_EQ(h.call("ping")["result"]["semantic"], true);
}

TEST(RespondAxError, MapsEveryCase) {
  using protocol::AxError;
  struct Case {
    AxError error;
    const char *code, *message;
  } cases[] = {
      {AxError::unsupported("u"), "COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "u"},
      {AxError::failed("AXError -25204"), "COMPUTER_CONTROL_COMMAND_FAILED", "AXError -25204"},
      {AxError::noSnapshot(), "COMPUTER_CONTROL_STALE_SNAPSHOT", "observe the accessibility tree first"},
      {AxError::unknownToken(), "COMPUTER_CONTROL_STALE_SNAPSHOT", "unknown element token"},
      {AxError::staleSnapshot(), "COMPUTER_CONTROL_STALE_SNAPSHOT", "the accessibility tree changed; observe again"},
      {AxError::other("disk gone"), "COMPUTER_CONTROL_COMMAND_FAILED", "disk gone"},
  };
  for (const Case &c : cases) {
    std::string line;
    protocol::Output out([&](const std::string &l) { line = l; });
    out.respondAxError(5, c.error);
    EXPECT_EQ(json::parse(line), (json{{"id", 5}, {"error", errorOf(c.code, c.message)}}));
  }
}

TEST(ElementJson, CopiesOnlyStringTokenRoleAndName) {
  EXPECT_EQ(methods::elementJson({{"role", 3}, {"value", "v"}}), (json{{"token", ""}}));
  EXPECT_EQ(methods::elementJson({{"token", "e0.1"}, {"role", "AXButton"}, {"name", "OK"}, {"enabled", true}}),
            (json{{"token", "e0.1"}, {"role", "AXButton"}, {"name", "OK"}}));
}

}  // namespace
}  // namespace computer_control::testing
