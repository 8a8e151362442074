// Snapshots, outlines and element actions over fake trees.
#include <gtest/gtest.h>

#include "harness.h"
#include "methods/ax_actions.h"
#include "methods/ax_readers.h"
#include "methods/ax_snapshot.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;

std::shared_ptr<FakeElement> saveButton() {
  auto button = FakeElement::make("AXButton", "Save");
  button->enabled_ = true;
  button->position_ = {10, 20};
  button->size_ = {80, 24};
  button->actions_ = {"AXPress"};
  return button;
}

// A window "Notes" holding a text field and a Save button.
std::shared_ptr<FakeElement> notesWindow() {
  auto window = FakeElement::make("AXWindow", "Notes");
  auto field = FakeElement::make("AXTextField");
  field->value_ = {platform::AxValue::Kind::text, "abc"};
  window->add(field).add(saveButton());
  return window;
}

TEST(AxSnapshot, NodesLinesAndRevision) {
  auto root = FakeElement::make("AXWindow", "Notes");
  root->add(FakeElement::make("AXGroup")).add(FakeElement::make("AXGroup")).add(FakeElement::make("AXGroup")).add(saveButton());
  methods::AxSnapshot s = methods::walkSnapshot(root);
  ASSERT_EQ(s.nodes.size(), 5u);
  EXPECT_EQ(s.nodes[4], (json{{"token", "e0.3"},
                              {"role", "AXButton"},
                              {"name", "Save"},
                              {"enabled", true},
                              {"bounds", {{"x", 10}, {"y", 20}, {"width", 80}, {"height", 24}}},
                              {"actions", {"AXPress"}}}));
  std::string revision = "e0|AXWindow|Notes||||||\n";
  for (int i = 0; i < 3; i++) revision += "e0." + std::to_string(i) + "|AXGroup|||||||\n";
  revision += "e0.3|AXButton|Save||||1|10,20,80,24|AXPress\n";
  EXPECT_EQ(s.revision, methods::fnv1a(revision));
  EXPECT_EQ(s.axText, "AXWindow | Notes\nAXGroup\nAXGroup\nAXGroup\nAXButton | Save");
  EXPECT_FALSE(s.truncated);
  EXPECT_EQ(methods::fnv1a(""), "cbf29ce484222325");
}

TEST(AxSnapshot, ClipsFieldsAndKeepsLineFeedsOnlyInValues) {
  auto root = FakeElement::make("AXWindow", std::string(501, 'x'));
  root->value_ = {platform::AxValue::Kind::text, "one\ntwo"};
  root->description_ = "";
  methods::AxSnapshot s = methods::walkSnapshot(root);
  EXPECT_EQ(s.nodes[0]["name"], std::string(500, 'x'));
  EXPECT_EQ(s.nodes[0]["value"], "one\ntwo");
  EXPECT_FALSE(s.nodes[0].contains("description"));
  EXPECT_EQ(s.axText, "AXWindow | " + std::string(500, 'x') + " | one two");
  // Characters are clusters: 500 flags of two code points each stay whole.
  std::string flags;
  for (int i = 0; i < 501; i++) flags += "\U0001F1E9\U0001F1EA";
  EXPECT_EQ(*methods::clipAxField(flags), flags.substr(0, flags.size() / 501 * 500));
  EXPECT_FALSE(methods::clipAxField(std::string()));
}

TEST(AxSnapshot, LimitsTruncate) {
  // 45 levels deep: nodes down to depth 39.
  auto root = FakeElement::make("AXGroup");
  auto at = root;
  for (int i = 0; i < 45; i++) {
    auto child = FakeElement::make("AXGroup");
    at->add(child);
    at = child;
  }
  methods::AxSnapshot deep = methods::walkSnapshot(root);
  EXPECT_EQ(deep.nodes.size(), 40u);
  EXPECT_TRUE(deep.truncated);

  auto wide = FakeElement::make("AXList");
  for (int i = 0; i < 3999; i++) wide->add(FakeElement::make("AXCell"));
  EXPECT_FALSE(methods::walkSnapshot(wide).truncated);
  EXPECT_EQ(methods::walkSnapshot(wide).nodes.size(), 4000u);
  wide->add(FakeElement::make("AXCell"));
  EXPECT_TRUE(methods::walkSnapshot(wide).truncated);
  EXPECT_EQ(methods::walkSnapshot(wide).nodes.size(), 4000u);

  // A line longer than the budget is cut; the next visit is refused.
  methods::AxSnapshot cut = methods::walkSnapshot(notesWindow(), 4000, 10);
  EXPECT_EQ(cut.axText, "AXWindow |");
  EXPECT_EQ(cut.nodes.size(), 1u);
  EXPECT_TRUE(cut.truncated);

  methods::AxSnapshot none = methods::walkSnapshot(notesWindow(), 4000, 0);
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.truncated);
  EXPECT_EQ(none.revision, "cbf29ce484222325");
}

TEST(AxSnapshot, SilentApplicationIsOneUnknownNode) {
  methods::AxSnapshot s = methods::walkSnapshot(nullptr);
  EXPECT_EQ(s.nodes, (std::vector<json>{{{"token", "e0"}, {"role", "AXUnknown"}}}));
}

TEST(AxSnapshot, OutlineAddsSubrolesAndShowsOnlyTextValues) {
  auto root = FakeElement::make("AXWindow", "Login");
  auto secret = FakeElement::make("AXTextField");
  secret->subrole_ = "AXSecureTextField";
  auto box = FakeElement::make("AXCheckBox", "Remember");
  box->value_ = {platform::AxValue::Kind::number, "1"};
  root->add(secret).add(box);
  EXPECT_EQ(methods::walkText(root), "AXWindow | Login\nAXTextField | (AXSecureTextField)\nAXCheckBox | Remember");
  EXPECT_EQ(methods::walkSnapshot(root).nodes[2]["value"], "1");
}

TEST(AxSnapshot, Bounds) {
  auto e = FakeElement::make("AXButton");
  e->position_ = {10.5, -0.5};
  e->size_ = {99.5, 2.4999};
  auto b = methods::axBounds(*e);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->x, 11);
  EXPECT_EQ(b->y, -1);
  EXPECT_EQ(b->width, 100);
  EXPECT_EQ(b->height, 2);
  e->size_.reset();
  EXPECT_FALSE(methods::axBounds(*e));
}

TEST(AxGetState, SubtreesAndNoApplication) {
  Harness h;
  json empty = h.call("desktop_ax_get_state")["result"];
  EXPECT_EQ(empty, (json{{"revision", ""}, {"nodes", json::array()}, {"axText", ""}, {"truncated", false}}));
  EXPECT_FALSE(h.ctx.lastAxSnapshot);

  h.platform.front = platform::App{7, "org.example.notes", "Notes", std::nullopt, std::nullopt};
  auto root = notesWindow();
  for (int i = 0; i < 9; i++) root->add(FakeElement::make("AXGroup"));
  root->children_[1]->add(FakeElement::make("AXImage"));
  h.platform.tree = root;
  json whole = h.call("desktop_ax_get_state")["result"];
  EXPECT_EQ(whole["nodes"].size(), 13u);
  EXPECT_EQ(whole["target"]["pid"], 7);
  json sub = h.call("desktop_ax_get_state", {{"element", "e0.1"}})["result"];
  ASSERT_EQ(sub["nodes"].size(), 2u);  // e0.1 and e0.1.0, not e0.10
  EXPECT_EQ(sub["nodes"][1]["token"], "e0.1.0");
  EXPECT_EQ(sub["axText"], whole["axText"]);
  EXPECT_EQ(h.call("desktop_ax_get_state", {{"element", " \t\u3000"}})["result"]["nodes"].size(), 13u);
  EXPECT_EQ(h.call("desktop_ax_get_state", {{"element", "e0.99"}})["error"],
            errorOf("COMPUTER_CONTROL_STALE_SNAPSHOT", "unknown element token"));
}

// An application that leaves a call unanswered fails the request; no tree read so is kept.
TEST(AxGetState, AnUnansweredCallFailsTheObservation) {
  Harness h;
  h.platform.front = platform::App{7, std::nullopt, "Notes", std::nullopt, std::nullopt};
  h.platform.tree = notesWindow();
  h.call("desktop_ax_get_state");
  h.platform.unansweredDuringWalk = true;
  const json failed = errorOf("COMPUTER_CONTROL_COMMAND_FAILED", "the application did not answer an accessibility call in time");
  EXPECT_EQ(h.call("desktop_ax_get_state")["error"], failed);
  EXPECT_FALSE(h.ctx.lastAxSnapshot);
  EXPECT_EQ(h.call("desktop_read_value", {{"token", "e0.0"}})["error"],
            errorOf("COMPUTER_CONTROL_STALE_SNAPSHOT", "observe the accessibility tree first"));
  h.platform.unansweredDuringWalk = false;
  EXPECT_EQ(h.call("desktop_ax_get_state")["result"]["nodes"].size(), 3u);
}

TEST(AxActions, ResolutionOrderAndStaleness) {
  Harness h;
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0"}, {"action", "invoke"}})["error"],
            errorOf("COMPUTER_CONTROL_STALE_SNAPSHOT", "observe the accessibility tree first"));
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0"}})["error"], (json{{"message", "token and action are required"}}));
  EXPECT_EQ(h.call("desktop_read_value")["error"], (json{{"message", "token is required"}}));

  h.platform.front = platform::App{7, std::nullopt, "Notes", std::nullopt, std::nullopt};
  h.platform.tree = notesWindow();
  h.call("desktop_ax_get_state");
  EXPECT_EQ(h.call("desktop_read_value", {{"token", "e0.0"}})["result"],
            (json{{"value", "abc"}, {"target", {{"name", "Notes"}, {"pid", 7}}}, {"element", {{"token", "e0.0"}, {"role", "AXTextField"}}}}));
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0.9"}, {"action", "invoke"}})["error"],
            errorOf("COMPUTER_CONTROL_STALE_SNAPSHOT", "unknown element token"));
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0.1"}, {"action", "Invoke"}})["error"],
            errorOf("COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "unknown ax action: Invoke"));
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0.0"}, {"action", "set_value"}, {"value", 3}})["error"],
            errorOf("COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "value is required for set_value"));

  json set = h.call("desktop_ax_action", {{"token", "e0.0"}, {"action", "set_value"}, {"value", "xyz"}});
  EXPECT_EQ(set["result"]["ok"], true);
  // The value changed, so the old observation is stale, and the retry is judged against the new tree.
  json stale = h.call("desktop_ax_action", {{"token", "e0.1"}, {"action", "Bogus"}});
  EXPECT_EQ(stale["error"], errorOf("COMPUTER_CONTROL_STALE_SNAPSHOT", "the accessibility tree changed; observe again"));
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0.1"}, {"action", "invoke"}})["result"]["element"]["name"], "Save");
  EXPECT_EQ(h.platform.tree->children_[1]->performed, (std::vector<std::string>{"AXPress"}));

  h.platform.tree->children_[1]->result = platform::kAxErrorActionUnsupported;
  EXPECT_EQ(h.call("desktop_ax_action", {{"token", "e0.1"}, {"action", "invoke"}})["error"],
            errorOf("COMPUTER_CONTROL_COMMAND_FAILED", "AXError -25206"));
}

TEST(AxActions, ScrollPagesAndElementAim) {
  Harness h;
  h.platform.front = platform::App{7, std::nullopt, "Notes", std::nullopt, std::nullopt};
  h.platform.tree = notesWindow();
  h.call("desktop_ax_get_state");
  auto &button = h.platform.tree->children_[1]->performed;
  for (json amount : {json(-3), json(25), json(0), json()}) {
    button.clear();
    json params = {{"token", "e0.1"}, {"action", "scroll"}};
    if (!amount.is_null()) params["amount"] = amount;
    h.call("desktop_ax_action", params);
    size_t want = amount == -3 ? 3 : amount == 25 ? 10 : 1;
    ASSERT_EQ(button.size(), want) << amount;
    EXPECT_EQ(button[0], amount == -3 ? "AXScrollUpByPage" : "AXScrollDownByPage");
  }
  // Clicking an element aims at its centre; one without bounds is refused.
  h.call("desktop_click", {{"element", "e0.1"}, {"point", {{"x", 0}, {"y", 0}}}});
  EXPECT_EQ(h.platform.posted, (std::vector<std::string>{"press@50,32", "release@50,32"}));
  EXPECT_EQ(h.call("desktop_click", {{"element", "e0.0"}})["error"],
            errorOf("COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "element has no bounds"));
  h.platform.front.reset();
  EXPECT_EQ(h.call("desktop_type", {{"text", "x"}, {"element", "e0.0"}})["error"],
            errorOf("COMPUTER_CONTROL_UNSUPPORTED_OPERATION", "no frontmost application"));
  EXPECT_EQ(h.platform.posted.size(), 2u);
}

}  // namespace
}  // namespace computer_control::testing
