/*
 * Decodes and encodes the tagged union that says where a session runs, by hand because the member
 * "kind" decides which other members count. Decoding starts from a parsed value or from text;
 * arrays met in text are read whole and passed to the value path, while objects are walked member
 * by member so that repeated members can be detected. Both paths judge the tag with read_tag and
 * report failures as std::unexpected. Encoding produces the object form only.
 */
#include "core/records/session_execution.hpp"

#include <utility>
#include <vector>

namespace host::records {
namespace {

// The members of the variant `host`, read from the members buffered beside the tag.
struct HostMembers {
  std::string hostKey;
  std::string workingDir;
};

}  // namespace

// The unnamed namespace is closed before this and reopened after it, because a specialisation
// cannot be declared inside a namespace nested in that of its template. It must also come before
// the first use of Codec<HostMembers> below.
template <>
struct RecordTraits<HostMembers> {
  static constexpr std::string_view name = "variant SessionExecution::Host";
  static inline const auto fields = std::tuple{
      required("hostKey", &HostMembers::hostKey),
      required("workingDir", &HostMembers::workingDir),
  };
};

namespace {

// The order must match SessionExecution::Kind, since read_tag casts the index to the enum: "host"
// is at index 1 and Kind::host is 1.
constexpr std::array<std::string_view, 2> kVariants{"local", "host"};

// Matching is exact and case-sensitive. A tag that is not a string is a type error; a string
// outside the list is an unknown variant, reported with the accepted names.
FromValue<SessionExecution::Kind> read_tag(const Json& tag) {
  if (!tag.is_string()) return std::unexpected(invalid_type(describe_value(tag), "variant identifier"));
  const auto& name = tag.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kVariants.size(); ++i)
    if (name == kVariants[i]) return static_cast<SessionExecution::Kind>(i);
  return std::unexpected(unknown_variant(name, kVariants));
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// Lets both value forms share one ending: a decoding error passes through unchanged, otherwise the
// strings are moved out of the temporary.
FromValue<SessionExecution> with_host(FromValue<HostMembers> host) {
  if (!host) return std::unexpected(host.error());
  return SessionExecution::host(std::move(host->hostKey), std::move(host->workingDir));
}

}  // namespace

FromValue<SessionExecution> Codec<SessionExecution>::from_value(const Json& v) {
  if (v.is_object()) {
    auto tag = v.find("kind");
    if (tag == v.end()) return std::unexpected(missing_field("kind"));
    auto kind = read_tag(*tag);
    if (!kind) return std::unexpected(kind.error());
    // Returns before looking at other members, so {"kind":"local","hostKey":5} decodes as local.
    if (*kind == SessionExecution::Kind::local) return SessionExecution::local();
    // Works on a copy because v is const; the tag is removed so that the host table sees only its
    // own members.
    Json rest = v;
    rest.erase("kind");
    return with_host(Codec<HostMembers>::object_from_value(rest));
  }
  if (v.is_array()) {
    if (v.empty()) return std::unexpected(missing_field("kind"));
    auto kind = read_tag(v[0]);
    if (!kind) return std::unexpected(kind.error());
    // Counts the elements after the tag. ["local","x"] leaves 1 where 0 are expected and fails;
    // ["host","k","/w"] leaves 2 and goes on. Too few elements for a host are left to
    // array_from_value.
    std::size_t remaining = v.size() - 1;
    if (*kind == SessionExecution::Kind::local) {
      if (remaining > 0) return std::unexpected(invalid_length(remaining, elements_in_sequence(0)));
      return SessionExecution::local();
    }
    if (remaining > 2) return std::unexpected(invalid_length(remaining, elements_in_sequence(2)));
    Json rest(v.begin() + 1, v.end());
    return with_host(Codec<HostMembers>::array_from_value(rest));
  }
  return std::unexpected(invalid_type(describe_value(v), expecting()));
}

// The object form on the text path: members in text order, so the tag and the
// host's members can each be met twice.
Decoded<SessionExecution> Codec<SessionExecution>::from_text(TextReader& r) {
  auto c = r.peek();
  if (!c) return std::unexpected(r.no_value());
  if (*c == '[') {
    auto whole = r.value();
    if (!whole) return std::unexpected(whole.error());
    auto out = from_value(*whole);
    if (!out) return std::unexpected(r.here(out.error()));
    return *out;
  }
  if (*c != '{') return std::unexpected(r.invalid_type_here(expecting()));
  if (auto ok = r.enter(); !ok) return std::unexpected(ok.error());
  r.eat();
  std::optional<SessionExecution::Kind> kind;
  // A list of pairs, not a Json object, because an object keeps one value per name and would hide
  // a repeat. Buffering is needed since "hostKey" may come before "kind".
  std::vector<std::pair<std::string, Json>> buffered;
  for (bool first = true;; first = false) {
    auto more = r.next_member(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto name = r.member_name();
    if (!name) return std::unexpected(name.error());
    // Tested before the colon and value are read, so a second tag fails whatever it holds, even
    // when the first one said local.
    if (*name == "kind" && kind) {
      r.close_after_failure('}');
      return std::unexpected(r.here(duplicate_field("kind")));
    }
    if (auto ok = r.colon(); !ok) return std::unexpected(ok.error());
    auto value = r.value();
    if (!value) return std::unexpected(value.error());
    if (*name == "kind") {
      auto tag = read_tag(*value);
      if (!tag) return std::unexpected(r.here(tag.error()));
      kind = *tag;
    } else {
      buffered.emplace_back(std::move(*name), std::move(*value));
    }
  }
  r.eat();
  r.leave();
  if (!kind) return std::unexpected(r.here(missing_field("kind")));
  // The buffer is dropped unexamined, so repeated or mistyped host members do not fail a local
  // session.
  if (*kind == SessionExecution::Kind::local) return SessionExecution::local();
  // The host's members from the buffer, in the order met.
  std::optional<std::string> host_key, working_dir;
  for (auto& [name, value] : buffered) {
    std::optional<std::string>* slot = name == "hostKey" ? &host_key : name == "workingDir" ? &working_dir : nullptr;
    // Unknown members are ignored here, though their values already had to parse.
    if (!slot) continue;
    // A filled slot marks a repeat, and this comes before the type check: a second "hostKey"
    // holding 5 is reported as a duplicate, not as a wrong type.
    if (*slot) return std::unexpected(r.here(duplicate_field(name)));
    auto text = Codec<std::string>::from_value(value);
    if (!text) return std::unexpected(r.here(text.error()));
    *slot = std::move(*text);
  }
  // When both members are absent, "hostKey" is the one reported.
  if (!host_key) return std::unexpected(r.here(missing_field("hostKey")));
  if (!working_dir) return std::unexpected(r.here(missing_field("workingDir")));
  return SessionExecution::host(std::move(*host_key), std::move(*working_dir));
}

Json Codec<SessionExecution>::to_value(const SessionExecution& e) {
  // Writes the tag alone, so any text left in hostKey or workingDir of a local value is not
  // carried over.
  if (e.kind == SessionExecution::Kind::local) return Json{{"kind", "local"}};
  return Json{{"kind", "host"}, {"hostKey", e.hostKey}, {"workingDir", e.workingDir}};
}

}  // namespace host::records
