#pragma once
// A record written straight to the text its encoded value gives: members in name order,
// the encoder's rules for what is left out. An answer sent as it stands so costs no value
// tree, which for a small answer is most of its cost.
#include <algorithm>
#include <array>
#include <concepts>
#include <string>
#include <type_traits>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"

namespace host::records {

namespace detail {

// The order a record's encoded value writes its members in, and each member's name as
// written, with its colon.
template <typename R>
struct EncodedLayout {
  static constexpr std::size_t N = RecordInfo<R>::N;
  std::array<std::size_t, N> order{};
  std::array<std::string, N> keys;

  static const EncodedLayout& get() {
    static const EncodedLayout layout = [] {
      const auto& names = RecordInfo<R>::names();
      EncodedLayout l;
      for (std::size_t i = 0; i < N; ++i) {
        l.order[i] = i;
        append_json_string(l.keys[i], names[i]);
        l.keys[i] += ':';
      }
      std::sort(l.order.begin(), l.order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
      return l;
    }();
    return layout;
  }
};

}  // namespace detail

template <typename M>
void append_encoded(std::string& out, const M& value);

template <Record R>
void append_encoded_record(std::string& out, const R& record) {
  if constexpr (detail::CatchAllRecord<R>) {
    append_json_text(out, Codec<R>::to_value(record));  // kept members mix into the order
  } else {
    const auto& layout = detail::EncodedLayout<R>::get();
    out += '{';
    bool first = true;
    for (std::size_t i : layout.order) {
      detail::RecordInfo<R>::with_field(i, [&](const auto& field) {
        using M = typename std::remove_cvref_t<decltype(field)>::Member;
        const M& member = record.*field.member;
        const detail::Writes how = detail::writes(field, member);
        if (how == detail::Writes::nothing) return;
        if (!first) out += ',';
        first = false;
        out += layout.keys[i];
        if (how == detail::Writes::value)
          append_encoded(out, member);
        else
          out += "null";
      });
    }
    out += '}';
  }
}

template <typename M>
void append_encoded(std::string& out, const M& value) {
  if constexpr (Record<M>) {
    append_encoded_record(out, value);
  } else if constexpr (detail::IsOptional<M>::value) {
    if (value)
      append_encoded(out, *value);
    else
      out += "null";
  } else if constexpr (std::same_as<M, std::string>) {
    append_json_string(out, value);
  } else if constexpr (std::same_as<M, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::signed_integral<M>) {
    append_json_integer(out, static_cast<std::int64_t>(value));
  } else if constexpr (std::unsigned_integral<M> || std::same_as<M, Usize>) {
    append_json_integer(out, static_cast<std::uint64_t>(value));
  } else if constexpr (std::same_as<M, Json>) {
    append_json_text(out, value);
  } else if constexpr (std::same_as<M, double>) {
    out += float_text(value);
  } else if constexpr (detail::IsVector<M>::value) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_encoded(out, item);
    }
    out += ']';
  } else {
    append_json_text(out, Codec<M>::to_value(value));
  }
}

// `record`'s encoded value as encoded text (see encoded_text).
template <Record R>
Json encode_as_text(const R& record) {
  std::string out;
  out.reserve(256);
  append_encoded_record(out, record);
  return encoded_text(std::vector<std::uint8_t>(out.begin(), out.end()));
}

}  // namespace host::records
