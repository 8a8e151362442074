/*
 * Reads and writes JSON for a struct by walking its tuple of field descriptors. Reading starts
 * from a parsed Json value or from a TextReader cursor; either entry looks at the first token,
 * picks the object or the array form and fills a default-built R. The object readers turn names
 * into tuple positions and mark them in a set array, from which settle fills gaps or reports a
 * missing member; the array readers match elements to fields by position. Tuple order is therefore
 * part of the array format, and nested records recurse through their own Codec.
 */
#pragma once
// The record engine: object form, array form, key table, error texts and encoder,
// all derived from RecordTraits<R>::fields. Included by codec.hpp.
#include <array>
#include <span>
#include <string>
#include <tuple>

namespace host::records {
namespace detail {

// The inner requires tests the value, so a trait with strict = false counts the same as one that
// has no strict at all.
template <typename R>
concept StrictRecord = Record<R> && requires { requires RecordTraits<R>::strict; };

// Here the trait member just has to exist; its value is used below as a member pointer to the
// place that collects undeclared names.
template <typename R>
concept CatchAllRecord = Record<R> && requires { RecordTraits<R>::catch_all; };

// A short array form names the count of elements it held instead of the position of the
// needed member it lacks (the two differ once a member that may end was passed over).
template <typename R>
concept CountsElements = Record<R> && requires { requires RecordTraits<R>::length_counts_elements; };

template <typename R>
struct RecordInfo {
  using Fields = std::remove_cvref_t<decltype(RecordTraits<R>::fields)>;
  // Counted from the tuple's type, so it is a compile-time constant although the tuple object
  // itself is not constexpr.
  static constexpr std::size_t N = std::tuple_size_v<Fields>;

  static const Fields& fields() { return RecordTraits<R>::fields; }

  // Built on the first call and kept until the program ends, which is why spans over it can be
  // handed out. An index in this array is also the field's tuple position.
  static const std::array<std::string_view, N>& names() {
    static const auto table = std::apply(
        [](const auto&... f) { return std::array<std::string_view, N>{f.name...}; }, fields());
    return table;
  }

  static std::string expecting() { return "struct " + std::string(RecordTraits<R>::name); }

  static std::string length_text() {
    return expecting() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  // The key table: a member's position, or N for a name the record does not declare.
  static std::size_t key(std::string_view name) {
    const auto& list = names();
    for (std::size_t i = 0; i < N; ++i)
      if (list[i].size() == name.size() && list[i] == name) return i;
    return N;
  }

  // Calls f(field) with the field at position i.
  template <typename F>
  static void with_field(std::size_t i, F&& f) {
    // The fold over || stops at the match: with N = 3 and i = 1, position 0 gives false, position
    // 1 calls f and gives true, position 2 is not evaluated. An i of N or more calls nothing.
    // Since f is compiled for every field type, it has to be generic.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (f(std::get<I>(fields())), true) : false) || ...);
    }(std::make_index_sequence<N>{});
  }

  // Runs in declaration order and cannot be stopped early, so callbacks that may fail test their
  // own failure flag first.
  template <typename F>
  static void each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, fields());
  }

  // Absent members after reading: the first required one fails, the others take their fallback.
  static std::optional<std::string> settle(R& out, const std::array<bool, N>& set) {
    std::optional<std::string> failure;
    std::size_t i = 0;
    each_field([&](const auto& field) {
      // With set = {true, false, false}, a fallback on the second field and a required third, the
      // second gets its fallback and the third is the one named in the error.
      if (!failure && !set[i]) {
        if (field.presence == Presence::required)
          failure = missing_field(field.name);
        else
          out.*field.member = field.fallback;
      }
      // Advances for members that were set as well, to keep i in step with the tuple.
      ++i;
    });
    return failure;
  }
};

}  // namespace detail

template <Record R>
struct Codec<R> {
  using Info = detail::RecordInfo<R>;
  static constexpr std::size_t N = Info::N;

  static std::string expecting() { return Info::expecting(); }

  // ---- value path ----

  static FromValue<R> from_value(const Json& v) {
    if (v.is_object()) return object_from_value(v);
    // An array carries no names, so a record that collects undeclared members is accepted in
    // object form alone.
    if (v.is_array() && !detail::CatchAllRecord<R>) return array_from_value(v);
    return std::unexpected(invalid_type(describe_value(v), expecting()));
  }

  static FromValue<R> object_from_value(const Json& v) {
    R out{};
    std::array<bool, N> set{};
    for (const auto& [name, member] : v.items()) {
      std::size_t i = Info::key(name);
      if (i == N) {
        // An undeclared name fails a strict record at once, goes into the catch-all member if
        // there is one, and is otherwise ignored.
        if constexpr (detail::StrictRecord<R>) {
          const auto& list = Info::names();
          return std::unexpected(unknown_field(name, std::span<const std::string_view>(list.data(), list.size())));
        } else if constexpr (detail::CatchAllRecord<R>) {
          (out.*RecordTraits<R>::catch_all)[name] = member;
        }
        continue;
      }
      // The callback cannot return from this function, so it leaves its error here for the check
      // after the call.
      std::optional<std::string> failure;
      Info::with_field(i, [&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Member;
        auto value = Codec<M>::from_value(member);
        if (!value)
          failure = std::move(value.error());
        else
          out.*field.member = std::move(*value);
      });
      if (failure) return std::unexpected(std::move(*failure));
      // Records presence, not content: a member given as null has gone through its own Codec and
      // no longer gets the fallback from settle.
      set[i] = true;
    }
    if (auto missing = Info::settle(out, set)) return std::unexpected(std::move(*missing));
    return out;
  }

  static FromValue<R> array_from_value(const Json& v) {
    R out{};
    std::size_t length = v.size();
    std::optional<std::string> failure;
    std::size_t i = 0;
    Info::each_field([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      if (failure) return;
      if (i < length) {
        auto value = Codec<M>::from_value(v[i]);
        if (!value)
          failure = std::move(value.error());
        else
          out.*field.member = std::move(*value);
      } else if (field.end == End::needed) {
        // Take fields a, b that may end, and c that is needed, with an array of one element: the
        // failure comes at i = 2 while length is 1. The text says 2 by default and 1 for a
        // CountsElements record.
        failure = invalid_length(detail::CountsElements<R> ? length : i, Info::length_text());
      } else {
        out.*field.member = field.fallback;
      }
      ++i;
    });
    if (failure) return std::unexpected(std::move(*failure));
    // Tested after the elements were read, so a bad element is reported before a surplus one.
    if (length > N) return std::unexpected(invalid_length(length, "fewer elements in array"));
    return out;
  }

  // ---- text path ----

  static Decoded<R> from_text(TextReader& r) {
    auto c = r.peek();
    if (!c) return std::unexpected(r.no_value());
    if (*c == '{') return object_from_text(r);
    if (*c == '[' && !detail::CatchAllRecord<R>) return array_from_text(r);
    return std::unexpected(r.invalid_type_here(expecting()));
  }

  static Decoded<R> object_from_text(TextReader& r) {
    // Comes before the brace is eaten because it can refuse; a successful read pairs it with leave
    // at the end.
    if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
    r.eat();
    R out{};
    std::array<bool, N> set{};
    // A failure without a place of its own is placed after the object's closing brace
    // (or after the white space where reading stopped).
    auto unplaced = [&](std::string text) {
      // Has to run before r.settle, which takes the place for the error from where the reader then
      // stands.
      r.close_after_failure('}');
      return std::unexpected(r.settle(Failure{std::move(text), std::nullopt}));
    };
    // The loop header clears first, so the continue taken after an undeclared name clears it too.
    for (bool first = true;; first = false) {
      auto more = r.next_member(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto name = r.member_name();
      if (!name) return std::unexpected(name.error());
      std::size_t i = Info::key(*name);
      if (i == N) {
        if constexpr (detail::StrictRecord<R>) {
          const auto& list = Info::names();
          return unplaced(unknown_field(*name, std::span<const std::string_view>(list.data(), list.size())));
        }
        // The strict case has already returned above, before the colon is read. From here the
        // value must be consumed, kept or skipped, or the next round would start in the middle of
        // it.
        if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
        if constexpr (detail::CatchAllRecord<R>) {
          auto kept = r.value();
          if (!kept) return std::unexpected(kept.error());
          (out.*RecordTraits<R>::catch_all)[*name] = std::move(*kept);
        } else {
          if (auto ok = r.skip(); !ok) return std::unexpected(ok.error());
        }
        continue;
      }
      // For {"a":1,"a":2} this fails at the second name, before its value is read. Repeated
      // undeclared names are not tested here; in a catch-all record the last value stays.
      if (set[i]) return unplaced(duplicate_field(Info::names()[i]));
      if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
      std::optional<Failure> failure;
      Info::with_field(i, [&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Member;
        auto value = Codec<M>::from_text(r);
        if (!value)
          failure = std::move(value.error());
        else
          out.*field.member = std::move(*value);
      });
      if (failure) {
        // A failure that already has a place comes from deeper in the text and keeps that place;
        // one without gets it from this object.
        if (!failure->at) return unplaced(std::move(failure->text));
        return std::unexpected(std::move(*failure));
      }
      set[i] = true;
    }
    // Absent members are checked before the closing brace is taken, because unplaced does its own
    // closing.
    if (auto missing = Info::settle(out, set)) return unplaced(std::move(*missing));
    if (auto ok = r.close_object(); !ok) return std::unexpected(ok.error());
    r.leave();
    return out;
  }

  static Decoded<R> array_from_text(TextReader& r) {
    if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
    r.eat();
    R out{};
    std::optional<Failure> failure;
    // i counts the fields passed and held the elements really read; they part once the array ends
    // before the fields do.
    std::size_t i = 0, held = 0;
    Info::each_field([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      if (failure) return;
      // Asked again for every field left after the array has ended, so the end must stay
      // unconsumed and keep answering false until close_array takes it.
      auto more = r.next_element(i == 0);
      if (!more) {
        failure = std::move(more.error());
      } else if (*more) {
        ++held;
        auto value = Codec<M>::from_text(r);
        if (!value)
          failure = std::move(value.error());
        else
          out.*field.member = std::move(*value);
      } else if (field.end == End::needed) {
        failure = Failure{invalid_length(detail::CountsElements<R> ? held : i, Info::length_text()), std::nullopt};
      } else {
        out.*field.member = field.fallback;
      }
      ++i;
    });
    if (failure) {
      if (!failure->at) {
        r.close_after_failure(']');
        return std::unexpected(r.settle(std::move(*failure)));
      }
      return std::unexpected(std::move(*failure));
    }
    // Reached when every field has been handled; a failure here is returned as the reader gives
    // it.
    if (auto ok = r.close_array(); !ok) return std::unexpected(ok.error());
    r.leave();
    return out;
  }

  // ---- encoder ----

  static Json to_value(const R& record) {
    Json out = Json::object();
    // Members are mostly declared in name order: a hint at the end places each without a search.
    auto& object = out.get_ref<Json::object_t&>();
    Info::each_field([&](const auto& field) {
      using M = typename std::remove_cvref_t<decltype(field)>::Member;
      const M& member = record.*field.member;
      // Decides between leaving the name out, writing null and encoding the value.
      const detail::Writes how = detail::writes(field, member);
      if (how == detail::Writes::nothing) return;
      object.emplace_hint(object.end(), std::string(field.name),
                          how == detail::Writes::null ? Json(nullptr) : Codec<M>::to_value(member));
    });
    if constexpr (detail::CatchAllRecord<R>) {
      // Declared members win: a collected name is copied only if the object does not hold it yet.
      for (const auto& [name, kept] : record.*RecordTraits<R>::catch_all)
        if (!out.contains(name)) out[name] = kept;
    }
    return out;
  }
};

// The key table of a record: a member's position, or the member count for any other name.
template <Record R>
std::size_t key_index(std::string_view name) {
  return detail::RecordInfo<R>::key(name);
}

// A record's member names in declaration order, for error texts that list them.
template <Record R>
std::span<const std::string_view> field_names() {
  // The span points into the static name table, so callers may keep it.
  const auto& list = detail::RecordInfo<R>::names();
  return {list.data(), list.size()};
}

}  // namespace host::records
