// Reading top-level windows and their properties.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace computer_control::x11 {

// Viewable top-level client windows, front to back, without override-redirect, dock and
// desktop windows.
std::vector<Window> clientWindows(::Display *d);

// The client window (the one with WM_STATE) at or below a child of the root, else that child.
Window clientOf(::Display *d, Window topLevel);
// The child of the root that holds the window.
Window topLevelOf(::Display *d, Window w);

// The active window: _NET_ACTIVE_WINDOW, else the top level with the keyboard focus (the one
// under the pointer when the focus follows it).
std::optional<Window> activeClient(::Display *d);

int32_t windowPid(::Display *d, Window w, bool xres);
std::optional<std::string> windowTitle(::Display *d, Window w);
std::string wmClass(::Display *d, Window w);
// Position in root coordinates and size; nothing when the window is gone.
bool windowGeometry(::Display *d, Window w, int &x, int &y, int &width, int &height);

std::string executableOf(int32_t pid);

}  // namespace computer_control::x11
