// A small X client the tests drive: coloured titled windows, a clipboard owner and reader,
// and a user's clicks.
//   cc_test_client window RRGGBB TITLE X Y W H [override] [focus]   prints "ready", lives until killed
//   cc_test_client own TARGET FILE [incr]                            owns CLIPBOARD, prints "owned";
//                                                                    incr: sends the data in pieces
//   cc_test_client read TARGET                                       prints CLIPBOARD as TARGET
//   cc_test_client read-next TARGET                                  prints "waiting", then CLIPBOARD
//                                                                    as TARGET once another client owns it
//   cc_test_client keymap                                            prints each key code's keysyms
//   cc_test_client click X Y
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int window(Display *d, int argc, char **argv) {
  if (argc < 8) return 2;
  unsigned long rgb = std::strtoul(argv[2], nullptr, 16);
  int x = std::atoi(argv[4]), y = std::atoi(argv[5]), w = std::atoi(argv[6]), h = std::atoi(argv[7]);
  bool override = false, focus = false;
  for (int i = 8; i < argc; i++) {
    override |= std::strcmp(argv[i], "override") == 0;
    focus |= std::strcmp(argv[i], "focus") == 0;
  }
  XSetWindowAttributes a{};
  a.background_pixel = rgb;  // a 24-bit TrueColor visual: the pixel is the colour
  a.override_redirect = override;
  a.event_mask = StructureNotifyMask | ExposureMask;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask, &a);
  const char *title = argv[3];
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char *>(title), int(std::strlen(title)));
  XClassHint hint{const_cast<char *>("cc-test"), const_cast<char *>("CcTest")};
  XSetClassHint(d, win, &hint);
  long pid = getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char *>(&pid), 1);
  XMapWindow(d, win);
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  if (focus) XSetInputFocus(d, win, RevertToParent, CurrentTime);
  XSync(d, False);
  std::cout << "ready " << win << std::endl;
  for (XEvent e;;) XNextEvent(d, &e);
}

int own(Display *d, const char *target, const char *file, bool incr) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  std::string bytes = data.str();
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), type = XInternAtom(d, target, False);
  Atom targets = XInternAtom(d, "TARGETS", False), incrType = XInternAtom(d, "INCR", False);
  XSetSelectionOwner(d, clipboard, win, CurrentTime);
  XSync(d, False);
  std::cout << "owned" << std::endl;
  // One transfer in pieces at a time: where it goes and how much has gone.
  Window pieceWindow = None;
  Atom pieceProperty = None;
  size_t sent = 0;
  bool finished = false;
  for (XEvent e;;) {
    XNextEvent(d, &e);
    if (e.type == PropertyNotify && e.xproperty.window == pieceWindow && e.xproperty.atom == pieceProperty &&
        e.xproperty.state == PropertyDelete && !finished) {
      size_t n = std::min<size_t>(4096, bytes.size() - sent);
      XChangeProperty(d, pieceWindow, pieceProperty, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(bytes.data() + sent), int(n));
      sent += n;
      finished = n == 0;
      XFlush(d);
      continue;
    }
    if (e.type != SelectionRequest) continue;
    XSelectionRequestEvent &r = e.xselectionrequest;
    XSelectionEvent reply{SelectionNotify, 0, True, d, r.requestor, r.selection, r.target, None, r.time};
    if (r.target == targets) {
      Atom list[] = {targets, type};
      XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char *>(list), 2);
      reply.property = r.property;
    } else if (r.target == type && incr) {
      XSelectInput(d, r.requestor, PropertyChangeMask);
      long size = long(bytes.size());
      XChangeProperty(d, r.requestor, r.property, incrType, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&size), 1);
      pieceWindow = r.requestor;
      pieceProperty = r.property;
      sent = 0;
      finished = false;
      reply.property = r.property;
    } else if (r.target == type) {
      XChangeProperty(d, r.requestor, r.property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
      reply.property = r.property;
    }
    XSendEvent(d, r.requestor, False, 0, reinterpret_cast<XEvent *>(&reply));
    XFlush(d);
  }
}

int read(Display *d, const char *target) {
  Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom property = XInternAtom(d, "CC_TEST", False);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, target, False), property, win, CurrentTime);
  XFlush(d);
  for (int waited = 0; waited < 300; waited++) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != SelectionNotify) continue;
      if (e.xselection.property == None) return 1;
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char *data = nullptr;
      XGetWindowProperty(d, win, property, 0, 1 << 24, False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) fwrite(data, 1, count, stdout);
      return 0;
    }
    usleep(10000);
  }
  return 1;
}

// Waits for the clipboard to change hands, so that the request reaches the new owner at once.
int readNext(Display *d, const char *target) {
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  Window before = XGetSelectionOwner(d, clipboard);
  std::cout << "waiting" << std::endl;
  for (int waited = 0;; waited++) {
    Window now = XGetSelectionOwner(d, clipboard);
    if (now != before && now != None) return read(d, target);
    if (waited == 10000) return 1;
    usleep(1000);
  }
}

int keymap(Display *d) {
  int min, max, perCode;
  XDisplayKeycodes(d, &min, &max);
  KeySym *syms = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &perCode);
  if (!syms) return 1;
  for (int kc = min; kc <= max; kc++) {
    std::cout << kc;
    for (int level = 0; level < perCode; level++) std::cout << ' ' << syms[(kc - min) * perCode + level];
    std::cout << '\n';
  }
  XFree(syms);
  return 0;
}

int click(Display *d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Display *d = XOpenDisplay(nullptr);
  if (!d || argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "window") return window(d, argc, argv);
  if (mode == "own" && (argc == 4 || argc == 5)) return own(d, argv[2], argv[3], argc == 5);
  if (mode == "read" && argc == 3) return read(d, argv[2]);
  if (mode == "read-next" && argc == 3) return readNext(d, argv[2]);
  if (mode == "keymap") return keymap(d);
  if (mode == "click" && argc == 4) return click(d, std::atoi(argv[2]), std::atoi(argv[3]));
  return 2;
}
