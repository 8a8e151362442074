
#include <algorithm>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unordered_set>

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/internal.hpp"
#include "stores/db/project_paths.hpp"
#include "core/records/json_reader.hpp"

namespace host::db::project_groups {
namespace {

using repositories::normalize_project_path;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Whether the UTF-8 text holds a C0 or C1 control character.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_control(b)) return true;
      ++i;
      continue;
    }
    // C1 controls are the two-byte sequences C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
    ++i;
  }
  return false;
}

bool blank(std::string_view s) { return base::trim(s).empty(); }

std::string lowered(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::optional<RemoteProjectHost> host_from_remote_member(const nlohmann::json& remote) {
  auto text_member = [&](const char* key) {
    auto it = remote.find(key);
    if (it == remote.end() || !it->is_string()) return std::string();
    return std::string(base::trim(it->get_ref<const std::string&>()));
  };
  RemoteProjectHost host{text_member("hostKey"), text_member("path"), std::nullopt, std::nullopt};
  if (host.hostKey.empty() || host.path.empty()) return std::nullopt;
  return host;
}

}  // namespace

namespace detail {

Result<std::optional<ProjectGroupRecord>> find_group(DbConnection& db, std::string_view id) {
  auto groups = list_project_groups(db);
  if (!groups) return std::unexpected(groups.error());
  for (auto& g : *groups) {
    if (g.id == id) return std::optional<ProjectGroupRecord>(std::move(g));
  }
  return std::optional<ProjectGroupRecord>();
}

Result<ProjectGroupRecord> require_group(DbConnection& db, std::string_view id) {
  auto found = find_group(db, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("project group not found");
  return std::move(**found);
}

Status write_group(DbConnection& db, const ProjectGroupRecord& group) {
  return repositories::kv_put(db, kGroupsNamespace, group.id, records::serialize_project_group_record(group));
}

Result<std::string> new_group_id() {
  auto id = base::try_random_uuid();
  if (!id) return fail("random source unavailable for a project group id");
  return std::move(*id);
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace detail

Result<std::vector<ProjectGroupRecord>> list_stored_groups(DbConnection& db) {
  auto texts = db.query_all("SELECT value_json FROM kv WHERE ns = ?1 ORDER BY key",
                            [](const Row& r) { return r.text(0); }, kGroupsNamespace);
  if (!texts) return std::unexpected(texts.error());
  std::vector<ProjectGroupRecord> out;
  out.reserve(texts->size());
  for (const auto& text : *texts) {
    auto group = parse_stored_group(text);
    if (!group) return std::unexpected(group.error());
    out.push_back(std::move(*group));
  }
  return out;
}

Result<ProjectGroupRecord> parse_stored_group(std::string_view text) {
  auto value = records::parse_json(text);
  if (!value) return fail(value.error());
  std::optional<nlohmann::json> remote;
  if (value->is_object()) {
    if (auto it = value->find("remote"); it != value->end()) remote = *it;
  }
  auto decoded = records::deserialize_project_group_record(*value);
  if (!decoded) return fail(decoded.error());
  ProjectGroupRecord group = std::move(*decoded);
  if (blank(group.id) || blank(group.name)) return fail("project group record is missing an id or name");
  if (group.roots.empty() || blank(group.primaryPath)) {
    return fail("project group record must contain a primary root");
  }
  if (group.roots.front().path != group.primaryPath) return fail("project group primary root must be first");
  // Older documents carried one binding as "remote"; it reads as the only host.
  if (group.hosts.empty() && remote && remote->is_object()) {
    if (auto host = host_from_remote_member(*remote)) {
      if (auto ok = validate_remote_project_host(*host); !ok) return std::unexpected(ok.error());
      group.hosts.push_back(std::move(*host));
    }
  }
  if (!group.hosts.empty()) {
    group.category = ProjectCategory::remote;
    for (const auto& host : group.hosts) {
      if (auto ok = validate_remote_project_host(host); !ok) return std::unexpected(ok.error());
    }
  }
  return group;
}

ProjectGroupRecord make_legacy_group(const repositories::ProjectRecord& project) {
  ProjectGroupRecord g;
  g.id = "legacy:" + project.path;
  g.name = project.name;
  g.primaryPath = project.path;
  g.roots = {ProjectGroupRoot{project.path, project.name, 0}};
  g.createdAt = project.created_at;
  g.updatedAt = project.last_opened_at;
  g.lastOpenedAt = project.last_opened_at;
  g.pinned = project.pinned;
  g.legacy = true;
  return g;
}

Result<std::vector<ProjectGroupRecord>> list_project_groups(DbConnection& db) {
  auto projects = repositories::list_projects(db);
  if (!projects) return std::unexpected(projects.error());
  auto stored = list_stored_groups(db);
  if (!stored) return std::unexpected(stored.error());

  std::unordered_set<std::string> claimed;
  std::vector<ProjectGroupRecord> out;
  out.reserve(stored->size() + projects->size());
  for (auto& group : *stored) {
    for (const auto& root : group.roots) {
      auto path = normalize_project_path(root.path);
      if (!path) return fail("project group root path must not be blank");
      claimed.insert(std::move(*path));
    }
    for (const auto& detached : group.detachedPaths) {
      if (auto path = normalize_project_path(detached)) claimed.insert(std::move(*path));
    }
    out.push_back(std::move(group));
  }
  for (const auto& project : *projects) {
    if (!claimed.contains(project.path)) out.push_back(make_legacy_group(project));
  }

  std::vector<std::pair<std::string, ProjectGroupRecord>> keyed;
  keyed.reserve(out.size());
  for (auto& g : out) {
    std::string key = lowered(g.name);
    keyed.emplace_back(std::move(key), std::move(g));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.pinned != b.second.pinned) return a.second.pinned;
    if (a.second.lastOpenedAt != b.second.lastOpenedAt) return a.second.lastOpenedAt > b.second.lastOpenedAt;
    return a.first < b.first;
  });
  out.clear();
  for (auto& [key, g] : keyed) out.push_back(std::move(g));
  return out;
}

Result<std::optional<GroupNameAndCategory>> get_project_group(DbConnection& db, std::string_view id) {
  auto group = detail::find_group(db, base::trim(id));
  if (!group) return std::unexpected(group.error());
  if (!*group) return std::optional<GroupNameAndCategory>();
  return std::optional<GroupNameAndCategory>(GroupNameAndCategory{(*group)->name, (*group)->category});
}

Result<std::optional<ProjectGroupRecord>> get_project_group_for_host_task(DbConnection& db, std::string_view id) {
  return detail::find_group(db, id);
}

Result<std::optional<ProjectGroupRecord>> find_group_for_path(DbConnection& db, std::string_view path) {
  auto normalized = normalize_project_path(path);
  if (!normalized) return std::optional<ProjectGroupRecord>();
  auto groups = list_project_groups(db);
  if (!groups) return std::unexpected(groups.error());
  for (auto& g : *groups) {
    for (const auto& root : g.roots) {
      if (root.path == *normalized) return std::optional<ProjectGroupRecord>(std::move(g));
    }
  }
  return std::optional<ProjectGroupRecord>();
}

Result<std::optional<ProjectGroupRecord>> find_stored_group_for_path(DbConnection& db, std::string_view path) {
  auto group = find_group_for_path(db, path);
  if (group && *group && (*group)->legacy) return std::optional<ProjectGroupRecord>();
  return group;
}

Result<bool> group_contains_path(DbConnection& db, std::string_view id, std::string_view path) {
  auto group = detail::find_group(db, base::trim(id));
  if (!group) return std::unexpected(group.error());
  if (!*group) return false;
  auto normalized = normalize_project_path(path);
  if (!normalized) return false;
  return std::ranges::any_of((*group)->roots, [&](const ProjectGroupRoot& r) { return r.path == *normalized; });
}

std::vector<ProjectGroupRoot> build_group_roots(const std::vector<std::string>& paths, std::int64_t first_position) {
  std::vector<ProjectGroupRoot> roots;
  roots.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    roots.push_back(ProjectGroupRoot{paths[i], repositories::project_name_for(paths[i]),
                                     first_position + static_cast<std::int64_t>(i)});
  }
  return roots;
}

Status validate_remote_project_host(const RemoteProjectHost& host) {
  if (blank(host.hostKey) || host.hostKey.size() > 200 || host.hostKey.find(':') != std::string::npos ||
      has_control(host.hostKey)) {
    return fail("invalid remote project host");
  }
  if (!host.path.empty()) {
    if (host.path.front() != '/' || host.path.size() > 4096 || has_control(host.path)) {
      return fail("invalid remote project host path");
    }
  } else if (!host.hostProjectId || blank(*host.hostProjectId)) {
    return fail("remote project host requires a path or a host project id");
  }
  if (host.hostProjectId) {
    const auto& id = *host.hostProjectId;
    if (blank(id) || id.size() > 256 || has_control(id)) return fail("invalid host project id");
  }
  return {};
}

nlohmann::json serialize_remote_project_host(const RemoteProjectHost& host) { return records::encode(host); }

std::expected<std::size_t, std::string> visit_remote_project_host_field(std::string_view name) {
  const auto names = records::field_names<RemoteProjectHost>();
  std::size_t i = records::key_index<RemoteProjectHost>(name);
  if (i < names.size()) return i;
  return std::unexpected(records::unknown_field(name, names));
}

nlohmann::json serialize_remote_workspace(std::string_view host_key, std::string_view path) {
  return nlohmann::json{{"host_key", std::string(host_key)}, {"path", std::string(path)}};
}

}  // namespace host::db::project_groups
