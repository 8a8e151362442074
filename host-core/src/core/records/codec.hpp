#pragma once
// The decode and encode rules of every JSON record, driven by one field table per record.
//
// A record is a struct plus a RecordTraits specialisation:
//
//   template <> struct RecordTraits<ActivationScope> {
//     static constexpr std::string_view name = "ActivationScope";
//     static inline const auto fields = std::tuple{
//         required("mode", &ActivationScope::mode),
//         defaulted("projects", &ActivationScope::projects, std::vector<std::string>{}),
//     };
//   };
//
// From that table the engine derives the object form, the array form (declaration
// order), the key table, the error texts and the encoder. The encoder leaves out an
// optional member that holds nothing, unless its line is `nullable(...)`, which writes
// null instead. `strict = true` refuses undeclared members; `catch_all = &R::member`
// keeps them in a name -> value map.
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/describe.hpp"
#include "core/records/json_reader.hpp"

namespace host::records {

using Json = nlohmann::json;

template <typename T>
using FromValue = std::expected<T, std::string>;

// An unsigned size or index; its own type so that errors say "usize" rather than "u64".
struct Usize {
  std::uint64_t value = 0;
  constexpr Usize() = default;
  constexpr Usize(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
  friend constexpr bool operator==(Usize, Usize) = default;
};

// A member where "not given", "given as null" and "given a value" stay apart.
template <typename T>
struct Tristate {
  bool given = false;
  std::optional<T> value;

  static Tristate absent() { return {}; }
  static Tristate null() { return {true, std::nullopt}; }
  static Tristate of(T v) { return {true, std::move(v)}; }
  bool is_null() const { return given && !value; }
  friend bool operator==(const Tristate&, const Tristate&) = default;
};

template <typename T>
struct Codec;

template <typename R>
struct RecordTraits;

template <typename E>
struct EnumTraits;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

// ---- field tables ----

enum class Presence { required, optional, defaulted };
// Whether the array form may stop before this member.
enum class End { needed, may_end };
inline constexpr End needed = End::needed;
inline constexpr End may_end = End::may_end;

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view name;
  M R::*member;
  Presence presence;
  End end;
  M fallback;  // the value of an absent optional or defaulted member
  bool write_fallback = true;  // false: the encoder leaves the member out while it holds the fallback
  bool write_null = false;     // true: the encoder writes null for an optional member that holds nothing
  bool written = true;         // false: read, kept in memory, never written
};

template <typename R, typename M>
Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::required, End::needed, M{}};
}

template <typename R, typename M>
Field<R, M> optional(std::string_view name, M R::*member, End end = End::needed) {
  return {name, member, Presence::optional, end, M{}};
}

template <typename R, typename M, typename V>
Field<R, M> defaulted(std::string_view name, M R::*member, V value, End end = End::may_end) {
  return {name, member, Presence::defaulted, end, M(std::move(value))};
}

// An optional member that the encoder writes as null when it holds nothing, where other
// optional members are left out.
template <typename R, typename M>
Field<R, M> nullable(std::string_view name, M R::*member, End end = End::needed) {
  static_assert(detail::IsOptional<M>::value, "only an optional member can be written as null");
  Field<R, M> field{name, member, Presence::optional, end, M{}};
  field.write_null = true;
  return field;
}

// The encoder leaves this member out while it holds its default (an empty list, false).
template <typename R, typename M>
Field<R, M> unwritten_when_default(Field<R, M> field) {
  field.write_fallback = false;
  return field;
}

// A member that is read and kept but never written.
template <typename R, typename M>
Field<R, M> never_written(Field<R, M> field) {
  field.written = false;
  return field;
}

template <typename R>
concept Record = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields;
};

template <typename E>
concept Enumeration = requires { EnumTraits<E>::names; };

// A key table over a plain list of member names: the name's position, or N.
template <std::size_t N>
std::size_t field_position(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i].size() == name.size() && names[i] == name) return i;
  return N;
}

// ---- entry points ----

// Value path: from a parsed value; errors have no position.
template <typename T>
FromValue<T> decode_value(const Json& value) {
  return Codec<T>::from_value(value);
}

// Text path: exactly one value of `text`, then only white space; errors end in
// " at line L column C".
template <typename T>
FromValue<T> decode_text(std::string_view text) {
  TextReader reader(text);
  auto out = Codec<T>::from_text(reader);
  if (!out) return std::unexpected(reader.render(out.error()));
  if (auto end = reader.finish(); !end) return std::unexpected(reader.render(end.error()));
  return std::move(*out);
}

template <typename T>
Json encode(const T& value) {
  return Codec<T>::to_value(value);
}

namespace detail {

// Scalars on the text path: read the value, then judge it as on the value path.
template <typename T>
Decoded<T> scalar_from_text(TextReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.no_value());
  if (*c == '[' || *c == '{') return std::unexpected(r.invalid_type_here(Codec<T>::expecting()));
  auto v = r.value();
  if (!v) return std::unexpected(v.error());
  auto out = Codec<T>::from_value(*v);
  if (!out) return std::unexpected(r.here(out.error()));
  return std::move(*out);
}

template <typename T, typename Self>
struct ScalarText {
  static Decoded<T> from_text(TextReader& r) { return scalar_from_text<T>(r); }
};

// Whether a member is written by the encoder: absent optionals are left out.
template <typename M>
bool present(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return m.has_value();
  } else if constexpr (requires { m.given; }) {
    return m.given;
  } else {
    return true;
  }
}

// How the encoder writes a member: left out, as null, or as its value.
enum class Writes { nothing, null, value };

template <typename F, typename M>
Writes writes(const F& field, const M& member) {
  if (!field.written) return Writes::nothing;
  if (!present(member)) return field.write_null ? Writes::null : Writes::nothing;
  if constexpr (std::equality_comparable<M>) {
    if (!field.write_fallback && member == field.fallback) return Writes::nothing;
  }
  return Writes::value;
}

// Room reserved ahead for a list: never more than 1 MiB of elements.
inline std::size_t reserve_for(std::size_t count, std::size_t element_size) {
  std::size_t cap = (1u << 20) / (element_size == 0 ? 1 : element_size);
  return count < cap ? count : cap;
}

}  // namespace detail

// ---- scalar kinds ----

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static FromValue<std::string> from_value(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type(describe_value(v), expecting()));
  }
  // A string is read straight from the text; anything else fails as on the value path.
  static Decoded<std::string> from_text(TextReader& r) {
    if (auto c = r.peek(); c && *c == '"') {
      r.eat();
      return r.string_body();
    }
    return detail::scalar_from_text<std::string>(r);
  }
  static Json to_value(const std::string& s) { return s; }
};

template <>
struct Codec<bool> : detail::ScalarText<bool, Codec<bool>> {
  static std::string expecting() { return "a boolean"; }
  static FromValue<bool> from_value(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(invalid_type(describe_value(v), expecting()));
  }
  static Json to_value(bool b) { return b; }
};

template <>
struct Codec<double> : detail::ScalarText<double, Codec<double>> {
  static std::string expecting() { return "f64"; }
  static FromValue<double> from_value(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(invalid_type(describe_value(v), expecting()));
  }
  static Json to_value(double d) { return d; }
};

namespace detail {

// Integer kinds: floats are the wrong type, whole numbers out of range the wrong value.
template <typename T, typename Held>
struct IntegerCodec {
  static FromValue<T> from_value(const Json& v) {
    auto name = Codec<T>::expecting();
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<Held>::max())) return T(static_cast<Held>(u));
      return std::unexpected(invalid_value(describe_value(v), name));
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_signed_v<Held>) {
        if (s >= static_cast<std::int64_t>(std::numeric_limits<Held>::min())) return T(static_cast<Held>(s));
      }
      return std::unexpected(invalid_value(describe_value(v), name));
    }
    return std::unexpected(invalid_type(describe_value(v), name));
  }
  static Decoded<T> from_text(TextReader& r) { return scalar_from_text<T>(r); }
  static Json to_value(T n) { return static_cast<Held>(n); }
};

}  // namespace detail

template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t, std::int64_t> {
  static std::string expecting() { return "i64"; }
};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t, std::uint64_t> {
  static std::string expecting() { return "u64"; }
};
template <>
struct Codec<Usize> : detail::IntegerCodec<Usize, std::uint64_t> {
  static std::string expecting() { return "usize"; }
};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t, std::uint32_t> {
  static std::string expecting() { return "u32"; }
};
template <>
struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t, std::uint8_t> {
  static std::string expecting() { return "u8"; }
};

// Any JSON value, null included.
template <>
struct Codec<Json> {
  static std::string expecting() { return "any valid JSON value"; }
  static FromValue<Json> from_value(const Json& v) { return v; }
  static Decoded<Json> from_text(TextReader& r) { return r.value(); }
  static Json to_value(const Json& v) { return v; }
};

// ---- optional and three-state ----

template <typename T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static FromValue<std::optional<T>> from_value(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::from_value(v);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Decoded<std::optional<T>> from_text(TextReader& r) {
    auto c = r.peek();
    if (c && *c == 'n') {
      auto v = r.value();
      if (!v) return std::unexpected(v.error());
      return std::optional<T>{};
    }
    auto inner = Codec<T>::from_text(r);
    if (!inner) return std::unexpected(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Json to_value(const std::optional<T>& v) { return v ? Codec<T>::to_value(*v) : Json(nullptr); }
};

template <typename T>
struct Codec<Tristate<T>> {
  static std::string expecting() { return Codec<T>::expecting(); }
  static FromValue<Tristate<T>> from_value(const Json& v) {
    auto inner = Codec<std::optional<T>>::from_value(v);
    if (!inner) return std::unexpected(inner.error());
    return Tristate<T>{true, std::move(*inner)};
  }
  static Decoded<Tristate<T>> from_text(TextReader& r) {
    auto inner = Codec<std::optional<T>>::from_text(r);
    if (!inner) return std::unexpected(inner.error());
    return Tristate<T>{true, std::move(*inner)};
  }
  static Json to_value(const Tristate<T>& v) { return v.value ? Codec<T>::to_value(*v.value) : Json(nullptr); }
};

// ---- lists and maps ----

template <typename T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static FromValue<std::vector<T>> from_value(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(describe_value(v), expecting()));
    std::vector<T> out;
    out.reserve(detail::reserve_for(v.size(), sizeof(T)));
    for (const auto& element : v) {
      auto item = Codec<T>::from_value(element);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    return out;
  }
  static Decoded<std::vector<T>> from_text(TextReader& r) {
    auto c = r.peek();
    if (!c || *c != '[') return std::unexpected(r.invalid_type_here(expecting()));
    if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
    r.eat();
    std::vector<T> out;
    for (bool first = true;; first = false) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto item = Codec<T>::from_text(r);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
    }
    r.eat();
    r.leave();
    return out;
  }
  static Json to_value(const std::vector<T>& list) {
    Json out = Json::array();
    for (const auto& item : list) out.push_back(Codec<T>::to_value(item));
    return out;
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static std::string expecting() { return "a map"; }
  static FromValue<Map> from_value(const Json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(describe_value(v), expecting()));
    Map out;
    for (const auto& [name, member] : v.items()) {
      auto item = Codec<T>::from_value(member);
      if (!item) return std::unexpected(item.error());
      out.insert_or_assign(name, std::move(*item));
    }
    return out;
  }
  static Decoded<Map> from_text(TextReader& r) {
    auto c = r.peek();
    if (!c || *c != '{') return std::unexpected(r.invalid_type_here(expecting()));
    if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
    r.eat();
    Map out;
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto name = r.member_name();
      if (!name) return std::unexpected(name.error());
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      auto item = Codec<T>::from_text(r);
      if (!item) return std::unexpected(item.error());
      out.insert_or_assign(std::move(*name), std::move(*item));
    }
    r.eat();
    r.leave();
    return out;
  }
  static Json to_value(const Map& map) {
    Json out = Json::object();
    for (const auto& [name, item] : map) out[name] = Codec<T>::to_value(item);
    return out;
  }
};

// ---- unit enumerations ----
// EnumTraits<E>::names lists the variant names in declaration order; E's values are 0, 1, ...

template <Enumeration E>
struct Codec<E> {
  static constexpr const auto& names() { return EnumTraits<E>::names; }
  static std::string expecting() { return "string or map"; }

  static FromValue<E> by_name(std::string_view name) {
    const auto& list = names();
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i] == name) return static_cast<E>(i);
    return std::unexpected(unknown_variant(name, std::span<const std::string_view>(list.data(), list.size())));
  }

  static FromValue<E> from_value(const Json& v) {
    if (v.is_string()) return by_name(v.get_ref<const std::string&>());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      auto it = v.begin();
      auto variant = by_name(it.key());
      if (!variant) return variant;
      if (!it.value().is_null()) return std::unexpected(invalid_type(describe_value(it.value()), "unit"));
      return variant;
    }
    return std::unexpected(invalid_type(describe_value(v), expecting()));
  }

  static Decoded<E> from_text(TextReader& r) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.no_value());
    if (*c == '"') {
      r.eat();
      auto name = r.string_body();
      if (!name) return std::unexpected(name.error());
      auto variant = by_name(*name);
      if (!variant) return std::unexpected(r.here(variant.error()));
      return *variant;
    }
    if (*c != '{') return std::unexpected(r.syntax("expected value"));
    if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
    r.eat();
    auto k = r.peek();
    if (!k) return std::unexpected(r.syntax("EOF while parsing a value"));
    if (*k != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
    auto name = r.member_name();
    if (!name) return std::unexpected(name.error());
    auto variant = by_name(*name);
    if (!variant) return std::unexpected(r.here(variant.error()));
    if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
    auto n = r.peek();
    if (!n || *n != 'n') {
      if (!n) return std::unexpected(r.no_value());
      return std::unexpected(r.invalid_type_here("unit"));
    }
    if (auto unit = r.value(); !unit) return std::unexpected(unit.error());
    auto close = r.peek();
    if (!close) return std::unexpected(r.syntax("EOF while parsing an object"));
    if (*close != '}') return std::unexpected(r.syntax("expected value"));
    r.eat();
    r.leave();
    return *variant;
  }

  static Json to_value(E e) { return std::string(names()[static_cast<std::size_t>(e)]); }
};

}  // namespace host::records

#include "core/records/record_codec.hpp"
