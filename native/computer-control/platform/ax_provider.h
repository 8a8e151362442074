// Where accessibility trees come from: the X11 backend asks this for an application's tree.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/ax_element.h"

namespace computer_control::platform {

class AxProvider {
 public:
  virtual ~AxProvider() = default;
  // The application's active window, else the application; nothing when it offers no tree.
  virtual std::shared_ptr<AxElement> focusedWindow(int32_t pid) = 0;
  // True while the focused element takes a password.
  virtual bool secureInputActive() = 0;
  // Whether an application left a call unanswered since the last ask; asking clears it. Until
  // then no further call is made, so one hung application costs one call's time limit.
  virtual bool takeCallUnanswered() { return false; }
};

}  // namespace computer_control::platform
