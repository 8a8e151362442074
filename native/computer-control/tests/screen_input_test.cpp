// Points over several displays, and the input methods' parameters and event sequences.
#include <gtest/gtest.h>

#include "harness.h"
#include "methods/keys.h"
#include "methods/screen_points.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;

// A 1000×500 display left of the 1280×800 main one.
void twoDisplays(FakePlatform &p) {
  p.displays = {{1, {0, 0, 1280, 800}, "main"}, {2, {-1000, 100, 1000, 500}, "left"}};
}

TEST(ScreenPoints, SpanTheVirtualScreen) {
  FakePlatform p;
  twoDisplays(p);
  auto at = [&](json point) { return methods::screenPoint(p, point); };
  ASSERT_TRUE(at({{"x", 0}, {"y", 0}}));
  EXPECT_EQ(at({{"x", 0}, {"y", 0}})->x, -1000);
  EXPECT_EQ(at({{"x", 1}, {"y", 1}})->x, 1280);
  EXPECT_EQ(at({{"x", 1}, {"y", 1}})->y, 800);
  for (json bad : {json{{"x", 1.0001}, {"y", 0}}, json{{"x", -0.1}, {"y", 0}}, json{{"x", "0.5"}, {"y", 0}},
                   json{{"x", 0.5}}, json(3)})
    EXPECT_FALSE(at(bad)) << bad;
  EXPECT_EQ(methods::normalizedPoint(p, {-2000, 5000}), (json{{"x", 0.0}, {"y", 1.0}}));
}

TEST(ScreenPoints, DisplayUnderAPoint) {
  FakePlatform p;
  twoDisplays(p);
  p.displays = {{1, {0, 0, 100, 100}, "a"}, {2, {100, 0, 100, 100}, "b"}};
  EXPECT_EQ((*methods::displayInfo(p, {100, 50}))["id"], 2);  // a shared edge belongs to the right one
  EXPECT_EQ((*methods::displayInfo(p, {500, 500}))["id"], 1);  // on no display: the first
  EXPECT_EQ(*methods::displayInfo(p, {0, 0}),
            (json{{"id", 1}, {"name", "a"}, {"bounds", {{"x", 0.0}, {"y", 0.0}, {"width", 100.0}, {"height", 100.0}}}}));
  p.displays.clear();
  EXPECT_FALSE(methods::displayInfo(p, {0, 0}));
}

TEST(Input, ParameterErrorsInTheirOrder) {
  Harness h;
  struct Case {
    const char *method;
    json params;
    const char *message;
  } cases[] = {
      {"desktop_click", json::object(), "point is required"},
      {"desktop_double_click", {{"point", {{"x", 2}, {"y", 0}}}}, "point is required"},
      {"desktop_move", {{"point", {{"x", "1"}, {"y", 0}}}}, "point is required"},
      {"desktop_scroll", {{"amount", 2.5}, {"point", {{"x", 0}, {"y", 0}}}}, "amount is required"},
      {"desktop_scroll", {{"amount", 3}}, "point or element is required"},
      {"desktop_type", {{"text", 1}}, "text is required"},
      {"desktop_paste", json::object(), "text is required"},
      {"desktop_keypress", {{"combo", 5}}, "combo is required"},
      {"desktop_drag", {{"to", {{"x", 0}, {"y", 0}}}}, "from and to are required"},
      {"desktop_drag", {{"from", {{"x", 0}, {"y", 0}}}}, "from and to are required"},
  };
  for (const Case &c : cases) EXPECT_EQ(h.call(c.method, c.params)["error"], (json{{"message", c.message}})) << c.method;
  EXPECT_TRUE(h.platform.posted.empty());
}

TEST(Input, EventSequences) {
  Harness h;
  json mid = {{"x", 0.5}, {"y", 0.5}};
  EXPECT_EQ(h.call("desktop_double_click", {{"point", mid}})["result"], (json{{"ok", true}, {"target", json::object()}}));
  EXPECT_EQ(h.platform.posted, (std::vector<std::string>{"press@640,400", "release@640,400", "press@640,400", "release@640,400"}));
  h.platform.posted.clear();
  h.call("desktop_drag", {{"from", {{"x", 0}, {"y", 0}}}, {"to", {{"x", 1}, {"y", 1}}}});
  ASSERT_EQ(h.platform.posted.size(), 14u);
  EXPECT_EQ(h.platform.posted[1], "drag@106,66");
  EXPECT_EQ(h.platform.posted[12], "drag@1280,800");
  EXPECT_EQ(h.platform.posted[13], "release@1280,800");
  h.platform.posted.clear();
  h.call("desktop_scroll", {{"amount", -3}, {"point", mid}, {"axis", "Horizontal"}});
  EXPECT_EQ(h.platform.posted, (std::vector<std::string>{"move@640,400", "wheel -3"}));
  h.platform.posted.clear();
  // An empty text clicks the point but types nothing; a bad point is ignored.
  h.call("desktop_type", {{"text", ""}, {"point", mid}});
  h.call("desktop_type", {{"text", "hi"}, {"point", {{"x", 7}, {"y", 0}}}});
  EXPECT_EQ(h.platform.posted, (std::vector<std::string>{"press@640,400", "release@640,400", "type hi"}));
}

TEST(Keys, CombosBecomeOneStroke) {
  using platform::kAlt, platform::kControl, platform::kShift, platform::kSuper;
  struct Case {
    const char *combo;
    bool posts;
    unsigned modifiers;
    uint32_t key;
    bool byCode;
  } cases[] = {
      {"Cmd+Shift+T", true, kSuper | kShift, 't', false},
      {"ctrl+alt+delete", true, kControl | kAlt, 0xff08, false},
      {"option+command+meta+f12", true, kAlt | kSuper, 0xffc9, false},
      {"keycode-36", true, 0, 36, true},
      {"shift+keycode-65535", true, kShift, 65535, true},
      {"keycode-", false, 0, 0, false},
      {"keycode-x1", false, 0, 0, false},
      {"keycode-65536", false, 0, 0, false},
      {"cmd+", false, 0, 0, false},
      {"+", false, 0, 0, false},
      {"a+b", true, 0, 'b', false},
      {"cmd + c", false, 0, 0, false},
      {"enter", false, 0, 0, false},
      {"\\", true, 0, '\\', false},
  };
  for (const Case &c : cases) {
    auto stroke = methods::parseCombo(c.combo);
    ASSERT_EQ(stroke.has_value(), c.posts) << c.combo;
    if (!stroke) continue;
    EXPECT_EQ(stroke->modifiers, c.modifiers) << c.combo;
    EXPECT_EQ(stroke->key, c.key) << c.combo;
    EXPECT_EQ(stroke->byCode, c.byCode) << c.combo;
  }
}

}  // namespace
}  // namespace computer_control::testing
