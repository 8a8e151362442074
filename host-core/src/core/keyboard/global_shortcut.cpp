/*
 * Watches key events for Alt+Space and reports a press as one JSON line through the stored sender.
 * spawn_thread stores the sender, then starts a detached thread whose run_hook feeds on_key, while
 * set_binding may flip the atomic flags from another thread.
 */
#include "core/keyboard/global_shortcut.hpp"

#include <system_error>
#include <thread>

#include "core/base/thread_name.hpp"
#include "core/logging/logging.hpp"

namespace host::keyboard {
namespace {

constexpr std::string_view kTarget = "yorl_vode_host_core::keyboard::windows";

}  // namespace

GlobalShortcut& global_shortcut() {
  static GlobalShortcut shortcut;
  return shortcut;
}

std::string shortcut_notification_line() {
  return R"({"jsonrpc":"2.0","method":"keyboard.shortcut","params":{"binding":"Alt+Space"}})"
         "\n";
}

bool GlobalShortcut::set_binding(const nlohmann::json* binding) {
  const bool on = binding && binding->is_string() && binding->get_ref<const std::string&>() == kBinding;
  if (on) {
    enabled_.store(true);
  } else {
    enabled_.store(false);
    // Forgets a Space still held, so the next press after turning on again can fire. Turning on
    // leaves the latch alone, so repeating it during a hold does not fire twice.
    latched_.store(false);
  }
  return on;
}

platform::HookAction GlobalShortcut::on_key(const platform::KeyEvent& e) {
  using platform::HookAction;
  // Windows requires a hook to pass on negative codes without handling them.
  if (e.code < 0) return HookAction::pass_on;
  if (e.message == platform::kWmKeyUp) {
    if (e.vk == platform::kVkSpace) latched_.store(false);
    return HookAction::pass_on;
  }
  if (e.vk != platform::kVkSpace) return HookAction::pass_on;
  // With Alt held the release arrives as this message; both kinds must clear the latch, or later
  // presses would not fire.
  if (e.message == platform::kWmSysKeyUp) {
    latched_.store(false);
    return HookAction::pass_on;
  }
  const bool key_down = e.message == platform::kWmKeyDown || e.message == platform::kWmSysKeyDown;
  // The exchange makes two key-downs racing each other fire once, and the auto-repeats of a
  // held Space find the latch set.
  if (key_down && enabled_.load() && (e.flags & platform::kLlkhfAltDown) && !latched_.exchange(true)) {
    // The flag is set after sender_ is written, so seeing it true makes reading sender_ sound.
    // Without a sender the key is still swallowed.
    if (sender_set_.load()) (*sender_)(shortcut_notification_line());
    return HookAction::swallow;
  }
  return HookAction::pass_on;
}

bool GlobalShortcut::store_sender(WeakLineSender sender) {
  bool stored = false;
  std::call_once(sender_once_, [&] {
    sender_ = std::move(sender);
    sender_set_.store(true);
    stored = true;
  });
  return stored;
}

void GlobalShortcut::spawn_thread(WeakLineSender sender) {
  if (!store_sender(std::move(sender))) return;
  if (thread_started_.exchange(true)) return;
  try {
    std::thread t([this] {
      base::name_this_thread(kThreadName);
      run_hook();
    });
    t.detach();
  } catch (const std::system_error& e) {
    thread_started_.store(false);
    logging::get(kTarget)->warn("Windows Alt+Space keyboard hook thread could not start error={}", e.what());
  }
}

void GlobalShortcut::run_hook() {
  if (!platform::run_keyboard_hook([this](const platform::KeyEvent& e) { return on_key(e); }))
    logging::get(kTarget)->warn("Windows Alt+Space keyboard hook could not be installed");
}

}  // namespace host::keyboard
