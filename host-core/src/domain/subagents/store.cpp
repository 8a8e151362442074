/*
 * Keeps user-made subagents as documents in one global folder, with no list cached in memory: each
 * lookup reads the folder again. Create, update and remove validate first, then touch the
 * document, then the on/off switch held in state.subagents, and finish with a fresh listing.
 * Listing can also write, because it hands the ids it found to a prune of the switches, so even a
 * plain lookup may change state. The switches of built-in subagents live in a separate state and
 * involve no document.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/levels.hpp"
#include "core/base/utf8.hpp"
#include "domain/subagents/subagents.hpp"

namespace host::subagents {
namespace {

using agent_capabilities::CapabilityLevel;
using records::UserSubagent;

constexpr std::string_view kKind = agent_capabilities::kSubagentsKind;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::subagent_invalid, "SUBAGENT_INVALID: " + message));
}

Result<std::string> folder() {
  return agent_capabilities::resolve_capability_dir(CapabilityLevel::global, std::nullopt, "subagents");
}

std::unexpected<Error> exists(std::string_view name) {
  return invalid(fmt::format("a subagent named \"{}\" already exists", name));
}

// A document under the new id's name that does not list (written by hand) is the user's:
// it is never overwritten, and the answer says why.
std::unexpected<Error> occupied(const std::vector<UserSubagent>& listed, const std::string& path, std::string_view id) {
  for (const auto& other : listed)
    if (other.path == path) return exists(id);
  return invalid(fmt::format("a file {}.md exists and is not a valid subagent", id));
}

// Zero means no cap and becomes an absent value, while larger requests are clamped instead of
// refused: 500000 becomes 200000 and 1 stays 1.
std::optional<std::uint32_t> cap_from_input(std::uint32_t value) {
  if (value == 0) return std::nullopt;
  return std::min<std::uint32_t>(value, 200000);
}

// Blank counts as absent: an empty body would write a document that never lists.
std::optional<std::string> given_body(const records::UserSubagentInput& in) {
  if (!in.body || base::trim(*in.body).empty()) return std::nullopt;
  return in.body;
}

Status write_document(fs::Filesystem& fs, const std::string& path, const UserSubagent& s, std::string_view body) {
  const std::string text = render_subagent_document(s, body);
  // The limit applies to the whole rendered text, not to the body alone, and is the same bound
  // read_subagent enforces. Text of exactly 32768 bytes still passes. Checking before the write
  // leaves an existing document untouched on refusal.
  if (text.size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  return fs::atomic_write(fs, path, text);
}

}  // namespace

// Ignored documents are left out silently and do not stop the prune; an unreadable one does.
// Documents that resolve to the same id yield one result, the first in listing order.
Result<std::vector<UserSubagent>> list_subagents(State& state, fs::Filesystem& fs) {
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  auto listing = agent_capabilities::list_dir_sorted(*dir, "md", fs);
  bool complete = listing.complete;
  std::vector<UserSubagent> out;
  std::set<std::string> ids;
  for (const auto& path : listing.paths) {
    auto outcome = read_subagent_document(path, state.subagents, fs);
    if (std::holds_alternative<Unreadable>(outcome)) {
      // A file that cannot be read may still belong to a subagent with a saved switch. Its id is
      // missing from ids, so pruning now would treat it as deleted.
      complete = false;
      continue;
    }
    if (auto* s = std::get_if<UserSubagent>(&outcome); s && ids.insert(s->id).second) out.push_back(std::move(*s));
  }
  if (complete) {
    if (auto st = agent_capabilities::prune_state_entries(state.subagents, kKind, CapabilityLevel::global, std::nullopt,
                                                          ids, fs);
        !st)
      return std::unexpected(st.error());
  }
  // A stable sort keeps listing order between subagents that share a name, so repeated calls
  // answer in the same order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Runs a complete listing, prune included, and moves the match out of it. An unknown id is an
// empty optional; an error means the listing itself failed.
Result<std::optional<UserSubagent>> find_subagent(State& state, std::string_view id, fs::Filesystem& fs) {
  auto listed = list_subagents(state, fs);
  if (!listed) return std::unexpected(listed.error());
  for (auto& s : *listed)
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

Result<std::optional<SubagentWithBody>> read_subagent(State& state, std::string_view id, fs::Filesystem& fs) {
  auto found = find_subagent(state, id, fs);
  // Two outcomes share this exit: a failed lookup passes its error on, and a successful lookup
  // without a match returns an empty optional.
  if (!found || !*found) return found ? Result<std::optional<SubagentWithBody>>(std::nullopt) : std::unexpected(found.error());
  auto text = fs.read_file((*found)->path);
  if (!text) return std::unexpected(text.error());
  // The listing read this file earlier and kept no body, so this is a second read. Encoding and
  // size are checked on these bytes because the file may have changed in between.
  if (!base::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  if (text->size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  return SubagentWithBody{std::move(**found), agent_capabilities::parse_front_matter(*text).body};
}

// Every check on the input runs before the folder is created or a file is written, so a refused
// request leaves no new document behind.
Result<UserSubagent> create_subagent(State& state, const records::UserSubagentInput& in, fs::Filesystem& fs) {
  std::string source;
  // A non-blank id wins over the name. Either one is slugified, and the slug becomes both id and
  // name, so the text as typed is not kept.
  if (in.id && !base::trim(*in.id).empty()) source = *in.id;
  else if (in.name) source = *in.name;
  const std::string id = agent_capabilities::slugify_id(source, kMaxIdChars);
  if (id.empty()) return invalid("name is required");
  UserSubagent s;
  s.description = limit_description(in.description.value_or(""));
  if (s.description.empty()) return invalid("description is required");
  auto listed = list_subagents(state, fs);
  if (!listed) return std::unexpected(listed.error());
  // Both fields are compared because a listed document may carry a name that differs from its id.
  for (const auto& other : *listed)
    if (other.id == id || other.name == id) return exists(id);
  // Only listed subagents count towards the limit: with 63 listed the new one is accepted, with 64
  // it is refused.
  if (listed->size() >= kMaxSubagents) return invalid(fmt::format("at most {} subagents", kMaxSubagents));
  s.tools = normalize_tool_grants(in.tools);
  if (s.tools.empty()) return invalid("grant at least one known tool");
  auto model = check_model_pin(in.model);
  if (!model) return std::unexpected(model.error());
  s.model = *model;
  auto fallback = check_fallback_models(in.fallbackModels.value_or(std::vector<std::string>{}));
  if (!fallback) return std::unexpected(fallback.error());
  s.fallbackModels = std::move(*fallback);
  s.thinkingLevel = parse_thinking_level(in.thinkingLevel);
  if (in.maxTokens) s.maxTokens = cap_from_input(*in.maxTokens);
  s.id = s.name = id;
  s.level = "global";
  auto dir = folder();
  if (!dir) return std::unexpected(dir.error());
  if (auto st = fs::create_dirs(fs, *dir); !st) return fail(fs::os_error_text(st.error()));
  const std::string path = *dir + "/" + id + ".md";
  // The duplicate check above sees only documents that list, so the path is probed as well before
  // anything is written there.
  if (fs.stat(path, false).exists) return occupied(*listed, path, id);
  const std::string body = given_body(in).value_or(fmt::format(
      "Do the work the task names and report only what the parent needs. Start with the first concrete step for `{}`.\n", id));
  if (auto st = write_document(fs, path, s, body); !st) return std::unexpected(st.error());
  // A switch is written only when the caller asks for a disabled subagent. It comes after the
  // document, since a listing prunes by the ids it finds in the folder.
  if (!in.enabled.value_or(true)) {
    if (auto st = agent_capabilities::set_enabled_state(state.subagents, kKind, CapabilityLevel::global, id,
                                                        std::nullopt, false, fs);
        !st)
      return std::unexpected(st.error());
  }
  // The answer is read back instead of returning s, whose path was never filled in here.
  auto found = find_subagent(state, id, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return invalid("created subagent was not found");
  return std::move(**found);
}

// Starts from a copy of the current record, so a field missing from the input keeps its value. The
// id follows the name, which makes a rename a move to another file. An unknown id returns an empty
// optional and writes nothing.
Result<std::optional<UserSubagent>> update_subagent(State& state, std::string_view id,
                                                   const records::UserSubagentInput& in, fs::Filesystem& fs) {
  auto found = find_subagent(state, id, fs);
  if (!found || !*found) return found;
  const UserSubagent current = std::move(**found);
  UserSubagent s = current;
  if (in.name && !base::trim(*in.name).empty()) s.name = agent_capabilities::slugify_id(*in.name, kMaxIdChars);
  if (s.name.empty()) return invalid("name is required");
  std::vector<UserSubagent> listed;
  if (s.name != current.name) {
    auto again = list_subagents(state, fs);
    if (!again) return std::unexpected(again.error());
    listed = std::move(*again);
    for (const auto& other : listed)
      if (other.id == s.name) return exists(s.name);
  }
  if (in.description) s.description = limit_description(*in.description);
  if (s.description.empty()) return invalid("description is required");
  // Grants already stored pass through normalization again when the input has none, so an update
  // that never mentions tools is still refused if no grant survives.
  s.tools = normalize_tool_grants(in.tools ? in.tools : std::optional(current.tools));
  if (s.tools.empty()) return invalid("grant at least one known tool");
  auto text = fs.read_file(current.path);
  if (!text) return std::unexpected(text.error());
  // A missing or blank body keeps the one in the current document, which is read from disk because
  // the record does not carry it.
  std::string body = given_body(in).value_or(agent_capabilities::parse_front_matter(*text).body);
  if (in.model) {
    auto model = check_model_pin(in.model);
    if (!model) return std::unexpected(model.error());
    s.model = *model;
  }
  if (in.fallbackModels) {
    auto fallback = check_fallback_models(*in.fallbackModels);
    if (!fallback) return std::unexpected(fallback.error());
    s.fallbackModels = std::move(*fallback);
  }
  if (in.thinkingLevel) s.thinkingLevel = parse_thinking_level(in.thinkingLevel);
  // An absent value keeps the present cap, while an explicit 0 removes it.
  if (in.maxTokens) s.maxTokens = cap_from_input(*in.maxTokens);
  s.enabled = in.enabled.value_or(current.enabled);
  s.id = s.name;
  std::string path = current.path;
  if (s.id != current.id) {
    auto dir = folder();
    if (!dir) return std::unexpected(dir.error());
    path = *dir + "/" + s.id + ".md";
    if (fs.stat(path, false).exists) return occupied(listed, path, s.id);
  }
  if (auto st = write_document(fs, path, s, body); !st) return std::unexpected(st.error());
  // The old document goes only after the new one is written, so a failed write leaves the subagent
  // under its former id.
  if (path != current.path) (void)fs.unlink(current.path);
  // A rename stores the switch under the new id even when its value did not change, because the
  // saved one belongs to the old id.
  if (s.id != current.id || s.enabled != current.enabled) {
    if (auto st = agent_capabilities::set_enabled_state(state.subagents, kKind, CapabilityLevel::global, s.id,
                                                        std::nullopt, s.enabled, fs);
        !st)
      return std::unexpected(st.error());
  }
  return find_subagent(state, s.id, fs);
}

Result<bool> remove_subagent(State& state, std::string_view id, fs::Filesystem& fs) {
  auto found = find_subagent(state, id, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  // A file that vanished since the lookup counts as removed; other unlink errors are reported with
  // the path.
  if (auto st = fs.unlink((*found)->path); !st && !fs::is_not_found(st.error()))
    return fail(fmt::format("remove {}: {}", (*found)->path, fs::os_error_text(st.error())));
  // This listing is run for its prune: without it the switch of the removed id could linger and
  // apply to a later subagent of the same id.
  if (auto again = list_subagents(state, fs); !again) return std::unexpected(again.error());
  return true;
}

// Changes only the saved switch, never the document. An unknown id returns before any state is
// written, and the closing lookup reports the record with the new value.
Result<std::optional<UserSubagent>> set_subagent_enabled(State& state, std::string_view id, bool enabled,
                                                        fs::Filesystem& fs) {
  auto found = find_subagent(state, id, fs);
  if (!found || !*found) return found;
  if (auto st = agent_capabilities::set_enabled_state(state.subagents, kKind, CapabilityLevel::global, (*found)->id,
                                                      std::nullopt, enabled, fs);
      !st)
    return std::unexpected(st.error());
  return find_subagent(state, id, fs);
}

// Returns the slug so that the caller learns the key under which the switch was stored, which can
// differ from the handle passed in.
Result<std::string> set_builtin_subagent_enabled(State& state, std::string_view handle, bool enabled, fs::Filesystem& fs) {
  const std::string slug = agent_capabilities::slugify_id(handle, kMaxIdChars);
  if (slug.empty()) return invalid("a builtin handle is required");
  if (auto st = agent_capabilities::set_enabled_state(state.subagent_builtins, agent_capabilities::kSubagentBuiltinsKind,
                                                      CapabilityLevel::global, slug, std::nullopt, enabled, fs);
      !st)
    return std::unexpected(st.error());
  return slug;
}

}  // namespace host::subagents
