/*
 * Measures memory folders and reports them as one snapshot, with the global scope first and then
 * the projects that hold files. A recursive walk yields counts, sizes and the latest change; a
 * summary is made from that for each scope, and the overview collects the summaries. Clearing a
 * scope moves its folder aside, puts an empty one in its place and deletes the old tree, then
 * takes a new snapshot for the caller.
 */
#include "domain/user_memory/overview.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include "core/base/case.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "domain/user_memory/notes.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory/settings.hpp"

namespace host::user_memory {
namespace {

// Compares with the room left before adding, so the test itself cannot overflow: with 5 left below
// the maximum, adding 10 gives the maximum instead of wrapping to 4.
void add_saturating(std::uint64_t& total, std::uint64_t more) {
  total = more > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                    : total + more;
}

void take_later(std::optional<std::int64_t>& latest, std::int64_t t) {
  if (!latest || t > *latest) latest = t;
}

// Leaves counts, size and time at their defaults; a missing, an empty and a linked folder all show
// up this way.
records::MemoryScopeSummary empty_summary(std::string_view scope, const std::optional<std::string>& project_id,
                                          const std::optional<std::string>& project_path, const std::string& title,
                                          const std::string& folder) {
  records::MemoryScopeSummary s;
  s.scope = std::string(scope);
  s.projectId = project_id;
  s.projectPath = project_path;
  s.title = title;
  s.rootPath = base::path_text(folder);
  return s;
}

// A folder name such as "-home-me-app" shows as its last piece, "app".
std::string title_from_key(const std::string& key) {
  // Keeps the last piece that is not empty, so "app--" gives "app", and a key made only of dashes
  // is returned whole.
  std::string last;
  std::size_t start = 0;
  while (start <= key.size()) {
    // When no dash is left, find gives npos, which is cut to the key's length. For "-home-me-app",
    // 12 characters long, the last round takes 9 to 12, "app", and start becomes 13, which ends
    // the loop.
    const auto dash = std::min(key.find('-', start), key.size());
    if (dash > start) last = key.substr(start, dash - start);
    start = dash + 1;
  }
  return last.empty() ? key : last;
}

}  // namespace

// Adds up a folder from the leaves upwards. The starting folder is not in its own directoryCount,
// and one subfolder that cannot be listed fails the whole measurement.
Result<MemoryTreeStats> measure_tree(const std::string& folder, int depth, fs::Filesystem& fs) {
  MemoryTreeStats stats;
  // Below the depth limit a folder counts as empty and not as an error; its parent still counts
  // the folder itself.
  if (depth > kMaxTreeDepth) return stats;
  // The folder's own time is the starting value, so a removal, which leaves no entry behind to
  // show it, can still move the latest change forward.
  if (const fs::FileInfo own = fs.stat(folder, false); own.exists) stats.latest_ms = own.mtime_ms;
  auto entries = fs.list_dir(folder);
  if (!entries) return std::unexpected(with_context(entries.error(), "read " + folder));
  for (const auto& entry : *entries) {
    // A link adds only its own time. It is neither counted nor entered, so a link back to a parent
    // cannot send the walk in circles.
    if (entry.is_symlink) {
      take_later(stats.latest_ms, entry.mtime_ms);
    } else if (entry.is_dir) {
      auto child = measure_tree(join(folder, entry.name), depth + 1, fs);
      if (!child) return child;
      // The 1 is the child folder itself. If a holds b and each has one file, b reports 0 folders
      // and 1 file, a reports 1 and 2, and the root ends with 2 and 2.
      stats.directoryCount += child->directoryCount + 1;
      stats.fileCount += child->fileCount;
      add_saturating(stats.sizeBytes, child->sizeBytes);
      if (child->latest_ms) take_later(stats.latest_ms, *child->latest_ms);
    } else {
      ++stats.fileCount;
      add_saturating(stats.sizeBytes, entry.size);
      take_later(stats.latest_ms, entry.mtime_ms);
    }
  }
  return stats;
}

// A folder that is missing, a link or not a folder is a success with an empty summary; only a
// folder that exists and cannot be measured is an error.
Result<records::MemoryScopeSummary> summarize_scope(std::string_view scope, const std::optional<std::string>& project_id,
                                                    const std::optional<std::string>& project_path,
                                                    const std::string& title, const std::string& folder,
                                                    fs::Filesystem& fs) {
  auto summary = empty_summary(scope, project_id, project_path, title, folder);
  const fs::FileInfo info = fs.stat(folder, false);
  if (!info.exists || !info.is_dir || info.is_symlink) return summary;
  auto stats = measure_tree(folder, 0, fs);
  if (!stats) return std::unexpected(stats.error());
  // Returns before the time is set, so an empty folder shows no updatedAt although measuring it
  // found the folder's own time.
  if (stats->fileCount == 0 && stats->directoryCount == 0) return summary;
  summary.fileCount = stats->fileCount;
  summary.directoryCount = stats->directoryCount;
  summary.sizeBytes = stats->sizeBytes;
  if (stats->latest_ms) summary.updatedAt = time_text(*stats->latest_ms);
  return summary;
}

Result<records::MemoryOverview> read_overview(const std::string& data_dir, const std::vector<MemoryProjectRef>& projects,
                                              fs::Filesystem& fs) {
  records::MemoryOverview overview;
  auto global = summarize_scope("global", std::nullopt, std::nullopt, "Global memory", join(data_dir, "memory"), fs);
  if (!global) return std::unexpected(global.error());
  // A linked scope folder is shown empty: nothing is read through a link.
  if (!check_scope_links(data_dir, join(data_dir, "memory"), fs))
    global = empty_summary("global", std::nullopt, std::nullopt, "Global memory", join(data_dir, "memory"));
  overview.global = std::move(*global);

  // Keyed by project folder name. The map's key order is also what decides between projects with
  // equal titles after the stable sort below.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> known;
  // The caller's projects go in first, so their titles and paths win over those derived from disk.
  // If a key is given twice, the later one stays.
  for (const auto& p : projects) known[p.key] = {p.title, p.projectPath};
  if (auto entries = fs.list_dir(join(data_dir, "projects"))) {
    for (const auto& entry : *entries) {
      if (!entry.is_dir || entry.is_symlink || entry.name.empty() || entry.name.starts_with('.')) continue;
      if (known.contains(entry.name) || !fs.stat(memory_dir(data_dir, entry.name)).is_dir) continue;
      // A project found only on disk has no known path, and its title is derived from the folder
      // name.
      known[entry.name] = {title_from_key(base::path_text(entry.name)), std::nullopt};
    }
  }
  for (const auto& [key, named] : known) {
    const std::string folder = memory_dir(data_dir, key);
    // A project behind a link is left out entirely, unlike the global scope, which must be present
    // and is shown empty.
    if (!check_scope_links(data_dir, folder, fs)) continue;
    auto summary = summarize_scope("project", key, named.second, named.first, folder, fs);
    // One project that cannot be measured fails the whole overview.
    if (!summary) return std::unexpected(summary.error());
    // Folders alone are not enough: a project with only empty subfolders does not appear.
    if (summary->fileCount > 0) overview.projects.push_back(std::move(*summary));
  }
  // Sorts without regard to case, then by the exact text, so "App" comes before "app" and both
  // before "Beta".
  std::ranges::stable_sort(overview.projects, [](const auto& a, const auto& b) {
    const std::string la = base::lower_full(a.title), lb = base::lower_full(b.title);
    return la != lb ? la < lb : a.title < b.title;
  });
  // Must follow the sort, since `scopes` takes the projects in their final order. The summaries
  // are copied because `global` and `projects` are returned as well.
  overview.scopes.push_back(overview.global);
  overview.scopes.insert(overview.scopes.end(), overview.projects.begin(), overview.projects.end());
  overview.updatedAt = base::format_rfc3339_ms(base::now_ms());
  overview.revision = settings_revision(data_dir, fs);
  return overview;
}

// The old content is renamed away before anything is deleted, so the scope folder is not left half
// emptied if the deletion fails. Each step after the rename tries to undo it on failure.
Result<records::MemoryClearResult> clear_memory(const std::string& data_dir, std::string_view scope,
                                                const std::optional<std::string>& project_id,
                                                const std::vector<MemoryProjectRef>& projects, fs::Filesystem& fs) {
  auto resolved = resolve_scope_dir(data_dir, scope, project_id);
  if (!resolved) return std::unexpected(resolved.error());
  const std::string folder = *resolved;
  if (auto st = check_scope_links(data_dir, folder, fs); !st) return std::unexpected(st.error());
  records::MemoryClearResult result;
  // Clearing a scope that has no folder yet creates it and reports zero removed.
  if (!fs.stat(folder).exists) {
    if (auto st = fs::create_dirs(fs, folder); !st) return std::unexpected(st.error());
  } else {
    auto entries = fs.list_dir(folder);
    if (!entries) return std::unexpected(with_context(entries.error(), "read " + folder));
    // Counts direct entries only: two files, a folder with ten files and a link give 2 files and 1
    // folder.
    for (const auto& entry : *entries) {
      if (entry.is_symlink) continue;
      ++(entry.is_dir ? result.removedDirectoryCount : result.removedFileCount);
    }
    const std::string parent = fs::parent_of(folder);
    // The old tree is parked beside the folder, so a folder without a usable parent is refused
    // before anything changes.
    if (parent == folder || parent == ".") return fail("memory root has no parent");
    const auto slash = folder.rfind('/');
    std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    // A path that ends in a slash leaves no last piece to build the name from.
    if (name.empty()) name = "memory";
    // For "/d/memory" this gives "/d/.memory.yorl-delete-" and a random id, which keeps it apart
    // from a tree left by an earlier attempt.
    const std::string isolated = join(parent, "." + name + ".yorl-delete-" + base::new_random_uuid());
    if (auto st = fs.rename(folder, isolated); !st) return std::unexpected(with_context(st.error(), "isolate " + folder));
    // If the empty folder cannot be made, the old one is moved back. The result of that move is
    // ignored, and the caller gets the error that started it.
    if (auto st = fs::create_dirs(fs, folder); !st) {
      (void)fs.rename(isolated, folder);
      return std::unexpected(with_context(st.error(), "rebuild " + folder));
    }
    // The new folder is already in place here, so it has to be removed before the old tree can
    // take its name again.
    if (auto st = fs.remove_tree(isolated); !st) {
      // Put the old tree back unless something was written into the new folder meanwhile.
      if (auto now = fs.list_dir(folder); now && now->empty()) {
        (void)fs.remove_dir(folder);
        (void)fs.rename(isolated, folder);
      }
      return std::unexpected(with_context(st.error(), "remove " + isolated));
    }
  }
  logging::get(logging::kHostTarget)
      ->info("user memory cleared scope={} project_id={} removed_file_count={} removed_directory_count={}", scope,
             project_id.value_or(""), result.removedFileCount, result.removedDirectoryCount);
  if (scope == "global")
    result.target = {"global", {}};
  else
    result.target = {"project", project_id ? records::Tristate<std::string>::of(*project_id)
                                           : records::Tristate<std::string>::null()};
  // The content is gone by now, so an error from the snapshot does not mean that the memory was
  // kept.
  auto snapshot = read_overview(data_dir, projects, fs);
  if (!snapshot) return std::unexpected(snapshot.error());
  result.snapshot = std::move(*snapshot);
  return result;
}

nlohmann::json write_scope_summary_json(const records::MemoryScopeSummary& summary) { return records::encode(summary); }
nlohmann::json write_clear_result_json(const records::MemoryClearResult& result) { return records::encode(result); }

}  // namespace host::user_memory
