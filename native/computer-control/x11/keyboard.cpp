#include "x11/keyboard.h"

#include <algorithm>
#include <thread>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace computer_control::x11 {

namespace {

// How long a lent code keeps its keysym after its last key before it may be lent again.
constexpr std::chrono::milliseconds kRest{1000};

void tap(::Display *d, KeyCode code, bool down) { XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime); }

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

Keyboard::~Keyboard() {
  if (loans_.empty()) return;
  read();  // none are left when the server is gone
  if (loans_.empty()) return;
  Clock::time_point last{};
  for (auto &[code, loan] : loans_) last = std::max(last, loan.used);
  std::this_thread::sleep_until(last + kRest);
  std::vector<KeySym> row(size_t(perCode_), NoSymbol);
  for (auto &[code, loan] : loans_) XChangeKeyboardMapping(d_, code, perCode_, row.data(), 1);
  loans_.clear();
  XSync(d_, False);
}

void Keyboard::read() {
  syms_.clear();
  perCode_ = 0;
  XDisplayKeycodes(d_, &min_, &max_);
  int perCode = 0;
  if (KeySym *syms = XGetKeyboardMapping(d_, KeyCode(min_), max_ - min_ + 1, &perCode)) {
    if (perCode > 0) {
      syms_.assign(syms, syms + size_t(max_ - min_ + 1) * size_t(perCode));
      perCode_ = perCode;
    }
    XFree(syms);
  }
  std::erase_if(loans_, [&](const auto &loan) {
    return !perCode_ || loan.first < min_ || loan.first > max_ || at(loan.first, 0) != loan.second.keysym;
  });
}

std::optional<Keyboard::Placement> Keyboard::find(KeySym ks) const {
  for (int level = 0; level < 2 && level < perCode_; level++)
    for (int kc = min_; kc <= max_; kc++)
      if (at(kc, level) == ks) return Placement{KeyCode(kc), level == 1};
  return std::nullopt;
}

std::vector<KeyCode> Keyboard::spareCodes() const {
  std::vector<KeyCode> spare;
  for (int kc = max_; kc >= min_ && perCode_; kc--) {
    bool empty = true;
    for (int level = 0; level < perCode_ && empty; level++) empty = at(kc, level) == NoSymbol;
    if (empty) spare.push_back(KeyCode(kc));
  }
  return spare;
}

void Keyboard::lend(const std::vector<KeySym> &keysyms, const std::set<KeyCode> &keep) {
  if (keysyms.empty()) return;
  std::vector<KeyCode> codes = spareCodes();
  if (codes.size() < keysyms.size()) {
    std::vector<std::pair<Clock::time_point, KeyCode>> idle;
    for (auto &[code, loan] : loans_)
      if (!keep.contains(code)) idle.emplace_back(loan.used, code);
    std::sort(idle.begin(), idle.end());
    for (auto &[when, code] : idle) codes.push_back(code);
  }
  codes.resize(std::min(codes.size(), keysyms.size()));
  Clock::time_point rested{};
  for (KeyCode code : codes)
    if (auto it = loans_.find(code); it != loans_.end()) rested = std::max(rested, it->second.used + kRest);
  if (rested > Clock::now()) std::this_thread::sleep_until(rested);
  for (size_t i = 0; i < codes.size(); i++) {
    std::vector<KeySym> row(size_t(perCode_), NoSymbol);
    row[0] = keysyms[i];
    if (perCode_ > 1) row[1] = keysyms[i];
    XChangeKeyboardMapping(d_, codes[i], perCode_, row.data(), 1);
    std::copy(row.begin(), row.end(), syms_.begin() + ptrdiff_t(size_t(codes[i] - min_) * size_t(perCode_)));
    loans_[codes[i]] = Loan{keysyms[i], Clock::now()};
  }
}

void Keyboard::typeKey(const Placement &p) {
  KeyCode shift = XKeysymToKeycode(d_, XK_Shift_L);
  if (p.shifted) tap(d_, shift, true);
  tap(d_, p.code, true);
  tap(d_, p.code, false);
  if (p.shifted) tap(d_, shift, false);
}

void Keyboard::used(const std::vector<KeyCode> &codes) {
  XSync(d_, False);
  Clock::time_point now = Clock::now();
  for (KeyCode code : codes)
    if (auto it = loans_.find(code); it != loans_.end()) it->second.used = now;
}

void Keyboard::postKey(const platform::KeyStroke &stroke) {
  read();
  std::optional<Placement> key;
  if (stroke.byCode) {
    if (int(stroke.key) < min_ || int(stroke.key) > max_) return;
    key = Placement{KeyCode(stroke.key), false};
  } else {
    key = find(stroke.key);
    if (!key) {
      lend({stroke.key}, {});
      key = find(stroke.key);
    }
    if (!key) return;
  }
  std::vector<KeyCode> held;
  const std::pair<unsigned, KeySym> modifiers[] = {
      {platform::kSuper, XK_Super_L}, {platform::kControl, XK_Control_L}, {platform::kAlt, XK_Alt_L}, {platform::kShift, XK_Shift_L}};
  for (auto [bit, sym] : modifiers)
    if (stroke.modifiers & bit)
      if (KeyCode kc = XKeysymToKeycode(d_, sym)) held.push_back(kc);
  for (KeyCode kc : held) tap(d_, kc, true);
  tap(d_, key->code, true);
  tap(d_, key->code, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) tap(d_, *it, false);
  used({key->code});
}

void Keyboard::typeText(const std::string &utf8) {
  std::vector<KeySym> syms;
  std::vector<uint32_t> text = codepoints(utf8);
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // one Return for a CR LF
    syms.push_back(keysymOf(text[i]));
  }
  read();
  size_t next = 0;
  while (next < syms.size()) {
    // The longest part of the rest whose keysyms all have a code: on the keymap, already lent,
    // or one that can be lent without taking a code this part types.
    size_t codes = spareCodes().size() + loans_.size();
    std::set<KeyCode> keep;
    std::vector<KeySym> wanted;
    size_t end = next;
    for (; end < syms.size(); end++) {
      std::optional<Placement> p = find(syms[end]);
      bool lent = p && loans_.contains(p->code);
      if (p && (!lent || keep.contains(p->code))) continue;
      if (!p && std::find(wanted.begin(), wanted.end(), syms[end]) != wanted.end()) continue;
      if (keep.size() + wanted.size() == codes) break;
      if (lent) keep.insert(p->code);
      else wanted.push_back(syms[end]);
    }
    if (end == next) {  // not even one code to lend: skip the character
      next++;
      continue;
    }
    lend(wanted, keep);
    std::vector<KeyCode> typed;
    for (size_t i = next; i < end; i++)
      if (std::optional<Placement> p = find(syms[i])) {
        typeKey(*p);
        typed.push_back(p->code);
      }
    used(typed);
    next = end;
  }
}

}  // namespace computer_control::x11
