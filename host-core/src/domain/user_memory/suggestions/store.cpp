/*
 * Takes a proposed note through admission, storage and the user's decision. A proposal is checked
 * against the settings and limits, compared with the stored suggestions, then put at the front of
 * the list; resolving one writes the note if it was accepted and marks the entry. Both paths load
 * the whole store, change it in memory, prune it and write it back, while listing sorts a loaded
 * copy and saves nothing. The order in the file matters, because pruning keeps the entries nearest
 * the front when it cuts pending ones.
 */
#include "domain/user_memory/suggestions/store.hpp"

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/memory_tool/note_name.hpp"
#include "domain/memory_tool/note_writer.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/whole_file.hpp"

namespace host::user_memory {
namespace {

using records::MemorySuggestion;

bool is_pending(const MemorySuggestion& s) { return s.status == "pending"; }

// Compares the timestamps as text, which follows time order as long as they share one layout and
// offset.
bool newer(const MemorySuggestion& a, const MemorySuggestion& b) { return a.createdAt > b.createdAt; }

// Trimmed text, or nothing when absent or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Unlike trimmed, this keeps surrounding spaces, and a text of spaces alone stays.
std::optional<std::string> unless_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? text : std::nullopt;
}

// The proposal as a suggestion to store, or nothing when it is not admitted. Reads no store.
std::optional<MemorySuggestion> admit(const std::string& data_dir, const records::UserMemorySettings& settings,
                                      const records::MemorySuggestionInput& in, fs::Filesystem& fs) {
  // Each scope answers to its own switch; a scope that is neither global nor project takes the
  // last branch and is refused.
  if (in.scope == "global" ? !settings.globalEnabled : in.scope == "project" ? !settings.projectEnabled : true)
    return std::nullopt;
  MemorySuggestion s;
  auto name = memory_tool::validate_note_name(in.name);
  if (!name) return std::nullopt;
  s.name = *name;
  s.content = std::string(base::trim(in.content));
  // Measured in bytes after trimming, so exactly 4096 bytes still pass.
  if (s.content.empty() || s.content.size() > kMaxSuggestionContentBytes) return std::nullopt;
  if (in.scope == "project") {
    const auto path = trimmed(in.projectPath);
    if (!path) return std::nullopt;
    // The key is derived from the path, so equal folders give equal ids for the duplicate test. A
    // global suggestion gets no projectId here.
    s.projectId = project_key_for_path(*path, fs);
  }
  s.sourceSignature = std::string(base::trim(in.sourceSignature));
  if (s.sourceSignature.empty()) return std::nullopt;
  // An over-long reuse text is dropped without refusing the proposal, unlike over-long content.
  if (auto reuse = trimmed(in.reuse); reuse && reuse->size() <= kMaxReuseBytes) s.reuse = reuse;
  const std::string mode = in.mode ? std::string(base::trim(*in.mode)) : std::string();
  if (mode == "append") {
    // Only this mode is recorded; resolving treats whatever is not "append" as replace.
    s.mode = "append";
  } else if (mode.empty() || mode == "replace") {
    // A whole-note proposal never overwrites a note that is already there.
    if (auto folder = resolve_scope_dir(data_dir, in.scope, s.projectId);
        folder && fs.stat(join(*folder, s.name), false).exists)
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  s.sessionId = in.sessionId;
  s.turnId = unless_empty(in.turnId);
  s.modelKey = unless_empty(in.modelKey);
  s.scope = in.scope;
  s.status = "pending";
  return s;
}

// The record's members in declaration order, the order the file keeps.
template <records::Record R>
nlohmann::ordered_json in_declaration_order(const R& record) {
  // nlohmann::json sorts its members by name, so they are copied one by one into an ordered object
  // following the record's field list. Fields the encoding left out stay out.
  const nlohmann::json value = records::encode(record);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (std::string_view name : records::field_names<R>())
    if (auto it = value.find(std::string(name)); it != value.end()) out[std::string(name)] = nlohmann::ordered_json(*it);
  return out;
}

std::string store_text(const records::SuggestionStore& store) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : store.suggestions) list.push_back(in_declaration_order(s));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = store.version;
  out["suggestions"] = std::move(list);
  return out.dump(2);
}

}  // namespace

std::string now_rfc3339() { return base::format_rfc3339_ms(base::now_ms()); }

Result<records::SuggestionStore> load_suggestion_store(const std::string& data_dir, fs::Filesystem& fs) {
  const std::string file = join(data_dir, kSuggestionFile);
  auto bytes = fs.read_file(file);
  if (!bytes) {
    // Only a missing file counts as an empty store. Other read failures are returned, since a save
    // on top of an assumed empty store would lose the stored suggestions.
    if (fs::is_not_found(bytes.error())) return records::SuggestionStore{1, {}};
    return std::unexpected(with_context(bytes.error(), "read " + file));
  }
  auto store = records::parse_suggestion_store(*bytes);
  if (!store) {
    Error e("parse " + file);
    e.causes.push_back(std::move(store.error()));
    return std::unexpected(std::move(e));
  }
  return std::move(*store);
}

Status save_suggestion_store(const std::string& data_dir, const records::SuggestionStore& store, fs::Filesystem& fs) {
  if (auto st = fs::create_dirs(fs, data_dir); !st) return st;
  const std::string text = store_text(store);
  const std::string file = join(data_dir, kSuggestionFile);
  if (auto st = replace_whole_file(fs, file, text); !st) return std::unexpected(whole_file_error(st.error()));
  return {};
}

void prune_suggestion_store(records::SuggestionStore& store, std::int64_t now_ms) {
  std::erase_if(store.suggestions, [&](const MemorySuggestion& s) {
    // Age does not remove a pending suggestion; only the count limit below can.
    if (is_pending(s)) return false;
    const auto resolved = s.resolvedAt ? base::try_parse_rfc3339_ms(*s.resolvedAt) : std::nullopt;
    // A resolved entry without a readable time is dropped as well. At exactly 30 days (30 * 24 *
    // 3600 * 1000 = 2592000000 ms) an entry goes, one millisecond earlier it stays.
    return !resolved || *resolved <= now_ms - kResolvedRetentionMs;
  });
  if (store.suggestions.size() <= kMaxStoredSuggestions) return;
  std::vector<MemorySuggestion> pending, others;
  for (auto& s : store.suggestions) (is_pending(s) ? pending : others).push_back(std::move(s));
  // New entries are inserted at the front, so the cut keeps the latest ones. It also holds pending
  // at 30 or fewer, which keeps the subtraction from 200 below from wrapping.
  if (pending.size() > kMaxPendingSuggestions) pending.resize(kMaxPendingSuggestions);
  std::ranges::stable_sort(others, newer);
  // With 30 pending and 180 resolved, the 170 most recently created resolved ones stay.
  others.resize(std::min(others.size(), kMaxStoredSuggestions - pending.size()));
  store.suggestions = std::move(pending);
  store.suggestions.insert(store.suggestions.end(), std::make_move_iterator(others.begin()),
                           std::make_move_iterator(others.end()));
}

Result<std::vector<MemorySuggestion>> save_memory_suggestions(const std::string& data_dir,
                                                              const records::UserMemorySettings& settings,
                                                              const records::MemorySuggestionInput& input,
                                                              fs::Filesystem& fs) {
  auto suggestion = admit(data_dir, settings, input, fs);
  if (!suggestion) return std::vector<MemorySuggestion>{};
  auto store = load_suggestion_store(data_dir, fs);
  if (!store) return std::unexpected(store.error());
  // Looks at entries of every status, so a dismissed note is not stored again while its entry is
  // kept. The mode is not compared.
  const bool duplicate = std::ranges::any_of(store->suggestions, [&](const MemorySuggestion& s) {
    return s.scope == suggestion->scope && s.projectId == suggestion->projectId && s.name == suggestion->name &&
           s.content == suggestion->content;
  });
  // Checked before inserting: with 29 pending the new one is stored as the thirtieth, with 30 it
  // is turned away.
  if (duplicate || std::ranges::count_if(store->suggestions, is_pending) >=
                       static_cast<std::ptrdiff_t>(kMaxPendingSuggestions))
    return std::vector<MemorySuggestion>{};
  suggestion->id = base::new_random_uuid();
  suggestion->createdAt = now_rfc3339();
  store->suggestions.insert(store->suggestions.begin(), *suggestion);
  // Cannot drop the suggestion just added, as it is pending and stands first.
  prune_suggestion_store(*store, base::now_ms());
  if (auto st = save_suggestion_store(data_dir, *store, fs); !st) return std::unexpected(st.error());
  return std::vector<MemorySuggestion>{std::move(*suggestion)};
}

Result<std::vector<MemorySuggestion>> list_memory_suggestions(const std::string& data_dir,
                                                              const std::optional<std::string>& status,
                                                              fs::Filesystem& fs) {
  auto store = load_suggestion_store(data_dir, fs);
  if (!store) return std::unexpected(store.error());
  std::vector<MemorySuggestion> out;
  for (auto& s : store->suggestions)
    if (!status || s.status == *status) out.push_back(std::move(s));
  // Entries created at the same time keep their order from the file.
  std::ranges::stable_sort(out, [](const MemorySuggestion& a, const MemorySuggestion& b) {
    if (is_pending(a) != is_pending(b)) return is_pending(a);
    return newer(a, b);
  });
  return out;
}

Result<ResolvedSuggestion> resolve_memory_suggestion(const std::string& data_dir, std::string_view id,
                                                     std::string_view status,
                                                     const std::vector<MemoryProjectRef>& projects,
                                                     fs::Filesystem& fs) {
  if (status != "accepted" && status != "dismissed") return fail("invalid suggestion status");
  auto store = load_suggestion_store(data_dir, fs);
  if (!store) return std::unexpected(store.error());
  auto it = std::ranges::find_if(store->suggestions, [&](const MemorySuggestion& s) { return s.id == id; });
  if (it == store->suggestions.end()) return fail("memory suggestion not found");
  // Accepting an entry already marked accepted therefore cannot append its content twice, and a
  // dismissed entry cannot be accepted later.
  if (!is_pending(*it)) return ResolvedSuggestion{*it, std::nullopt};

  ResolvedSuggestion out;
  if (status == "accepted") {
    const auto mode = it->mode == "append" ? memory_tool::WriteMode::append : memory_tool::WriteMode::replace;
    // Written before the status changes, so a failed write returns early and leaves the suggestion
    // pending in the file.
    auto written = memory_tool::write_memory_note(data_dir, it->scope, it->projectId, it->name, it->content, mode, fs);
    if (!written) return std::unexpected(std::move(written.error()).context("write accepted memory suggestion"));
    auto snapshot = read_overview(data_dir, projects, fs);
    if (!snapshot)
      return std::unexpected(std::move(snapshot.error()).context("snapshot after accepting memory suggestion"));
    out.snapshot = std::move(*snapshot);
  }
  it->status = std::string(status);
  it->resolvedAt = now_rfc3339();
  // Copied before pruning, which may move or remove entries and so invalidate the iterator.
  out.suggestion = *it;
  prune_suggestion_store(*store, base::now_ms());
  if (auto st = save_suggestion_store(data_dir, *store, fs); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace host::user_memory
