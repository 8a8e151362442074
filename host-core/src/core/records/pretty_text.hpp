#pragma once
// Records as indented file text: members in declaration order, two blanks a level, one
// member or element a line, "[]" and "{}" for empty ones, no final line break. The
// omission rules are the encoder's; JSON values inside keep their members sorted by name.
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"

namespace host::records {

// A JSON value in the indented form, at nesting depth `depth`.
void append_pretty_json(std::string& out, const Json& value, int depth);

namespace detail {
inline void pretty_break(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
}
}  // namespace detail

template <typename M>
void append_pretty_member(std::string& out, const M& member, int depth) {
  if constexpr (Record<M>) {
    out += '{';
    bool any = false;
    detail::RecordInfo<M>::each_field([&](const auto& field) {
      using F = typename std::remove_cvref_t<decltype(field)>::Member;
      const F& value = member.*field.member;
      const detail::Writes how = detail::writes(field, value);
      if (how == detail::Writes::nothing) return;
      out += any ? "," : "";
      any = true;
      detail::pretty_break(out, depth + 1);
      append_json_string(out, field.name);
      out += ": ";
      if (how == detail::Writes::value)
        append_pretty_member(out, value, depth + 1);
      else
        out += "null";
    });
    if (any) detail::pretty_break(out, depth);
    out += '}';
  } else if constexpr (detail::IsOptional<M>::value) {
    if (member)
      append_pretty_member(out, *member, depth);
    else
      out += "null";
  } else if constexpr (requires { member.given; member.value; }) {
    if (member.value)
      append_pretty_member(out, *member.value, depth);
    else
      out += "null";
  } else if constexpr (detail::IsVector<M>::value) {
    out += '[';
    bool any = false;
    for (const auto& item : member) {
      out += any ? "," : "";
      any = true;
      detail::pretty_break(out, depth + 1);
      append_pretty_member(out, item, depth + 1);
    }
    if (any) detail::pretty_break(out, depth);
    out += ']';
  } else if constexpr (detail::IsStringMap<M>::value) {
    out += '{';
    bool any = false;
    for (const auto& [name, item] : member) {
      out += any ? "," : "";
      any = true;
      detail::pretty_break(out, depth + 1);
      append_json_string(out, name);
      out += ": ";
      append_pretty_member(out, item, depth + 1);
    }
    if (any) detail::pretty_break(out, depth);
    out += '}';
  } else if constexpr (std::is_same_v<M, Json>) {
    append_pretty_json(out, member, depth);
  } else if constexpr (std::is_same_v<M, std::string>) {
    append_json_string(out, member);
  } else {
    append_json_text(out, Codec<M>::to_value(member));
  }
}

// A whole list of records as an indented array ("[]" when empty).
template <typename T>
std::string pretty_text(const T& value) {
  std::string out;
  append_pretty_member(out, value, 0);
  return out;
}

}  // namespace host::records
