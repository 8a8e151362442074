/*
 * Turns the JSON parameters of memory requests into user_memory calls and their results back into
 * JSON. handle_memory_request is the way in: it refuses unknown names, checks parameters and
 * decodes suggestions, and only then takes the state lock and hands over to run, which picks a
 * branch by method name. Those branches rely on the earlier checks, so the order matters. A failed
 * store call is answered with a code string for the operation, and a saved or deleted note is
 * answered together with a fresh overview.
 */
#include "rpc/memory_rpc.hpp"

#include <array>
#include <functional>

#include "base/utf8.hpp"
#include "memory_tool/note_writer.hpp"
#include "records/codec.hpp"
#include "records/user_memory.hpp"
#include "rpc/params.hpp"
#include "rpc/session_lookups.hpp"
#include "user_memory/notes.hpp"
#include "user_memory/overview.hpp"
#include "user_memory/scopes.hpp"
#include "user_memory/settings.hpp"
#include "user_memory/suggestions/store.hpp"
#include "user_memory_context/memory_context.hpp"

namespace host::rpc::memory_rpc {
namespace {

using Json = nlohmann::json;
namespace um = user_memory;

// A name listed here needs its own branch in run, placed before the resolve code at the end:
// without one it would be handled as memorySuggestions.resolve. The registered prefixes let other
// names through to the handler, and this list is what turns them away.
constexpr std::array<std::string_view, 13> kMethods = {
    "userMemory.read",       "userMemory.open",        "userMemory.context",        "userMemory.clear",
    "userMemory.settings.get", "userMemory.settings.update", "userMemory.notes.list", "userMemory.note.read",
    "userMemory.note.save",  "userMemory.note.delete", "memorySuggestions.list",    "memorySuggestions.save",
    "memorySuggestions.resolve"};

// The order must match the fields array in update_settings, which pairs the two by index: entry 1,
// projectEnabled, sets settings->projectEnabled. check_params walks the same list, so a name added
// here is also checked to be boolean.
constexpr std::array<std::string_view, 3> kSwitches = {"globalEnabled", "projectEnabled", "suggestionsEnabled"};

std::string text_or_empty(const Json& p, std::string_view name) { return clone_optional_text(p, name).value_or(""); }

// Gives back the bare unexpected wrapper, so it can be returned from any function whose error type
// is RpcError.
std::unexpected<RpcError> failed(const Error& e, std::string_view code) {
  return std::unexpected(failure_error(e, code));
}

// The known projects, or 1000 INTERNAL with the failure's own text.
std::expected<std::vector<um::MemoryProjectRef>, RpcError> projects_of(state::HostState& st) {
  auto projects = list_memory_projects(st);
  if (!projects) return std::unexpected(internal_error(projects.error().message));
  return std::move(*projects);
}

// Adds the snapshot to the answer for a change already made. The overview is read after the change
// and under the same lock hold, so it shows the new state; an error from here means that the
// reading failed, not the change.
RpcResult overview_after(state::HostState& st, Json result) {
  auto projects = projects_of(st);
  if (!projects) return std::unexpected(projects.error());
  auto overview = um::read_overview(st.data_dir, *projects);
  if (!overview) return failed(overview.error(), "USER_MEMORY_READ_FAILED");
  result["snapshot"] = um::write_overview_json(*overview);
  return result;
}

// Shared by the get and update requests, which therefore answer in one shape. The revision is read
// from data_dir at the time of the call, so after an update this must run once the write is done.
Json settings_answer(const records::UserMemorySettings& settings, const std::string& data_dir) {
  return Json{{"settings", um::write_settings_json(settings)}, {"revision", um::settings_revision(data_dir)}};
}

// The two switches do double duty: they go to build_memory_context and they decide which roots are
// reported. A scope that is switched off gets a null root.
RpcResult context(state::HostState& st, const std::optional<std::string>& project_path) {
  auto settings = um::load_settings(st.data_dir);
  if (!settings) return failed(settings.error(), "USER_MEMORY_SETTINGS_READ_FAILED");
  auto text = user_memory_context::build_memory_context(st.data_dir, project_path, settings->globalEnabled,
                                                        settings->projectEnabled);
  // Stays null unless the project switch is on and the path still has a character once trimmed.
  // The key is taken from the trimmed path, so " /work/a " and "/work/a" lead to the same folder.
  Json project_root = nullptr;
  if (settings->projectEnabled && project_path) {
    const std::string trimmed(base::trim(*project_path));
    if (!trimmed.empty())
      project_root = base::path_text(um::memory_dir(st.data_dir, um::project_key_for_path(trimmed)));
  }
  // Absent text or roots are written as null, so the same six keys are present whatever the
  // switches say.
  return Json{{"text", text ? Json(*text) : Json(nullptr)},
              {"revision", um::settings_revision(st.data_dir)},
              {"globalEnabled", settings->globalEnabled},
              {"projectEnabled", settings->projectEnabled},
              {"globalRoot", settings->globalEnabled ? Json(base::path_text(um::join(st.data_dir, "memory"))) : Json(nullptr)},
              {"projectRoot", std::move(project_root)}};
}

// Lays the sent switches over the stored settings, so one that is left out keeps its value: a
// request with only suggestionsEnabled leaves the other two as they were. Loading and writing
// share one lock hold, which keeps another locked request from changing the settings in between.
RpcResult update_settings(state::HostState& st, const Json& p) {
  auto settings = um::load_settings(st.data_dir);
  if (!settings) return failed(settings.error(), "USER_MEMORY_SETTINGS_READ_FAILED");
  // Pointers into the loaded settings, in kSwitches order; the loop below indexes this array up to
  // kSwitches.size(), so it needs an entry for each name.
  bool* fields[] = {&settings->globalEnabled, &settings->projectEnabled, &settings->suggestionsEnabled};
  // get<bool> throws on any other JSON type; check_params has already refused such values.
  for (std::size_t i = 0; i < kSwitches.size(); ++i)
    if (const Json* v = member(p, kSwitches[i])) *fields[i] = v->get<bool>();
  auto written = um::update_settings(st.data_dir, *settings);
  if (!written) return failed(written.error(), "USER_MEMORY_SETTINGS_WRITE_FAILED");
  // Built from what the store returned, not from the merged copy above.
  return settings_answer(*written, st.data_dir);
}

// Checks that need no lock; an error here leaves every file untouched.
std::optional<RpcError> check_params(const std::string& m, const Json& p) {
  if (m == "userMemory.settings.update") {
    bool any = false;
    for (auto name : kSwitches) {
      // One switch of a wrong type refuses the whole update, even beside valid ones.
      const Json* v = member(p, name);
      if (v && !v->is_boolean())
        return to_rpc_error(Error(ErrorCode::user_memory_settings_invalid, std::string(name) + " must be boolean"));
      // The pointer is tested, not the value, so a sent false still counts as a field to update.
      any = any || v;
    }
    if (!any)
      return to_rpc_error(
          Error(ErrorCode::user_memory_settings_invalid, "memory settings contain no updatable fields"));
  }
  // name is tested before content, so a save lacking both reports name. scope and projectId are
  // not checked here and go to the store calls as sent.
  if (m == "userMemory.note.read" || m == "userMemory.note.save" || m == "userMemory.note.delete") {
    if (!clone_optional_text(p, "name")) return missing_param("name");
    if (m == "userMemory.note.save" && !clone_optional_text(p, "content")) return missing_param("content");
  }
  // Presence only; run limits status to its two accepted words.
  if (m == "memorySuggestions.resolve") {
    if (!clone_optional_text(p, "id")) return missing_param("id");
    if (!clone_optional_text(p, "status")) return missing_param("status");
  }
  return std::nullopt;
}

// The methods that run under the lock, their parameters already checked.
RpcResult run(state::HostState& st, const std::string& m, const Json& p,
              const std::vector<records::MemorySuggestionInput>& inputs) {
  const std::string& data = st.data_dir;
  const std::string scope = text_or_empty(p, "scope");
  // Unlike scope, a missing projectId keeps its absence, which the note listing reports as null.
  const std::optional<std::string> project_id = clone_optional_text(p, "projectId");
  if (m == "userMemory.read") {
    auto projects = projects_of(st);
    if (!projects) return std::unexpected(projects.error());
    auto overview = um::read_overview(data, *projects);
    if (!overview) return failed(overview.error(), "USER_MEMORY_READ_FAILED");
    return um::write_overview_json(*overview);
  }
  if (m == "userMemory.open") {
    auto folder = um::open_scope_dir(data, scope, project_id);
    if (!folder) return failed(folder.error(), "USER_MEMORY_OPEN_FAILED");
    return Json{{"rootPath", base::path_text(*folder)}};
  }
  if (m == "userMemory.context") return context(st, clone_optional_text(p, "projectPath"));
  if (m == "userMemory.clear") {
    // The projects are read before anything is cleared, so a failure to list them leaves the
    // memory as it was.
    auto projects = projects_of(st);
    if (!projects) return std::unexpected(projects.error());
    auto cleared = um::clear_memory(data, scope, project_id, *projects);
    if (!cleared) return failed(cleared.error(), "USER_MEMORY_CLEAR_FAILED");
    return um::write_clear_result_json(*cleared);
  }
  if (m == "userMemory.settings.get") {
    auto settings = um::load_settings(data);
    if (!settings) return failed(settings.error(), "USER_MEMORY_SETTINGS_READ_FAILED");
    return settings_answer(*settings, data);
  }
  if (m == "userMemory.settings.update") return update_settings(st, p);
  if (m == "userMemory.notes.list") {
    auto listing = um::list_notes(data, scope, project_id);
    if (!listing) return failed(listing.error(), "USER_MEMORY_READ_FAILED");
    Json notes = Json::array();
    for (const auto& n : listing->notes) notes.push_back(records::encode(n));
    return Json{{"scope", scope},
                {"projectId", project_id ? Json(*project_id) : Json(nullptr)},
                {"rootPath", base::path_text(listing->folder)},
                {"notes", std::move(notes)}};
  }
  const std::string name = text_or_empty(p, "name");
  if (m == "userMemory.note.read") {
    auto note = um::read_note(data, scope, project_id, name);
    if (!note) return failed(note.error(), "USER_MEMORY_READ_FAILED");
    return Json{{"note", records::encode(note->note)}, {"content", note->content}};
  }
  if (m == "userMemory.note.save") {
    auto written = memory_tool::write_memory_note(data, scope, project_id, name, text_or_empty(p, "content"),
                                                  memory_tool::WriteMode::replace);
    if (!written) return failed(written.error(), "USER_MEMORY_WRITE_FAILED");
    // The path comes from the writer, so the metadata describes the file that was written rather
    // than the name as sent.
    auto note = um::note_metadata(written->path);
    if (!note) return failed(note.error(), "USER_MEMORY_READ_FAILED");
    return overview_after(st, Json{{"note", records::encode(*note)}});
  }
  if (m == "userMemory.note.delete") {
    if (auto st2 = um::delete_note(data, scope, project_id, name); !st2)
      return failed(st2.error(), "USER_MEMORY_WRITE_FAILED");
    return overview_after(st, Json::object());
  }
  if (m == "memorySuggestions.list") {
    auto list = um::list_memory_suggestions(data, clone_optional_text(p, "status"));
    if (!list) return failed(list.error(), "MEMORY_SUGGESTIONS_READ_FAILED");
    Json out = Json::array();
    for (const auto& s : *list) out.push_back(um::write_memory_suggestion_json(s));
    return Json{{"suggestions", std::move(out)}};
  }
  if (m == "memorySuggestions.save") {
    auto settings = um::load_settings(data);
    if (!settings) return failed(settings.error(), "USER_MEMORY_SETTINGS_READ_FAILED");
    Json saved = Json::array();
    // With suggestions switched off the inputs are dropped without an error, and the answer is
    // saved 0 with an empty list.
    if (settings->suggestionsEnabled) {
      // The store returns a list for each input, so saved counts stored suggestions and can differ
      // from the number of inputs. A failure ends the loop at that input.
      for (const auto& input : inputs) {
        auto stored = um::save_memory_suggestions(data, *settings, input);
        if (!stored) return failed(stored.error(), "MEMORY_SUGGESTIONS_WRITE_FAILED");
        for (const auto& s : *stored) saved.push_back(um::write_memory_suggestion_json(s));
      }
    }
    // Braced lists are evaluated left to right, so the size is taken before the array is moved;
    // with the two entries swapped, saved would be 0.
    return Json{{"saved", saved.size()}, {"suggestions", std::move(saved)}};
  }
  // memorySuggestions.resolve
  const std::string status = text_or_empty(p, "status");
  // Refused before the projects are read or the suggestion is touched.
  if (status != "accepted" && status != "dismissed")
    return failed(Error("invalid suggestion status"), "MEMORY_SUGGESTION_RESOLVE_FAILED");
  auto projects = projects_of(st);
  if (!projects) return std::unexpected(projects.error());
  auto resolved = um::resolve_memory_suggestion(data, text_or_empty(p, "id"), status, *projects);
  if (!resolved) return failed(resolved.error(), "MEMORY_SUGGESTION_RESOLVE_FAILED");
  // The snapshot comes back with the resolution, so no second overview is read here; it is null
  // when the store gave none.
  return Json{{"suggestion", um::write_memory_suggestion_json(resolved->suggestion)},
              {"snapshot", resolved->snapshot ? um::write_overview_json(*resolved->snapshot) : Json(nullptr)}};
}

}  // namespace

RpcResult handle_memory_request(const RequestContext& ctx, const std::string& method, const Json& raw) {
  if (std::ranges::find(kMethods, method) == kMethods.end()) return std::unexpected(invalid_params("unsupported memory method"));
  // Static, so p can refer to either object without a copy. Parameters that are null, an array or
  // a plain value are treated as an object with no members.
  static const Json kEmpty = Json::object();
  const Json& p = raw.is_object() ? raw : kEmpty;
  if (auto error = check_params(method, p)) return std::unexpected(std::move(*error));
  std::vector<records::MemorySuggestionInput> inputs;
  if (method == "memorySuggestions.save") {
    // A missing or null list leaves inputs empty, and the save then answers saved 0. A list that
    // cannot be decoded is refused whole, before the lock is taken.
    if (const Json* list = member(p, "suggestions"); list && !list->is_null()) {
      auto decoded = records::decode_value<std::vector<records::MemorySuggestionInput>>(*list);
      if (!decoded) return std::unexpected(invalid_params(decoded.error()));
      inputs = std::move(*decoded);
    }
  }
  // The guard must live until run has returned, since the state is reached through it and the lock
  // is held as long as it exists.
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  return run(**guard, method, p, inputs);
}

// Lock::not_taken goes with the handler's own lock_state call: parameters are checked before any
// wait for the lock. p.value arrives undecoded, which is why the handler itself tests for an
// object.
void register_memory_methods(MethodTable& table) {
  for (const char* prefix : {"userMemory.", "memorySuggestions."})
    table.add_prefix(prefix, {.lock = Lock::not_taken},
                     [](Call& call, const RawParams& p) { return handle_memory_request(call.ctx, call.method, p.value); });
}

}  // namespace host::rpc::memory_rpc
