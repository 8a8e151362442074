// Key combos such as "cmd+shift+t" or "keycode-28" as one key stroke.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace computer_control::methods {

// Nothing when the combo names no key that can be posted.
std::optional<platform::KeyStroke> parseCombo(const std::string &combo);

}  // namespace computer_control::methods
