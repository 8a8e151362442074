#include "x11/clipboard.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "x11/connection.h"

namespace computer_control::x11 {

namespace {

Atom atom(::Display *d, const char *name) { return XInternAtom(d, name, False); }

size_t itemSize(int format) { return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1; }

}  // namespace

Clipboard::Clipboard(const std::string &displayName) {
  connection_ = Connection::open(displayName.c_str());
  if (!connection_) return;
  display_ = connection_->get();
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);  // pieces of large transfers
  if (pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

Clipboard::~Clipboard() {
  if (thread_.joinable()) {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
    }
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

void Clipboard::run() {
  int fd = ConnectionNumber(display_);
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(fds, wake_[0] >= 0 ? 2 : 1, 200);
    std::lock_guard guard(lock_);
    if (stop_) return;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return;  // the server is gone
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      serve(&e);
    }
  }
}

void Clipboard::serve(void *raw) {
  XEvent &e = *static_cast<XEvent *>(raw);
  if (e.type == SelectionClear) {
    served_.clear();  // someone else owns the clipboard now
    return;
  }
  if (e.type != SelectionRequest) return;
  XSelectionRequestEvent &r = e.xselectionrequest;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = r.display;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  Atom property = r.property != None ? r.property : r.target;
  reply.property = None;
  if (r.target == atom(display_, "TARGETS")) {
    std::vector<Atom> list{atom(display_, "TARGETS")};
    for (auto &[target, data] : served_) list.push_back(target);
    XChangeProperty(display_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(list.data()), int(list.size()));
    reply.property = property;
  } else if (auto it = served_.find(r.target); it != served_.end()) {
    const Data &d = it->second;
    XChangeProperty(display_, r.requestor, property, d.type, d.format, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(d.bytes.data()), int(d.bytes.size() / itemSize(d.format)));
    reply.property = property;
  }
  XSendEvent(display_, r.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
  XFlush(display_);
}

// Waits for the next event that until() accepts, serving requests meanwhile; false after a second.
template <typename Until>
bool Clipboard::await(Until until) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (until(e)) return true;
      serve(&e);
    }
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    poll(&fd, 1, 50);
  }
  return false;
}

std::optional<Clipboard::Data> Clipboard::takeProperty(unsigned long property) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char *bytes = nullptr;
  if (XGetWindowProperty(display_, window_, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count, &after,
                         &bytes) != Success)
    return std::nullopt;
  std::optional<Data> data;
  if (type != None) data = Data{type, format, std::string(reinterpret_cast<char *>(bytes), count * itemSize(format))};
  if (bytes) XFree(bytes);
  return data;
}

std::optional<Clipboard::Data> Clipboard::convert(unsigned long target) {
  Atom clipboard = atom(display_, "CLIPBOARD"), property = atom(display_, "YORL_CLIPBOARD");
  XDeleteProperty(display_, window_, property);
  XConvertSelection(display_, clipboard, target, property, window_, CurrentTime);
  XFlush(display_);
  bool refused = false;
  bool answered = await([&](const XEvent &e) {
    if (e.type != SelectionNotify || e.xselection.target != target) return false;
    refused = e.xselection.property == None;
    return true;
  });
  if (!answered || refused) return std::nullopt;
  std::optional<Data> data = takeProperty(property);
  if (!data || data->type != atom(display_, "INCR")) return data;
  // Large data comes in pieces: each piece is taken when it is written, until an empty one.
  std::optional<Data> whole;
  while (true) {
    bool written = await([&](const XEvent &e) {
      return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property &&
             e.xproperty.state == PropertyNewValue;
    });
    if (!written) return std::nullopt;
    std::optional<Data> piece = takeProperty(property);
    if (!piece) return std::nullopt;
    if (piece->bytes.empty()) return whole;
    if (!whole) whole = Data{piece->type, piece->format, {}};
    whole->bytes += piece->bytes;
  }
}

Clipboard::Targets Clipboard::readCurrent() {
  Atom clipboard = atom(display_, "CLIPBOARD");
  Window owner = XGetSelectionOwner(display_, clipboard);
  if (owner == None) return {};
  if (owner == window_) return served_;
  Targets held;
  std::optional<Data> list = convert(atom(display_, "TARGETS"));
  if (!list || list->format != 32) return held;
  const std::set<Atom> skipped = {atom(display_, "TARGETS"),         atom(display_, "MULTIPLE"),
                                  atom(display_, "TIMESTAMP"),       atom(display_, "SAVE_TARGETS"),
                                  atom(display_, "DELETE"),          atom(display_, "INSERT_SELECTION"),
                                  atom(display_, "INSERT_PROPERTY")};
  const auto *targets = reinterpret_cast<const long *>(list->bytes.data());
  for (size_t i = 0; i < list->bytes.size() / sizeof(long); i++) {
    Atom target = Atom(targets[i]);
    if (skipped.contains(target) || held.contains(target)) continue;
    if (std::optional<Data> data = convert(target)) held[target] = std::move(*data);
  }
  return held;
}

void Clipboard::pasteWith(const std::string &text, const std::function<void()> &paste) {
  if (!display_) return;
  Targets before;
  Atom clipboard = atom(display_, "CLIPBOARD");
  {
    std::lock_guard guard(lock_);
    before = readCurrent();
    Data utf8{atom(display_, "UTF8_STRING"), 8, text};
    served_.clear();
    for (const char *name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
      served_[atom(display_, name)] = utf8;
    XSetSelectionOwner(display_, clipboard, window_, CurrentTime);
    XSync(display_, False);
  }
  paste();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  std::lock_guard guard(lock_);
  if (XGetSelectionOwner(display_, clipboard) != window_) return;  // taken meanwhile: leave it be
  served_ = std::move(before);
  if (served_.empty()) XSetSelectionOwner(display_, clipboard, None, CurrentTime);
  XSync(display_, False);
}

}  // namespace computer_control::x11
