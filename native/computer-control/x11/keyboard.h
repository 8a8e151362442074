// Keys and text posted through XTest, with keysyms the keymap lacks lent spare key codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "platform/platform.h"

namespace computer_control::x11 {

// A client reads the keymap only when it comes to the keys, which under load can be long after
// they were sent: a code given back or lent anew by then types nothing, or another character.
// So a lent code keeps its keysym after the call, and is lent again only once it has rested
// unused for a while; every code still lent is given back when the keyboard goes.
class Keyboard {
 public:
  explicit Keyboard(::Display *d) : d_(d) {}
  ~Keyboard();
  Keyboard(const Keyboard &) = delete;
  Keyboard &operator=(const Keyboard &) = delete;

  void postKey(const platform::KeyStroke &stroke);
  void typeText(const std::string &utf8);

 private:
  using Clock = std::chrono::steady_clock;
  struct Placement {
    KeyCode code;
    bool shifted;
  };
  struct Loan {
    KeySym keysym;
    Clock::time_point used;
  };

  // Reads the keymap afresh, and forgets loans whose codes another client has mapped since.
  void read();
  std::optional<Placement> find(KeySym ks) const;
  std::vector<KeyCode> spareCodes() const;
  // Lends codes to the keysyms: spare ones first, then the loans outside keep that have gone
  // unused longest, once they have rested. A keysym left without a code stays unlent.
  void lend(const std::vector<KeySym> &keysyms, const std::set<KeyCode> &keep);
  void typeKey(const Placement &p);
  // Notes the loans among the codes as used now, once the server has their keys.
  void used(const std::vector<KeyCode> &codes);
  KeySym at(int kc, int level) const { return syms_[size_t(kc - min_) * size_t(perCode_) + size_t(level)]; }

  ::Display *d_;
  int min_ = 8, max_ = 255, perCode_ = 0;
  std::vector<KeySym> syms_;
  std::map<KeyCode, Loan> loans_;
};

// The character a keysym types, 0 when it types none.
uint32_t keysymToCodepoint(unsigned long keysym);
bool isModifierKeysym(unsigned long keysym);
std::string utf8Of(uint32_t codepoint);

}  // namespace computer_control::x11
