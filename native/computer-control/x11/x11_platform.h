// The desktop on X11: windows and their owners from EWMH properties and X-Resource, pixels
// from XGetImage, input through XTest, the input tap through RECORD, monitors from RandR.
#pragma once

#include <memory>
#include <mutex>

#include "platform/ax_provider.h"
#include "platform/platform.h"

typedef struct _XDisplay Display;

namespace computer_control::x11 {

class Clipboard;
class Connection;
class InputTap;
class Keyboard;

class X11Platform final : public platform::Platform {
 public:
  // Opens DISPLAY; without one every permission is false and every query empty.
  explicit X11Platform(platform::AxProvider *accessibility);
  ~X11Platform() override;

  bool accessibilityGranted() override;
  bool screenRecordingGranted() override;
  bool inputMonitoringGranted() override;

  std::optional<platform::App> frontmostApplication() override;
  std::optional<std::string> windowTitle(int32_t pid) override;
  std::vector<platform::App> runningApplications() override;

  std::vector<platform::Display> activeDisplays() override;
  platform::Rect mainDisplayBounds() override;
  std::vector<platform::Window> windows() override;
  std::optional<platform::Image> capture(const platform::Window &window) override;

  std::shared_ptr<platform::AxElement> axFocusedWindow(int32_t pid) override;

  void postMouse(platform::MouseEvent kind, platform::Point at) override;
  void postWheel(platform::Point at, int64_t amount, bool horizontal) override;
  void postKey(const platform::KeyStroke &stroke) override;
  void typeText(const std::string &utf8) override;
  void pasteText(const std::string &utf8) override;

  bool startInputTap(std::function<void(const platform::RawInput &)> onEvent) override;
  void stopInputTap() override;
  bool secureInputActive() override;
  bool takeAxCallUnanswered() override;

 private:
  platform::App appOf(unsigned long window, int32_t pid);

  std::unique_ptr<Connection> connection_;
  ::Display *display_ = nullptr;
  std::unique_ptr<Keyboard> keyboard_;
  platform::AxProvider *accessibility_;
  bool xtest_ = false, record_ = false, xres_ = false, randr_ = false;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<InputTap> tap_;
};

}  // namespace computer_control::x11
