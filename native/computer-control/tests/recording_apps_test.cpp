// Recorded input, capture sessions, PNG data URLs and desktop entries.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>

#include "desktop_entries/desktop_entry.h"
#include "harness.h"
#include "image/png.h"
#include "methods/recording.h"

namespace computer_control::testing {
namespace {

using nlohmann::json;
using platform::RawInput;

RawInput key(uint32_t code, unsigned modifiers, std::string text) {
  RawInput e;
  e.kind = RawInput::Kind::keyPress;
  e.keycode = code;
  e.modifiers = modifiers;
  e.text = std::move(text);
  return e;
}

TEST(Recording, EventsBecomeActions) {
  Harness h;
  EXPECT_EQ(h.call("startInputRecording")["result"], json::object());
  methods::InputRecorder &r = h.ctx.recorder;
  RawInput click;
  click.button = 1;
  click.point = {320, 200};
  r.handle(click);
  RawInput wheel = click;
  wheel.button = 5;
  r.handle(wheel);
  RawInput other = click;
  other.button = 3;
  r.handle(other);
  r.handle(key(38, platform::kShift, "A"));
  r.handle(key(39, platform::kSuper | platform::kShift, "S"));
  r.handle(key(28, platform::kControl | platform::kShift, "T"));
  r.handle(key(36, 0, "\r"));
  r.handle(key(36, 0, ""));
  RawInput shift = key(50, platform::kShift, "");
  shift.modifierKey = true;
  r.handle(shift);

  json events = h.call("stopInputRecording")["result"]["events"];
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0]["action"], "click");
  EXPECT_EQ(events[0]["target"]["point"], (json{{"x", 0.25}, {"y", 0.25}}));
  EXPECT_FALSE(events[0]["target"].contains("display"));  // the fake has no displays
  EXPECT_EQ(events[1]["params"], (json{{"amount", -1}}));
  EXPECT_EQ(events[2]["params"], (json{{"text", "A"}}));
  EXPECT_FALSE(events[2].contains("target"));
  EXPECT_EQ(events[3]["params"], (json{{"combo", "cmd+shift+keycode-39"}}));
  EXPECT_EQ(events[4]["params"], (json{{"combo", "ctrl+shift+keycode-28"}}));
  EXPECT_EQ(events[5]["params"], (json{{"combo", "keycode-36"}}));
  EXPECT_EQ(events[6]["params"], (json{{"combo", "keycode-36"}}));
  std::string id = events[0]["id"];
  EXPECT_EQ(id.size(), 6u + 36u);
  EXPECT_EQ(id.substr(0, 6), "input-");
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(events[0]["kind"], "action");
  // Stopped: nothing more is recorded.
  r.handle(click);
  EXPECT_EQ(h.call("stopInputRecording")["result"], (json{{"events", json::array()}}));
}

TEST(Recording, QueueLimitRestartAndTimeouts) {
  Harness h;
  h.call("startInputRecording");
  RawInput click;
  click.button = 1;
  for (size_t i = 0; i < methods::InputRecorder::kQueueLimit + 1; i++)
    h.ctx.recorder.handle(click);
  EXPECT_EQ(h.call("startInputRecording")["result"], json::object());  // already on: the queue stays
  // A zero or negative timeout never waits: not for a queued entry, not for an empty queue.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call("nextInputEvent", {{"timeoutMs", -5}})["result"]["event"]["action"], "click");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(h.call("stopInputRecording")["result"]["events"].size(), methods::InputRecorder::kQueueLimit - 1);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call("nextInputEvent", {{"timeoutMs", 0}})["result"], (json{{"event", nullptr}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.call("nextInputEvent", {{"timeoutMs", "5"}})["result"], (json{{"event", nullptr}}));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

TEST(Recording, RefusalsAnswerTheirCodes) {
  Harness h;
  h.platform.inputMonitoring = false;
  EXPECT_EQ(h.call("startInputRecording")["error"],
            errorOf("RECORDING_PERMISSION_REQUIRED", "input monitoring permission required"));
  h.platform.inputMonitoring = true;
  h.platform.tapStarts = false;
  EXPECT_EQ(h.call("startInputRecording")["error"], errorOf("RECORDING_CAPTURE_UNAVAILABLE", "input event tap unavailable"));
  h.platform.accessibility = false;
  EXPECT_EQ(h.call("startInputRecording")["error"],
            errorOf("RECORDING_PERMISSION_REQUIRED", "accessibility permission required"));
}

TEST(CaptureSessions, StepThroughTextScreenshotCompleted) {
  Harness h;
  h.platform.front = platform::App{7, "org.example.notes", "Notes", std::nullopt, std::nullopt};
  h.platform.tree = FakeElement::make("AXWindow", "Notes");
  EXPECT_EQ(h.call("startFrontmostAppshotCapture", {{"requestId", 3}})["error"], (json{{"message", "requestId is required"}}));
  EXPECT_EQ(h.call("startFrontmostAppshotCapture", {{"requestId", "r"}})["result"]["target"]["pid"], 7);
  h.platform.front->pid = 8;  // the application in front changes; the stored target does not
  EXPECT_EQ(h.call("nextAppshotCaptureUpdate", {{"requestId", "r"}})["result"]["update"],
            (json{{"type", "axText"}, {"text", "AXWindow | Notes"}}));
  json shot = h.call("nextAppshotCaptureUpdate", {{"requestId", "r"}})["result"]["update"];
  EXPECT_EQ(shot["type"], "screenshot");
  EXPECT_EQ(shot["screenshotDataURL"], "");  // the fake has no windows
  EXPECT_EQ(shot["target"]["pid"], 7);
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(h.call("nextAppshotCaptureUpdate", {{"requestId", "r"}})["result"]["update"], (json{{"type", "completed"}}));
  EXPECT_EQ(h.call("cancelAppshotCapture", {{"requestId", 1}})["result"], json::object());
  EXPECT_EQ(h.call("cancelAppshotCapture", {{"requestId", "r"}})["result"], json::object());
  EXPECT_EQ(h.call("nextAppshotCaptureUpdate", {{"requestId", "r"}})["result"]["update"],
            (json{{"type", "failed"}, {"error", "unknown request"}}));
}

TEST(Png, DoubledPixelsSurviveARoundTrip) {
  std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};  // 2×1
  std::vector<uint8_t> big = image::scaleUp(rgb, 2, 1, 2);
  ASSERT_EQ(big.size(), 4u * 2 * 3);
  EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.begin() + 12), (std::vector<uint8_t>{1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}));
  EXPECT_EQ(std::vector<uint8_t>(big.begin() + 12, big.end()), std::vector<uint8_t>(big.begin(), big.begin() + 12));
  std::string png = image::encodePng(big, 4, 2);
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(image::base64("Ma"), "TWE=");
  EXPECT_EQ(image::base64("M"), "TQ==");
  EXPECT_EQ(image::base64("Man"), "TWFu");
  EXPECT_TRUE(image::encodePng(big, 3, 2).empty());
}

TEST(DesktopEntries, ExecBecomesArgumentsWithoutAShell) {
  struct Case {
    const char *exec;
    std::vector<std::string> args;
  } cases[] = {
      {"/bin/echo hi;/usr/bin/touch F", {"/bin/echo", "hi;/usr/bin/touch", "F"}},
      {"gedit %U", {"gedit"}},
      {"app --name=%c -x %% \"two words\" \"q\\\"uote\"", {"app", "--name=", "-x", "%", "two words", "q\"uote"}},
      {"a\\sb \"c\\\\\\\\d\"", {"a", "b", "c\\d"}},  // \s is a blank before splitting; \\\\ in quotes one backslash
  };
  for (const Case &c : cases) {
    auto args = desktop_entries::execArguments(c.exec);
    ASSERT_TRUE(args) << c.exec;
    EXPECT_EQ(*args, c.args) << c.exec;
  }
  EXPECT_FALSE(desktop_entries::execArguments("\"open"));
  EXPECT_FALSE(desktop_entries::execArguments("%U"));
}

}  // namespace
}  // namespace computer_control::testing
