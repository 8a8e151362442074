#include "x11/window_tree.h"

#include <unistd.h>

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace computer_control::x11 {

namespace {

Atom atom(::Display *d, const char *name) { return XInternAtom(d, name, False); }

// The property's items; empty when it is missing or of another type.
template <typename T>
std::vector<T> property(::Display *d, Window w, const char *name, Atom type) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  std::vector<T> out;
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 20, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  if (actual == type || type == AnyPropertyType) {
    if (format == 32) {
      auto *items = reinterpret_cast<unsigned long *>(data);  // 32-bit items come as longs
      for (unsigned long i = 0; i < count; i++) out.push_back(static_cast<T>(items[i]));
    } else if (format == 8) {
      for (unsigned long i = 0; i < count; i++) out.push_back(static_cast<T>(data[i]));
    }
  }
  XFree(data);
  return out;
}

bool hasWmState(::Display *d, Window w) {
  Atom actual;
  int format;
  unsigned long count, after;
  unsigned char *data = nullptr;
  Atom wmState = atom(d, "WM_STATE");
  bool has = XGetWindowProperty(d, w, wmState, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &data) ==
                 Success &&
             actual != None;
  if (data) XFree(data);
  return has;
}

std::optional<Window> findWmState(::Display *d, Window w, int depth) {
  if (hasWmState(d, w)) return w;
  if (depth > 3) return std::nullopt;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; i++) found = findWmState(d, children[i], depth + 1);
  if (children) XFree(children);
  return found;
}

bool excludedType(::Display *d, Window w) {
  Atom dock = atom(d, "_NET_WM_WINDOW_TYPE_DOCK"), desktop = atom(d, "_NET_WM_WINDOW_TYPE_DESKTOP");
  for (Atom t : property<Atom>(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM))
    if (t == dock || t == desktop) return true;
  return false;
}

}  // namespace

Window clientOf(::Display *d, Window topLevel) { return findWmState(d, topLevel, 0).value_or(topLevel); }

Window topLevelOf(::Display *d, Window w) {
  Window root = DefaultRootWindow(d);
  while (w && w != root) {
    Window r, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return 0;
}

std::vector<Window> clientWindows(::Display *d) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), r, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &children, &n)) return out;
  for (unsigned int i = n; i-- > 0;) {  // the tree lists bottom to top
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.override_redirect || a.c_class == InputOnly) continue;
    Window client = clientOf(d, children[i]);
    if (excludedType(d, client)) continue;
    out.push_back(client);
  }
  if (children) XFree(children);
  return out;
}

std::optional<Window> activeClient(::Display *d) {
  Window root = DefaultRootWindow(d);
  std::vector<Window> active = property<Window>(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!active.empty() && active[0]) return clientOf(d, topLevelOf(d, active[0]) ? topLevelOf(d, active[0]) : active[0]);
  Window focus;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  if (focus == PointerRoot) {
    Window r, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (!XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) || !child) return std::nullopt;
    focus = child;
  }
  if (focus == None || focus == root) return std::nullopt;
  Window top = topLevelOf(d, focus);
  if (!top) return std::nullopt;
  return clientOf(d, top);
}

int32_t windowPid(::Display *d, Window w, bool xres) {
  if (xres) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue *values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
      int32_t pid = 0;
      for (long i = 0; i < count && !pid; i++)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
      XResClientIdsDestroy(count, values);
      if (pid > 0) return pid;
    }
  }
  std::vector<long> pid = property<long>(d, w, "_NET_WM_PID", XA_CARDINAL);
  return pid.empty() ? 0 : static_cast<int32_t>(pid[0]);
}

std::optional<std::string> windowTitle(::Display *d, Window w) {
  std::vector<char> name = property<char>(d, w, "_NET_WM_NAME", atom(d, "UTF8_STRING"));
  if (!name.empty()) return std::string(name.begin(), name.end());
  XTextProperty text;
  if (!XGetWMName(d, w, &text) || !text.value) return std::nullopt;
  std::optional<std::string> title;
  char **list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && count > 0 && list) title = list[0];
  else title = std::string(reinterpret_cast<char *>(text.value), text.nitems);
  if (list) XFreeStringList(list);
  XFree(text.value);
  return title;
}

std::string wmClass(::Display *d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string cls = hint.res_class ? hint.res_class : "";
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return cls;
}

bool windowGeometry(::Display *d, Window w, int &x, int &y, int &width, int &height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  Window child;
  if (!XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child)) return false;
  width = a.width;
  height = a.height;
  return true;
}

std::string executableOf(int32_t pid) {
  if (pid <= 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace computer_control::x11
