#pragma once
// The text of session-file lines: records written compact in their declaration order,
// with the "type" member put first.
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/records/codec.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/transcript.hpp"

namespace host::transcripts {

template <typename M>
void append_member_text(std::string& out, const M& member);

// A record as one compact object in declaration order. An absent optional member is left
// out, and so is a defaulted one that holds its default (isError false, an empty "turns").
template <records::Record R>
void append_record_text(std::string& out, const R& record) {
  out += '{';
  bool first = true;
  records::detail::RecordInfo<R>::each_field([&](const auto& field) {
    using M = typename std::remove_cvref_t<decltype(field)>::Member;
    const M& member = record.*field.member;
    if (!records::detail::present(member)) return;
    if constexpr (std::same_as<M, std::optional<records::Json>>) {
      if (member->is_null()) return;  // read back as absent, so never written
    }
    if constexpr (std::equality_comparable<M>) {
      if (field.presence == records::Presence::defaulted && member == field.fallback) return;
    }
    if (!first) out += ',';
    first = false;
    records::append_json_string(out, field.name);
    out += ':';
    append_member_text(out, member);
  });
  out += '}';
}

template <typename M>
void append_member_text(std::string& out, const M& member) {
  if constexpr (records::Record<M>) {
    append_record_text(out, member);
  } else if constexpr (records::detail::IsOptional<M>::value) {
    if (member) {
      append_member_text(out, *member);
    } else {
      out += "null";
    }
  } else if constexpr (requires { typename M::value_type; requires records::Record<typename M::value_type>; }) {
    out += '[';
    bool first = true;
    for (const auto& item : member) {
      if (!first) out += ',';
      first = false;
      append_record_text(out, item);
    }
    out += ']';
  } else if constexpr (std::same_as<M, records::Json>) {
    records::append_json_text(out, member);  // written where it stands, not copied first
  } else if constexpr (std::same_as<M, std::string>) {
    records::append_json_string(out, member);
  } else {
    records::append_json_text(out, records::Codec<M>::to_value(member));
  }
}

// Puts {"type":<type>, ...} around a record's object text.
Result<std::string> envelope_line(std::string_view type, std::string_view body);

// {"type":<type>, ...the record's members} written into one buffer of `size_hint` bytes, so a
// big record is not copied from its body into its line.
template <records::Record R>
std::string record_line(std::string_view type, const R& record, std::size_t size_hint) {
  std::string line;
  line.reserve(size_hint);
  line += "{\"type\":";
  records::append_json_string(line, type);
  const std::size_t body_at = line.size();
  append_record_text(line, record);
  if (line.size() - body_at == 2) {
    line.resize(body_at);  // "{}": nothing to add after the type
    line += '}';
  } else {
    line[body_at] = ',';
  }
  return line;
}

std::string format_header_line(std::string_view session_id, std::string_view created_at);
Result<std::string> format_message_line(const records::MessageRecord& record);
Result<std::string> format_compaction_line(const records::CompactionRecord& record);

}  // namespace host::transcripts
