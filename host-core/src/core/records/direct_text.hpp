#pragma once
// Records written straight to compact JSON text in their declaration order, every member
// present: an optional member that holds nothing is written as null. This is the form of
// records whose text is hashed, encrypted or compared byte for byte by another device.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"

namespace host::records {

template <typename M>
void append_direct(std::string& out, const M& member);

template <Record R>
void append_direct_record(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  detail::RecordInfo<R>::each_field([&](const auto& field) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, field.name);
    out += ':';
    append_direct(out, record.*field.member);
  });
  out += '}';
}

template <typename M>
void append_direct(std::string& out, const M& member) {
  if constexpr (Record<M>) {
    append_direct_record(out, member);
  } else if constexpr (detail::IsOptional<M>::value) {
    if (member)
      append_direct(out, *member);
    else
      out += "null";
  } else if constexpr (std::same_as<M, Json>) {
    append_json_text(out, member);
  } else if constexpr (std::same_as<M, std::string>) {
    append_json_string(out, member);
  } else if constexpr (std::same_as<M, bool>) {
    out += member ? "true" : "false";
  } else if constexpr (std::integral<M>) {
    out += std::to_string(member);
  } else if constexpr (requires { typename M::key_type; typename M::mapped_type; }) {
    out += '{';
    bool first = true;
    for (const auto& [name, item] : member) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_direct(out, item);
    }
    out += '}';
  } else if constexpr (requires { typename M::value_type; member.begin(); }) {
    out += '[';
    bool first = true;
    for (const auto& item : member) {
      if (!first) out += ',';
      first = false;
      append_direct(out, item);
    }
    out += ']';
  } else {
    append_json_text(out, Codec<M>::to_value(member));
  }
}

// The whole record as text, in a buffer that starts at 128 bytes.
template <Record R>
std::string direct_text(const R& record) {
  std::string out;
  out.reserve(128);
  append_direct_record(out, record);
  return out;
}

}  // namespace host::records
