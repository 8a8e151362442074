// Accessibility through AT-SPI: zenity dialogs on a private session bus under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>

#include "live_desktop.h"
#include "methods/ax_snapshot.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;

std::string makeRuntime(const std::string &home) {
  std::string runtime = home + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  return runtime;
}

// A private session bus, Xvfb, a zenity dialog in front of the pointer and the program.
struct ZenityDesktop {
  Xvfb x;
  TempDir home;
  // The accessibility bus keeps its socket in the runtime folder: one of its own, so that
  // desktops of tests running side by side never meet.
  std::string runtime = makeRuntime(home.path());
  Child bus{{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", runtime}, {"HOME", home.path()}}};
  std::string address = bus.readLine().value_or("");
  std::map<std::string, std::string> env{{"DISPLAY", x.display()}, {"DBUS_SESSION_BUS_ADDRESS", address}, {"HOME", home.path()},
                                         {"XDG_RUNTIME_DIR", runtime}, {"NO_AT_BRIDGE", "-"}, {"GTK_MODULES", "-"}};
  Program program{env};
  std::unique_ptr<Child> zenity;
  json window;  // the dialog's bounds as the window list gives them

  json call(const std::string &method, json params = json::object()) { return program.call(method, std::move(params)); }

  void open(std::vector<std::string> args) {
    args.insert(args.begin(), "zenity");
    zenity = std::make_unique<Child>(args, env);
    json bounds;
    ASSERT_TRUE(eventually([&] {
      json windows = call("desktop_windows_list")["result"]["windows"];
      for (const json &w : windows)
        if (w["pid"] == zenity->pid()) bounds = w["bounds"];
      return !bounds.is_null();
    })) << "no zenity window";
    window = bounds;
    double cx = bounds["X"].get<double>() + bounds["Width"].get<double>() / 2;
    double cy = bounds["Y"].get<double>() + bounds["Height"].get<double>() / 2;
    // Without a window manager the keyboard follows the pointer.
    call("desktop_move", {{"point", {{"x", cx / 1280}, {"y", cy / 800}}}});
  }

  // The token of the first node with that role and, when given, name or value.
  static std::string token(const json &nodes, const std::string &role, const std::string &name, const char *key = "name") {
    for (const json &n : nodes)
      if (n["role"] == role && (name.empty() || n.value(key, "") == name)) return n["token"];
    return {};
  }

  json observeUntil(const std::string &role, const std::string &name, const char *key = "name") {
    json state;
    eventually([&] {
      state = call("desktop_ax_get_state")["result"];
      return !token(state["nodes"], role, name, key).empty();
    });
    return state;
  }
};

std::string revisionOf(const json &nodes) {
  std::string text;
  for (const json &n : nodes) {
    std::string bounds, actions;
    if (n.contains("bounds")) {
      const json &b = n["bounds"];
      bounds = std::to_string(b["x"].get<int64_t>()) + "," + std::to_string(b["y"].get<int64_t>()) + "," +
               std::to_string(b["width"].get<int64_t>()) + "," + std::to_string(b["height"].get<int64_t>());
    }
    for (const json &a : n.value("actions", json::array())) actions += (actions.empty() ? "" : ",") + a.get<std::string>();
    std::string enabled = n.contains("enabled") ? (n["enabled"].get<bool>() ? "1" : "0") : "";
    text += n["token"].get<std::string>() + "|" + n["role"].get<std::string>() + "|" + n.value("name", "") + "|" +
            n.value("description", "") + "|" + n.value("value", "") + "|" + n.value("automationId", "") + "|" + enabled +
            "|" + bounds + "|" + actions + "\n";
  }
  return methods::fnv1a(text);
}

TEST(AccessibilityLive, ReadsSetsAndInvokesZenityControls) {
  ZenityDesktop desk;
  desk.open({"--entry", "--title=Name", "--text=Name", "--entry-text=abc"});
  json state = desk.observeUntil("AXButton", "OK");
  std::string ok = ZenityDesktop::token(state["nodes"], "AXButton", "OK");
  std::string field = ZenityDesktop::token(state["nodes"], "AXTextField", "abc", "value");
  ASSERT_FALSE(ok.empty()) << state;
  ASSERT_FALSE(field.empty()) << state;
  EXPECT_EQ(state["revision"], revisionOf(state["nodes"]));
  EXPECT_EQ(state["target"]["pid"], desk.zenity->pid());
  // The button's box, from its corner and its size, lies inside the dialog the window list shows.
  for (const json &n : state["nodes"])
    if (n["token"] == ok) {
      const json &b = n["bounds"], &w = desk.window;
      const double x = b["x"], y = b["y"], width = b["width"], height = b["height"];
      EXPECT_GT(width, 0) << b;
      EXPECT_GT(height, 0) << b;
      EXPECT_GE(x, w["X"].get<double>()) << b << w;
      EXPECT_GE(y, w["Y"].get<double>()) << b << w;
      EXPECT_LE(x + width, w["X"].get<double>() + w["Width"].get<double>()) << b << w;
      EXPECT_LE(y + height, w["Y"].get<double>() + w["Height"].get<double>()) << b << w;
    }
  EXPECT_NE(state["axText"].get<std::string>().find("AXButton | OK"), std::string::npos);

  json value = desk.call("desktop_read_value", {{"token", field}})["result"];
  EXPECT_EQ(value["value"], "abc");
  EXPECT_EQ(value["element"], (json{{"token", field}, {"role", "AXTextField"}}));

  EXPECT_EQ(desk.call("desktop_ax_action", {{"token", field}, {"action", "set_value"}, {"value", "xyz"}})["result"]["ok"], true);
  EXPECT_EQ(desk.call("desktop_ax_action", {{"token", ok}, {"action", "invoke"}})["error"],
            (json{{"code", "COMPUTER_CONTROL_STALE_SNAPSHOT"}, {"message", "the accessibility tree changed; observe again"}}));
  json fresh = desk.call("desktop_ax_get_state")["result"];
  EXPECT_EQ(ZenityDesktop::token(fresh["nodes"], "AXTextField", "xyz", "value"), field);
  json invoked = desk.call("desktop_ax_action", {{"token", ok}, {"action", "invoke"}})["result"];
  EXPECT_EQ(invoked["element"], (json{{"token", ok}, {"role", "AXButton"}, {"name", "OK"}}));
  EXPECT_EQ(desk.zenity->readLine(), "xyz");
  EXPECT_EQ(desk.zenity->wait(), 0);
}

// One stopped application: D-Bus alone would hold each of its calls for 25 s. The request fails
// after one call's limit and makes no further call, and the tree reads again once it runs.
TEST(AccessibilityLive, AnApplicationThatNeverAnswersFailsTheRequest) {
  ZenityDesktop desk;
  desk.open({"--entry", "--title=Name", "--text=Name", "--entry-text=abc"});
  desk.observeUntil("AXButton", "OK");
  ASSERT_EQ(::kill(desk.zenity->pid(), SIGSTOP), 0);
  json stalled = desk.program.call("desktop_ax_get_state", json::object(), 20000);
  ::kill(desk.zenity->pid(), SIGCONT);
  EXPECT_EQ(stalled["error"],
            (json{{"code", "COMPUTER_CONTROL_COMMAND_FAILED"},
                  {"message", "the application did not answer an accessibility call in time"}}))
      << stalled;
  json state = desk.observeUntil("AXButton", "OK");
  EXPECT_FALSE(ZenityDesktop::token(state["nodes"], "AXButton", "OK").empty()) << state;
}

TEST(AccessibilityLive, FocusesAnElementAndTypesIntoIt) {
  ZenityDesktop desk;
  desk.open({"--entry", "--title=Name", "--text=Name", "--entry-text="});
  json state = desk.observeUntil("AXTextField", "");
  std::string field = ZenityDesktop::token(state["nodes"], "AXTextField", "");
  ASSERT_FALSE(field.empty());
  EXPECT_EQ(desk.call("desktop_type", {{"element", field}, {"text", "typed\n"}})["result"]["ok"], true);
  EXPECT_EQ(desk.zenity->readLine(), "typed");
}

void expectPasswordKeysUnrecorded(Program &program) {
  EXPECT_EQ(program.call("startInputRecording", json::object())["result"], json::object());
  EXPECT_EQ(program.call("desktop_type", {{"text", "hunter2"}})["result"]["ok"], true);
  EXPECT_EQ(program.call("desktop_scroll", {{"amount", 1}, {"point", {{"x", 0.9}, {"y", 0.9}}}})["result"]["ok"], true);
  // The wheel still counts, and it is the first thing recorded.
  const json first = program.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"];
  EXPECT_EQ(first["action"], "scroll") << first;
  EXPECT_EQ(program.call("stopInputRecording", json::object())["result"], (json{{"events", json::array()}}));
}

TEST(AccessibilityLive, KeysIntoAPasswordFieldAreNotRecorded) {
  ZenityDesktop desk;
  desk.open({"--password", "--title=Secret"});
  desk.observeUntil("AXTextField", "");
  expectPasswordKeysUnrecorded(desk.program);
}

TEST(AccessibilityLive, KeysIntoAPlainFieldAreRecorded) {
  ZenityDesktop desk;
  desk.open({"--entry", "--title=Name", "--text=Name", "--entry-text="});
  desk.observeUntil("AXTextField", "");
  EXPECT_EQ(desk.call("startInputRecording")["result"], json::object());
  EXPECT_EQ(desk.call("desktop_type", {{"text", "ok"}})["result"]["ok"], true);
  for (const char *key : {"o", "k"}) {
    json event = desk.call("nextInputEvent", {{"timeoutMs", 3000}})["result"]["event"];
    EXPECT_EQ(event["params"], (json{{"text", key}})) << event;
  }
  EXPECT_EQ(desk.call("stopInputRecording")["result"], (json{{"events", json::array()}}));
}

// The field took the focus before this program listened for focus changes: no event ever tells it.
TEST(AccessibilityLive, APasswordFieldFocusedBeforeTheProgramStartedIsNotRecorded) {
  ZenityDesktop desk;
  desk.open({"--password", "--title=Secret"});
  const json nodes = desk.observeUntil("AXTextField", "")["nodes"];
  // Focused on purpose, so that the dialog's start-up has settled before the program starts.
  const std::string field = ZenityDesktop::token(nodes, "AXTextField", "");
  ASSERT_FALSE(field.empty()) << nodes;
  ASSERT_EQ(desk.call("desktop_ax_action", {{"token", field}, {"action", "focus"}})["result"]["element"]["token"], field);
  Program late{desk.env};
  expectPasswordKeysUnrecorded(late);
}

}  // namespace
}  // namespace computer_control::testing
