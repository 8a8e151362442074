// Connections to the X server that report failures quietly and never end the program.
#pragma once

#include <atomic>
#include <memory>

typedef struct _XDisplay Display;

namespace computer_control::x11 {

// A protocol error (a window gone between two requests) is ignored, and a lost server leaves
// the connection dead instead of exiting.
class Connection {
 public:
  // Nothing when the display cannot be opened.
  static std::unique_ptr<Connection> open(const char *name);
  ~Connection();  // closes it, unless the server is gone: Xlib may still hold its lock then

  ::Display *get() const { return display_; }
  bool dead() const { return dead_; }

 private:
  Connection() = default;
  static void lost(::Display *, void *self);

  ::Display *display_ = nullptr;
  std::atomic<bool> dead_{false};
};

}  // namespace computer_control::x11
