#include "x11/connection.h"

#include <mutex>
#include <vector>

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
  if (!display_) return;
  if (!dead_) {
    XCloseDisplay(display_);
    return;
  }
  // Closing a dead connection can wait forever on a lock its reader thread never gave back;
  // it is kept, on purpose and in sight, for the rest of the process.
  static std::mutex lock;
  static auto *abandoned = new std::vector<::Display *>;
  std::lock_guard guard(lock);
  abandoned->push_back(display_);
}

}  // namespace computer_control::x11
