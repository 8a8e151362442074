#include "stores/review/capture.hpp"

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "stores/review/meta.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::review {
namespace {

fs::Beneath target_of(const PreparedSnapshot& p) {
  if (auto at = fs::beneath(p.target_root, p.target)) return *at;
  return fs::beneath("/", p.target).value_or(fs::Beneath{"/", ""});
}

// A regular file, the entry itself: devices and FIFOs count as absent, reading them may never end.
bool is_regular_file(const fs::Beneath& at, fs::Filesystem& fs) {
  auto info = fs::stat_at(fs, at);
  return info.exists && info.is_file;
}

// The "path" stored with a snapshot: relative to the canonical workspace folder, else to the
// folder as given, else the full path; as text with "/" separators.
std::string display_path(const std::string& workspace, const std::string& target, fs::Filesystem& fs) {
  const auto canon = fs.canonical(workspace);
  auto rel = canon ? tools::strip_path_prefix(*canon, target) : std::nullopt;
  if (!rel) rel = tools::strip_path_prefix(workspace, target);
  std::string text = base::path_text(rel ? *rel : target);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// Copies the open file to the before file with positioned reads, leaving the file's own
// position for the digest. A partial copy is removed so it can never be mistaken for the
// original.
bool copy_before(fs::ReadableFile& in, const fs::Beneath& before, fs::Filesystem& fs) {
  auto copied = [&]() -> Status {
    auto out = fs::open_write_at(fs, before, fs::WriteOpen::create_new, 0600);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buf(65536);
    for (std::uint64_t offset = 0;;) {
      auto n = in.read_at(buf.data(), buf.size(), offset);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      if (auto st = (*out)->append(std::string_view(buf.data(), *n)); !st) return st;
      offset += *n;
    }
    if (auto st = (*out)->sync(); !st) return st;
    return (*out)->close();
  }();
  if (!copied) (void)fs::unlink_at(fs, before);
  return copied.has_value();
}

// The target's state before the tool runs, all from one handle opened beneath the workspace.
void take_before(PreparedSnapshot& p, fs::Filesystem& fs) {
  auto in = fs::open_read_at(fs, target_of(p));
  if (!in) return;
  auto info = (*in)->info();
  if (!info || !info->is_file) return;
  p.before_exists = true;
  if (info->size <= kMaxBeforeCopyBytes) p.before_stored = copy_before(**in, in_data_dir(p.data_dir, p.before_file), fs);
  if (auto hash = hash_open_file(**in)) p.before_hash = std::move(*hash);
}

}  // namespace

Result<std::optional<PreparedSnapshot>> prepare_snapshot(const std::string& data_dir, const std::string& session_id,
                                                         const std::string& message_id,
                                                         const std::optional<std::string>& workspace,
                                                         const std::optional<std::string>& scratch,
                                                         const tools::ToolEntry& tool, const nlohmann::json& args,
                                                         fs::Filesystem& fs) {
  using None = std::optional<PreparedSnapshot>;
  SnapshotOperation op;
  switch (tool.operation) {
    case tools::ToolOperation::write: op = SnapshotOperation::write; break;
    case tools::ToolOperation::edit: op = SnapshotOperation::edit; break;
    default: return None{};
  }
  if (!workspace) return None{};
  if (!args.is_object()) return None{};
  auto path_it = args.find("path");
  if (path_it == args.end() || !path_it->is_string()) return None{};
  // The same resolution the file tools write through, so the snapshot names the file the
  // tool will change (a dangling link resolves to its target, inside the workspace or refused).
  auto resolved = tools::resolve_workspace_path(fs, *workspace, scratch, path_it->get_ref<const std::string&>());
  if (!resolved || resolved->location != tools::PathLocation::workspace) return None{};

  PreparedSnapshot p;
  p.snapshot_id = base::new_random_uuid();
  auto dir = validate_snapshot_id(data_dir, session_id, p.snapshot_id);
  if (!dir) return std::unexpected(dir.error());
  if (auto st = fs::make_dirs_at(fs, in_data_dir(data_dir, *dir), 0700); !st) return std::unexpected(st.error());
  p.snapshot_dir = *dir;
  p.before_file = *dir + "/before";
  p.target = resolved->path;
  p.target_root = resolved->root;
  p.data_dir = data_dir;
  p.operation = op;
  take_before(p, fs);
  p.display_path = display_path(*workspace, p.target, fs);
  p.session_id = session_id;
  p.message_id = message_id;
  return None(std::move(p));
}

Result<SnapshotSummary> finalize_snapshot(const PreparedSnapshot& p, fs::Filesystem& fs) {
  const fs::Beneath target = target_of(p);
  const bool after_exists = is_regular_file(target, fs);
  std::optional<std::string> after_hash;
  if (after_exists) {
    auto hash = hash_file_at(target, fs);
    if (!hash) return std::unexpected(hash.error());
    after_hash = std::move(*hash);
  }
  ChangeSummary change = summarize_change_at(p.before_exists, p.before_stored, in_data_dir(p.data_dir, p.before_file),
                                             after_exists, target, fs);
  ChangeKind status = ChangeKind::modified;
  if (p.before_exists && !after_exists) status = ChangeKind::deleted;
  if (!p.before_exists && after_exists) status = ChangeKind::added;
  const bool reversible = p.before_exists ? p.before_stored : after_exists;

  SnapshotMeta meta;
  meta.session_id = p.session_id;
  meta.message_id = p.message_id;
  meta.path = p.display_path;
  meta.operation = p.operation;
  meta.before_exists = p.before_exists;
  meta.before_hash = p.before_hash;
  meta.after_exists = after_exists;
  meta.after_hash = after_hash;
  meta.reversible = reversible;
  meta.state = SnapshotState::active;
  if (auto st = write_snapshot_meta_at(in_data_dir(p.data_dir, p.snapshot_dir + "/meta.json"), meta, fs); !st)
    return std::unexpected(st.error());

  SnapshotSummary s;
  s.snapshot_id = p.snapshot_id;
  s.message_id = p.message_id;
  s.path = p.display_path;
  s.operation = p.operation;
  s.status = status;
  s.state = SnapshotState::active;
  s.additions = change.additions;
  s.deletions = change.deletions;
  s.hunks = std::move(change.hunks);
  s.binary = change.binary;
  s.truncated = change.truncated;
  s.reversible = reversible;
  s.before_hash = p.before_hash;
  s.after_hash = std::move(after_hash);
  return s;
}

void discard_snapshot(const PreparedSnapshot& prepared, fs::Filesystem& fs) { (void)fs.remove_tree(prepared.snapshot_dir); }

}  // namespace host::review
