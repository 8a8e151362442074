#pragma once
// A request member whose wrong type the reader answers in its own words: absent, given as a
// value of T, or given as anything else (null included), which leaves `value` empty.
// Decoding it never fails.
#include <optional>
#include <utility>

#include "core/records/codec.hpp"

namespace host::records {

template <typename T>
struct Given {
  bool given = false;
  std::optional<T> value;

  // Given, and not a T.
  bool wrong() const { return given && !value; }
  friend bool operator==(const Given&, const Given&) = default;
};

template <typename T>
struct Codec<Given<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static FromValue<Given<T>> from_value(const Json& v) {
    auto inner = Codec<T>::from_value(v);
    return Given<T>{true, inner ? std::optional<T>(std::move(*inner)) : std::nullopt};
  }
  static Decoded<Given<T>> from_text(TextReader& r) {
    auto v = r.value();
    if (!v) return std::unexpected(v.error());
    return *from_value(*v);
  }
  static Json to_value(const Given<T>& g) { return g.value ? Codec<T>::to_value(*g.value) : Json(nullptr); }
};

}  // namespace host::records
