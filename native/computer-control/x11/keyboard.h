// Keys and text posted through XTest, with keysyms the keymap lacks lent spare key codes.
#pragma once

#include <cstdint>
#include <string>

#include <X11/Xlib.h>

#include "platform/platform.h"

namespace computer_control::x11 {

void postKey(::Display *d, const platform::KeyStroke &stroke);
void typeText(::Display *d, const std::string &utf8);

// The character a keysym types, 0 when it types none.
uint32_t keysymToCodepoint(unsigned long keysym);
bool isModifierKeysym(unsigned long keysym);
std::string utf8Of(uint32_t codepoint);

}  // namespace computer_control::x11
