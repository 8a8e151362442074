#include "rpc/requests/memory_requests.hpp"

#include "core/base/utf8.hpp"
#include "domain/memory_tool/note_writer.hpp"
#include "core/records/codec.hpp"
#include "core/records/memory_answers.hpp"
#include "core/records/user_memory.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "domain/user_memory/notes.hpp"
#include "domain/user_memory/overview.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/settings.hpp"
#include "domain/user_memory/suggestions/store.hpp"
#include "domain/user_memory_context/memory_context.hpp"

namespace host::rpc::memory_rpc {
namespace {

// One memory switch of a settings update: any value but a boolean is refused, null included.
struct Switch {
  bool value = false;
  static constexpr std::string_view doc = "boolean (anything else refused, null too)";
  static constexpr std::array fails_with{ErrorCode::user_memory_settings_invalid};
  static Result<std::optional<Switch>> from_param(const nlohmann::json& v, std::string_view name) {
    if (!v.is_boolean())
      return std::unexpected(Error(ErrorCode::user_memory_settings_invalid, std::string(name) + " must be boolean"));
    return Switch{v.get<bool>()};
  }
};

// A memory scope ("global" or "project") and the project it names.
struct ScopeParams {
  std::string scope;
  std::optional<std::string> project_id;
};

struct ContextParams {
  std::optional<std::string> project_path;
};

struct SettingsUpdateParams {
  std::optional<Switch> global_enabled;
  std::optional<Switch> project_enabled;
  std::optional<Switch> suggestions_enabled;
};

struct NoteParams {
  std::string scope;
  std::optional<std::string> project_id;
  std::string name;
};

struct NoteSaveParams {
  std::string scope;
  std::optional<std::string> project_id;
  std::string name;
  std::string content;
};

struct SuggestionListParams {
  std::optional<std::string> status;
};

// Null or absent saves nothing.
struct SuggestionSaveParams {
  records::Tristate<std::vector<records::MemorySuggestionInput>> suggestions;
};

struct SuggestionResolveParams {
  std::string id;
  std::string status;
};

}  // namespace
}  // namespace host::rpc::memory_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::memory_rpc::ScopeParams> {
  using R = rpc::memory_rpc::ScopeParams;
  static constexpr std::string_view name = "ScopeParams";
  static inline const auto fields = std::tuple{
      defaulted("scope", &R::scope, ""),
      optional("projectId", &R::project_id),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::ContextParams> {
  using R = rpc::memory_rpc::ContextParams;
  static constexpr std::string_view name = "ContextParams";
  static inline const auto fields = std::tuple{
      optional("projectPath", &R::project_path),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::SettingsUpdateParams> {
  using R = rpc::memory_rpc::SettingsUpdateParams;
  static constexpr std::string_view name = "SettingsUpdateParams";
  static inline const auto fields = std::tuple{
      optional("globalEnabled", &R::global_enabled),
      optional("projectEnabled", &R::project_enabled),
      optional("suggestionsEnabled", &R::suggestions_enabled),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::NoteParams> {
  using R = rpc::memory_rpc::NoteParams;
  static constexpr std::string_view name = "NoteParams";
  static inline const auto fields = std::tuple{
      defaulted("scope", &R::scope, ""),
      optional("projectId", &R::project_id),
      required("name", &R::name),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::NoteSaveParams> {
  using R = rpc::memory_rpc::NoteSaveParams;
  static constexpr std::string_view name = "NoteSaveParams";
  static inline const auto fields = std::tuple{
      defaulted("scope", &R::scope, ""),
      optional("projectId", &R::project_id),
      required("name", &R::name),
      required("content", &R::content),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::SuggestionListParams> {
  using R = rpc::memory_rpc::SuggestionListParams;
  static constexpr std::string_view name = "SuggestionListParams";
  static inline const auto fields = std::tuple{
      optional("status", &R::status),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::SuggestionSaveParams> {
  using R = rpc::memory_rpc::SuggestionSaveParams;
  static constexpr std::string_view name = "SuggestionSaveParams";
  static inline const auto fields = std::tuple{
      optional("suggestions", &R::suggestions),
  };
};

template <>
struct RecordTraits<rpc::memory_rpc::SuggestionResolveParams> {
  using R = rpc::memory_rpc::SuggestionResolveParams;
  static constexpr std::string_view name = "SuggestionResolveParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("status", &R::status),
  };
};

}  // namespace host::records

namespace host::rpc::memory_rpc {
namespace {

namespace um = user_memory;

// A failed memory operation: 1000 with the operation's errorCode and every cause in the message.
std::unexpected<Error> failed(const Error& e, ErrorCode code) { return std::unexpected(Error(code, e.chain())); }

// The known projects, or INTERNAL with the failure's own text.
Result<std::vector<um::MemoryProjectRef>> projects_of(state::HostState& st) REQUIRES(host_state_lock) {
  auto projects = list_memory_projects(st);
  if (!projects) return std::unexpected(std::move(projects.error()).as_internal());
  return std::move(*projects);
}

Result<records::MemoryOverview> overview(state::HostState& st) REQUIRES(host_state_lock) {
  auto projects = projects_of(st);
  if (!projects) return std::unexpected(projects.error());
  auto read = um::read_overview(st.data_dir, *projects);
  if (!read) return failed(read.error(), ErrorCode::user_memory_read_failed);
  return std::move(*read);
}

Reply settings_answer(records::UserMemorySettings settings, const std::string& data_dir) {
  return records::encode(records::MemorySettingsAnswer{std::move(settings), um::settings_revision(data_dir)});
}

Result<records::UserMemorySettings> load_settings(const std::string& data_dir) {
  auto settings = um::load_settings(data_dir);
  if (!settings) return failed(settings.error(), ErrorCode::user_memory_settings_read_failed);
  return std::move(*settings);
}

Reply read(Call& call, const NoParams&) {
  auto snapshot = overview(call.host());
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::encode(*snapshot);
}

Reply open(Call& call, const ScopeParams& p) {
  auto folder = um::open_scope_dir(call.host().data_dir, p.scope, p.project_id);
  if (!folder) return failed(folder.error(), ErrorCode::user_memory_open_failed);
  return records::encode(records::MemoryRootAnswer{base::path_text(*folder)});
}

Reply context(Call& call, const ContextParams& p) {
  const std::string& data = call.host().data_dir;
  auto settings = load_settings(data);
  if (!settings) return std::unexpected(settings.error());
  records::MemoryContextAnswer out;
  out.text = user_memory_context::build_memory_context(data, p.project_path, settings->globalEnabled,
                                                       settings->projectEnabled);
  out.revision = um::settings_revision(data);
  out.globalEnabled = settings->globalEnabled;
  out.projectEnabled = settings->projectEnabled;
  if (settings->globalEnabled) out.globalRoot = base::path_text(um::join(data, "memory"));
  if (settings->projectEnabled && p.project_path) {
    const std::string trimmed(base::trim(*p.project_path));
    if (!trimmed.empty()) out.projectRoot = base::path_text(um::memory_dir(data, um::project_key_for_path(trimmed)));
  }
  return records::encode(out);
}

Reply clear(Call& call, const ScopeParams& p) {
  auto projects = projects_of(call.host());
  if (!projects) return std::unexpected(projects.error());
  auto cleared = um::clear_memory(call.host().data_dir, p.scope, p.project_id, *projects);
  if (!cleared) return failed(cleared.error(), ErrorCode::user_memory_clear_failed);
  return records::encode(*cleared);
}

Reply get_settings(Call& call, const NoParams&) {
  auto settings = load_settings(call.host().data_dir);
  if (!settings) return std::unexpected(settings.error());
  return settings_answer(std::move(*settings), call.host().data_dir);
}

Reply update_settings(Call& call, const SettingsUpdateParams& p) {
  // Refused before any file is touched.
  if (!p.global_enabled && !p.project_enabled && !p.suggestions_enabled)
    return std::unexpected(
        Error(ErrorCode::user_memory_settings_invalid, "memory settings contain no updatable fields"));
  const std::string& data = call.host().data_dir;
  auto settings = load_settings(data);
  if (!settings) return std::unexpected(settings.error());
  if (p.global_enabled) settings->globalEnabled = p.global_enabled->value;
  if (p.project_enabled) settings->projectEnabled = p.project_enabled->value;
  if (p.suggestions_enabled) settings->suggestionsEnabled = p.suggestions_enabled->value;
  auto written = um::update_settings(data, *settings);
  if (!written) return failed(written.error(), ErrorCode::user_memory_settings_write_failed);
  return settings_answer(std::move(*written), data);
}

Reply list_notes(Call& call, const ScopeParams& p) {
  auto listing = um::list_notes(call.host().data_dir, p.scope, p.project_id);
  if (!listing) return failed(listing.error(), ErrorCode::user_memory_read_failed);
  return records::encode(
      records::MemoryNotesAnswer{p.scope, p.project_id, base::path_text(listing->folder), std::move(listing->notes)});
}

Reply read_note(Call& call, const NoteParams& p) {
  auto note = um::read_note(call.host().data_dir, p.scope, p.project_id, p.name);
  if (!note) return failed(note.error(), ErrorCode::user_memory_read_failed);
  return records::encode(records::MemoryNoteAnswer{std::move(note->note), std::move(note->content)});
}

Reply save_note(Call& call, const NoteSaveParams& p) {
  auto written = memory_tool::write_memory_note(call.host().data_dir, p.scope, p.project_id, p.name, p.content,
                                                memory_tool::WriteMode::replace);
  if (!written) return failed(written.error(), ErrorCode::user_memory_write_failed);
  auto note = um::note_metadata(written->path);
  if (!note) return failed(note.error(), ErrorCode::user_memory_read_failed);
  auto snapshot = overview(call.host());
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::encode(records::MemoryNoteChanged{std::move(*note), std::move(*snapshot)});
}

Reply delete_note(Call& call, const NoteParams& p) {
  if (auto st = um::delete_note(call.host().data_dir, p.scope, p.project_id, p.name); !st)
    return failed(st.error(), ErrorCode::user_memory_write_failed);
  auto snapshot = overview(call.host());
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::encode(records::MemoryNoteChanged{std::nullopt, std::move(*snapshot)});
}

Reply list_suggestions(Call& call, const SuggestionListParams& p) {
  auto list = um::list_memory_suggestions(call.host().data_dir, p.status);
  if (!list) return failed(list.error(), ErrorCode::memory_suggestions_read_failed);
  return records::encode(records::MemorySuggestionsAnswer{std::move(*list)});
}

Reply save_suggestions(Call& call, const SuggestionSaveParams& p) {
  const std::string& data = call.host().data_dir;
  auto settings = load_settings(data);
  if (!settings) return std::unexpected(settings.error());
  records::MemorySuggestionsSaved out;
  if (settings->suggestionsEnabled && p.suggestions.value) {
    for (const auto& input : *p.suggestions.value) {
      auto stored = um::save_memory_suggestions(data, *settings, input);
      if (!stored) return failed(stored.error(), ErrorCode::memory_suggestions_write_failed);
      for (auto& s : *stored) out.suggestions.push_back(std::move(s));
    }
  }
  out.saved = out.suggestions.size();
  return records::encode(out);
}

Reply resolve_suggestion(Call& call, const SuggestionResolveParams& p) {
  if (p.status != "accepted" && p.status != "dismissed")
    return failed(Error("invalid suggestion status"), ErrorCode::memory_suggestion_resolve_failed);
  auto projects = projects_of(call.host());
  if (!projects) return std::unexpected(projects.error());
  auto resolved = um::resolve_memory_suggestion(call.host().data_dir, p.id, p.status, *projects);
  if (!resolved) return failed(resolved.error(), ErrorCode::memory_suggestion_resolve_failed);
  return records::encode(
      records::MemorySuggestionResolved{std::move(resolved->suggestion), std::move(resolved->snapshot)});
}

}  // namespace

void register_memory_methods(MethodTable& table) {
  // Params are checked before the lock; each method then runs under one hold of it.
  // Every failure of a memory operation answers that operation's code (1000 USER_MEMORY_…),
  // and a note change or a resolve also reads the overview again.
  using C = ErrorCode;
  table.add<NoParams, records::MemoryOverview>("userMemory.read", {}, read);
  table.answers("userMemory.read", {C::user_memory_read_failed});
  table.add<ScopeParams, records::MemoryRootAnswer>("userMemory.open", {}, open);
  table.answers("userMemory.open", {C::user_memory_open_failed});
  table.add<ContextParams, records::MemoryContextAnswer>("userMemory.context", {}, context);
  table.answers("userMemory.context", {C::user_memory_settings_read_failed});
  table.add<ScopeParams, records::MemoryClearResult>("userMemory.clear", {}, clear);
  table.answers("userMemory.clear", {C::user_memory_clear_failed});
  table.add<NoParams, records::MemorySettingsAnswer>("userMemory.settings.get", {}, get_settings);
  table.answers("userMemory.settings.get", {C::user_memory_settings_read_failed});
  table.add<SettingsUpdateParams, records::MemorySettingsAnswer>("userMemory.settings.update", {}, update_settings);
  table.answers("userMemory.settings.update", {C::user_memory_settings_invalid, C::user_memory_settings_read_failed,
                                               C::user_memory_settings_write_failed});
  table.add<ScopeParams, records::MemoryNotesAnswer>("userMemory.notes.list", {}, list_notes);
  table.answers("userMemory.notes.list", {C::user_memory_read_failed});
  table.add<NoteParams, records::MemoryNoteAnswer>("userMemory.note.read", {}, read_note);
  table.answers("userMemory.note.read", {C::user_memory_read_failed});
  table.add<NoteSaveParams, records::MemoryNoteChanged>("userMemory.note.save", {}, save_note);
  table.answers("userMemory.note.save", {C::user_memory_write_failed, C::user_memory_read_failed});
  table.add<NoteParams, records::MemoryNoteChanged>("userMemory.note.delete", {}, delete_note);
  table.answers("userMemory.note.delete", {C::user_memory_write_failed, C::user_memory_read_failed});
  table.add<SuggestionListParams, records::MemorySuggestionsAnswer>("memorySuggestions.list", {}, list_suggestions);
  table.answers("memorySuggestions.list", {C::memory_suggestions_read_failed});
  table.add<SuggestionSaveParams, records::MemorySuggestionsSaved>("memorySuggestions.save", {}, save_suggestions);
  table.answers("memorySuggestions.save", {C::user_memory_settings_read_failed, C::memory_suggestions_write_failed});
  table.add<SuggestionResolveParams, records::MemorySuggestionResolved>("memorySuggestions.resolve", {}, resolve_suggestion);
  table.answers("memorySuggestions.resolve", {C::memory_suggestion_resolve_failed});
  for (const char* prefix : {"userMemory.", "memorySuggestions."})
    table.add_prefix(prefix, {.lock = Lock::not_taken},
                     [](Call&, const RawParams&) -> Reply { return std::unexpected(Error::invalid_params("unsupported memory method")); });
  table.answers("userMemory.", {ErrorCode::invalid_params});
  table.answers("memorySuggestions.", {ErrorCode::invalid_params});
}

}  // namespace host::rpc::memory_rpc
