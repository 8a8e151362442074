/*
 * Removes temporaries that interrupted writes left in known folders of the data directory.
 * kFolders pairs each folder pattern with a test for the names older hosts used there; each_folder
 * expands the pattern into real relative paths, and each path goes with its test to
 * fs::sweep_temporaries. The tests are kept narrow per folder, because a name that matches by
 * accident could cost a user's file. build_host_state runs this before it opens the database or
 * writes anything.
 */
#include "services/state/leftover_temporaries.hpp"

#include <algorithm>
#include <string_view>

#include "core/fs/temporary.hpp"

namespace host::state {
namespace {

using Shape = bool (*)(std::string_view);

bool all_digits(std::string_view s) {
  // all_of is true for an empty range, so the empty check keeps "a.tmp-" from passing as a pid.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What follows the last ".tmp-" of a name with something before it; none without one.
std::optional<std::string_view> after_tmp_dash(std::string_view name) {
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return name.substr(at + 5);
}

// "<file>.tmp-<pid>", "<file>.tmp-<uuid>" and "<file>.tmp-<pid>-<uuid>": the whole rewrites,
// the market's files and the rewrites beneath a root.
bool older_rewrite(std::string_view name) {
  auto rest = after_tmp_dash(name);
  if (!rest) return false;
  if (all_digits(*rest) || is_uuid(*rest)) return true;
  // The first dash ends the pid, as the UUID has dashes of its own: "41-<uuid>" splits into "41"
  // and the UUID.
  const auto dash = rest->find('-');
  return dash != std::string_view::npos && all_digits(rest->substr(0, dash)) && is_uuid(rest->substr(dash + 1));
}

// "<file>.<pid>.tmp", and the hidden ".<file>.<pid>.tmp": the memory settings, suggestions and notes.
bool older_pid_dot_tmp(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const auto dot = name.rfind('.');
  // "notes.md.812.tmp" leaves "notes.md.812", whose last part is all digits. ".812.tmp" is
  // refused, since no file name stands before the pid.
  return dot != std::string_view::npos && dot > 0 && all_digits(name.substr(dot + 1));
}

// ".<file>.<uuid>.tmp": the configuration sync's state.
bool older_hidden_uuid(std::string_view name) {
  // The shortest match has 43 characters: the leading dot, one for the file, 37 for the dot and
  // UUID, 4 for ".tmp". Checking this first keeps the offsets below from wrapping.
  if (!name.starts_with('.') || !name.ends_with(".tmp") || name.size() < 1 + 1 + 37 + 4) return false;
  const std::string_view uuid = name.substr(name.size() - 4 - 36, 36);
  return name[name.size() - 4 - 37] == '.' && is_uuid(uuid);
}

bool with_fixed_suffix(std::string_view name, std::string_view suffix) {
  // Strictly longer, so a file named just ".jsonl.tmp" does not match.
  return name.size() > suffix.size() && name.ends_with(suffix);
}

bool older_root(std::string_view name) {
  // The pid form counts in the data folder only after these two prefixes; "other.812.tmp" stays.
  return older_rewrite(name) || ((name.starts_with("user-memory-settings.v1.json.") ||
                                  name.starts_with("memory-suggestions.v1.json.")) &&
                                 older_pid_dot_tmp(name));
}
bool older_session(std::string_view name) {
  return older_rewrite(name) || with_fixed_suffix(name, ".inflight.json.tmp") || with_fixed_suffix(name, ".jsonl.tmp");
}
bool older_plugins(std::string_view name) {
  return older_rewrite(name) || name == "registry.json.tmp" || name == "builtin-removed.json.tmp";
}
// The leading dot is required here: ".notes.md.812.tmp" matches, "notes.md.812.tmp" does not.
bool older_memory(std::string_view name) { return name.starts_with('.') && older_pid_dot_tmp(name); }

// A folder below the data folder ("*" stands for each of its sub-folders) and the names that
// older hosts gave their temporaries there.
struct Folder {
  std::string_view relative;
  Shape older;
};

// A pattern reaches only the folder it ends at, so "plugins/market" needs its own row beside
// "plugins".
constexpr Folder kFolders[] = {
    {"", older_root},
    {"sessions", older_session},
    {"secrets", older_rewrite},
    {"plugins", older_plugins},
    {"plugins/market", older_rewrite},
    {"plugins/market/packages", older_rewrite},
    {"plugins/cache/download", older_rewrite},
    {"agent-capabilities", older_rewrite},
    {"config-sync/s3/*", older_hidden_uuid},
    {"review-changes/*/*", older_rewrite},
    {"memory", older_memory},
    {"projects/*/memory", older_memory},
};

// Each folder that `pattern` names below `done`, none through a link.
void each_folder(fs::Filesystem& fs, const std::string& root, const std::string& done, std::string_view pattern,
                 const std::function<void(const std::string&)>& visit) {
  if (pattern.empty()) {
    visit(done);
    return;
  }
  const auto slash = pattern.find('/');
  const std::string_view part = pattern.substr(0, slash);
  // Without a slash the rest must be empty: npos + 1 wraps to 0 and would hand the same pattern on
  // forever.
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  const std::string prefix = done.empty() ? "" : done + "/";
  if (part != "*") {
    // A literal part is added without a look at the disk, so visit can receive a folder that does
    // not exist.
    each_folder(fs, root, prefix + std::string(part), rest, visit);
    return;
  }
  auto entries = fs.list_dir(done.empty() ? root : root + "/" + done);
  // A folder that cannot be listed is skipped, and the sweep goes on with the next row.
  if (!entries) return;
  for (const auto& entry : *entries)
    if (entry.is_dir && !entry.is_symlink) each_folder(fs, root, prefix + entry.name, rest, visit);
}

}  // namespace

std::size_t sweep_leftover_temporaries(fs::Filesystem& fs, const std::string& data_dir) {
  std::size_t removed = 0;
  for (const auto& folder : kFolders)
    each_folder(fs, data_dir, "", folder.relative, [&](const std::string& relative) {
      removed += fs::sweep_temporaries(fs, data_dir, relative, folder.older);
    });
  return removed;
}

}  // namespace host::state
