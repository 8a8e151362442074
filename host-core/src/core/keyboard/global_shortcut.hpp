#pragma once
// The Alt+Space global shortcut: the shell turns it on with keyboard.setGlobalShortcut, and
// while it is on a press of Alt+Space is swallowed and reported as a keyboard.shortcut
// notification. The hook runs on its own thread and touches only these flags and the
// outbound channel, never the HostState lock.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/platform/keyboard_hook.hpp"

namespace host::keyboard {

inline constexpr std::string_view kBinding = "Alt+Space";
inline constexpr std::string_view kThreadName = "yorl-host-global-shortcut";

// Sends one line into the outbound channel through a weak handle: nothing is sent (and the
// channel is not kept open) once the last strong sender is gone.
using WeakLineSender = std::function<void(std::string line)>;

// The process-wide state of the shortcut. Tests build their own to drive the hook.
class GlobalShortcut {
 public:
  // The keyboard.setGlobalShortcut arm: on only for the JSON text "Alt+Space" exactly;
  // anything else (absent, another type or text) turns it off and clears the latch.
  bool set_binding(const nlohmann::json* binding);
  bool enabled() const { return enabled_.load(); }

  // The hook procedure: swallows the one Space key-down that fires the shortcut.
  platform::HookAction on_key(const platform::KeyEvent& event);

  // Keeps the first sender and starts the hook thread once; later calls change nothing.
  void spawn_thread(WeakLineSender sender);
  // The thread's body: the hook's message loop, or a warning when it cannot be installed.
  void run_hook();
  // Stores the sender as spawn_thread does, without a thread (tests).
  bool store_sender(WeakLineSender sender);

 private:
  std::atomic<bool> enabled_{false};
  std::atomic<bool> latched_{false};
  std::atomic<bool> thread_started_{false};
  std::once_flag sender_once_;
  std::optional<WeakLineSender> sender_;  // written once under sender_once_, read after
  std::atomic<bool> sender_set_{false};
};

// The one instance of this process.
GlobalShortcut& global_shortcut();

// The keyboard.shortcut notification line, newline included.
std::string shortcut_notification_line();

}  // namespace host::keyboard
