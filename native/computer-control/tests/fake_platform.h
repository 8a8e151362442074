// A desktop answered from fields, for what a virtual X server cannot show: refused
// permissions, several displays, accessibility trees of any shape.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace computer_control::testing {

using platform::AxValue;

struct FakeElement final : platform::AxElement {
  std::optional<std::string> role_, subrole_, title_, description_, identifier_;
  AxValue value_;
  std::optional<bool> enabled_;
  std::optional<std::pair<double, double>> position_, size_;
  std::vector<std::string> actions_;
  std::vector<std::shared_ptr<FakeElement>> children_;
  std::vector<std::string> performed;
  long result = 0;

  static std::shared_ptr<FakeElement> make(std::string role, std::optional<std::string> title = std::nullopt) {
    auto e = std::make_shared<FakeElement>();
    e->role_ = std::move(role);
    e->title_ = std::move(title);
    return e;
  }
  FakeElement &add(std::shared_ptr<FakeElement> child) {
    children_.push_back(std::move(child));
    return *this;
  }

  std::optional<std::string> role() override { return role_; }
  std::optional<std::string> subrole() override { return subrole_; }
  std::optional<std::string> title() override { return title_; }
  std::optional<std::string> description() override { return description_; }
  std::optional<std::string> identifier() override { return identifier_; }
  AxValue value() override { return value_; }
  std::optional<bool> enabled() override { return enabled_; }
  std::optional<std::pair<double, double>> position() override { return position_; }
  std::optional<std::pair<double, double>> size() override { return size_; }
  std::vector<std::string> actionNames() override { return actions_; }
  std::vector<std::shared_ptr<platform::AxElement>> children() override {
    return {children_.begin(), children_.end()};
  }
  long performAction(const std::string &name) override {
    performed.push_back(name);
    return result;
  }
  long setFocused() override {
    performed.push_back("focus");
    return result;
  }
  long setValue(const std::string &v) override {
    performed.push_back("set:" + v);
    if (result == 0) value_ = {AxValue::Kind::text, v};
    return result;
  }
};

struct FakePlatform final : platform::Platform {
  bool accessibility = true, screenRecording = true, inputMonitoring = true;
  std::optional<platform::App> front;
  std::optional<std::string> title;
  std::vector<platform::Display> displays;
  platform::Rect mainBounds{0, 0, 1280, 800};
  std::vector<platform::Window> windowList;
  std::shared_ptr<FakeElement> tree;
  std::vector<std::string> posted;
  bool tapStarts = true;
  bool throwFromTree = false;
  bool unansweredDuringWalk = false;  // an element's call goes unanswered while the tree is read

  bool accessibilityGranted() override { return accessibility; }
  bool screenRecordingGranted() override { return screenRecording; }
  bool inputMonitoringGranted() override { return inputMonitoring; }
  std::optional<platform::App> frontmostApplication() override { return front; }
  std::optional<std::string> windowTitle(int32_t) override { return title; }
  std::vector<platform::App> runningApplications() override { return {}; }
  std::vector<platform::Display> activeDisplays() override { return displays; }
  platform::Rect mainDisplayBounds() override { return mainBounds; }
  std::vector<platform::Window> windows() override { return windowList; }
  std::optional<platform::Image> capture(const platform::Window &) override { return std::nullopt; }
  std::shared_ptr<platform::AxElement> axFocusedWindow(int32_t) override {
    if (throwFromTree) throw std::runtime_error("tree gone");
    unanswered = unansweredDuringWalk;
    return tree;
  }
  bool takeAxCallUnanswered() override { return std::exchange(unanswered, false); }
  bool unanswered = false;
  void postMouse(platform::MouseEvent kind, platform::Point at) override {
    static const char *names[] = {"press", "release", "move", "drag"};
    posted.push_back(std::string(names[int(kind)]) + "@" + std::to_string(int(at.x)) + "," + std::to_string(int(at.y)));
  }
  void postWheel(platform::Point, int64_t amount, bool horizontal) override {
    posted.push_back((horizontal ? "hwheel " : "wheel ") + std::to_string(amount));
  }
  void postKey(const platform::KeyStroke &s) override {
    posted.push_back("key " + std::to_string(s.modifiers) + (s.byCode ? " code " : " sym ") + std::to_string(s.key));
  }
  void typeText(const std::string &t) override { posted.push_back("type " + t); }
  void pasteText(const std::string &t) override { posted.push_back("paste " + t); }
  bool startInputTap(std::function<void(const platform::RawInput &)>) override { return tapStarts; }
  void stopInputTap() override {}
  bool secureInputActive() override { return false; }
};

}  // namespace computer_control::testing
