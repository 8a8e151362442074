/*
 * Turns one set of exclusions into two forms: a predicate and file list placed in a WalkBuilder,
 * and a flat argument list for an external search. Both take their ignore files from the same
 * helper, so they agree on which exist and in what order. The fixed names and suffixes are spelled
 * out only in the argument form, so a change to the name rules has to be carried over there by
 * hand.
 */
#include "tools/walk/ignore_rules.hpp"

#include "core/base/utf8.hpp"
#include "tools/denylist/denylist.hpp"

namespace host::tools {
namespace {

void add_glob(std::vector<std::string>& args, std::string pattern) {
  args.emplace_back("--glob");
  args.push_back(std::move(pattern));
}

}  // namespace

bool walk_entry_filter(bool include_ignored, const WalkEntry& entry) {
  if (!base::is_valid_utf8(entry.name)) return true;
  if (entry.is_dir) {
    if (!include_ignored) return !is_default_ignored_name(entry.name);
    // Only the last component of the parent is compared, so .git/objects is skipped at any depth
    // while src/objects is walked.
    return !(entry.name == "objects" && entry.parent_name == ".git");
  }
  // Tested before include_ignored is looked at, so that flag cannot bring a denied file back.
  if (is_denied_file_name(entry.name)) return false;
  return include_ignored || !is_default_ignored_file_name(entry.name);
}

std::vector<std::string> existing_ignore_files(fs::Filesystem& fs, const std::string& ignore_root,
                                               const std::optional<std::string>& data_dir) {
  std::vector<std::string> files;
  auto add_if_file = [&](std::string path) {
    if (fs.stat(path).is_file) files.push_back(std::move(path));
  };
  add_if_file(ignore_root + "/" + kWorkspaceIgnoreFile);
  // An empty data_dir counts as none; joined as it is, it would name /ignore at the file system
  // root.
  if (data_dir && !data_dir->empty()) add_if_file(*data_dir + "/" + kUserIgnoreFile);
  return files;
}

WalkBuilder& add_ignore_files(fs::Filesystem& fs, WalkBuilder& builder, const std::string& ignore_root,
                              bool include_ignored, const std::optional<std::string>& data_dir) {
  if (!include_ignored) {
    // The walker lets the first added file with a matching pattern decide, so the workspace file
    // overrides the user-wide one.
    for (auto& file : existing_ignore_files(fs, ignore_root, data_dir)) builder.ignore_files.push_back(std::move(file));
  }
  // Captured by value because the builder keeps the filter after this call returns; a filter set
  // earlier is replaced.
  builder.filter = [include_ignored](const WalkEntry& entry) { return walk_entry_filter(include_ignored, entry); };
  return builder;
}

std::vector<std::string> build_ignore_rules(fs::Filesystem& fs, const std::string& ignore_root, bool include_ignored,
                                            const std::optional<std::string>& data_dir) {
  std::vector<std::string> args;
  // The private-key names beyond these four (id_dsa, id_ecdsa, *_sk) keep the same order
  // as the name rule; .env.* variants and case variants are caught after the search.
  for (const char* name : {"id_rsa", "id_ed25519", "credentials.json", ".env", "id_dsa", "id_ecdsa"}) {
    add_glob(args, std::string("!") + name);
  }
  // "_sk" is a bare name ending, not an extension: it becomes "!*_sk", just as ".pem" becomes
  // "!*.pem".
  for (const char* ext : {".pem", ".key", ".p12", ".pfx", "_sk"}) add_glob(args, std::string("!*") + ext);
  add_glob(args, "!.git/objects");
  if (!include_ignored) {
    for (std::string_view name : default_ignored_names()) add_glob(args, "!" + std::string(name));
    add_glob(args, "!.DS_Store");
    add_glob(args, "!*.log");
    for (auto& file : existing_ignore_files(fs, ignore_root, data_dir)) {
      args.emplace_back("--ignore-file");
      args.push_back(std::move(file));
    }
  }
  return args;
}

}  // namespace host::tools
