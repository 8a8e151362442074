#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/keyboard/global_shortcut.hpp"

namespace host::keyboard {
namespace {

using platform::HookAction;
using platform::KeyEvent;

KeyEvent space_down(bool alt, bool sys = true) {
  return {0, sys ? platform::kWmSysKeyDown : platform::kWmKeyDown, platform::kVkSpace, alt ? platform::kLlkhfAltDown : 0u};
}
KeyEvent space_up(bool sys) { return {0, sys ? platform::kWmSysKeyUp : platform::kWmKeyUp, platform::kVkSpace, 0}; }

class Shortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    shortcut_.store_sender([this](std::string line) { sent_.push_back(std::move(line)); });
  }
  void enable() {
    nlohmann::json on = "Alt+Space";
    ASSERT_TRUE(shortcut_.set_binding(&on));
  }
  GlobalShortcut shortcut_;
  std::vector<std::string> sent_;
};

TEST_F(Shortcut, OnePressFiresOnceThroughAutoRepeatAndAgainAfterRelease) {
  enable();
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::swallow);
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::pass_on);  // auto-repeat
  EXPECT_EQ(shortcut_.on_key(space_down(true, false)), HookAction::pass_on);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], R"({"jsonrpc":"2.0","method":"keyboard.shortcut","params":{"binding":"Alt+Space"}})"
                      "\n");
  EXPECT_EQ(shortcut_.on_key(space_up(true)), HookAction::pass_on);
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::swallow);
  EXPECT_EQ(shortcut_.on_key(space_up(false)), HookAction::pass_on);
  EXPECT_EQ(shortcut_.on_key(space_down(true, false)), HookAction::swallow);
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(Shortcut, OtherKeysAndStatesPassThrough) {
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::pass_on);  // not enabled yet
  enable();
  EXPECT_EQ(shortcut_.on_key(space_down(false)), HookAction::pass_on);
  EXPECT_EQ(shortcut_.on_key({0, platform::kWmSysKeyDown, 0x41, platform::kLlkhfAltDown}), HookAction::pass_on);
  EXPECT_EQ(shortcut_.on_key({-1, platform::kWmSysKeyDown, platform::kVkSpace, platform::kLlkhfAltDown}),
            HookAction::pass_on);
  // The key-up of another key leaves the latch alone.
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::swallow);
  EXPECT_EQ(shortcut_.on_key({0, platform::kWmKeyUp, 0x41, 0}), HookAction::pass_on);
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::pass_on);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(Shortcut, DisablingClearsTheLatch) {
  enable();
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::swallow);
  EXPECT_FALSE(shortcut_.set_binding(nullptr));
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::pass_on);
  enable();
  EXPECT_EQ(shortcut_.on_key(space_down(true)), HookAction::swallow);
  EXPECT_EQ(sent_.size(), 2u);
}

TEST(ShortcutBinding, OnlyTheExactTextEnables) {
  GlobalShortcut s;
  for (const nlohmann::json& off : {nlohmann::json("alt+space"), nlohmann::json(42), nlohmann::json("Alt+Space ")}) {
    nlohmann::json on = "Alt+Space";
    ASSERT_TRUE(s.set_binding(&on));
    EXPECT_FALSE(s.set_binding(&off)) << off.dump();
    EXPECT_FALSE(s.enabled());
  }
}

TEST(ShortcutSender, AClosedChannelStillSwallowsAndTheFirstSenderStays) {
  GlobalShortcut s;
  bool live = true;
  int sent = 0;
  ASSERT_TRUE(s.store_sender([&](std::string) { if (live) ++sent; }));
  EXPECT_FALSE(s.store_sender([&](std::string) { sent += 100; }));
  nlohmann::json on = "Alt+Space";
  s.set_binding(&on);
  EXPECT_EQ(s.on_key(space_down(true)), HookAction::swallow);
  live = false;
  EXPECT_EQ(s.on_key(space_up(true)), HookAction::pass_on);
  EXPECT_EQ(s.on_key(space_down(true)), HookAction::swallow);
  EXPECT_EQ(sent, 1);
}

TEST(ShortcutSender, WithoutASenderTheKeyIsStillSwallowed) {
  GlobalShortcut s;
  nlohmann::json on = "Alt+Space";
  s.set_binding(&on);
  EXPECT_EQ(s.on_key(space_down(true)), HookAction::swallow);
}

}  // namespace
}  // namespace host::keyboard
