#include "methods/keys.h"

#include <charconv>
#include <map>
#include <vector>

namespace computer_control::methods {

namespace {

// The 72 key names, as X keysyms ("delete" is the key left of it on a Mac: BackSpace).
const std::map<std::string, uint32_t> &keyCodes() {
  static const std::map<std::string, uint32_t> table = [] {
    std::map<std::string, uint32_t> t;
    for (char c = 'a'; c <= 'z'; c++) t[std::string(1, c)] = static_cast<uint32_t>(c);
    for (char c = '0'; c <= '9'; c++) t[std::string(1, c)] = static_cast<uint32_t>(c);
    for (char c : std::string("=-][';\\,/.`")) t[std::string(1, c)] = static_cast<uint32_t>(c);
    t["return"] = 0xff0d;
    t["tab"] = 0xff09;
    t["space"] = 0x20;
    t["delete"] = 0xff08;
    t["escape"] = 0xff1b;
    t["left"] = 0xff51;
    t["up"] = 0xff52;
    t["right"] = 0xff53;
    t["down"] = 0xff54;
    t["home"] = 0xff50;
    t["end"] = 0xff57;
    t["pageup"] = 0xff55;
    t["pagedown"] = 0xff56;
    for (int i = 1; i <= 12; i++) t["f" + std::to_string(i)] = 0xffbe + static_cast<uint32_t>(i - 1);
    return t;
  }();
  return table;
}

std::optional<unsigned> modifierOf(const std::string &piece) {
  if (piece == "cmd" || piece == "command" || piece == "meta") return platform::kSuper;
  if (piece == "ctrl" || piece == "control") return platform::kControl;
  if (piece == "alt" || piece == "option") return platform::kAlt;
  if (piece == "shift") return platform::kShift;
  return std::nullopt;
}

}  // namespace

std::optional<platform::KeyStroke> parseCombo(const std::string &combo) {
  std::string lower = combo;
  for (char &c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= lower.size()) {
    size_t plus = lower.find('+', start);
    if (plus == std::string::npos) plus = lower.size();
    if (plus > start) pieces.push_back(lower.substr(start, plus - start));
    start = plus + 1;
  }
  platform::KeyStroke stroke;
  std::optional<std::string> key;
  for (const std::string &piece : pieces) {
    if (auto m = modifierOf(piece)) stroke.modifiers |= *m;
    else key = piece;
  }
  if (!key) return std::nullopt;
  const std::string prefix = "keycode-";
  if (key->starts_with(prefix)) {
    std::string rest = key->substr(prefix.size());
    unsigned code = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
    bool digits = !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
    if (digits && ec == std::errc() && end == rest.data() + rest.size() && code <= 65535) {
      stroke.key = code;
      stroke.byCode = true;
      return stroke;
    }
  }
  auto it = keyCodes().find(*key);
  if (it == keyCodes().end()) return std::nullopt;
  stroke.key = it->second;
  return stroke;
}

}  // namespace computer_control::methods
