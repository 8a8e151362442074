#include "x11/keyboard.h"

#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace computer_control::x11 {

namespace {

struct Placement {
  KeyCode code;
  bool shifted;
};

class Keymap {
 public:
  explicit Keymap(::Display *d) : d_(d) {
    XDisplayKeycodes(d, &min_, &max_);
    syms_ = XGetKeyboardMapping(d, KeyCode(min_), max_ - min_ + 1, &perCode_);
    if (!syms_) perCode_ = 0;
  }
  ~Keymap() {
    restore();
    if (syms_) XFree(syms_);
  }

  std::optional<Placement> find(KeySym ks) const {
    for (int level = 0; level < 2 && level < perCode_; level++)
      for (int kc = min_; kc <= max_; kc++)
        if (at(kc, level) == ks) return Placement{KeyCode(kc), level == 1};
    if (auto it = lent_.find(ks); it != lent_.end()) return Placement{it->second, false};
    return std::nullopt;
  }

  // Lends a key code that has no symbols to the keysym; false when none is left.
  bool lend(KeySym ks) {
    if (!syms_ || perCode_ <= 0) return false;  // no keymap to read: nothing can be lent
    for (int kc = max_; kc >= min_; kc--) {
      if (!emptyCode(kc) || isLent(KeyCode(kc))) continue;
      std::vector<KeySym> row(size_t(perCode_), NoSymbol);
      row[0] = ks;
      if (perCode_ > 1) row[1] = ks;
      XChangeKeyboardMapping(d_, kc, perCode_, row.data(), 1);
      lent_[ks] = KeyCode(kc);
      return true;
    }
    return false;
  }

  bool anyLent() const { return !lent_.empty(); }

  // Gives the lent codes back; a short pause first lets clients read the keys they were sent.
  void restore() {
    if (lent_.empty()) return;
    XSync(d_, False);
    usleep(50000);
    std::vector<KeySym> row(size_t(perCode_), NoSymbol);
    for (auto &[ks, kc] : lent_) XChangeKeyboardMapping(d_, kc, perCode_, row.data(), 1);
    lent_.clear();
    XSync(d_, False);
  }

 private:
  KeySym at(int kc, int level) const { return syms_ ? syms_[(kc - min_) * perCode_ + level] : NoSymbol; }
  bool emptyCode(int kc) const {
    for (int level = 0; level < perCode_; level++)
      if (at(kc, level) != NoSymbol) return false;
    return true;
  }
  bool isLent(KeyCode kc) const {
    for (auto &[ks, code] : lent_)
      if (code == kc) return true;
    return false;
  }

  ::Display *d_;
  int min_ = 8, max_ = 255, perCode_ = 0;
  KeySym *syms_ = nullptr;
  std::map<KeySym, KeyCode> lent_;
};

void tap(::Display *d, KeyCode code, bool down) { XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime); }

void typeKey(::Display *d, const Placement &p) {
  KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
  if (p.shifted) tap(d, shift, true);
  tap(d, p.code, true);
  tap(d, p.code, false);
  if (p.shifted) tap(d, shift, false);
}

std::vector<uint32_t> codepoints(const std::string &s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len && i + k < s.size(); k++) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

KeySym keysymOf(uint32_t cp) {
  if (cp == '\n' || cp == '\r') return XK_Return;
  if (cp == '\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

}  // namespace

uint32_t keysymToCodepoint(unsigned long ks) {
  if ((ks >= 0x20 && ks <= 0x7E) || (ks >= 0xA0 && ks <= 0xFF)) return uint32_t(ks);
  if (ks >= 0x01000100 && ks <= 0x0110FFFF) return uint32_t(ks - 0x01000000);
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return uint32_t('0' + (ks - XK_KP_0));
  return 0;
}

bool isModifierKeysym(unsigned long ks) { return IsModifierKey(ks) || ks == XK_ISO_Level3_Shift; }

std::string utf8Of(uint32_t cp) {
  std::string s;
  if (cp < 0x80) s += char(cp);
  else if (cp < 0x800) s += char(0xC0 | (cp >> 6)), s += char(0x80 | (cp & 0x3F));
  else if (cp < 0x10000)
    s += char(0xE0 | (cp >> 12)), s += char(0x80 | ((cp >> 6) & 0x3F)), s += char(0x80 | (cp & 0x3F));
  else
    s += char(0xF0 | (cp >> 18)), s += char(0x80 | ((cp >> 12) & 0x3F)), s += char(0x80 | ((cp >> 6) & 0x3F)),
        s += char(0x80 | (cp & 0x3F));
  return s;
}

void postKey(::Display *d, const platform::KeyStroke &stroke) {
  Keymap keymap(d);
  std::optional<Placement> key;
  if (stroke.byCode) {
    int min, max;
    XDisplayKeycodes(d, &min, &max);
    if (int(stroke.key) < min || int(stroke.key) > max) return;
    key = Placement{KeyCode(stroke.key), false};
  } else {
    key = keymap.find(stroke.key);
    if (!key && keymap.lend(stroke.key)) {
      XSync(d, False);
      key = keymap.find(stroke.key);
    }
    if (!key) return;
  }
  std::vector<KeyCode> held;
  const std::pair<unsigned, KeySym> modifiers[] = {
      {platform::kSuper, XK_Super_L}, {platform::kControl, XK_Control_L}, {platform::kAlt, XK_Alt_L}, {platform::kShift, XK_Shift_L}};
  for (auto [bit, sym] : modifiers)
    if (stroke.modifiers & bit)
      if (KeyCode kc = XKeysymToKeycode(d, sym)) held.push_back(kc);
  for (KeyCode kc : held) tap(d, kc, true);
  tap(d, key->code, true);
  tap(d, key->code, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) tap(d, *it, false);
  XSync(d, False);
}

void typeText(::Display *d, const std::string &utf8) {
  Keymap keymap(d);
  std::vector<KeySym> syms;
  std::vector<uint32_t> text = codepoints(utf8);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one Return for a CR LF
    syms.push_back(keysymOf(text[i]));
  }
  size_t next = 0;
  while (next < syms.size()) {
    // Lend codes for as much of the rest as the spare codes allow, then type that part.
    size_t end = next;
    for (; end < syms.size(); end++) {
      if (keymap.find(syms[end])) continue;
      if (!keymap.lend(syms[end])) break;
    }
    if (end == next) {  // not even one spare code: skip the character
      next++;
      continue;
    }
    if (keymap.anyLent()) XSync(d, False);
    for (size_t i = next; i < end; i++)
      if (auto p = keymap.find(syms[i])) typeKey(d, *p);
    XSync(d, False);
    keymap.restore();
    next = end;
  }
}

}  // namespace computer_control::x11
