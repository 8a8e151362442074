/*
 * Reads, builds and edits a provider's `config_json` text. The readers are lenient: text that does
 * not parse, or a member that is missing or of the wrong type, comes back as none. The writers are
 * strict: they parse the text, require an object at the root and at the section they change, and
 * return new text or a failure message, leaving storage to the caller. Members they do not touch
 * are carried over from the parsed document. A merge passes its text through several such edits
 * and returns it only when all succeed.
 */
#include <cmath>

#include "domain/providers/catalog.hpp"
#include "domain/providers/credentials.hpp"
#include "core/records/codec.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"

namespace host::providers::credentials {
namespace {

using nlohmann::json;

// A new provider's config document: a part is written only when it holds something.
struct InitialCompatibility {
  // Presence is what counts in these structs: an engaged `false` is a real setting and is kept,
  // while an empty optional means the member was not given.
  std::optional<bool> supportsReasoning;
  std::optional<std::vector<std::string>> supportedThinkingLevels;
  friend bool operator==(const InitialCompatibility&, const InitialCompatibility&) = default;
};

struct InitialLimits {
  std::optional<std::uint32_t> contextWindow;
  std::optional<std::uint32_t> maxOutputTokens;
  std::optional<double> temperature;
  friend bool operator==(const InitialLimits&, const InitialLimits&) = default;
};

struct InitialDocument {
  std::optional<InitialCompatibility> compatibility;
  std::optional<std::vector<records::ModelBinding>> models;
  std::optional<InitialLimits> limits;
};

}  // namespace
}  // namespace host::providers::credentials

namespace host::records {

// The traits must be specialised in the namespace of the primary template and before encode() uses
// them, so the anonymous namespace is closed above and opened again below.
template <>
struct RecordTraits<providers::credentials::InitialCompatibility> {
  using R = providers::credentials::InitialCompatibility;
  static constexpr std::string_view name = "InitialCompatibility";
  static inline const auto fields = std::tuple{
      optional("supportsReasoning", &R::supportsReasoning),
      optional("supportedThinkingLevels", &R::supportedThinkingLevels),
  };
};

template <>
struct RecordTraits<providers::credentials::InitialLimits> {
  using R = providers::credentials::InitialLimits;
  static constexpr std::string_view name = "InitialLimits";
  static inline const auto fields = std::tuple{
      optional("contextWindow", &R::contextWindow),
      optional("maxOutputTokens", &R::maxOutputTokens),
      optional("temperature", &R::temperature),
  };
};

template <>
struct RecordTraits<providers::credentials::InitialDocument> {
  using R = providers::credentials::InitialDocument;
  static constexpr std::string_view name = "InitialProviderConfig";
  static inline const auto fields = std::tuple{
      optional("compatibility", &R::compatibility),
      optional("models", &R::models),
      optional("limits", &R::limits),
  };
};

}  // namespace host::records

namespace host::providers::credentials {
namespace {

// Returns a pointer into `object`, or null when it is not an object or lacks the name. The pointer
// is good only while `object` lives and the member is not erased.
const json* member_of(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The member `outer.name` of a parsed document, when both exist.
std::optional<json> read_nested(std::string_view text, std::string_view outer, std::string_view name) {
  auto doc = parse_config_document(text);
  if (!doc) return std::nullopt;
  const json* container = member_of(*doc, outer);
  const json* value = container ? member_of(*container, name) : nullptr;
  if (!value) return std::nullopt;
  // Returned as a copy, because `value` points into `doc`, which ends with this function.
  return *value;
}

// The strict counterpart of parse_config_document: it reports why the text was refused, and an
// array or a scalar at the root is a failure too.
std::expected<json, std::string> parse_root(std::string_view text) {
  auto doc = records::parse_json(text);
  if (!doc) return std::unexpected("provider config_json is invalid: " + doc.error());
  if (!doc->is_object()) return std::unexpected(std::string("provider config_json must be a JSON object"));
  return std::move(*doc);
}

// The container object `name` of the root, inserted empty when it is missing.
std::expected<json*, std::string> container(json& root, const std::string& name) {
  // emplace() leaves an existing member as it is, so settings already in the section survive. A
  // member that exists but is no object, null included, is refused below instead of being
  // overwritten.
  auto [it, inserted] = root.emplace(name, json::object());
  (void)inserted;
  if (!it->is_object()) return std::unexpected("provider config_json." + name + " must be a JSON object");
  return &*it;
}

// Zero, negative, infinite and NaN values all count as "no temperature": a new document omits them
// and a merge removes the stored value.
bool usable_temperature(double t) { return std::isfinite(t) && t > 0; }

// A list that normalizes to nothing, such as ["bogus"], removes the member rather than storing an
// empty array.
void set_levels(json& compatibility, const std::vector<std::string>& levels) {
  auto normal = normalize_thinking_levels(levels);
  if (normal.empty())
    compatibility.erase("supportedThinkingLevels");
  else
    compatibility["supportedThinkingLevels"] = normal;
}

}  // namespace

std::string write_document(const json& document) { return records::to_json_text(document); }

// Accepts any JSON value, not just an object. The readers stay correct because member_of() finds
// nothing in a non-object.
std::optional<json> parse_config_document(std::string_view text) {
  auto doc = records::parse_json(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Merges the `headers` object with the separate `userAgent` member, then drops entries that fail
// the header rules. None means that no usable header is left, so callers never receive an empty
// map.
std::optional<Headers> read_effective_headers(std::string_view text) {
  auto doc = parse_config_document(text);
  if (!doc) return std::nullopt;
  Headers map;
  bool has_user_agent = false;
  if (const json* headers = member_of(*doc, "headers"); headers && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      // A non-string value is skipped before the name check, so a "User-Agent" holding a number
      // does not suppress `userAgent`.
      if (!value.is_string()) continue;
      map[name] = value.get<std::string>();
      // "user-agent" has 10 characters, so names of another length need no lowercase copy.
      if (name.size() == 10) {
        std::string lower = name;
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        has_user_agent = has_user_agent || lower == "user-agent";
      }
    }
  }
  // A user agent given in `headers`, in any ASCII letter case, takes precedence over this member.
  if (const json* agent = member_of(*doc, "userAgent"); agent && agent->is_string() && !has_user_agent)
    map["User-Agent"] = agent->get<std::string>();
  auto clean = sanitize_headers(map);
  if (clean.empty()) return std::nullopt;
  return clean;
}

std::optional<bool> read_supports_reasoning(std::string_view text) {
  auto v = read_nested(text, "compatibility", "supportsReasoning");
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> read_oauth_account_label(std::string_view text) {
  auto v = read_nested(text, "oauth", "accountLabel");
  // An empty label reads as none, in line with the writer, which erases the member for an empty
  // label.
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint32_t> read_token_limit(std::string_view text, std::string_view name) {
  auto v = read_nested(text, "limits", name);
  if (!v || !(v->is_number_integer() || v->is_number_unsigned())) return std::nullopt;
  // nlohmann's is_number_integer() is true for unsigned values as well, so these are handled first
  // and in their own type. Read as int64, 18446744073709551615 would turn into -1; here it is
  // compared as it is and rejected. Both branches accept 1 to 4294967295, and a number written as
  // 8192.0 is a float and gives none.
  if (v->is_number_unsigned()) {
    auto n = v->get<std::uint64_t>();
    if (n < 1 || n > 4294967295ULL) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  auto n = v->get<std::int64_t>();
  if (n < 1 || n > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Takes any JSON number, integers included, and applies no range check: a stored 0 or negative
// value is returned as it stands.
std::optional<double> read_float_limit(std::string_view text, std::string_view name) {
  auto v = read_nested(text, "limits", name);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Cannot fail: unusable values are left out instead of being reported. A context window of 0, a
// temperature of -1 and a list of unknown thinking levels all end up as if they had not been
// given.
std::string build_initial_config(const InitialConfig& in) {
  InitialCompatibility compatibility;
  compatibility.supportsReasoning = in.supportsReasoning;
  if (in.supportedThinkingLevels) {
    auto levels = normalize_thinking_levels(*in.supportedThinkingLevels);
    if (!levels.empty()) compatibility.supportedThinkingLevels = std::move(levels);
  }
  InitialLimits limits;
  if (in.contextWindow && *in.contextWindow != 0) limits.contextWindow = in.contextWindow;
  if (in.maxOutputTokens && *in.maxOutputTokens != 0) limits.maxOutputTokens = in.maxOutputTokens;
  if (in.temperature && usable_temperature(*in.temperature)) limits.temperature = in.temperature;

  InitialDocument doc;
  // The section is attached when either member is present, so supportsReasoning = false alone is
  // enough to create it.
  if (compatibility.supportsReasoning || compatibility.supportedThinkingLevels) doc.compatibility = compatibility;
  if (in.models) doc.models = normalize_model_bindings(*in.models);
  if (limits.contextWindow || limits.maxOutputTokens || limits.temperature) doc.limits = limits;
  return write_document(records::encode(doc));
}

// The "oauth" section is created before the label is looked at, so an empty label applied to {}
// gives {"oauth":{}}. The reader returns none for that as well.
Written set_oauth_account_label(std::string_view text, std::string_view label) {
  auto root = parse_root(text);
  if (!root) return std::unexpected(root.error());
  auto oauth = container(*root, "oauth");
  if (!oauth) return std::unexpected(oauth.error());
  if (label.empty())
    (*oauth)->erase("accountLabel");
  else
    (**oauth)["accountLabel"] = std::string(label);
  return write_document(*root);
}

Written apply_headers_input(std::string_view text, const Headers& headers) {
  auto root = parse_root(text);
  if (!root) return std::unexpected(root.error());
  // The reader would add a leftover `userAgent` to the new headers, so the given map replaces both
  // members. Only the parsed copy changes; if validation fails next, the caller gets the error and
  // no new text.
  root->erase("userAgent");
  auto valid = validate_headers(headers);
  if (!valid) return std::unexpected(valid.error());
  if (valid->empty())
    root->erase("headers");
  else
    (*root)["headers"] = *valid;
  return write_document(*root);
}

// An empty optional erases the limit. An engaged optional is stored without a check, even one
// holding JSON null, so callers must decide beforehand what is acceptable.
Written set_limit(std::string_view text, std::string_view name, const std::optional<json>& value) {
  auto root = parse_root(text);
  if (!root) return std::unexpected(root.error());
  auto limits = container(*root, "limits");
  if (!limits) return std::unexpected(limits.error());
  if (value)
    (**limits)[std::string(name)] = *value;
  else
    (*limits)->erase(std::string(name));
  return write_document(*root);
}

std::expected<std::optional<std::string>, std::string> merge_config_update(std::string_view stored,
                                                                           const InitialConfig& patch) {
  if (!patch.supportsReasoning && !patch.supportedThinkingLevels && !patch.models && !patch.contextWindow &&
      !patch.maxOutputTokens && !patch.temperature)
    return std::optional<std::string>();
  // All edits go to this local copy. Each step parses the text left by the one before, so their
  // effects add up, and an error return discards them together.
  std::string text(stored);
  // Runs one change on the "compatibility" object and writes the result back to `text`. The
  // reference given to `change` is valid only during that call.
  auto in_compatibility = [&](auto&& change) -> std::expected<void, std::string> {
    auto root = parse_root(text);
    if (!root) return std::unexpected(root.error());
    auto compat = container(*root, "compatibility");
    if (!compat) return std::unexpected(compat.error());
    change(**compat);
    text = write_document(*root);
    return {};
  };
  if (patch.supportsReasoning) {
    if (auto ok = in_compatibility([&](json& c) { c["supportsReasoning"] = *patch.supportsReasoning; }); !ok)
      return std::unexpected(ok.error());
  }
  if (patch.supportedThinkingLevels) {
    if (auto ok = in_compatibility([&](json& c) { set_levels(c, *patch.supportedThinkingLevels); }); !ok)
      return std::unexpected(ok.error());
  }
  if (patch.models) {
    auto written = catalog::write_model_bindings(text, *patch.models);
    if (!written) return std::unexpected(written.error());
    text = std::move(*written);
  }
  auto limit = [&](std::string_view name, std::optional<json> value) -> std::expected<void, std::string> {
    auto written = set_limit(text, name, value);
    if (!written) return std::unexpected(written.error());
    text = std::move(*written);
    return {};
  };
  // An absent count leaves the stored limit alone, and 0 removes it. With contextWindow = 0 and
  // maxOutputTokens = 4096, the first is erased and the second is set to 4096.
  for (auto [name, count] : {std::pair{"contextWindow", patch.contextWindow},
                             std::pair{"maxOutputTokens", patch.maxOutputTokens}}) {
    if (!count) continue;
    if (auto ok = limit(name, *count == 0 ? std::nullopt : std::optional<json>(*count)); !ok)
      return std::unexpected(ok.error());
  }
  // A present but unusable temperature, such as 0, removes the stored one; this is how a patch
  // clears it.
  if (patch.temperature) {
    auto t = *patch.temperature;
    if (auto ok = limit("temperature", usable_temperature(t) ? std::optional<json>(t) : std::nullopt); !ok)
      return std::unexpected(ok.error());
  }
  return std::optional<std::string>(std::move(text));
}

// Edits `provider` in place and never reports an error. A provider that is no object, or whose
// `headers` is missing or no object, is left unchanged.
void validate_config_headers(json& provider) {
  if (!provider.is_object()) return;
  auto it = provider.find("headers");
  if (it == provider.end() || !it->is_object()) return;
  Headers strings;
  for (const auto& [name, value] : it->items())
    if (value.is_string()) strings[name] = value.get<std::string>();
  // With no string value at all the member stays as it was. Once there is one, the cleaned map
  // replaces the whole object: {"X-A":"x","X-B":1} becomes {"X-A":"x"}.
  if (strings.empty()) return;
  auto clean = sanitize_headers(strings);
  if (clean.empty())
    provider.erase("headers");
  else
    *it = clean;
}

}  // namespace host::providers::credentials
