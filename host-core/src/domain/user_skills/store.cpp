#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "core/base/case.hpp"
#include "core/base/fork_join.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_skills/document_reads.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

using agent_capabilities::kSkillsKind;
using records::UserSkill;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::string_view t = base::trim(text);
  return std::string(t.substr(0, base::prefix_bytes(t, max)));
}


// `skill_of` gives the record of an element, so listings that carry more than records sort alike.
template <typename T, typename SkillOf>
void sort_by_name(std::vector<T>& items, bool by_id, SkillOf skill_of) {
  // Each name is lower-cased once, not once per comparison.
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(base::lower_full(skill_of(item).name), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first || !by_id) return a.first < b.first;
    return skill_of(a.second).id < skill_of(b.second).id;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) items[i] = std::move(keyed[i].second);
}

void sort_by_name(std::vector<UserSkill>& skills, bool by_id) {
  sort_by_name(skills, by_id, [](const UserSkill& s) -> const UserSkill& { return s; });
}

// The document a name of the folder holds: a ".md" file by its name, else the SKILL.md a
// folder would hold (which tells a folder too, links followed), from one look at each. Only a
// folder named like a document takes two.
std::optional<DocumentToRead> document_of(const std::string& dir, const std::string& name, fs::Filesystem& fs) {
  const std::string path = dir + "/" + name;
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && base::ascii_iequal(std::string_view(name).substr(dot + 1), "md")) {
    const fs::FileInfo info = fs.stat(path);
    if (info.is_file) return DocumentToRead{path, agent_capabilities::stamp_of(info)};
    if (!info.is_dir) return std::nullopt;
  }
  std::string doc = path + "/SKILL.md";
  if (const fs::FileInfo info = fs.stat(doc); info.is_file)
    return DocumentToRead{std::move(doc), agent_capabilities::stamp_of(info)};
  return std::nullopt;
}

// What one name of the folder tells before the level's ids are known: the document it holds,
// whether that could be read and, for one that makes a skill, the skill's name, id and
// description.
struct Scanned {
  std::optional<DocumentToRead> document;
  bool read = false;
  agent_capabilities::SkillDocumentFacts facts;
  // The record as the level lists it, made on the reading thread, where the state is only
  // read meanwhile; an empty id: not a skill.
  UserSkill skill;
  std::size_t taken = 0;
};

// What the level's state tells of the skills, and the record they make.
struct LevelContext {
  const State& state;
  CapabilityLevel level;
  const ProjectPath& record_project;
  const ProjectPath& context;
  const std::string& dir;
};

// Names per thread: below this a thread costs more than the looks and reads it takes on. A
// caller that takes the texts does more with each, so it gets a thread for fewer. Reading a
// level of large documents is mostly the kernel's copy out of the page cache, which one
// thread cannot drive at the memory's speed: up to eight share it.
constexpr std::size_t kListedNamesPerThread = 16;
constexpr std::size_t kTakenNamesPerThread = 12;
constexpr unsigned kMaxListThreads = 8;
constexpr unsigned kMaxTakeThreads = 8;

agent_capabilities::SkillDocumentFacts facts_of(std::string_view text, const agent_capabilities::FrontMatterView& fm,
                                                const std::string& path) {
  agent_capabilities::SkillDocumentFacts facts;
  facts.size = text.size();
  if (fm.body.empty()) return facts;
  auto name_field = fm.fields.find("name");
  std::string name = truncate_chars(
      name_field != fm.fields.end() ? name_field->second : agent_capabilities::derive_skill_name_from_path(path), 120);
  if (name.empty()) return facts;
  std::string id = agent_capabilities::capability_id_from_name_or_path(name, path, agent_capabilities::kMaxIdLength);
  if (!agent_capabilities::is_valid_capability_id(id, agent_capabilities::kMaxIdLength)) return facts;
  if (auto d = fm.fields.find("description"); d != fm.fields.end()) {
    std::string cut = truncate_chars(d->second, 400);
    if (!cut.empty()) facts.description = std::move(cut);
  }
  facts.sort_key = base::lower_full(name);
  facts.name = std::move(name);
  facts.id = std::move(id);
  return facts;
}

void make_record(const agent_capabilities::SkillDocumentFacts& facts, const DocumentToRead& candidate,
                 const LevelContext& level, UserSkill& s) {
  s.description = facts.description;
  s.group = agent_capabilities::find_skill_group(level.state.skill_groups, level.level, facts.id, level.record_project);
  s.enabled = agent_capabilities::is_enabled(level.state.skills, kSkillsKind, level.level, facts.id, level.context);
  s.name = facts.name;
  s.id = facts.id;
  s.level = std::string(agent_capabilities::level_text(level.level));
  s.projectPath = level.record_project;
  s.scope.mode = level.level == CapabilityLevel::global ? records::ActivationMode::global : records::ActivationMode::projects;
  if (level.record_project) s.scope.projects.push_back(*level.record_project);
  s.source = "imported";
  s.path = base::path_text(candidate.path);
  s.sizeBytes = facts.size;
  s.updatedAt = agent_capabilities::modified_at_text(candidate.stamp.mtime_ns);
  s.createdAt = s.updatedAt;
}

void scan(const std::string& entry, std::string& buffer, const TakeDocument* take, const LevelContext& level,
          fs::Filesystem& fs, Scanned& out) {
  out.document = document_of(level.dir, entry, fs);
  if (!out.document) return;
  const DocumentToRead& candidate = *out.document;
  // A caller that takes the texts needs them read.
  const auto* known = take ? nullptr : level.state.skill_documents.find(level.dir, candidate.path, candidate.stamp);
  if (known) {
    out.read = true;
    out.facts = *known;
    if (!out.facts.id.empty()) make_record(out.facts, candidate, level, out.skill);
    return;
  }
  if (!read_document_into(candidate, kMaxDocumentBytes, fs, buffer)) return;
  out.read = true;
  const std::string_view text(buffer);
  const auto fm = agent_capabilities::scan_front_matter(text);
  out.facts = facts_of(text, fm, candidate.path);
  if (out.facts.id.empty()) return;
  make_record(out.facts, candidate, level, out.skill);
  if (take) out.taken = (*take)(out.skill, text, static_cast<std::size_t>(fm.body.data() - text.data()), fm.body.size());
}

// What this listing read and may trust next time; a listing that took the texts leaves the
// memo as it was.
void remember(State& state, const std::string& dir, const std::vector<Scanned>& scanned, std::int64_t looked_ns) {
  agent_capabilities::DocumentMemo::Folder kept;
  for (const Scanned& doc : scanned)
    if (doc.document && doc.read && state.skill_documents.keeps(doc.document->stamp, looked_ns))
      kept[doc.document->path] = {doc.document->stamp, doc.facts};
  state.skill_documents.replace(dir, std::move(kept));
}

// Lists one level; with `take` each document's text goes to it.
Result<std::vector<ListedDocument>> list_level(State& state, CapabilityLevel level, const ProjectPath& project,
                                               const ProjectPath& context, const TakeDocument* take,
                                               fs::Filesystem& fs) {
  auto dir = agent_capabilities::resolve_capability_dir(level, project, "skills");
  if (!dir) return std::unexpected(dir.error());
  ProjectPath record_project;
  if (level == CapabilityLevel::project) record_project = agent_capabilities::path_to_slash_string(*project);
  bool complete = true;
  std::vector<std::string> names;
  if (auto listed = fs.list_names(*dir))
    names = std::move(*listed);
  else  // missing lists as empty; anything else that exists but cannot be listed is incomplete
    complete = fs::is_not_found(listed.error());
  // One reader reads in name order, so what it meets is the same from one listing to the next.
  std::sort(names.begin(), names.end());
  // Each name is looked at, and its document read and scanned, on a few threads once there are
  // enough, each thread into one buffer of its own that it reuses.
  std::vector<Scanned> scanned(names.size());
  const std::int64_t looked_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  std::atomic<std::size_t> next{0};
  const unsigned threads = take ? base::threads_for(names.size(), kTakenNamesPerThread, kMaxTakeThreads)
                                : base::threads_for(names.size(), kListedNamesPerThread, kMaxListThreads);
  const LevelContext level_context{state, level, record_project, context, *dir};
  base::run_parts(threads, [&](unsigned) {
    std::string buffer;
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();)
      scan(names[i], buffer, take, level_context, fs, scanned[i]);
  });
  if (!take) remember(state, *dir, scanned, looked_ns);
  // The records are made here, in the documents' path order.
  std::vector<Scanned*> found;
  for (auto& doc : scanned)
    if (doc.document) found.push_back(&doc);
  std::sort(found.begin(), found.end(),
            [](const Scanned* a, const Scanned* b) { return a->document->path < b->document->path; });

  std::vector<ListedDocument> made;
  std::vector<std::string> keys;  // each one's name lower-cased
  made.reserve(found.size());
  keys.reserve(found.size());
  std::set<std::string> ids;
  for (Scanned* each : found) {
    Scanned& doc = *each;
    if (!doc.read) {
      complete = false;
      continue;
    }
    if (doc.skill.id.empty() || !ids.insert(doc.skill.id).second) continue;
    keys.push_back(std::move(doc.facts.sort_key));
    made.push_back({std::move(doc.skill), doc.taken});
  }
  if (complete) {
    if (auto st = agent_capabilities::prune_state_entries(state.skills, kSkillsKind, level, project, ids, fs); !st)
      return std::unexpected(st.error());
    if (auto st = agent_capabilities::prune_group_entries(state.skill_groups, level, project, ids, fs); !st)
      return std::unexpected(st.error());
  }
  // By name, then id, as sort_by_name orders them; an order of places is sorted, so each record
  // moves once.
  std::vector<std::size_t> order(made.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return made[a].skill.id < made[b].skill.id;
  });
  std::vector<ListedDocument> out;
  out.reserve(made.size());
  for (std::size_t i : order) out.push_back(std::move(made[i]));
  return out;
}

Result<std::optional<UserSkill>> find_in(State& state, std::string_view id, CapabilityLevel level,
                                         const ProjectPath& project, const ProjectPath& context, fs::Filesystem& fs) {
  auto listed = list_skills(state, level, project, context, fs);
  if (!listed) return std::unexpected(listed.error());
  for (auto& s : *listed)
    if (s.id == id) return std::move(s);
  return std::nullopt;
}

CapabilityLevel record_level(const UserSkill& s) {
  return s.level && *s.level == "project" ? CapabilityLevel::project : CapabilityLevel::global;
}

}  // namespace

Result<std::optional<std::string>> validate_group_name(std::string_view group) {
  std::string name(base::trim(group));
  if (name.empty()) return std::nullopt;
  if (base::count_chars(name) > 40) return invalid("group exceeds 40 characters");
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 1;
    const char32_t cp = base::decode_at(name, i, len);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return invalid("group contains control characters");
    i += len;
  }
  return name;
}

std::string render_skill_document(std::string_view name, const std::optional<std::string>& description,
                                  std::string_view body) {
  auto one_line = [](std::string_view t) {
    std::string s(t);
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  };
  std::string out = "---\nname: " + one_line(name) + "\n";
  if (description && !base::trim(*description).empty()) out += "description: " + one_line(*description) + "\n";
  out += "---\n\n";
  out += base::trim(body);
  out += '\n';
  return out;
}

Result<std::vector<UserSkill>> list_skills(State& state, CapabilityLevel level, const ProjectPath& project,
                                           const ProjectPath& context, fs::Filesystem& fs) {
  auto listed = list_level(state, level, project, context, nullptr, fs);
  if (!listed) return std::unexpected(listed.error());
  std::vector<UserSkill> out;
  out.reserve(listed->size());
  for (auto& l : *listed) out.push_back(std::move(l.skill));
  return out;
}

Result<std::vector<ListedDocument>> list_skill_documents(State& state, CapabilityLevel level,
                                                         const ProjectPath& project, const ProjectPath& context,
                                                         const TakeDocument& take, fs::Filesystem& fs) {
  return list_level(state, level, project, context, &take, fs);
}

Result<std::vector<UserSkill>> list_active_skills(State& state, const ProjectPath& project, fs::Filesystem& fs) {
  ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  auto result = list_skills(state, CapabilityLevel::global, std::nullopt, context, fs);
  if (!result) return result;
  if (project) {
    auto local = list_skills(state, CapabilityLevel::project, project, context, fs);
    if (!local) return local;
    for (auto& p : *local) {
      std::erase_if(*result, [&](const UserSkill& g) { return g.id == p.id || base::ascii_iequal(g.name, p.name); });
      if (p.enabled) result->push_back(std::move(p));
    }
  }
  std::erase_if(*result, [](const UserSkill& s) { return !s.enabled; });
  sort_by_name(*result, false);
  return result;
}

Result<std::optional<UserSkill>> find_skill(State& state, std::string_view id, LevelChoice level,
                                            const ProjectPath& project, fs::Filesystem& fs) {
  ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  if (level) return find_in(state, id, *level, *level == CapabilityLevel::project ? project : std::nullopt, context, fs);
  if (project) {
    auto local = find_in(state, id, CapabilityLevel::project, project, context, fs);
    if (!local || *local) return local;
  }
  return find_in(state, id, CapabilityLevel::global, std::nullopt, context, fs);
}

Result<std::optional<SkillWithBody>> read_skill_document(State& state, std::string_view id, LevelChoice level,
                                                         const ProjectPath& project, fs::Filesystem& fs) {
  auto found = find_skill(state, id, level, project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto body = read_listed_skill_body(**found, fs);
  if (!body) return std::unexpected(body.error());
  return SkillWithBody{std::move(**found), std::move(*body)};
}

Result<std::string> read_listed_skill_body(const UserSkill& skill, fs::Filesystem& fs) {
  auto text = fs.read_file(skill.path);
  if (!text) return std::unexpected(text.error());
  if (text->size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  return agent_capabilities::parse_front_matter(*text).body;
}

Result<std::optional<UserSkill>> set_skill_enabled(State& state, std::string_view id, bool enabled, CapabilityLevel level,
                                                   const ProjectPath& project, fs::Filesystem& fs) {
  auto found = find_skill(state, id, level, project, fs);
  if (!found || !*found) return found;
  auto lvl = agent_capabilities::parse_level((*found)->level.value_or("global"));
  if (!lvl) return std::unexpected(lvl.error());
  const ProjectPath path = project ? project : (*found)->projectPath;
  if (auto st = agent_capabilities::set_enabled_state(state.skills, kSkillsKind, *lvl, (*found)->id, path, enabled, fs); !st)
    return std::unexpected(st.error());
  return find_skill(state, (*found)->id, *lvl, path, fs);
}

Result<std::string> set_builtin_skill_enabled(State& state, std::string_view id, bool enabled, fs::Filesystem& fs) {
  const std::string trimmed(base::trim(id));
  auto part_ok = [](std::string_view p) {
    if (p.empty() || p.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    return alnum(p[0]) && std::all_of(p.begin(), p.end(), [&](char c) { return alnum(c) || c == '-'; });
  };
  const auto slash = trimmed.find('/');
  if (slash == std::string::npos || !part_ok(std::string_view(trimmed).substr(0, slash)) ||
      !part_ok(std::string_view(trimmed).substr(slash + 1)))
    return invalid("invalid builtin skill id");
  if (auto st = agent_capabilities::set_enabled_state(state.skill_builtins, agent_capabilities::kSkillBuiltinsKind,
                                                      CapabilityLevel::global, trimmed, std::nullopt, enabled, fs);
      !st)
    return std::unexpected(st.error());
  return trimmed;
}

Result<std::optional<UserSkill>> set_skill_group(State& state, std::string_view id, std::string_view group,
                                                 LevelChoice level, const ProjectPath& project, fs::Filesystem& fs) {
  auto found = find_skill(state, id, level, project, fs);
  if (!found || !*found) return found;
  const CapabilityLevel lvl = record_level(**found);
  auto name = validate_group_name(group);
  if (!name) return std::unexpected(name.error());
  if (auto st = agent_capabilities::set_skill_group(state.skill_groups, lvl, (*found)->id, (*found)->projectPath, *name, fs);
      !st)
    return std::unexpected(st.error());
  return find_skill(state, (*found)->id, lvl, (*found)->projectPath, fs);
}

}  // namespace host::user_skills
