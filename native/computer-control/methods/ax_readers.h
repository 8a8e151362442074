// Attribute readers over one accessibility element: bounds, values and clipped fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ax_element.h"

namespace computer_control::methods {

inline constexpr size_t AX_FIELD_LIMIT = 500;

struct AxBounds {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// Position and size rounded half away from zero; nothing unless both read as finite numbers.
std::optional<AxBounds> axBounds(platform::AxElement &e);
// "AXValue" as text: a text unchanged, a number in its decimal form.
std::optional<std::string> axValueString(platform::AxElement &e);
// Nothing for an absent or empty text, else at most AX_FIELD_LIMIT characters.
std::optional<std::string> clipAxField(const std::optional<std::string> &text);

}  // namespace computer_control::methods
