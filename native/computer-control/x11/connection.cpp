#include "x11/connection.h"

#include <mutex>

#include <X11/Xlib.h>

namespace computer_control::x11 {

namespace {

int ignoreError(::Display *, XErrorEvent *) { return 0; }
int ignoreLostServer(::Display *) { return 0; }

}  // namespace

void Connection::lost(::Display *, void *self) { static_cast<Connection *>(self)->dead_ = true; }

std::unique_ptr<Connection> Connection::open(const char *name) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignoreError);
    XSetIOErrorHandler(ignoreLostServer);
  });
  std::unique_ptr<Connection> c(new Connection);
  c->display_ = XOpenDisplay(name);
  if (!c->display_) return nullptr;
  XSetIOErrorExitHandler(c->display_, lost, c.get());
  return c;
}

Connection::~Connection() {
  if (display_ && !dead_) XCloseDisplay(display_);
}

}  // namespace computer_control::x11
