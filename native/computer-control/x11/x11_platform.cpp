#include "x11/x11_platform.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/record.h>

#include "desktop_entries/desktop_entry.h"
#include "x11/clipboard.h"
#include "x11/connection.h"
#include "x11/input_tap.h"
#include "x11/keyboard.h"
#include "x11/window_tree.h"

namespace computer_control::x11 {

using platform::Point;

X11Platform::X11Platform(platform::AxProvider *accessibility) : accessibility_(accessibility) {
  const char *name = std::getenv("DISPLAY");
  if (!name || !*name) return;
  connection_ = Connection::open(name);
  if (!connection_) return;
  display_ = connection_->get();
  int event, error, major, minor;
  xtest_ = XTestQueryExtension(display_, &event, &error, &major, &minor);
  record_ = XRecordQueryVersion(display_, &major, &minor);
  xres_ = XResQueryExtension(display_, &event, &error);
  randr_ = XRRQueryExtension(display_, &event, &error);
  keyboard_ = std::make_unique<Keyboard>(display_);
  clipboard_ = std::make_unique<Clipboard>(name);
  tap_ = std::make_unique<InputTap>(name);
}

X11Platform::~X11Platform() {
  tap_.reset();
  clipboard_.reset();
}

bool X11Platform::accessibilityGranted() { return display_ && xtest_; }
bool X11Platform::screenRecordingGranted() { return display_ != nullptr; }
bool X11Platform::inputMonitoringGranted() { return display_ && record_; }

platform::App X11Platform::appOf(unsigned long window, int32_t pid) {
  platform::App app;
  app.pid = pid;
  std::string exe = executableOf(pid);
  if (!exe.empty()) app.executablePath = exe;
  std::string cls = wmClass(display_, window);
  if (auto entry = desktop_entries::entryForProgram(cls, exe)) {
    app.bundleIdentifier = entry->id();
    std::string name = entry->value("Name");
    app.name = name.empty() ? entry->id() : name;
  } else if (!cls.empty()) {
    app.name = cls;
  }
  return app;
}

std::optional<platform::App> X11Platform::frontmostApplication() {
  if (!display_) return std::nullopt;
  std::optional<::Window> active = activeClient(display_);
  if (!active) return std::nullopt;
  return appOf(*active, windowPid(display_, *active, xres_));
}

std::optional<std::string> X11Platform::windowTitle(int32_t pid) {
  if (!display_) return std::nullopt;
  if (std::optional<::Window> active = activeClient(display_); active && windowPid(display_, *active, xres_) == pid)
    return x11::windowTitle(display_, *active);
  for (::Window w : clientWindows(display_))
    if (windowPid(display_, w, xres_) == pid) return x11::windowTitle(display_, w);
  return std::nullopt;
}

std::vector<platform::App> X11Platform::runningApplications() {
  std::vector<platform::App> apps;
  if (!display_) return apps;
  std::set<int32_t> seen;
  for (::Window w : clientWindows(display_)) {
    int32_t pid = windowPid(display_, w, xres_);
    if (pid > 0 && seen.insert(pid).second) apps.push_back(appOf(w, pid));
  }
  return apps;
}

std::vector<platform::Display> X11Platform::activeDisplays() {
  std::vector<platform::Display> out;
  if (!display_ || !randr_) return out;
  int n = 0;
  XRRMonitorInfo *monitors = XRRGetMonitors(display_, DefaultRootWindow(display_), True, &n);
  if (!monitors) return out;
  for (int pass = 0; pass < 2; pass++) {  // the primary monitor first
    for (int i = 0; i < n; i++) {
      const XRRMonitorInfo &m = monitors[i];
      if (bool(m.primary) != (pass == 0)) continue;
      platform::Display d;
      d.id = m.noutput > 0 ? static_cast<uint32_t>(m.outputs[0]) : static_cast<uint32_t>(i + 1);
      d.bounds = {double(m.x), double(m.y), double(m.width), double(m.height)};
      char *atomName = m.name ? XGetAtomName(display_, m.name) : nullptr;
      d.name = atomName ? atomName : "Display " + std::to_string(d.id);
      if (atomName) XFree(atomName);
      out.push_back(std::move(d));
    }
  }
  XRRFreeMonitors(monitors);
  return out;
}

platform::Rect X11Platform::mainDisplayBounds() {
  if (!display_) return {};
  return {0, 0, double(DisplayWidth(display_, DefaultScreen(display_))),
          double(DisplayHeight(display_, DefaultScreen(display_)))};
}

std::vector<platform::Window> X11Platform::windows() {
  std::vector<platform::Window> out;
  if (!display_) return out;
  std::map<int64_t, platform::App> apps;  // one desktop-entry search per process, not per window
  for (::Window w : clientWindows(display_)) {
    platform::Window entry;
    entry.id = static_cast<int64_t>(w);
    entry.name = x11::windowTitle(display_, w).value_or("");
    entry.pid = windowPid(display_, w, xres_);
    auto known = apps.find(entry.pid);
    if (known == apps.end()) known = apps.emplace(entry.pid, appOf(w, static_cast<int32_t>(entry.pid))).first;
    const platform::App &app = known->second;
    entry.owner = app.name.value_or("");
    entry.bundleIdentifier = app.bundleIdentifier;
    entry.executablePath = app.executablePath;
    int x, y, width, height;
    if (windowGeometry(display_, w, x, y, width, height))
      entry.bounds = platform::Rect{double(x), double(y), double(width), double(height)};
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<platform::Image> X11Platform::capture(const platform::Window &window) {
  if (!display_ || !window.bounds) return std::nullopt;
  int screenW = DisplayWidth(display_, DefaultScreen(display_)), screenH = DisplayHeight(display_, DefaultScreen(display_));
  // What lies on screen of the window, as it shows there.
  int x0 = std::max(0, int(window.bounds->x)), y0 = std::max(0, int(window.bounds->y));
  int x1 = std::min(screenW, int(window.bounds->x + window.bounds->width));
  int y1 = std::min(screenH, int(window.bounds->y + window.bounds->height));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  XImage *img = XGetImage(display_, DefaultRootWindow(display_), x0, y0, unsigned(x1 - x0), unsigned(y1 - y0), AllPlanes, ZPixmap);
  if (!img) return std::nullopt;
  platform::Image out{x1 - x0, y1 - y0, {}};
  out.rgb.resize(size_t(out.width) * out.height * 3);
  auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long max = mask >> shift;
    return uint8_t(((pixel & mask) >> shift) * 255 / max);
  };
  for (int y = 0; y < out.height; y++)
    for (int x = 0; x < out.width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      uint8_t *o = &out.rgb[(size_t(y) * out.width + x) * 3];
      o[0] = channel(p, img->red_mask), o[1] = channel(p, img->green_mask), o[2] = channel(p, img->blue_mask);
    }
  XDestroyImage(img);
  return out;
}

std::shared_ptr<platform::AxElement> X11Platform::axFocusedWindow(int32_t pid) {
  if (accessibility_)
    if (auto root = accessibility_->focusedWindow(pid)) return root;
  return std::make_shared<platform::SilentAxElement>();
}

void X11Platform::postMouse(platform::MouseEvent kind, Point at) {
  if (!display_ || !xtest_) return;
  XTestFakeMotionEvent(display_, -1, int(std::lround(at.x)), int(std::lround(at.y)), CurrentTime);
  if (kind == platform::MouseEvent::press) XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  if (kind == platform::MouseEvent::release) XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void X11Platform::postWheel(Point, int64_t amount, bool horizontal) {
  if (!display_ || !xtest_ || amount == 0) return;
  // One button click a line; positive turns up (or left).
  unsigned button = horizontal ? (amount > 0 ? 6 : 7) : (amount > 0 ? 4 : 5);
  int64_t clicks = amount > 0 ? std::min<int64_t>(amount, 100) : amount < -100 ? 100 : -amount;
  for (int64_t i = 0; i < clicks; i++) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
  XSync(display_, False);
}

void X11Platform::postKey(const platform::KeyStroke &stroke) {
  if (display_ && xtest_) keyboard_->postKey(stroke);
}

void X11Platform::typeText(const std::string &utf8) {
  if (display_ && xtest_) keyboard_->typeText(utf8);
}

void X11Platform::pasteText(const std::string &utf8) {
  if (!display_ || !xtest_ || !clipboard_) return;
  clipboard_->pasteWith(utf8, [&] { keyboard_->postKey({platform::kControl, 'v', false}); });
}

bool X11Platform::startInputTap(std::function<void(const platform::RawInput &)> onEvent) {
  return tap_ && tap_->start(std::move(onEvent));
}

void X11Platform::stopInputTap() {
  if (tap_) tap_->stop();
}

bool X11Platform::secureInputActive() { return accessibility_ && accessibility_->secureInputActive(); }
bool X11Platform::takeAxCallUnanswered() { return accessibility_ && accessibility_->takeCallUnanswered(); }

}  // namespace computer_control::x11
