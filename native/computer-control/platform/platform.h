// What the program asks of the desktop: one interface, a real X11 backend behind it in the
// program, and fakes in the tests for what a virtual X server cannot show.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ax_element.h"

namespace computer_control::platform {

struct Point {
  double x = 0, y = 0;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Display {
  uint32_t id = 0;
  Rect bounds;
  std::string name;
};

// A running application, as far as it can be told.
struct App {
  int32_t pid = 0;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> name;
  std::optional<std::string> executablePath;
  std::optional<std::string> signingIdentity;
};

// One on-screen window of the normal layer, front to back in the list.
struct Window {
  int64_t id = 0;
  std::string name;
  std::string owner;
  int64_t pid = 0;
  std::optional<Rect> bounds;
  std::optional<std::string> bundleIdentifier;
  std::optional<std::string> executablePath;
};

// Pixels of a captured area, 8-bit RGB, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

enum class MouseEvent { press, release, move, drag };

enum Modifier : unsigned { kSuper = 1, kControl = 2, kAlt = 4, kShift = 8 };

// One key press: a keysym, or a raw key code when byCode is set; modifiers held around it.
struct KeyStroke {
  unsigned modifiers = 0;
  uint32_t key = 0;
  bool byCode = false;
};

// A user input event seen by the input tap.
struct RawInput {
  enum class Kind { buttonPress, keyPress } kind = Kind::buttonPress;
  int button = 0;          // buttonPress: 1 left, 4/5 wheel up/down
  uint32_t keycode = 0;    // keyPress
  unsigned modifiers = 0;  // Modifier bits held
  bool modifierKey = false;  // the key itself is a modifier
  std::string text;        // keyPress: what the key types, "" when nothing
  Point point;             // root-window coordinates
  int64_t atMs = 0;        // wall-clock milliseconds
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool accessibilityGranted() = 0;
  virtual bool screenRecordingGranted() = 0;
  virtual bool inputMonitoringGranted() = 0;

  virtual std::optional<App> frontmostApplication() = 0;
  // The title of the application's focused window, else of its front-most window.
  virtual std::optional<std::string> windowTitle(int32_t pid) = 0;
  virtual std::vector<App> runningApplications() = 0;

  virtual std::vector<Display> activeDisplays() = 0;
  virtual Rect mainDisplayBounds() = 0;
  virtual std::vector<Window> windows() = 0;
  virtual std::optional<Image> capture(const Window &window) = 0;

  // The application's focused window, else the application; nothing without accessibility.
  virtual std::shared_ptr<AxElement> axFocusedWindow(int32_t pid) = 0;

  virtual void postMouse(MouseEvent kind, Point at) = 0;
  virtual void postWheel(Point at, int64_t amount, bool horizontal) = 0;
  virtual void postKey(const KeyStroke &stroke) = 0;
  virtual void typeText(const std::string &utf8) = 0;
  // Pastes through the clipboard, which afterwards serves again what it held before.
  virtual void pasteText(const std::string &utf8) = 0;

  // Starts the tap thread; false when no tap can be made. Events arrive on that thread.
  virtual bool startInputTap(std::function<void(const RawInput &)> onEvent) = 0;
  virtual void stopInputTap() = 0;
  // True while the focused element takes a password.
  virtual bool secureInputActive() = 0;
  // Whether an accessibility call went unanswered since the last ask; asking clears it.
  virtual bool takeAxCallUnanswered() { return false; }
};

}  // namespace computer_control::platform
