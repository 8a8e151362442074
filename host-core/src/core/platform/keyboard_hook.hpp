#pragma once
// The system-wide keyboard hook the global shortcut listens through. Windows has a
// low-level hook that sees every key event of the desktop; a headless Linux child has no
// such facility, so installing it fails here and the hook is fed only by tests.
#include <cstdint>
#include <functional>

namespace host::platform {

inline constexpr std::uint32_t kVkSpace = 0x20;
inline constexpr std::uint32_t kWmKeyDown = 0x100;
inline constexpr std::uint32_t kWmKeyUp = 0x101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x105;
inline constexpr std::uint32_t kLlkhfAltDown = 0x20;

// One event as a low-level hook receives it.
struct KeyEvent {
  int code = 0;               // negative: the hook must pass the event on untouched
  std::uint32_t message = 0;  // kWmKeyDown, kWmKeyUp, kWmSysKeyDown or kWmSysKeyUp
  std::uint32_t vk = 0;       // virtual key code
  std::uint32_t flags = 0;    // kLlkhfAltDown while Alt is held
};

enum class HookAction { pass_on, swallow };
using KeyHookProc = std::function<HookAction(const KeyEvent&)>;

// Installs `proc` for every key event of the desktop and delivers events to it on the
// calling thread until the system ends the loop, then removes it. False when the hook
// could not be installed (always on Linux).
bool run_keyboard_hook(const KeyHookProc& proc);

}  // namespace host::platform
