#include "methods/ax_readers.h"

#include <cmath>

#include "text/graphemes.h"

namespace computer_control::methods {

namespace {

std::optional<int64_t> rounded(double v) {
  double r = std::round(v);  // halves away from zero
  if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(r);
}

}  // namespace

std::optional<AxBounds> axBounds(platform::AxElement &e) {
  auto position = e.position();
  if (!position) return std::nullopt;
  auto size = e.size();
  if (!size) return std::nullopt;
  auto x = rounded(position->first), y = rounded(position->second);
  auto w = rounded(size->first), h = rounded(size->second);
  if (!x || !y || !w || !h) return std::nullopt;
  return AxBounds{*x, *y, *w, *h};
}

std::optional<std::string> axValueString(platform::AxElement &e) {
  platform::AxValue v = e.value();
  if (v.kind == platform::AxValue::Kind::none) return std::nullopt;
  return v.text;
}

std::optional<std::string> clipAxField(const std::optional<std::string> &text) {
  if (!text || text->empty()) return std::nullopt;
  if (text->size() <= AX_FIELD_LIMIT) return text;  // fewer bytes than the limit: fewer characters too
  return text::firstCharacters(*text, AX_FIELD_LIMIT);
}

}  // namespace computer_control::methods
