/*
 * Checks the two roots given on the command line, then runs the relocation steps over the copy one
 * after another. run_relocation_mode does its checks before anything is rewritten and builds the
 * RelocationRoots that the steps share. relocate then takes the session files, the outbox, the
 * capability and plug-in files and finally the database, and stops at the first failure. A folder
 * missing from the copy just skips its steps.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "services/data_relocation/data_relocation.hpp"

namespace host::data_relocation {
namespace {

// The capability kinds whose state files name project folders, in the order they are done.
constexpr std::array<std::string_view, 5> kCapabilityKinds = {"mcp", "skills", "subagents", "subagent-builtins",
                                                               "skill-groups"};

// Drops empty parts only. A "." or ".." would stay as a component, so the comparison in nested
// needs canonical paths.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    if (auto part = path.substr(0, slash); !part.empty()) out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Whether one folder holds the other (or they are the same), by whole components.
bool nested(std::string_view a, std::string_view b) {
  auto ca = components(a), cb = components(b);
  const auto& shorter = ca.size() <= cb.size() ? ca : cb;
  const auto& longer = ca.size() <= cb.size() ? cb : ca;
  // Compares just the length of the shorter list: /data and /data/copy agree on "data" and are
  // nested, while /data and /data2 are not. The root "/" has no components and so nests with any
  // path.
  return std::equal(shorter.begin(), shorter.end(), longer.begin());
}

Status require_directory(fs::Filesystem& fs, const std::string& root) {
  auto present = is_regular_directory(fs, root);
  if (!present) return std::unexpected(present.error());
  // Folders inside the copy may be absent, but the two roots may not.
  if (!*present) return fail("relocation roots must exist");
  return {};
}

Status relocate_sessions(fs::Filesystem& fs, const RelocationRoots& roots) {
  const std::string folder = roots.new_root + "/sessions";
  auto present = is_regular_directory(fs, folder);
  if (!present || !*present) return present ? Status{} : Status(std::unexpected(present.error()));
  auto entries = fs.list_dir(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string path = folder + "/" + entry.name;
    const std::string_view name = entry.name;
    // Starts out as success, so a file with neither suffix is passed over.
    Status st;
    // ".jsonl" is 6 characters long, so a file with nothing before the suffix is not taken for a
    // transcript.
    if (name.ends_with(".jsonl") && name.size() > 6) {
      st = relocate_transcripts(fs, roots, path);
    } else if (name.ends_with(".inflight.json")) {
      st = relocate_json_document(fs, roots, path);
    }
    if (!st) return st;
  }
  return {};
}

Status relocate(fs::Filesystem& fs, const RelocationRoots& roots) {
  if (auto st = relocate_sessions(fs, roots); !st) return st;
  if (auto st = relocate_json_document(fs, roots, roots.new_root + "/session-message-outbox.json"); !st) return st;
  const std::string capabilities = roots.new_root + "/agent-capabilities";
  auto has_capabilities = is_regular_directory(fs, capabilities);
  if (!has_capabilities) return std::unexpected(has_capabilities.error());
  if (*has_capabilities) {
    for (auto kind : kCapabilityKinds) {
      if (auto st = relocate_capability_state(fs, roots, capabilities + "/" + std::string(kind) + ".json"); !st)
        return st;
    }
  }
  const std::string plugins = roots.new_root + "/plugins";
  auto has_plugins = is_regular_directory(fs, plugins);
  if (!has_plugins) return std::unexpected(has_plugins.error());
  if (*has_plugins) {
    if (auto st = relocate_plugin_registry(fs, roots, plugins + "/registry.json"); !st) return st;
    if (auto st = relocate_market_catalog(fs, roots, plugins + "/market/catalog.json"); !st) return st;
  }
  // Comes last, so a failure in one of the file steps leaves the database of the copy untouched.
  return relocate_database(fs, roots);
}

}  // namespace

Result<Handled> run_relocation_mode(int argc, const char* const* argv, fs::Filesystem& fs) {
  if (argc < 2 || std::string_view(argv[1]) != "--relocate-data") return Handled::no;
  // The count includes the program name: with the flag and the two roots it makes 4.
  if (argc != 4) return fail(std::string(kUsage));
  const std::string old_root = argv[2];
  const std::string new_root = argv[3];
  if (!old_root.starts_with('/') || !new_root.starts_with('/')) return fail("relocation roots must be absolute");
  if (auto st = require_directory(fs, old_root); !st) return std::unexpected(st.error());
  if (auto st = require_directory(fs, new_root); !st) return std::unexpected(st.error());
  auto old_canonical = fs.canonical(old_root);
  if (!old_canonical) return std::unexpected(old_canonical.error());
  auto new_canonical = fs.canonical(new_root);
  if (!new_canonical) return std::unexpected(new_canonical.error());
  // Canonical forms are compared because links can give one folder two spellings. Overlapping
  // roots would break a second run: with /d moved to /d/copy, /d/a becomes /d/copy/a, which still
  // lies below /d and would turn into /d/copy/copy/a.
  if (nested(*old_canonical, *new_canonical)) return fail("relocation roots must be disjoint");
  // The new root goes in as typed, so rewritten paths carry the spelling from the command line and
  // not the resolved one.
  const RelocationRoots roots{old_root, *old_canonical, new_root};
  if (auto st = relocate(fs, roots); !st) return std::unexpected(st.error());
  return Handled::yes;
}

}  // namespace host::data_relocation
